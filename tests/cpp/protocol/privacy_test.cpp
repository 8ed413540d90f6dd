// What a bank or a store holder could read off the values it receives, beyond what the
// protocol lets it learn. Subgroup membership is judged by libsodium (an independent oracle:
// it multiplies by l), never by the code under test.

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "group/group_support.hpp"
#include "okvs/paxos.hpp"
#include "point_conversion/point_conversion.hpp"
#include "protocol/operations.hpp"
#include "support/parties.hpp"

namespace velmora {
namespace {

using test::rows_of;
using test::to_hex;

// In the subgroup of order l (libsodium also rejects the identity, which a blinded component
// is only with negligible probability).
bool prime_order(const std::uint8_t* encoding) {
  return crypto_core_ed25519_is_valid_point(encoding) == 1;
}

// A bank that tests l·P = O on the blob it is asked to decrypt must see the same thing for its
// customers' transactions as for the others: every component of every record has prime order.
TEST(Privacy, QueryComponentsHavePrimeOrderWhateverTheRows) {
  const KeyPair sender = protocol::key_gen();
  const KeyPair receiver = protocol::key_gen();
  const KeyPair tessara = protocol::key_gen();
  std::vector<std::string> bank, tx_s, tx_r;
  for (int i = 0; i < 40; ++i) {
    bank.push_back("row-" + std::to_string(i));
  }
  // Stored and unstored rows on both sides; 2·80 unstored lookups leave no chance that every
  // Elligator point of a random cell combination happens to have prime order.
  for (int i = 0; i < 120; ++i) {
    tx_s.push_back("row-" + std::to_string(i % 3 == 0 ? i % 40 : 1000 + i));
    tx_r.push_back("row-" + std::to_string(i % 3 == 1 ? i % 40 : 2000 + i));
  }
  const protocol::Bytes s_store =
      protocol::build_okvs(parse_public_key(sender.public_key), rows_of(bank));
  const protocol::Bytes r_store =
      protocol::build_okvs(parse_public_key(receiver.public_key), rows_of(bank));
  const protocol::Bytes queries =
      protocol::initiate_queries(rows_of(tx_s), rows_of(tx_r), okvs::parse_okvs(s_store),
                                 okvs::parse_okvs(r_store), parse_public_key(tessara.public_key));
  ASSERT_EQ(queries.size(), 120u * 128);
  for (std::size_t at = 0; at < queries.size(); at += 32) {
    EXPECT_TRUE(prime_order(&queries[at]))
        << "record " << at / 128 << " component " << at % 128 / 32;
  }
  // What the banks actually receive, after randomize and combine.
  const auto parts = protocol::combine(protocol::randomize(queries), protocol::randomize(queries));
  for (const protocol::Bytes& part : parts) {
    for (std::size_t at = 0; at < part.size(); at += 32) {
      EXPECT_TRUE(prime_order(&part[at]));
    }
  }
}

// decrypt answers with x·P' for the prime-order part P' of each point, so that nothing it
// returns depends on the key modulo 8.
TEST(Privacy, DecryptAnswersOnlyOnThePrimeOrderPart) {
  const std::array<Point, 8> torsion = test::torsion_points();
  // An unreduced key (above l), and the same key plus l: equal modulo l, different modulo 8.
  Scalar key = test::scalar_of_hex(std::string(62, 'e') + "6f");
  Scalar key_plus_l = test::scalar_add_mul(key, test::group_order(), 1);
  const Scalar reduced = test::reduce_mod_l(key);
  for (int trial = 0; trial < 4; ++trial) {
    const Point p = test::random_prime_order_point();
    PointBytes expected;  // (x mod l)·P, by libsodium
    const PointBytes p_bytes = encode_point(p);
    ASSERT_EQ(
        crypto_scalarmult_ed25519_noclamp(expected.data(), reduced.bytes.data(), p_bytes.data()),
        0);
    std::vector<std::uint8_t> blob;
    for (std::size_t j = 0; j < 8; ++j) {
      const PointBytes mixed = encode_point(add_points(p, torsion[j]));
      blob.insert(blob.end(), mixed.begin(), mixed.end());
    }
    for (const Scalar* k : {&key, &key_plus_l}) {
      const protocol::Bytes shares = protocol::decrypt(blob, *k);
      for (std::size_t j = 0; j < 8; ++j) {
        EXPECT_EQ(to_hex(std::span<const std::uint8_t>(&shares[32 * j], 32)), to_hex(expected))
            << "torsion " << j;
      }
    }
  }
  // A point of small order alone gives the identity, whatever the key.
  std::vector<std::uint8_t> small;
  for (const Point& t : torsion) {
    const PointBytes bytes = encode_point(t);
    small.insert(small.end(), bytes.begin(), bytes.end());
  }
  const std::string identity = test::hex_of(identity_point());
  for (const Scalar* k : {&key, &key_plus_l}) {
    const protocol::Bytes shares = protocol::decrypt(small, *k);
    for (std::size_t j = 0; j < 8; ++j) {
      EXPECT_EQ(to_hex(std::span<const std::uint8_t>(&shares[32 * j], 32)), identity);
    }
  }
}

// Bit 0 of a stored Representative is a fresh random bit, not always 0. 2·2000 bits: the
// count of ones lies within 5.4 standard deviations of 2000 except with probability 10^-7.
TEST(Privacy, StoredRepresentativesHaveAUniformLowBit) {
  const KeyPair bank = protocol::key_gen();
  std::vector<std::string> rows;
  for (int i = 0; i < 2000; ++i) {
    rows.push_back("account-" + std::to_string(i));
  }
  const okvs::KeyTable table = rows_of(rows);
  const protocol::Bytes store = protocol::build_okvs(parse_public_key(bank.public_key), table);
  const okvs::OkvsView view = okvs::parse_okvs(store);
  int ones = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Ciphertext value = okvs::decode_okvs(view, table.key(i));
    ones += (value[0] & 1) + (value[32] & 1);
  }
  EXPECT_NEAR(ones, 2000, 5.4 * std::sqrt(4000 * 0.25));
}

// What a store holder can compute from one 64-byte value: bit 0 of each half, and whether both
// of its points have prime order.
struct ValueTests {
  int low_bits = 0;
  int both_prime = 0;
};

void tally(const std::uint8_t* value, ValueTests& t) {
  Representative halves[2];
  std::copy(value, value + 32, halves[0].begin());
  std::copy(value + 32, value + 64, halves[1].begin());
  bool prime = true;
  for (const Representative& half : halves) {
    t.low_bits += half[0] & 1;
    const PointBytes point = encode_point(from_representative(half));
    prime = prime && prime_order(point.data());
  }
  t.both_prime += prime;
}

ValueTests tally_store(StoredValueForm form, int rows) {
  const KeyPair bank = protocol::key_gen();
  std::vector<std::string> keys;
  for (int i = 0; i < rows; ++i) {
    keys.push_back("account-" + std::to_string(i));
  }
  const okvs::KeyTable table = rows_of(keys);
  const protocol::Bytes store =
      protocol::build_okvs(parse_public_key(bank.public_key), table, form);
  const okvs::OkvsView view = okvs::parse_okvs(store);
  ValueTests t;
  for (std::size_t i = 0; i < table.size(); ++i) {
    tally(okvs::decode_okvs(view, table.key(i)).data(), t);
  }
  return t;
}

// A hardened store's values against what an unstored row reads, the XOR of random cells (random
// bytes from a fixed seed here). Two-proportion z-scores below 5.5 (false failure about 4·10^-8
// per comparison). The same tests pick out every value of a compatible store.
TEST(Privacy, HardenedStoredValuesLookLikeRandomCells) {
  constexpr int kValues = 4096;
  const ValueTests hardened = tally_store(StoredValueForm::hardened, kValues);
  ValueTests random;
  std::mt19937_64 gen(20261215);
  for (int i = 0; i < kValues; ++i) {
    std::uint8_t value[64];
    for (std::uint8_t& byte : value) {
      byte = static_cast<std::uint8_t>(gen());
    }
    tally(value, random);
  }
  const auto z = [](double a, double b, double n) {
    const double pa = a / n;
    const double pb = b / n;
    const double pooled = (pa + pb) / 2;
    return (pa - pb) / std::sqrt(pooled * (1 - pooled) * 2 / n);
  };
  EXPECT_LT(std::abs(z(hardened.low_bits, random.low_bits, 2 * kValues)), 5.5);
  EXPECT_LT(std::abs(z(hardened.both_prime, random.both_prime, kValues)), 5.5);
  // Both near 1/64 of the values.
  EXPECT_GT(random.both_prime, 20);
  EXPECT_LT(random.both_prime, 120);

  const ValueTests compatible = tally_store(StoredValueForm::compatible, 256);
  EXPECT_EQ(compatible.both_prime, 256);
}

}  // namespace
}  // namespace velmora
