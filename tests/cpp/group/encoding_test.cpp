// Point encoding and lenient decoding, equality and public-key parsing, against fixed
// encodings and the independent field model.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>

#include "ed25519/model.hpp"
#include "group/group.hpp"
#include "group/group_support.hpp"
#include "platform/fault.hpp"
#include "platform/messages.hpp"
#include "support/faults.hpp"

namespace velmora {
namespace {

using test::bytes32;
using test::hex_of;

// Each encoding is 32 little-endian bytes: y in the low 255 bits, the sign of x in the top bit of
// the last byte. All zeros therefore means y = 0, a point of order 4; the identity (0, 1) has a
// first byte of 1.
const std::string kZeros = "0000000000000000000000000000000000000000000000000000000000000000";
const std::string kIdentity = "0100000000000000000000000000000000000000000000000000000000000000";
const std::string kBase = "5866666666666666666666666666666666666666666666666666666666666666";

TEST(Encoding, FixedPoints) {
  EXPECT_EQ(hex_of(base_point()), kBase);
  EXPECT_EQ(hex_of(identity_point()), kIdentity);
  // Scalars 1 and 0 pin mul_base at its smallest inputs: one must give B itself and zero the
  // identity, with no special treatment needed from the caller.
  EXPECT_EQ(hex_of(mul_base(test::scalar_of_u64(1))), kBase);
  EXPECT_EQ(hex_of(mul_base(test::scalar_of_u64(0))), kIdentity);
}

// Every decodable y with a non-canonical form (y < 19, written as y + p) and both sign
// bits, the sign bit on x = 0, y = 2 (no point), and random bytes: decoding agrees with
// the model in success, x and y, and encoding gives the model's canonical bytes.
TEST(Encoding, LenientDecodingMatchesTheModel) {
  std::vector<std::array<std::uint8_t, 32>> inputs;
  // With p = 2^255 - 19, y + p fits in 255 bits only while y < 19, so these are the only field
  // elements with a second encoding.
  for (std::uint8_t y = 0; y < 19; ++y) {
    for (std::uint8_t sign : {0, 0x80}) {
      std::array<std::uint8_t, 32> canonical{};
      canonical[0] = y;
      canonical[31] = sign;
      std::array<std::uint8_t, 32> plus_p =
          bytes32("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
      // Adding to the first byte alone is enough: p starts with 0xed, and the largest y gives 0xed
      // + 18 = 0xff, so no carry reaches the second byte.
      plus_p[0] = static_cast<std::uint8_t>(0xed + y);
      plus_p[31] = static_cast<std::uint8_t>(plus_p[31] | sign);
      inputs.push_back(canonical);
      inputs.push_back(plus_p);
    }
  }
  std::mt19937_64 gen(0x5eed0101);
  for (int i = 0; i < 200; ++i) {
    std::array<std::uint8_t, 32> bytes;
    for (auto& b : bytes) {
      b = static_cast<std::uint8_t>(gen());
    }
    inputs.push_back(bytes);
  }
  // The batch decoder too, over all inputs (partial batches included): it reports the first
  // encoding that gives no point, and runs again from the one after it.
  const std::vector<std::span<const std::uint8_t>> encodings(inputs.begin(), inputs.end());
  std::vector<Point> batch(inputs.size());
  // Entries at which decode_points stops are not marked by the fill below, so they stay false and
  // can be compared with the model's refusals.
  std::vector<bool> in_batch(inputs.size(), false);
  // The return value counts the leading encodings decoded, so stop is the index of the first
  // failure, or the end of the inputs. Here y = 2 sits at indices 8 to 11: the first call returns
  // 8 and marks 0 to 7, then the call from 9 returns 0 and marks nothing. If everything left
  // decodes, first becomes size + 1 and the loop ends.
  for (std::size_t first = 0; first < inputs.size();) {
    const std::size_t stop =
        first + decode_points(std::span(encodings).subspan(first), std::span(batch).subspan(first));
    std::fill(in_batch.begin() + static_cast<std::ptrdiff_t>(first),
              in_batch.begin() + static_cast<std::ptrdiff_t>(stop), true);
    first = stop + 1;
  }
  int decoded = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto& bytes = inputs[i];
    SCOPED_TRACE(test::to_hex(bytes));
    const std::optional<test::ModelPoint> want = test::model_decode(bytes);
    const std::optional<Point> got = decode_point(bytes);
    ASSERT_EQ(got.has_value(), want.has_value());
    // Success must agree before the contents are compared, because batch[i] is only meaningful
    // where the batch decoder accepted the encoding.
    ASSERT_EQ(in_batch[i], want.has_value());
    if (got) {
      EXPECT_EQ(hex_of(batch[i]), hex_of(*got));
      EXPECT_TRUE(points_equal(batch[i], *got));
    }
    if (!got) {
      continue;
    }
    ++decoded;
    // Points are projective, with x = X/Z and y = Y/Z, so the coordinates have to be divided by Z
    // before they can be compared with the model's affine values.
    const ed25519::Fe z_inv = ed25519::fe_invert(got->Z);
    EXPECT_EQ(test::to_hex(ed25519::fe_to_bytes(ed25519::fe_mul(got->X, z_inv))),
              test::to_hex(test::gf_to_bytes(want->x)));
    EXPECT_EQ(test::to_hex(ed25519::fe_to_bytes(ed25519::fe_mul(got->Y, z_inv))),
              test::to_hex(test::gf_to_bytes(want->y)));
    EXPECT_EQ(hex_of(*got), test::to_hex(test::model_encode(*want)));
  }
  // About half of all y values belong to a point, and the fixed seed makes this count the same on
  // every run.
  EXPECT_GT(decoded, 100);  // both outcomes are exercised
}

TEST(Encoding, EdgeEncodings) {
  struct Case {
    const char* what;
    std::string in;
    bool decodes;
    std::string reencoded;
  };
  // At y = 1 and y = -1, x is 0 and has no sign. The decoder accepts a set sign bit there and the
  // encoder writes it back as 0, so these inputs do not round-trip byte for byte. The re-encoding
  // is compared only for cases that decode.
  const Case cases[] = {
      {"y = 0: the order-4 point", kZeros, true, kZeros},
      {"y = 2: no point", "0200000000000000000000000000000000000000000000000000000000000000", false,
       ""},
      {"y = p reads as 0", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true,
       kZeros},
      {"identity with the sign bit",
       "0100000000000000000000000000000000000000000000000000000000000080", true, kIdentity},
      {"y = p + 1 is the identity",
       "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true, kIdentity},
      {"y = -1 with the sign bit",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", true,
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Point> p = decode_point(bytes32(c.in));
    ASSERT_EQ(p.has_value(), c.decodes);
    if (p) {
      EXPECT_EQ(hex_of(*p), c.reencoded);
    }
  }
  // The y = 0 point has order 4.
  const Point t = *decode_point(bytes32(kZeros));
  const Point t2 = add_points(t, t);
  // Both checks are needed: 4t = identity alone would also hold for a point of order 1 or 2.
  EXPECT_FALSE(points_equal(t2, identity_point()));
  EXPECT_TRUE(points_equal(add_points(t2, t2), identity_point()));
}

TEST(Encoding, RoundTripsOfCanonicalEncodings) {
  const std::array<Point, 8> torsion = test::torsion_points();
  for (int i = 0; i < 32; ++i) {
    // Over 32 rounds each of the eight small-order components is added four times, so the round
    // trip is not limited to the prime-order subgroup.
    const Point p = add_points(test::random_prime_order_point(), torsion[i % 8]);
    const PointBytes bytes = encode_point(p);
    const std::optional<Point> back = decode_point(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(points_equal(*back, p));
    EXPECT_EQ(encode_point(*back), bytes);
  }
}

// The shared-inversion encoder against the one-point encoder and a decoding round trip: a
// count past one inversion chunk, points in non-unit projective form (sums), small-order
// points and the identity among them.
TEST(Encoding, ManyPointsEncodeLikeOne) {
  const std::array<Point, 8> torsion = test::torsion_points();
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{150}}) {
    std::vector<Point> points;
    for (std::size_t i = 0; i < count; ++i) {
      // Every fifth point is a bare small-order point. As 5 and 8 have no common factor, indices
      // 0, 5, 10 to 35 pick torsion 0, 5, 2, 7, 4, 1, 6, 3, so the identity returns at index 40,
      // in the middle of a longer run.
      points.push_back(i % 5 == 0 ? torsion[i % 8]
                                  : add_points(test::random_prime_order_point(), torsion[i % 8]));
    }
    std::vector<PointBytes> many(count);
    // The output is sized beforehand, one entry per point, and entry i must belong to point i. A
    // count of 0 passes two empty ranges.
    encode_points(points, many);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(many[i], encode_point(points[i])) << i;
      EXPECT_TRUE(points_equal(decode_point(many[i]).value(), points[i])) << i;
    }
  }
}

TEST(Encoding, EqualityComparesGroupElements) {
  const Point p = test::random_prime_order_point();
  const Point t = *decode_point(bytes32(kZeros));
  // The same element in other projective forms.
  const Point p_again = add_points(add_points(p, t), add_points(t, add_points(t, t)));
  // The additions above add t four times in all, and 4t is the identity, so p_again is p reached
  // by another route.
  EXPECT_TRUE(points_equal(p, p_again));
  EXPECT_TRUE(points_equal(
      *decode_point(bytes32(kZeros)),
      *decode_point(bytes32("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"))));
  // Different elements sharing x or y.
  PointBytes negated = encode_point(p);
  // The top bit holds the sign of x, so flipping it gives -p: same y, opposite x.
  negated[31] ^= 0x80;
  EXPECT_FALSE(points_equal(p, *decode_point(negated)));
  // 2t is (0, -1), and adding it turns (x, y) into (-x, -y). The ratio x/y stays the same, so
  // comparing that ratio alone would not tell the two points apart.
  EXPECT_FALSE(points_equal(p, add_points(p, add_points(t, t))));
  EXPECT_FALSE(points_equal(t, identity_point()));
}

TEST(PublicKey, ParseChecksLengthThenPoint) {
  struct Case {
    std::string hex;
    std::string fault;  // empty: accepted
  };
  const std::string y2 = "0200000000000000000000000000000000000000000000000000000000000000";
  // The first three inputs have 31, 33 and 0 bytes and must report the length; y2 has the right
  // length and fails only as a point. kZeros is accepted although its point has order 4: parsing
  // does not demand the prime-order subgroup.
  const Case cases[] = {
      {kZeros.substr(0, 62),
       "source slice length (31) does not match destination slice length (32)"},
      {kZeros + "00", "source slice length (33) does not match destination slice length (32)"},
      {"", "source slice length (0) does not match destination slice length (32)"},
      {y2, std::string(messages::kPublicKeyInvalid)},
      {kZeros, ""},
      {kBase, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::vector<std::uint8_t> bytes = test::from_hex(c.hex);
    if (c.fault.empty()) {
      EXPECT_EQ(hex_of(parse_public_key(bytes)), c.hex);
      continue;
    }
    // The whole message is compared, so rewording either fault breaks this test.
    EXPECT_EQ(test::fault_message([&] { parse_public_key(bytes); }), c.fault);
  }
}

}  // namespace
}  // namespace velmora
