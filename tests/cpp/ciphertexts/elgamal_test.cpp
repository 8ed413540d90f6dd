#include "ciphertexts/elgamal.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ed25519/field.hpp"
#include "platform/fault.hpp"
#include "platform/messages.hpp"
#include "point_conversion/point_conversion.hpp"
#include "support/faults.hpp"
#include "support/hex.hpp"

namespace velmora {
namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

Point decode(const std::string& hex) {
  std::optional<Point> point = decode_point(test::bytes32(hex));
  EXPECT_TRUE(point.has_value()) << hex;
  return point.value_or(identity_point());
}

Point times(const Point& point, std::uint8_t k) {
  Scalar s;
  s.bytes[0] = k;
  return mul_point(point, s);
}

// One encryption through the batched code: a group of one slot.
Ciphertext encrypt_one(const PointTable& table) {
  Ciphertext record;
  encrypt_identities(table, std::span<Ciphertext>(&record, 1));
  return record;
}

// c1 and c2 of a record: the points of its two Representatives.
std::pair<Point, Point> ciphertext_points(const Ciphertext& record) {
  const std::span<const std::uint8_t, kCiphertextBytes> bytes(record);
  return {from_representative(bytes.first<32>()), from_representative(bytes.last<32>())};
}

const std::string kOrderTwo = "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
// y = 0: a point of order 4.
const std::string kOrderFour = "0000000000000000000000000000000000000000000000000000000000000000";
// A point of order 8 (its double has y = 0).
const std::string kOrderEight = "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05";

TEST(EncryptIdentity, RecordsAreCanonicalEncryptionsOfTheIdentity) {
  const KeyPair keys = generate_key_pair();
  const PointTable table = build_point_table(decode_point(keys.public_key).value());
  // Windows of one slot, and a batch that refills its window twice and ends partial.
  std::vector<Ciphertext> records(2 * kEncryptWindow + 5);
  encrypt_identities(table, records);
  for (int i = 0; i < 8; ++i) {
    records.push_back(encrypt_one(table));
  }
  std::set<Ciphertext> seen;
  for (const Ciphertext& record : records) {
    EXPECT_TRUE(seen.insert(record).second);
    for (std::size_t half = 0; half < 2; ++half) {
      Bytes32 r;
      std::copy_n(record.begin() + 32 * half, 32, r.begin());
      r[31] &= 0x7f;
      EXPECT_EQ(ed25519::fe_to_bytes(ed25519::fe_from_bytes(r)), r);  // below p
    }
    // c1 = k·B lies in the prime-order subgroup, so libsodium can check c2 = sk·c1.
    const auto [c1, c2] = ciphertext_points(record);
    const PointBytes c1_bytes = encode_point(c1);
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(c1_bytes.data()), 1);
    PointBytes expected;
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(expected.data(), keys.secret_key.bytes.data(),
                                                c1_bytes.data()),
              0);
    EXPECT_EQ(encode_point(c2), expected);
  }
}

TEST(EncryptIdentity, KeysOfSmallOrder) {
  // The usable key of order 4 gives c2 = ±T4 (k odd); the one of order 8 gives c2 = 2·T8 or
  // 6·T8, the points of order 4, since its odd multiples have no Representative.
  for (const std::string& key : {kOrderFour, kOrderEight}) {
    const Point pk = decode(key);
    ASSERT_TRUE(can_encrypt_to(pk)) << key;
    const PointTable table = build_point_table(pk);
    std::vector<Ciphertext> records(4);
    encrypt_identities(table, records);
    records.push_back(encrypt_one(table));
    for (const Ciphertext& record : records) {
      const Point c2 = ciphertext_points(record).second;
      EXPECT_FALSE(points_equal(times(c2, 2), identity_point())) << key;
      EXPECT_TRUE(points_equal(times(c2, 4), identity_point())) << key;
    }
  }
  EXPECT_TRUE(can_encrypt_to(base_point()));
}

TEST(EncryptIdentity, UnusableKeysReachTheAttemptBound) {
  const std::string keys[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",  // identity
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // identity, y = p + 1
      kOrderTwo,
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // (0, -1), sign set
  };
  const std::string expected = messages::fill(messages::kEncryptAttempts, {std::uint64_t{665}});
  for (const std::string& key : keys) {
    const Point pk = decode(key);
    EXPECT_FALSE(can_encrypt_to(pk)) << key;
    const PointTable table = build_point_table(pk);
    std::vector<Ciphertext> records(3);
    EXPECT_EQ(test::fault_message([&] { encrypt_one(table); }), expected) << key;
    EXPECT_EQ(test::fault_message([&] { encrypt_identities(table, records); }), expected) << key;
  }
}

TEST(CiphertextPoints, ZeroRecordIsTwiceTheOrderTwoPoint) {
  const auto [c1, c2] = ciphertext_points(Ciphertext{});
  EXPECT_EQ(encode_point(c1), test::bytes32(kOrderTwo));
  EXPECT_EQ(encode_point(c2), test::bytes32(kOrderTwo));
}

}  // namespace
}  // namespace velmora
