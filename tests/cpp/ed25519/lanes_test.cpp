// The multiplication backends: the single ones against a double-and-add reference, the
// eight-lane ones against the portable single one, lane by lane. Every backend the CPU can
// run, on points with small-order components, the identity and order-2 and order-4 points,
// and scalars at the edges (0, 1, 2^255 - 1, all digits extreme) mixed with random ones.
// The IFMA backends are built on x86-64 only: elsewhere `if constexpr` leaves out every use.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "ed25519/backend/backends.hpp"
#include "ed25519/point.hpp"
#include "platform/cpu_features.hpp"
#include "platform/scratch.hpp"
#include "support/double_and_add.hpp"

namespace velmora::ed25519 {
namespace {

using test::double_and_add;

using Bytes32 = std::array<std::uint8_t, 32>;

Bytes32 random_bytes(std::mt19937_64& gen) {
  Bytes32 out;
  for (std::uint8_t& b : out) {
    b = static_cast<std::uint8_t>(gen());
  }
  out[31] &= 0x7f;
  return out;
}

// Points of every kind: random decodable y (about half carry a small-order component),
// the identity, (0, -1) and the point with y = 0 (order 4).
std::vector<ExtendedPoint> test_points(std::mt19937_64& gen, std::size_t count) {
  std::vector<ExtendedPoint> points = {point_identity(), point_decode_vartime(Bytes32{}).value()};
  Bytes32 minus_one{};
  minus_one[0] = 0xec;
  for (std::size_t i = 1; i < 31; ++i) {
    minus_one[i] = 0xff;
  }
  minus_one[31] = 0x7f;
  points.push_back(point_decode_vartime(minus_one).value());
  while (points.size() < count) {
    Bytes32 bytes = random_bytes(gen);
    bytes[31] |= static_cast<std::uint8_t>(gen() & 0x80);
    if (const auto p = point_decode_vartime(bytes)) {
      // A sum, so Z is not 1 and T is not the plain product of x and y.
      points.push_back(point_add(*p, point_base()));
    }
  }
  return points;
}

Scalar scalar_of(const Bytes32& bytes) {
  Scalar k;
  k.bytes = bytes;
  return k;
}

// Edge scalars first, then random ones.
std::vector<Scalar> test_scalars(std::mt19937_64& gen, std::size_t count) {
  std::vector<Scalar> scalars;
  Bytes32 edge{};
  scalars.push_back(scalar_of(edge));  // 0
  edge[0] = 1;
  scalars.push_back(scalar_of(edge));  // 1
  edge.fill(0xff);
  edge[31] = 0x7f;
  scalars.push_back(scalar_of(edge));  // 2^255 - 1
  edge.fill(0x88);
  edge[31] = 0x08;
  scalars.push_back(scalar_of(edge));  // every signed digit at its extreme
  while (scalars.size() < count) {
    scalars.push_back(scalar_of(random_bytes(gen)));
  }
  return scalars;
}

TEST(Lanes, EverySingleBackendMatchesDoubleAndAdd) {
  using Single = ExtendedPoint (*)(const ExtendedPoint&, const Scalar&);
  using FixedBase = ExtendedPoint (*)(const FixedBaseTable&, const Scalar&);
  std::vector<std::tuple<const char*, Single, FixedBase>> backends = {
      {"portable", point_mul_portable, fixed_base_mul_portable}};
  if constexpr (cpu_features::kX86_64) {
    if (cpu_runs(Backend::ifma)) {
      backends.emplace_back("ifma", point_mul_ifma, fixed_base_mul_ifma);
    }
  }
  std::mt19937_64 gen(5);
  const std::vector<ExtendedPoint> points = test_points(gen, 8);
  const std::vector<Scalar> scalars = test_scalars(gen, 8);
  auto table = std::make_unique<FixedBaseTable>();
  for (std::size_t i = 0; i < points.size(); ++i) {
    fixed_base_table_build(*table, points[i]);
    // The AVX2 lookup splits the coordinates into its radix without a carry.
    for (const auto& row : table->rows) {
      for (const NielsPoint& entry : row) {
        for (const Fe* fe : {&entry.YplusX, &entry.YminusX, &entry.XY2d}) {
          for (const std::uint64_t limb : fe->v) {
            ASSERT_LT(limb, (std::uint64_t{1} << 51) + (std::uint64_t{1} << 15)) << i;
          }
        }
      }
    }
    for (std::size_t j = 0; j < scalars.size(); ++j) {
      const auto expected = point_encode(double_and_add(points[i], scalars[j].bytes));
      for (const auto& [name, single, fixed_base] : backends) {
        const ExtendedPoint product = single(points[i], scalars[j]);
        const ExtendedPoint from_table = fixed_base(*table, scalars[j]);
        EXPECT_TRUE(point_is_valid_vartime(product) && point_is_valid_vartime(from_table))
            << name << " " << i << " " << j;
        EXPECT_EQ(point_encode(product), expected) << name << " " << i << " " << j;
        EXPECT_EQ(point_encode(from_table), expected) << name << " " << i << " " << j;
      }
    }
  }
}

using MulBackend = void (*)(const ExtendedPoint (&)[kLanes], LaneScalars,
                            ExtendedPoint (&)[kLanes]);

TEST(Lanes, EveryBackendMatchesPointMul) {
  std::vector<std::pair<const char*, MulBackend>> backends = {{"portable", point_mul_x8_portable}};
  if constexpr (cpu_features::kX86_64) {
    if (cpu_runs(Backend::avx2)) {
      backends.emplace_back("avx2", point_mul_x8_avx2);
    }
    if (cpu_runs(Backend::ifma)) {
      backends.emplace_back("ifma", point_mul_x8_ifma);
    }
  }
  std::mt19937_64 gen(7);
  const std::vector<ExtendedPoint> points = test_points(gen, 8 * 6);
  const std::vector<Scalar> scalars = test_scalars(gen, points.size());
  for (const auto& [name, backend] : backends) {
    for (std::size_t group = 0; group < points.size() / kLanes; ++group) {
      ExtendedPoint in[kLanes];
      ExtendedPoint out[kLanes];
      for (int lane = 0; lane < kLanes; ++lane) {
        in[lane] = points[group * kLanes + static_cast<std::size_t>(lane)];
      }
      // Each group takes the scalars in another rotation, so every edge scalar meets
      // every kind of point.
      const Scalar* lanes[kLanes];
      for (int lane = 0; lane < kLanes; ++lane) {
        lanes[lane] = &scalars[(group * 3 + static_cast<std::size_t>(lane)) % scalars.size()];
      }
      backend(in, lanes, out);
      for (int lane = 0; lane < kLanes; ++lane) {
        EXPECT_TRUE(point_is_valid_vartime(out[lane])) << name << " " << group << " " << lane;
        EXPECT_EQ(point_encode(out[lane]), point_encode(point_mul_portable(in[lane], *lanes[lane])))
            << name << " " << group << " " << lane;
      }
    }
  }
}

// The eight-lane fixed-base backends and the dispatching entry point (full groups, a group
// of at least four and one of fewer) against the portable single multiplication.
TEST(Lanes, FixedBaseBackendsMatchThePortableOne) {
  using FixedBackend = void (*)(const FixedBaseTable&, LaneScalars, ExtendedPoint(&)[kLanes]);
  std::vector<std::pair<const char*, FixedBackend>> backends = {
      {"portable", fixed_base_mul_x8_portable}};
  if constexpr (cpu_features::kX86_64) {
    if (cpu_runs(Backend::avx2)) {
      backends.emplace_back("avx2", fixed_base_mul_x8_avx2);
    }
    if (cpu_runs(Backend::ifma)) {
      backends.emplace_back("ifma", fixed_base_mul_x8_ifma);
    }
  }
  std::mt19937_64 gen(13);
  const std::vector<ExtendedPoint> points = test_points(gen, 4);
  const std::vector<Scalar> scalars = test_scalars(gen, 2 * kLanes);
  auto table = std::make_unique<FixedBaseTable>();
  for (std::size_t i = 0; i < points.size(); ++i) {
    fixed_base_table_build(*table, points[i]);
    // The AVX2 lookup splits the coordinates into its radix without a carry.
    for (const auto& row : table->rows) {
      for (const NielsPoint& entry : row) {
        for (const Fe* fe : {&entry.YplusX, &entry.YminusX, &entry.XY2d}) {
          for (const std::uint64_t limb : fe->v) {
            ASSERT_LT(limb, (std::uint64_t{1} << 51) + (std::uint64_t{1} << 15)) << i;
          }
        }
      }
    }
    std::vector<Bytes32> expected;
    for (const Scalar& k : scalars) {
      expected.push_back(point_encode(fixed_base_mul_portable(*table, k)));
    }
    for (const auto& [name, backend] : backends) {
      for (std::size_t group = 0; group < 2; ++group) {
        const Scalar* lanes[kLanes];
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
          lanes[lane] = &scalars[group * kLanes + lane];
        }
        ExtendedPoint out[kLanes];
        backend(*table, lanes, out);
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
          EXPECT_TRUE(point_is_valid_vartime(out[lane])) << name << " " << i << " " << lane;
          EXPECT_EQ(point_encode(out[lane]), expected[group * kLanes + lane])
              << name << " " << i << " " << group << " " << lane;
        }
      }
    }
    for (std::size_t count : {std::size_t{3}, std::size_t{13}, std::size_t{16}}) {
      std::vector<const Scalar*> k;
      for (std::size_t j = 0; j < count; ++j) {
        k.push_back(&scalars[j]);
      }
      std::vector<ExtendedPoint> out(count);
      fixed_base_muls(*table, k, out);
      for (std::size_t j = 0; j < count; ++j) {
        EXPECT_EQ(point_encode(out[j]), expected[j]) << count << " " << j;
      }
    }
  }
}

