// The group operations, one call per iteration on one thread, each against the libsodium
// operation of comparable work (the anchors are registered here too).

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <vector>

#include "group/group.hpp"
#include "platform/rng.hpp"

namespace {

using velmora::Point;
using velmora::Scalar;

// A multiple of 8, so the eight-wide benchmarks can step through the inputs in whole groups. Their
// last window starts at 248 and ends at entry 255, still inside the vectors.
constexpr std::size_t kInputs = 256;

// Key-like scalars: random below l, as from random_scalar.
std::vector<Scalar> random_scalars() {
  std::vector<Scalar> scalars(kInputs);
  for (Scalar& k : scalars) {
    k = velmora::random_scalar();
  }
  return scalars;
}

std::vector<Point> random_points() {
  std::vector<Point> points;
  for (std::size_t i = 0; i < kInputs; ++i) {
    points.push_back(velmora::mul_base(velmora::random_scalar()));
  }
  return points;
}

// Encodes freshly drawn multiples of the base point, so the decoding benchmark and the libsodium
// anchors get valid encodings and time the accepting path, not an early rejection.
std::vector<velmora::PointBytes> random_encodings() {
  std::vector<velmora::PointBytes> encodings;
  for (const Point& p : random_points()) {
    encodings.push_back(velmora::encode_point(p));
  }
  return encodings;
}

// The inputs are drawn before the state loop, which is where timing starts. Point and scalar share
// one index, so the same 256 pairs come round again, and i advances on its own line because it is
// read twice.
void mul_point(benchmark::State& state) {
  const std::vector<Point> points = random_points();
  const std::vector<Scalar> scalars = random_scalars();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(velmora::mul_point(points[i % kInputs], scalars[i % kInputs]));
    ++i;
  }
  state.SetLabel("vs sodium/scalarmult_curve25519");
}

// Eight points at once, each with its own scalar.
void mul_points_8(benchmark::State& state) {
  const std::vector<Point> points = random_points();
  const std::vector<Scalar> scalars = random_scalars();
  Point out[8];
  std::size_t i = 0;
  for (auto _ : state) {
    // Start of the current group of eight: i = 31 gives 248 and i = 32 wraps to 0.
    const std::size_t at = (8 * i++) % kInputs;
    velmora::mul_points(std::span<const Point>(&points[at], 8),
                        std::span<const Scalar>(&scalars[at], 8), out);
    benchmark::DoNotOptimize(out);
  }
  // "per 8" makes the reporter divide the iteration time by 8 before taking the ratio, so an
  // iteration of 80 us is shown as 10 us per item. The number has to follow the batch size used
  // above.
  state.SetLabel("vs sodium/scalarmult_curve25519 per 8");
}

// Eight fixed-base multiplications at once, each with its own scalar.
void base_multiples_8(benchmark::State& state) {
  const std::vector<Scalar> scalars = random_scalars();
  velmora::mul_base(scalars[0]);  // the table is built outside the timing
  Point out[8];
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t at = (8 * i++) % kInputs;
    // base_multiples takes pointers to the scalars, not a contiguous span as mul_points does.
    // Filling the eight pointers falls inside the timed loop.
    const Scalar* k[8];
    for (std::size_t j = 0; j < 8; ++j) {
      k[j] = &scalars[at + j];
    }
    velmora::base_multiples(k, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel("vs sodium/scalarmult_ed25519_base_noclamp per 8");
}

void mul_base(benchmark::State& state) {
  const std::vector<Scalar> scalars = random_scalars();
  // random_scalars never calls mul_base, so without this call the first timed iteration would pay
  // for the table.
  velmora::mul_base(scalars[0]);  // the table is built outside the timing
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(velmora::mul_base(scalars[i++ % kInputs]));
  }
  state.SetLabel("vs sodium/scalarmult_ed25519_base_noclamp");
}

void mul_table(benchmark::State& state) {
  // One table for one arbitrary point serves the whole run, so only the multiplication is timed;
  // build_point_table below measures the cost of making a table.
  const velmora::PointTable table = velmora::build_point_table(random_points()[0]);
  const std::vector<Scalar> scalars = random_scalars();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(velmora::mul_table(table, scalars[i++ % kInputs]));
  }
  state.SetLabel("vs sodium/scalarmult_ed25519_base_noclamp");
}

void build_point_table(benchmark::State& state) {
  const std::vector<Point> points = random_points();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(velmora::build_point_table(points[i++ % kInputs]));
  }
  state.SetLabel("vs sodium/scalarmult_curve25519");
}

void decode_point(benchmark::State& state) {
  const std::vector<velmora::PointBytes> encodings = random_encodings();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(velmora::decode_point(encodings[i++ % kInputs]));
  }
  state.SetLabel("vs sodium/core_ed25519_is_valid_point");
}

