// The per-thread generator, one draw per iteration on one thread, in the sizes the
// operations draw (64 bytes for a scalar, 32 for a ciphertext half, 32- and 64-bit words),
// each against one 64-byte ChaCha20 block made by libsodium: the least a draw could cost.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdint>

#include "group/group.hpp"
#include "platform/rng.hpp"

namespace {

template <std::size_t kBytes>
void fill(benchmark::State& state) {
  std::array<std::uint8_t, kBytes> out;
  for (auto _ : state) {
    velmora::rng::fill(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel("vs sodium/chacha20_ietf_block");
}

void next_u32(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(velmora::rng::next_u32());
  }
  state.SetLabel("vs sodium/chacha20_ietf_block");
}

void next_u64(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(velmora::rng::next_u64());
  }
  state.SetLabel("vs sodium/chacha20_ietf_block");
}

void random_scalar(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(velmora::random_scalar());
  }
  state.SetLabel("vs sodium/chacha20_ietf_block");
}

void sodium_chacha20_block(benchmark::State& state) {
  std::array<std::uint8_t, crypto_stream_chacha20_ietf_KEYBYTES> key{};
  std::array<std::uint8_t, crypto_stream_chacha20_ietf_NONCEBYTES> nonce{};
  std::array<std::uint8_t, 64> out;
  for (auto _ : state) {
    crypto_stream_chacha20_ietf(out.data(), out.size(), nonce.data(), key.data());
    benchmark::DoNotOptimize(out);
  }
}

const bool registered = [] {
  benchmark::RegisterBenchmark("rng/fill_64", fill<64>);
  benchmark::RegisterBenchmark("rng/fill_32", fill<32>);
  benchmark::RegisterBenchmark("rng/next_u32", next_u32);
  benchmark::RegisterBenchmark("rng/next_u64", next_u64);
  benchmark::RegisterBenchmark("rng/random_scalar", random_scalar);
  benchmark::RegisterBenchmark("sodium/chacha20_ietf_block", sodium_chacha20_block);
  return true;
}();

}  // namespace