// The eight-lane multiplications keep their multiples in the thread's scratch memory, which
// must align them for the vector instructions whatever was taken before.
TEST(Lanes, EightLanesRunAtAnyScratchOffset) {
  std::vector<std::pair<const char*, MulBackend>> backends;
  if constexpr (cpu_features::kX86_64) {
    if (cpu_runs(Backend::avx2)) {
      backends.emplace_back("avx2", point_mul_x8_avx2);
    }
    if (cpu_runs(Backend::ifma)) {
      backends.emplace_back("ifma", point_mul_x8_ifma);
    }
  }
  if (backends.empty()) {
    GTEST_SKIP() << "no vector backend runs here";
  }
  std::mt19937_64 gen(17);
  const std::vector<ExtendedPoint> points = test_points(gen, kLanes);
  const std::vector<Scalar> scalars = test_scalars(gen, kLanes);
  ExtendedPoint in[kLanes];
  std::copy(points.begin(), points.end(), in);
  const Scalar* const lanes[kLanes] = {&scalars[0], &scalars[1], &scalars[2], &scalars[3],
                                       &scalars[4], &scalars[5], &scalars[6], &scalars[7]};
  for (const auto& [name, backend] : backends) {
    for (std::size_t words : {1, 2, 4, 6}) {
      scratch::Frame frame;
      frame.take<std::uint64_t>(words);
      ExtendedPoint out[kLanes];
      backend(in, lanes, out);
      for (int lane = 0; lane < kLanes; ++lane) {
        EXPECT_EQ(point_encode(out[lane]), point_encode(point_mul_portable(in[lane], *lanes[lane])))
            << name << " " << words << " " << lane;
      }
    }
  }
}