void encode_point(benchmark::State& state) {
  const std::vector<Point> points = random_points();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(velmora::encode_point(points[i++ % kInputs]));
  }
  state.SetLabel("vs sodium/scalarmult_curve25519");
}

void add_points(benchmark::State& state) {
  const std::vector<Point> points = random_points();
  std::size_t i = 0;
  for (auto _ : state) {
    // Adds neighbouring entries, wrapping at the end: i = 255 adds points 255 and 0. sodium_add
    // pairs its inputs the same way.
    benchmark::DoNotOptimize(velmora::add_points(points[i % kInputs], points[(i + 1) % kInputs]));
    ++i;
  }
  state.SetLabel("vs sodium/core_ed25519_add");
}

// Anchors.

void sodium_scalarmult_noclamp(benchmark::State& state) {
  const std::vector<velmora::PointBytes> encodings = random_encodings();
  const std::vector<Scalar> scalars = random_scalars();
  std::array<std::uint8_t, 32> out;
  std::size_t i = 0;
  for (auto _ : state) {
    // The variant without clamping uses the scalar as it stands, like the group's own scalars.
    // With no label, this row shows its time without a ratio.
    benchmark::DoNotOptimize(crypto_scalarmult_ed25519_noclamp(
        out.data(), scalars[i % kInputs].bytes.data(), encodings[i % kInputs].data()));
    ++i;
  }
}

void sodium_scalarmult_base_noclamp(benchmark::State& state) {
  const std::vector<Scalar> scalars = random_scalars();
  std::array<std::uint8_t, 32> out;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crypto_scalarmult_ed25519_base_noclamp(out.data(), scalars[i++ % kInputs].bytes.data()));
  }
}

// Besides anchoring several labels, this time is the unit of the targets table in bench_main.cpp,
// which is left out when a filter skips this benchmark.
void sodium_scalarmult_curve25519(benchmark::State& state) {
  std::vector<std::array<std::uint8_t, 32>> publics(kInputs);
  const std::vector<Scalar> scalars = random_scalars();
  for (std::size_t i = 0; i < kInputs; ++i) {
    // Derives valid public keys for the ladder to work on, outside the timing.
    crypto_scalarmult_curve25519_base(publics[i].data(), scalars[i].bytes.data());
  }
  std::array<std::uint8_t, 32> out;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_scalarmult_curve25519(
        out.data(), scalars[i % kInputs].bytes.data(), publics[i % kInputs].data()));
    ++i;
  }
}

void sodium_is_valid_point(benchmark::State& state) {
  const std::vector<velmora::PointBytes> encodings = random_encodings();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_core_ed25519_is_valid_point(encodings[i++ % kInputs].data()));
  }
}

void sodium_add(benchmark::State& state) {
  const std::vector<velmora::PointBytes> encodings = random_encodings();
  std::array<std::uint8_t, 32> out;
  std::size_t i = 0;
  for (auto _ : state) {
    // libsodium adds encoded points, so this time includes decoding both inputs and encoding the
    // sum, while add_points works on Point values throughout.
    benchmark::DoNotOptimize(crypto_core_ed25519_add(out.data(), encodings[i % kInputs].data(),
                                                     encodings[(i + 1) % kInputs].data()));
    ++i;
  }
}

// Initializing this constant registers the benchmarks before main runs them. The names are lookup
// keys: the "vs" labels and the targets table must match them exactly, or the ratio or target row
// silently disappears. Anchors may come after the benchmarks that name them, since ratios are
// worked out once all runs are over.
const bool registered = [] {
  benchmark::RegisterBenchmark("group/mul_point", mul_point);
  benchmark::RegisterBenchmark("group/mul_points_8", mul_points_8);
  benchmark::RegisterBenchmark("group/mul_base", mul_base);
  benchmark::RegisterBenchmark("group/base_multiples_8", base_multiples_8);
  benchmark::RegisterBenchmark("group/mul_table", mul_table);
  benchmark::RegisterBenchmark("group/build_point_table", build_point_table);
  benchmark::RegisterBenchmark("group/decode_point", decode_point);
  benchmark::RegisterBenchmark("group/encode_point", encode_point);
  benchmark::RegisterBenchmark("group/add_points", add_points);
  benchmark::RegisterBenchmark("sodium/scalarmult_ed25519_noclamp", sodium_scalarmult_noclamp);
  benchmark::RegisterBenchmark("sodium/scalarmult_ed25519_base_noclamp",
                               sodium_scalarmult_base_noclamp);
  benchmark::RegisterBenchmark("sodium/scalarmult_curve25519", sodium_scalarmult_curve25519);
  benchmark::RegisterBenchmark("sodium/core_ed25519_is_valid_point", sodium_is_valid_point);
  benchmark::RegisterBenchmark("sodium/core_ed25519_add", sodium_add);
  return true;
}();

}  // namespace
