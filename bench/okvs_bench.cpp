// Store encoding and decoding at protocol sizes, on one thread, and the memory that encoding
// needs beyond its input and its result.
//
// The memory figure comes from counting every operator new / delete while one encoding of
// 10^6 entries runs: the live heap peak during the call, less the final store, per entry. The
// entries themselves are allocated before counting starts. Counting is off outside that call.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "ciphertexts/record/ciphertext_record.hpp"
#include "okvs/key_table.hpp"
#include "okvs/paxos.hpp"
#include "platform/rng.hpp"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void note_new(void* p) {
  if (p != nullptr && counting.load(std::memory_order_relaxed)) {
    const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
    const std::int64_t now = live_bytes.fetch_add(size, std::memory_order_relaxed) + size;
    std::int64_t peak = peak_bytes.load(std::memory_order_relaxed);
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
  }
}

void note_delete(void* p) {
  if (p != nullptr && counting.load(std::memory_order_relaxed)) {
    live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)),
                         std::memory_order_relaxed);
  }
}

}  // namespace

// Kept out of line: inlined into a caller, GCC would see free() on a new'ed pointer.
[[gnu::noinline]] void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  note_new(p);
  return p;
}

[[gnu::noinline]] void operator delete(void* p) noexcept {
  note_delete(p);
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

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

// Live heap bytes at the peak of one encoding, beyond the store it returns.
double extra_bytes_per_entry(const Entries& entries) {
  live_bytes = 0;
  peak_bytes = 0;
  counting = true;
  Okvs store = encode_okvs(entries.keys, entries.values);
  counting = false;
  const double extra =
      static_cast<double>(peak_bytes.load()) -
      static_cast<double>(malloc_usable_size(const_cast<std::uint8_t*>(store.bytes().data())));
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

const bool registered = [] {
  for (const std::size_t n : {std::size_t{100000}, std::size_t{1000000}}) {
    const std::string size = std::to_string(n);
    benchmark::RegisterBenchmark(("okvs/encode/" + size).c_str(), encode, n)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("okvs/decode/" + size).c_str(), decode, n)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
}  // namespace velmora::okvs
