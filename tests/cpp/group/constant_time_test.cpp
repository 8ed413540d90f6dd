// Secret scalars through every operation that takes one. In the constant-time check build
// (VELMORA_CT_CHECK, run under valgrind) the scalar bytes are marked undefined, so any
// branch or memory index that depends on them is reported; results are declassified only
// once they are public (encoded points). In other builds this is a plain consistency test.

#include <gtest/gtest.h>

#include <random>

#include "group/group.hpp"
#include "group/group_support.hpp"
#include "platform/ct.hpp"

namespace velmora {
namespace {

PointBytes public_encoding(const Point& p) {
  PointBytes bytes = encode_point(p);
  ct::declassify(bytes.data(), bytes.size());
  return bytes;
}

TEST(ConstantTime, SecretScalarsReachNoBranchOrIndex) {
  const Point p = add_points(test::random_prime_order_point(), test::torsion_points()[5]);
  const PointTable table = build_point_table(p);
  std::mt19937_64 gen(0x5eed0301);
  for (int i = 0; i < 3; ++i) {
    std::array<std::uint8_t, 32> raw;
    for (auto& b : raw) {
      b = static_cast<std::uint8_t>(gen());
    }
    const Scalar k = i == 0 ? random_scalar() : key_scalar(raw);
    const Scalar expected_k = k;
    ct::mark_secret(k.bytes.data(), k.bytes.size());

    const PointBytes by_point = public_encoding(mul_point(p, k));
    const PointBytes by_table = public_encoding(mul_table(table, k));
    const PointBytes by_base = public_encoding(mul_base(k));

    EXPECT_EQ(by_point, encode_point(test::reference_mul(p, expected_k)));
    EXPECT_EQ(by_table, by_point);
    EXPECT_EQ(by_base, encode_point(test::reference_mul(base_point(), expected_k)));
  }
  const KeyPair pair = generate_key_pair();
  ct::declassify(pair.secret_key.bytes.data(), pair.secret_key.bytes.size());
  EXPECT_EQ(pair.public_key, encode_point(test::reference_mul(base_point(), pair.secret_key)));
}

}  // namespace
}  // namespace velmora
