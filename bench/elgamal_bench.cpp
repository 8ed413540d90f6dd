// Elligator conversions and encryptions of the identity, one call per iteration on one
// thread, each against the libsodium operation of comparable work.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ciphertexts/elgamal.hpp"
#include "group/group.hpp"
#include "platform/rng.hpp"
#include "point_conversion/point_conversion.hpp"

namespace {

using velmora::Point;

constexpr std::size_t kInputs = 256;

// Points of the kind encrypt_identities converts: k·B for random k; about half have a
// Representative, so both outcomes are measured in their natural mix.
std::vector<Point> random_points() {
  std::vector<Point> points;
  for (std::size_t i = 0; i < kInputs; ++i) {
    points.push_back(velmora::mul_base(velmora::random_scalar()));
  }
  return points;
}

std::vector<std::array<std::uint8_t, 32>> random_strings() {
  std::vector<std::array<std::uint8_t, 32>> strings(kInputs);
  for (auto& s : strings) {
    velmora::rng::fill(s);
  }
  return strings;
}

void to_representative(benchmark::State& state) {
  const std::vector<Point> points = random_points();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(velmora::to_representative(points[i++ % kInputs]));
  }
  state.SetLabel("vs sodium/scalarmult_curve25519");
}

void from_representative(benchmark::State& state) {
  const auto strings = random_strings();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(velmora::from_representative(strings[i++ % kInputs]));
  }
  state.SetLabel("vs sodium/core_ed25519_from_uniform");
}

// One encryption: encrypt_identities with a window of one slot.
void encrypt_identity(benchmark::State& state) {
  const velmora::KeyPair keys = velmora::generate_key_pair();
  const velmora::PointTable table =
      velmora::build_point_table(velmora::decode_point(keys.public_key).value());
  velmora::Ciphertext record;
  for (auto _ : state) {
    velmora::encrypt_identities(table, std::span<velmora::Ciphertext>(&record, 1));
    benchmark::DoNotOptimize(record);
  }
  state.SetLabel("vs sodium/scalarmult_curve25519");
}

// Elligator 2 from 32 bytes to an Edwards point, with cofactor clearing: the closest
// libsodium counterpart of from_representative.
void sodium_from_uniform(benchmark::State& state) {
  const auto strings = random_strings();
  std::array<std::uint8_t, 32> out;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crypto_core_ed25519_from_uniform(out.data(), strings[i++ % kInputs].data()));
  }
}

const bool registered = [] {
  benchmark::RegisterBenchmark("elgamal/to_representative", to_representative);
  benchmark::RegisterBenchmark("elgamal/from_representative", from_representative);
  benchmark::RegisterBenchmark("elgamal/encrypt_identity", encrypt_identity);
  benchmark::RegisterBenchmark("sodium/core_ed25519_from_uniform", sodium_from_uniform);
  return true;
}();

}  // namespace