// The eight-lane exponentiations against the portable one, on the edges of the field and
// random elements.
TEST(Lanes, Pow22523BackendsMatchThePortableOne) {
  using PowBackend = void (*)(const Fe(&)[kLanes], Fe(&)[kLanes]);
  std::vector<std::pair<const char*, PowBackend>> backends;
  if constexpr (cpu_features::kX86_64) {
    if (cpu_runs(Backend::avx2)) {
      backends.emplace_back("avx2", fe_pow22523_x8_avx2);
    }
    if (cpu_runs(Backend::ifma)) {
      backends.emplace_back("ifma", fe_pow22523_x8_ifma);
    }
  }
  if (backends.empty()) {
    GTEST_SKIP() << "no vector backend runs here";
  }
  constexpr std::uint64_t kMaxTight = (std::uint64_t{1} << 52) - 1;
  constexpr std::uint64_t kLimb51 = (std::uint64_t{1} << 51) - 1;
  std::mt19937_64 gen(19);
  const auto random_fe = [&gen] {
    Fe a;
    for (auto& limb : a.v) {
      limb = gen() & kMaxTight;
    }
    return a;
  };
  const Fe in[2][kLanes] = {
      {fe_zero(), fe_one(), fe_neg(fe_one()), fe_sqrtm1(),
       Fe{{kMaxTight, kMaxTight, kMaxTight, kMaxTight, kMaxTight}},
       Fe{{kLimb51 - 18, kLimb51, kLimb51, kLimb51, kLimb51}}, random_fe(), random_fe()},
      {random_fe(), random_fe(), random_fe(), random_fe(), random_fe(), random_fe(), random_fe(),
       random_fe()}};
  for (const auto& [name, backend] : backends) {
    for (const auto& group : in) {
      Fe out[kLanes];
      backend(group, out);
      for (int lane = 0; lane < kLanes; ++lane) {
        EXPECT_EQ(fe_to_bytes(out[lane]), fe_to_bytes(fe_pow22523(group[lane])))
            << name << " " << lane;
      }
    }
  }
}

// The dispatching entry point, with a partial last group.
TEST(Lanes, PointsMulMatchesPointMul) {
  std::mt19937_64 gen(11);
  const std::vector<ExtendedPoint> points = test_points(gen, 13);
  std::vector<Scalar> scalars;
  std::vector<const Scalar*> k;
  for (std::size_t i = 0; i < points.size(); ++i) {
    scalars.push_back(scalar_of(random_bytes(gen)));
  }
  for (const Scalar& s : scalars) {
    k.push_back(&s);
  }
  std::vector<ExtendedPoint> out(points.size());
  points_mul(points, k, out);
  for (std::size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(point_encode(out[i]), point_encode(point_mul(points[i], scalars[i]))) << i;
  }
}

}  // namespace
}  // namespace velmora::ed25519
