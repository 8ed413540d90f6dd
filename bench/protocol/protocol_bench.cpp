// Records per second of the protocol's operations at two sizes on one and on all threads
// (the best of a few repetitions), the scaling from one thread to all, and build_okvs at a
// million rows with its peak memory.
//
//   velmora_protocol_bench [--sizes 10000,100000] [--threads 1,2] [--repetitions 3]
//                          [--big 1000000]

#include <malloc.h>
#include <sodium.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../account_rows.hpp"
#include "okvs/paxos.hpp"
#include "platform/mapped.hpp"
#include "protocol/operations.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

std::vector<std::size_t> parse_list(const char* text) {
  std::vector<std::size_t> values;
  for (const char* p = text; *p;) {
    values.push_back(std::strtoull(p, const_cast<char**>(&p), 10));
    if (*p == ',') {
      ++p;
    }
  }
  return values;
}

double seconds_of(const std::function<void()>& work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Bytes the C heap holds right now, with the arrays mapped on their own.
std::size_t heap_in_use() {
  return mallinfo2().uordblks + mallinfo2().hblkhd + mapped::bytes_in_use();
}

constexpr const char* kOperations[] = {"build_okvs", "initiate_queries", "randomize",
                                       "combine",    "decrypt",          "finish"};
// The whole query phase per batch: through the module's surface as examples/three_party.py
// runs it (initiate_queries, randomize twice, combine, two decrypts, finish), and through the
// toolkit's one pass (query_components, with its three scalars per transaction, two masked
// decryptions, finish_into on the pool).
constexpr const char* kPhases[] = {"module_phase", "toolkit_phase"};

void row(const char* op, std::size_t n, std::size_t threads, double seconds) {
  std::printf("%-18s %10zu %8zu %12.3f %14.0f %12.2f\n", op, n, threads, seconds, n / seconds,
              seconds / static_cast<double>(n) * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    return 1;
  }
  std::vector<std::size_t> sizes{10000, 100000};
  std::vector<std::size_t> thread_counts{1, std::max(2u, std::thread::hardware_concurrency())};
  std::size_t big = 1000000;
  int repetitions = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--sizes") == 0) {
      sizes = parse_list(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--threads") == 0) {
      thread_counts = parse_list(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--repetitions") == 0) {
      repetitions = std::max(1, std::atoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--big") == 0) {
      big = std::strtoull(argv[i + 1], nullptr, 10);
    }
  }

  std::printf("%-18s %10s %8s %12s %14s %12s\n", "operation", "records", "threads", "seconds",
              "records/s", "us/record");
  // seconds[n][threads][operation]: the best of the repetitions, since the machine's other
  // load only ever adds time.
  std::map<std::size_t, std::map<std::size_t, std::map<std::string, double>>> best;
  for (std::size_t n : sizes) {
    okvs::KeyTable bank_rows = bench::account_rows(n, 0);
    // Half of the transactions name stored accounts, half unknown ones.
    okvs::KeyTable tx_rows = bench::account_rows(n, n / 2);
    // The thread counts take turns within each repetition, so a spell of other load on the
    // machine does not fall on all repetitions of one of them.
    for (int rep = 0; rep < repetitions; ++rep) {
      for (std::size_t threads : thread_counts) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        std::map<std::string, double>& seconds = best[n][threads];
        const auto time = [&](const std::string& op, const std::function<void()>& work) {
          const double t = seconds_of(work);
          const auto it = seconds.find(op);
          if (it == seconds.end() || t < it->second) {
            seconds[op] = t;
          }
        };
        KeyPair sender = protocol::key_gen();
        KeyPair receiver = protocol::key_gen();
        KeyPair tessara = protocol::key_gen();
        Point sender_pk = parse_public_key(sender.public_key);
        Point receiver_pk = parse_public_key(receiver.public_key);
        Point tessara_pk = parse_public_key(tessara.public_key);
        std::vector<bool> flags;
        protocol::Bytes sender_store, receiver_store, queries, shuffled, shares_s, shares_r;
        std::array<protocol::Bytes, 4> parts;
        time("build_okvs", [&] { sender_store = protocol::build_okvs(sender_pk, bank_rows); });
        receiver_store = protocol::build_okvs(receiver_pk, bank_rows);
        okvs::OkvsView sender_view = okvs::parse_okvs(sender_store);
        okvs::OkvsView receiver_view = okvs::parse_okvs(receiver_store);
        time("initiate_queries", [&] {
          queries =
              protocol::initiate_queries(tx_rows, tx_rows, sender_view, receiver_view, tessara_pk);
        });
        time("randomize", [&] { shuffled = protocol::randomize(queries); });
        time("combine", [&] { parts = protocol::combine(shuffled, queries); });
        time("decrypt", [&] { shares_s = protocol::decrypt(parts[0], sender.secret_key); });
        shares_r = protocol::decrypt(parts[1], receiver.secret_key);
        time("finish", [&] {
          flags = protocol::finish(shares_s, shares_r, parts[2], parts[3], tessara.secret_key);
        });
        std::size_t matches = 0;
        for (bool f : flags) {
          matches += f ? 1 : 0;
        }
        if (matches != n - n / 2) {
          std::fprintf(stderr, "unexpected matches: %zu of %zu\n", matches, n);
          return 1;
        }
        time("module_phase", [&] {
          protocol::Bytes q =
              protocol::initiate_queries(tx_rows, tx_rows, sender_view, receiver_view, tessara_pk);
          auto c = protocol::combine(protocol::randomize(q), protocol::randomize(q));
          protocol::Bytes s = protocol::decrypt(c[0], sender.secret_key);
          protocol::Bytes r = protocol::decrypt(c[1], receiver.secret_key);
          flags = protocol::finish(s, r, c[2], c[3], tessara.secret_key);
        });
        std::vector<std::uint8_t> toolkit_flags(n);
        protocol::QueryReport report;
        const protocol::MaskKeyPair sender_masks = protocol::mask_key_gen();
        const protocol::MaskKeyPair receiver_masks = protocol::mask_key_gen();
        const std::array<std::uint8_t, protocol::kBatchIdBytes> batch{};
        time("toolkit_phase", [&] {
          std::array<protocol::Bytes, 4> c;
          for (protocol::Bytes& blob : c) {
            blob.resize(32 * n);
          }
          report = protocol::query_components(tx_rows, tx_rows, sender_view, receiver_view,
                                              tessara_pk, {c[0], c[1], c[2], c[3]}, {});
          protocol::Bytes s(32 * n), r(32 * n);
          protocol::decrypt_masked_into(c[0], sender.secret_key, sender_masks.secret_key.bytes,
                                        receiver_masks.public_key, protocol::MaskSide::sender,
                                        batch, s, {});
          protocol::decrypt_masked_into(c[1], receiver.secret_key, receiver_masks.secret_key.bytes,
                                        sender_masks.public_key, protocol::MaskSide::receiver,
                                        batch, r, {});
          protocol::finish_into(s, r, c[2], c[3], tessara.secret_key, toolkit_flags, {});
        });
        if (report.sender_identities != 0 || report.receiver_identities != 0 ||
            std::count(toolkit_flags.begin(), toolkit_flags.end(), 1) !=
                static_cast<std::ptrdiff_t>(n - n / 2) ||
            std::count(flags.begin(), flags.end(), true) !=
                static_cast<std::ptrdiff_t>(n - n / 2)) {
          std::fprintf(stderr, "unexpected matches in a whole query phase\n");
          return 1;
        }
      }
    }
    for (std::size_t threads : thread_counts) {
      for (const char* op : kOperations) {
        row(op, n, threads, best[n][threads][op]);
      }
      for (const char* op : kPhases) {
        row(op, n, threads, best[n][threads][op]);
      }
    }
  }
  // Throughput on the most threads over throughput on one, per operation and size.
  const std::size_t most = *std::max_element(thread_counts.begin(), thread_counts.end());
  for (std::size_t n : sizes) {
    if (most == 1 || best[n].count(1) == 0) {
      continue;
    }
    std::printf("scaling at %zu records, %zu threads over 1:", n, most);
    for (const char* op : kOperations) {
      std::printf(" %s %.2fx", op, best[n][1][op] / best[n][most][op]);
    }
    std::printf("\n");
  }
  // The toolkit's query phase against the module's, per transaction, in this same run.
  for (std::size_t n : sizes) {
    if (best[n].count(1) == 0) {
      continue;
    }
    const double module_us = best[n][1]["module_phase"] / static_cast<double>(n) * 1e6;
    const double toolkit_us = best[n][1]["toolkit_phase"] / static_cast<double>(n) * 1e6;
    std::printf(
        "query phase at %zu transactions, one thread: module %.1f us, toolkit %.1f us "
        "per transaction: %.2f of the module's (goal <= 0.75)\n",
        n, module_us, toolkit_us, toolkit_us / module_us);
    if (most > 1) {
      std::printf(
          "query phase at %zu transactions, %zu threads over 1: module %.2fx, toolkit "
          "%.2fx (goal >= 1.9)\n",
          n, most, best[n][1]["module_phase"] / best[n][most]["module_phase"],
          best[n][1]["toolkit_phase"] / best[n][most]["toolkit_phase"]);
    }
  }

  if (big > 0) {
    okvs::KeyTable rows = bench::account_rows(big, 0);
    KeyPair bank = protocol::key_gen();
    Point pk = parse_public_key(bank.public_key);
    malloc_trim(0);
    std::size_t before = heap_in_use();
    std::size_t peak = before;
    protocol::Bytes store;
    bool done = false;
    std::thread sampler([&] {
      while (!__atomic_load_n(&done, __ATOMIC_ACQUIRE)) {
        peak = std::max(peak, heap_in_use());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    double t = seconds_of([&] { store = protocol::build_okvs(pk, rows); });
    __atomic_store_n(&done, true, __ATOMIC_RELEASE);
    sampler.join();
    row("build_okvs", big, std::thread::hardware_concurrency(), t);
    std::printf("build_okvs peak heap beyond the input: %.1f MB; store %.1f MB (%.2fx)\n",
                (peak - before) / 1e6, store.size() / 1e6,
                static_cast<double>(peak - before) / static_cast<double>(store.size()));

    // The store encoding alone, on the calling thread, for the same rows (best of the
    // repetitions).
    std::vector<Ciphertext> values(big);
    for (std::size_t i = 0; i < big; ++i) {
      values[i][0] = static_cast<std::uint8_t>(i);
    }
    double encode = 0;
    for (int rep = 0; rep < repetitions; ++rep) {
      const double e = seconds_of([&] { okvs::encode_okvs_prechecked(rows, values); });
      encode = rep == 0 ? e : std::min(encode, e);
    }
    std::printf("store encoding: %.3f s, %.1f%% of the build_okvs call\n", encode,
                100.0 * encode / t);

    // Queries in slices against the same large store: the store is read in place, so 100
    // calls of n/100 transactions should cost about one call of n.
    const std::size_t queries = std::min<std::size_t>(100000, big);
    const std::size_t slice = queries / 100;
    okvs::KeyTable tx = bench::account_rows(queries, big / 2);
    okvs::OkvsView view = okvs::parse_okvs(store);
    std::vector<okvs::KeyTable> slices;
    for (std::size_t s = 0; s < 100; ++s) {
      slices.push_back(bench::account_rows(slice, big / 2 + s * slice));
    }
    // Alternating, the best of the repetitions of each.
    double whole = 0;
    double sliced = 0;
    for (int rep = 0; rep < repetitions; ++rep) {
      const double w = seconds_of([&] { protocol::initiate_queries(tx, tx, view, view, pk); });
      const double s = seconds_of([&] {
        for (const okvs::KeyTable& part : slices) {
          // Each call parses the serialized store again, as a caller passing bytes does.
          okvs::OkvsView again = okvs::parse_okvs(store);
          protocol::initiate_queries(part, part, again, again, pk);
        }
      });
      whole = rep == 0 ? w : std::min(whole, w);
      sliced = rep == 0 ? s : std::min(sliced, s);
    }
    std::printf("initiate_queries: 100 slices of %zu cost %.3f s, one call of %zu %.3f s (%.2fx)\n",
                slice, sliced, queries, whole, sliced / whole);
  }
  return 0;
}
