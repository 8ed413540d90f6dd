#include "point_conversion/point_conversion.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ed25519/field.hpp"
#include "group/group.hpp"
#include "group/group_support.hpp"
#include "platform/fault.hpp"
#include "platform/rng.hpp"
#include "support/hex.hpp"
#include "support/json_lite.hpp"

namespace velmora {
namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

// An integer written "0x..." most significant digit first, as a field element.
ed25519::Fe fe_from_integer_hex(const std::string& text) {
  std::string digits = text.substr(2);
  digits.insert(0, 64 - digits.size(), '0');
  Bytes32 le{};
  for (std::size_t i = 0; i < 32; ++i) {
    le[31 - i] = static_cast<std::uint8_t>(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
  }
  return ed25519::fe_from_bytes(le);
}

std::string fe_hex(const ed25519::Fe& a) { return test::to_hex(ed25519::fe_to_bytes(a)); }

Point decode(const std::string& hex) {
  std::optional<Point> point = decode_point(test::bytes32(hex));
  EXPECT_TRUE(point.has_value()) << hex;
  return point.value_or(identity_point());
}

std::string encoding(const Point& point) { return test::to_hex(encode_point(point)); }

// The other square root of a Representative: p - r in bits 0..254, bit 255 kept.
Representative negated(const Representative& r) {
  Representative low = r;
  low[31] &= 0x7f;
  Representative out = ed25519::fe_to_bytes(ed25519::fe_neg(ed25519::fe_from_bytes(low)));
  out[31] |= r[31] & 0x80;
  return out;
}

Bytes32 random_bytes() {
  Bytes32 out;
  rng::fill(out);
  return out;
}

// A uniformly random curve point: random bytes until one decodes. It has a random
// small-order component, as points from peers commonly do.
Point random_point() {
  for (;;) {
    if (std::optional<Point> point = decode_point(random_bytes())) {
      return *point;
    }
  }
}

const std::string kOrderTwo = "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
const std::string kIdentity = "0100000000000000000000000000000000000000000000000000000000000000";
const std::string kBase = "5866666666666666666666666666666666666666666666666666666666666666";
const std::string kMinusBase = "58666666666666666666666666666666666666666666666666666666666666e6";

TEST(FromRepresentative, KnownPoints) {
  const std::string one_point = "5278d545cf9c859bb5ce01dc6c8b8d4e3a02271ca6d529c835e05a64981fcb0c";
  const std::string minus_one_point =
      "5278d545cf9c859bb5ce01dc6c8b8d4e3a02271ca6d529c835e05a64981fcb8c";
  const std::pair<std::string, std::string> cases[] = {
      // r = 0: w = -A is off the curve, u = 0, the point (0, -1); the sign bit has no effect.
      {"0000000000000000000000000000000000000000000000000000000000000000", kOrderTwo},
      {"0000000000000000000000000000000000000000000000000000000000000080", kOrderTwo},
      // r = p, read modulo p.
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", kOrderTwo},
      // r = 1 (bit 0 set, never produced but read normally), then with the sign bit.
      {"0100000000000000000000000000000000000000000000000000000000000000", one_point},
      {"0100000000000000000000000000000000000000000000000000000000000080", minus_one_point},
      // r = p - 1 = -1 and r = p + 1 give the point of r = 1.
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", one_point},
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", one_point},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", minus_one_point},
  };
  for (const auto& [representative, point] : cases) {
    EXPECT_EQ(encoding(from_representative(test::bytes32(representative))), point)
        << representative;
  }
}

TEST(ToRepresentative, KnownRepresentatives) {
  const std::string b0 = "4c4eb9ef825cd577702ed4d8f55eb3d139e2ccf0f1ff80a9f6d065fd25f5804b";
  const std::string b1 = "3489d2523e24d6bb0f7514be6289094e619902b813ef892018585e3b1f0f5654";
  const std::string minus_b0 = "4c4eb9ef825cd577702ed4d8f55eb3d139e2ccf0f1ff80a9f6d065fd25f580cb";
  const std::string minus_b1 = "3489d2523e24d6bb0f7514be6289094e619902b813ef892018585e3b1f0f56d4";
  Scalar three;
  three.bytes[0] = 3;
  struct Case {
    Point point;
    std::optional<std::string> choice0, choice1;
  };
  const Case cases[] = {
      {decode(kBase), b0, b1},
      {decode(kMinusBase), minus_b0, minus_b1},
      {mul_base(three), std::nullopt, std::nullopt},
      {identity_point(), std::nullopt, std::nullopt},
      {decode(kOrderTwo), std::nullopt, std::nullopt},
      // (0, -1) with the sign bit set and the identity from a non-canonical y = p + 1.
      {decode("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"), std::nullopt,
       std::nullopt},
      {decode("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<Representative> r0 = to_representative_with_choice(c.point, 0);
    const std::optional<Representative> r1 = to_representative_with_choice(c.point, 1);
    ASSERT_EQ(r0.has_value(), c.choice0.has_value()) << encoding(c.point);
    ASSERT_EQ(r1.has_value(), c.choice1.has_value()) << encoding(c.point);
    if (r0) {
      EXPECT_EQ(test::to_hex(*r0), *c.choice0);
      EXPECT_EQ(test::to_hex(*r1), *c.choice1);
      // The other root: p - r in bits 0..254, the same sign bit.
      for (std::uint32_t choice : {0u, 1u}) {
        const Representative even = choice == 0 ? *r0 : *r1;
        EXPECT_EQ(to_representative_with_choice(c.point, choice, 1), negated(even));
      }
    }
  }
}

// The two random bits reach all four Representatives; 128 draws miss one with probability
// below 10^-15.
TEST(ToRepresentative, RandomBitsGiveAllFourRepresentatives) {
  const Point base = decode(kBase);
  const Representative r0 = to_representative_with_choice(base, 0).value();
  const Representative r1 = to_representative_with_choice(base, 1).value();
  const Representative all[] = {r0, r1, negated(r0), negated(r1)};
  int seen[4] = {};
  for (int i = 0; i < 128; ++i) {
    const Representative r = to_representative(base).value();
    for (int j = 0; j < 4; ++j) {
      seen[j] += r == all[j];
    }
  }
  EXPECT_EQ(seen[0] + seen[1] + seen[2] + seen[3], 128);
  for (int count : seen) {
    EXPECT_GT(count, 0);
  }
}

TEST(MontgomeryU, KnownValues) {
  // u(B) = 9 (RFC 7748); the points of order 4 have y = 0, so u = 1.
  const std::pair<Point, std::uint64_t> cases[] = {
      {decode(kBase), 9},
      {identity_point(), 0},
      {decode(kOrderTwo), 0},
      {decode("0000000000000000000000000000000000000000000000000000000000000000"), 1},
      {decode("0000000000000000000000000000000000000000000000000000000000000080"), 1},
  };
  for (const auto& [point, u] : cases) {
    EXPECT_EQ(fe_hex(montgomery_u(point)), fe_hex(ed25519::fe_from_u64(u))) << encoding(point);
  }
}

TEST(ElligatorMap, PublishedVectors) {
  const std::string path =
      std::string(VELMORA_TEST_VECTORS) + "/rfc9380_curve25519_XMD-SHA-512_ELL2_NU.json";
  const std::optional<test::json::Value> doc = test::json::read_file(path);
  if (!doc) {
    FAIL() << "vector file missing: " << path;
  }
  const auto& vectors = doc->at("vectors").items();
  ASSERT_FALSE(vectors.empty());
  for (const test::json::Value& v : vectors) {
    const std::string& u = v.at("u").items().at(0).str();
    const std::string& qx = v.at("Q").at("x").str();
    EXPECT_EQ(fe_hex(elligator_map(fe_from_integer_hex(u))), fe_hex(fe_from_integer_hex(qx))) << u;
  }
}

// from_representative against its definition: u = elligator_map(r), then decode_point of
// the canonical y = (u - 1)/(u + 1) with bit 255 of the input as the sign.
TEST(FromRepresentative, MatchesDefinitionOnRandomBytes) {
  for (int i = 0; i < 300; ++i) {
    Bytes32 bytes = random_bytes();
    if (i % 50 == 0) {
      bytes = test::bytes32("f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
      bytes[0] = static_cast<std::uint8_t>(0xed + i / 50);  // r from p to p + 5
    }
    const ed25519::Fe u = elligator_map(ed25519::fe_from_bytes(bytes));
    const ed25519::Fe y =
        ed25519::fe_mul(ed25519::fe_sub(u, ed25519::fe_one()),
                        ed25519::fe_invert(ed25519::fe_add(u, ed25519::fe_one())));
    Bytes32 y_bytes = ed25519::fe_to_bytes(y);
    y_bytes[31] |= bytes[31] & 0x80;
    const std::optional<Point> expected = decode_point(y_bytes);
    ASSERT_TRUE(expected.has_value()) << test::to_hex(bytes);
    const Point point = from_representative(bytes);
    EXPECT_EQ(encoding(point), encoding(*expected)) << test::to_hex(bytes);
    EXPECT_EQ(fe_hex(montgomery_u(point)), fe_hex(u)) << test::to_hex(bytes);

    // r and -r map alike: the odd one of the pair decodes like the even one.
    const ed25519::Fe r = ed25519::fe_from_bytes(bytes);
    Bytes32 negated = ed25519::fe_to_bytes(ed25519::fe_neg(r));
    negated[31] |= bytes[31] & 0x80;
    EXPECT_EQ(encoding(from_representative(negated)), encoding(point)) << test::to_hex(bytes);
  }
}

TEST(ToRepresentative, RoundTripsOnPointsOfEveryOrder) {
  std::vector<Point> points;
  for (const Point& small : test::torsion_points()) {
    points.push_back(small);
    for (int i = 0; i < 8; ++i) {
      points.push_back(add_points(mul_base(random_scalar()), small));
    }
  }
  for (int i = 0; i < 200; ++i) {
    points.push_back(random_point());
  }
  // The batched conversions, both ways, over all points at once.
  std::vector<std::optional<Representative>> batch(points.size());
  to_representatives(points, batch);
  std::vector<const Representative*> found;
  for (const auto& r : batch) {
    if (r) {
      found.push_back(&*r);
    }
  }
  std::vector<Point> back(found.size());
  from_representatives(found, back);
  std::size_t with_representative = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Point& point = points[i];
    const std::optional<Representative> r0 = to_representative_with_choice(point, 0);
    const std::optional<Representative> r1 = to_representative_with_choice(point, 1);
    ASSERT_EQ(r0.has_value(), r1.has_value()) << encoding(point);
    ASSERT_EQ(batch[i].has_value(), r0.has_value()) << encoding(point);
    if (!r0) {
      continue;
    }
    EXPECT_TRUE(*batch[i] == *r0 || *batch[i] == *r1 || *batch[i] == negated(*r0) ||
                *batch[i] == negated(*r1))
        << encoding(point);
    EXPECT_TRUE(points_equal(back[with_representative], point)) << encoding(point);
    ++with_representative;
    for (std::uint32_t root : {0u, 1u}) {
      for (std::uint32_t choice : {0u, 1u}) {
        const Representative r = to_representative_with_choice(point, choice, root).value();
        EXPECT_TRUE(points_equal(from_representative(r), point)) << test::to_hex(r);
        // Canonical: re-encoding the field element gives the same bits 0..254; the
        // non-negative root is even and the other one, p - r, odd (r is never 0 here).
        Representative low = r;
        low[31] &= 0x7f;
        EXPECT_EQ(ed25519::fe_to_bytes(ed25519::fe_from_bytes(low)), low) << test::to_hex(r);
        EXPECT_EQ(r[0] & 1, root) << test::to_hex(r);
      }
    }
    Representative low0 = *r0;
    Representative low1 = *r1;
    low0[31] &= 0x7f;
    low1[31] &= 0x7f;
    EXPECT_NE(low0, low1) << encoding(point);
  }
  // About half of all points have a Representative.
  EXPECT_GT(with_representative, points.size() / 4);
  EXPECT_LT(with_representative, points.size() * 3 / 4);
}

}  // namespace
}  // namespace velmora
