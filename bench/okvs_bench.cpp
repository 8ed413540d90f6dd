// Store encoding and decoding at protocol sizes, on one thread, and the memory that encoding
// needs beyond its input and its result.
//
// The memory figure samples glibc's heap statistics (mallinfo2: bytes in use in the main arena
// plus mmapped blocks) and the arrays mapped on their own from a second thread while one encoding
// of 10^6 entries runs: the peak above the level before the call, less the final store, per entry.
// The sampling run is not timed.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ciphertexts/record/ciphertext_record.hpp"
#include "okvs/key_table.hpp"
#include "okvs/paxos.hpp"
#include "platform/mapped.hpp"
#include "platform/rng.hpp"

namespace velmora::okvs {
namespace {

struct Entries {
  KeyTable keys;
  std::vector<Ciphertext> values;
};

// Account-like keys of two cells (about 25 bytes) and random 64-byte values.
Entries make_entries(std::size_t n) {
  Entries entries;
  entries.keys.reserve_rows(n);
  entries.keys.reserve_bytes(n * 26);
  char cell[32];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(cell, sizeof cell, "DE%020zu", i * 2654435761u % 100000000000u);
    entries.keys.append(std::string_view(cell));
    entries.keys.append(std::string_view("|bank"));
    entries.keys.finish_row();
  }
  entries.values.resize(n);
  rng::fill(std::span<std::uint8_t>(entries.values.front().data(), n * kCiphertextBytes));
  return entries;
}

const Entries& entries_of(std::size_t n) {
  static Entries small = make_entries(100000);
  static Entries large = make_entries(1000000);
  return n == 100000 ? small : large;
}

std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd + mapped::bytes_in_use();
}

// Heap bytes at the peak of one encoding beyond the level before it and the store it returns.
double extra_bytes_per_entry(const Entries& entries) {
  const std::size_t before = heap_in_use();
  std::atomic<bool> done{false};
  std::size_t peak = before;
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak, heap_in_use());
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  const Okvs store = encode_okvs(entries.keys, entries.values);
  done = true;
  sampler.join();
  const double extra = static_cast<double>(peak) - static_cast<double>(before) -
                       static_cast<double>(store.bytes().size());
  return extra / static_cast<double>(entries.keys.size());
}

void encode(benchmark::State& state, std::size_t n) {
  const Entries& entries = entries_of(n);
  if (n == 1000000) {
    state.counters["extra_bytes_per_entry"] = extra_bytes_per_entry(entries);
  }
  for (auto _ : state) {
    Okvs store = encode_okvs(entries.keys, entries.values);
    benchmark::DoNotOptimize(store.bytes().data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void decode(benchmark::State& state, std::size_t n) {
  const Entries& entries = entries_of(n);
  const std::vector<std::uint8_t> bytes = serialize_okvs(encode_okvs(entries.keys, entries.values));
  const OkvsView store = parse_okvs(bytes);
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) {
      Ciphertext value = decode_okvs(store, entries.keys.key(i));
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Encoding includes the check for equal keys. Rates are per CPU second (the library's
// default), which stays meaningful when other work shares the machine.
const bool registered = [] {
  for (const std::size_t n : {std::size_t{100000}, std::size_t{1000000}}) {
    const std::string size = std::to_string(n);
    benchmark::RegisterBenchmark(("okvs/encode/" + size).c_str(), encode, n)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("okvs/decode/" + size).c_str(), decode, n)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
}  // namespace velmora::okvs
