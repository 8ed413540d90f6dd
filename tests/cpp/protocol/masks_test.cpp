// The zero-sum masks of the banks' shares: the derivation against libsodium called here on its
// own, shares that sum to the plain ones however the batch is cut, the faults, and the attack
// the masks are for: a tessara party that makes a component itself and compares the share
// with what it predicts.

#include "protocol/masks.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <tbb/global_control.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "group/group_support.hpp"
#include "okvs/paxos.hpp"
#include "platform/fault.hpp"
#include "platform/messages.hpp"
#include "point_conversion/point_conversion.hpp"
#include "protocol/operations.hpp"
#include "support/faults.hpp"
#include "support/hex.hpp"
#include "support/parties.hpp"

namespace velmora {
namespace {

using protocol::Bytes;
using protocol::MaskKeyPair;
using protocol::MaskSide;
using test::fault_message;
using test::rows_of;
using test::to_hex;

using BatchId = std::array<std::uint8_t, protocol::kBatchIdBytes>;
using Bytes32 = std::array<std::uint8_t, 32>;

constexpr BatchId kBatch = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// K as the derivation says, in one BLAKE2b call over the whole message.
Bytes32 seed_by_hand(const MaskKeyPair& own, const protocol::MaskPublicKey& peer, bool sender,
                     const BatchId& batch, std::uint64_t records) {
  Bytes32 s;
  EXPECT_EQ(crypto_scalarmult(s.data(), own.secret_key.bytes.data(), peer.data()), 0);
  // Built with a fixed-size buffer: gcc 12 at -O2 reports vector inserts of arrays as out of
  // bounds (a false -Warray-bounds under the sanitizer builds).
  const std::string label = "velmora zero-sum mask v1";
  std::array<std::uint8_t, 24 + 32 + 32 + 32 + 16 + 8> message{};
  std::size_t at = 0;
  const auto put = [&](const std::uint8_t* bytes, std::size_t n) {
    std::memcpy(message.data() + at, bytes, n);
    at += n;
  };
  put(reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
  put(s.data(), s.size());
  const protocol::MaskPublicKey& first = sender ? own.public_key : peer;
  const protocol::MaskPublicKey& second = sender ? peer : own.public_key;
  put(first.data(), first.size());
  put(second.data(), second.size());
  put(batch.data(), batch.size());
  for (int k = 0; k < 8; ++k) {
    message[at++] = static_cast<std::uint8_t>(records >> (8 * k));
  }
  EXPECT_EQ(at, message.size());
  Bytes32 key;
  crypto_generichash(key.data(), key.size(), message.data(), message.size(), nullptr, 0);
  return key;
}

// z_i: block i of the keystream (block 0 through the plain stream call), reduced.
Scalar z_by_hand(const Bytes32& key, std::uint32_t i) {
  const std::array<std::uint8_t, 12> nonce{};
  std::array<std::uint8_t, 64> block{};
  if (i == 0) {
    crypto_stream_chacha20_ietf(block.data(), block.size(), nonce.data(), key.data());
  } else {
    crypto_stream_chacha20_ietf_xor_ic(block.data(), block.data(), block.size(), nonce.data(), i,
                                       key.data());
  }
  Scalar z;
  crypto_core_ed25519_scalar_reduce(z.bytes.data(), block.data());
  return z;
}

Scalar scalar_of(const std::array<std::uint8_t, 64>& wide) {
  Scalar k;
  crypto_core_ed25519_scalar_reduce(k.bytes.data(), wide.data());
  return k;
}

Scalar seeded_scalar(std::mt19937_64& random) {
  std::array<std::uint8_t, 64> wide;
  for (std::uint8_t& b : wide) {
    b = static_cast<std::uint8_t>(random());
  }
  return scalar_of(wide);
}

void append(Bytes& blob, const Point& p) {
  const PointBytes bytes = encode_point(p);
  blob.insert(blob.end(), bytes.begin(), bytes.end());
}

Point point_at(const Bytes& blob, std::size_t i) {
  return decode_point(std::span<const std::uint8_t>(blob).subspan(32 * i).first<32>()).value();
}

std::string share_hex(const Bytes& blob, std::size_t i) {
  return to_hex(std::span<const std::uint8_t>(blob).subspan(32 * i, 32));
}

struct Banks {
  MaskKeyPair sender = protocol::mask_key_gen();
  MaskKeyPair receiver = protocol::mask_key_gen();
};

Bytes masked(const Bytes& points, const Scalar& key, const Banks& banks, MaskSide side,
             const BatchId& batch = kBatch, const Checkpoint& checkpoint = {}) {
  const bool sender = side == MaskSide::sender;
  const MaskKeyPair& own = sender ? banks.sender : banks.receiver;
  const MaskKeyPair& peer = sender ? banks.receiver : banks.sender;
  Bytes out(points.size());
  protocol::decrypt_masked_into(points, key, own.secret_key.bytes, peer.public_key, side, batch,
                                out, checkpoint);
  return out;
}

TEST(Masks, KeysAndSeedsAreLibsodiumsX25519AndBlake2b) {
  const Banks banks;
  for (const MaskKeyPair* pair : {&banks.sender, &banks.receiver}) {
    Bytes32 expected;
    ASSERT_EQ(crypto_scalarmult_base(expected.data(), pair->secret_key.bytes.data()), 0);
    EXPECT_EQ(to_hex(pair->public_key), to_hex(expected));
    EXPECT_EQ(to_hex(protocol::mask_public_key(pair->secret_key.bytes)), to_hex(expected));
  }
  EXPECT_NE(to_hex(banks.sender.secret_key.bytes), to_hex(banks.receiver.secret_key.bytes));

  // 70 records: the masks are made 32 at a time, so the last is in a third group.
  const std::uint64_t n = 70;
  const protocol::MaskSeed from_sender = protocol::mask_seed(
      banks.sender.secret_key.bytes, banks.receiver.public_key, MaskSide::sender, kBatch, n);
  const protocol::MaskSeed from_receiver = protocol::mask_seed(
      banks.receiver.secret_key.bytes, banks.sender.public_key, MaskSide::receiver, kBatch, n);
  const Bytes32 expected = seed_by_hand(banks.sender, banks.receiver.public_key, true, kBatch, n);
  EXPECT_EQ(to_hex(from_sender.bytes), to_hex(expected));
  EXPECT_EQ(to_hex(from_receiver.bytes), to_hex(expected));
  EXPECT_EQ(to_hex(expected),
            to_hex(seed_by_hand(banks.receiver, banks.sender.public_key, false, kBatch, n)));

  std::vector<Scalar> all(n);
  protocol::mask_scalars(from_sender, 0, all);
  for (const std::uint32_t i : {0u, 31u, 32u, 69u}) {
    EXPECT_EQ(to_hex(all[i].bytes), to_hex(z_by_hand(expected, i).bytes)) << "z_" << i;
    Scalar one;
    protocol::mask_scalars(from_sender, i, std::span<Scalar>(&one, 1));
    EXPECT_EQ(to_hex(one.bytes), to_hex(all[i].bytes)) << "z_" << i << " alone";
  }

  // Another batch id, another count, or the sides' keys swapped: another K.
  BatchId other = kBatch;
  other[15] ^= 1;
  const std::string k = to_hex(expected);
  EXPECT_NE(to_hex(protocol::mask_seed(banks.sender.secret_key.bytes, banks.receiver.public_key,
                                       MaskSide::sender, other, n)
                       .bytes),
            k);
  EXPECT_NE(to_hex(protocol::mask_seed(banks.sender.secret_key.bytes, banks.receiver.public_key,
                                       MaskSide::sender, kBatch, n + 1)
                       .bytes),
            k);
  EXPECT_NE(to_hex(protocol::mask_seed(banks.sender.secret_key.bytes, banks.receiver.public_key,
                                       MaskSide::receiver, kBatch, n)
                       .bytes),
            k);
}

// 2100 points (some with a small-order component): slices of 1024, 1024 and 52 records, chunks
// of 32 and a short last one, on the pool and on one thread.
TEST(Masks, SharesSumToThePlainSharesHoweverTheBatchIsCut) {
  const test::Parties p;
  const Banks banks;
  const std::size_t n = 2100;
  Bytes alpha, beta;
  const Point torsion = small_order_point(3);
  for (std::size_t i = 0; i < n; ++i) {
    const Point a = mul_base(random_scalar());
    append(alpha, i % 7 == 0 ? add_points(a, torsion) : a);
    append(beta, mul_base(random_scalar()));
  }
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  auto record = [&](std::size_t done, std::size_t total) { calls.emplace_back(done, total); };
  const Bytes s_masked =
      masked(alpha, p.sender.secret_key, banks, MaskSide::sender, kBatch, Checkpoint(record));
  EXPECT_EQ(calls,
            (std::vector<std::pair<std::size_t, std::size_t>>{{1024, n}, {2048, n}, {2100, n}}));
  const Bytes r_masked = masked(beta, p.receiver.secret_key, banks, MaskSide::receiver);
  const Bytes s_plain = protocol::decrypt(alpha, p.sender.secret_key);
  const Bytes r_plain = protocol::decrypt(beta, p.receiver.secret_key);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(test::hex_of(add_points(point_at(s_masked, i), point_at(r_masked, i))),
              test::hex_of(add_points(point_at(s_plain, i), point_at(r_plain, i))))
        << "record " << i;
    EXPECT_NE(share_hex(s_masked, i), share_hex(s_plain, i));
    EXPECT_NE(share_hex(r_masked, i), share_hex(r_plain, i));
  }
  // The sender's share of a record is its plain share plus z_i·B, z_i by hand.
  const Bytes32 key = seed_by_hand(banks.sender, banks.receiver.public_key, true, kBatch, n);
  for (const std::uint32_t i : {0u, 31u, 32u, 1023u, 1024u, 2079u, 2080u, 2099u}) {
    EXPECT_EQ(share_hex(s_masked, i),
              test::hex_of(add_points(point_at(s_plain, i), mul_base(z_by_hand(key, i)))))
        << "record " << i;
  }
  {
    const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    EXPECT_EQ(masked(alpha, p.sender.secret_key, banks, MaskSide::sender), s_masked);
  }
  // Another batch id: other masks on every record.
  BatchId other = kBatch;
  other[0] ^= 0x80;
  const Bytes again = masked(alpha, p.sender.secret_key, banks, MaskSide::sender, other);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_NE(share_hex(again, i), share_hex(s_masked, i));
  }
}

TEST(Masks, RefusesSmallOrderKeysHugeBatchesAndWrongOutputs) {
  const test::Parties p;
  const Banks banks;
  Bytes points;
  append(points, mul_base(random_scalar()));
  // u = 0, 1, a point of order 8, p - 1, and p + 1 (1 unreduced): each has small order.
  for (const char* hex : {"0000000000000000000000000000000000000000000000000000000000000000",
                          "0100000000000000000000000000000000000000000000000000000000000000",
                          "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                          "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                          "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    const Bytes32 peer = test::bytes32(hex);
    Bytes out(32);
    EXPECT_EQ(fault_message([&] {
                protocol::decrypt_masked_into(points, p.sender.secret_key,
                                              banks.sender.secret_key.bytes, peer, MaskSide::sender,
                                              kBatch, out, {});
              }),
              messages::kMaskKeyUnusable)
        << hex;
  }
  const auto seed_of = [&](std::uint64_t records) {
    return [&banks, records] {
      (void)protocol::mask_seed(banks.sender.secret_key.bytes, banks.receiver.public_key,
                                MaskSide::sender, kBatch, records);
    };
  };
  EXPECT_EQ(fault_message(seed_of(std::uint64_t{1} << 32)),
            messages::fill(messages::kMaskBatchTooLarge, {std::uint64_t{1} << 32, 4294967295u}));
  EXPECT_EQ(fault_message(seed_of((std::uint64_t{1} << 32) - 1)), "no fault");
  Bytes short_out(31);
  EXPECT_EQ(fault_message([&] {
              protocol::decrypt_masked_into(
                  points, p.sender.secret_key, banks.sender.secret_key.bytes,
                  banks.receiver.public_key, MaskSide::sender, kBatch, short_out, {});
            }),
            messages::fill(messages::kOutputLength, {31, 32}));
}

// The tessara party reads a store, as anyone can: the value under a row's key is (S1, S2), an
// encryption of the identity (S2 = x·S1) for a stored row and random points otherwise. It
// draws rho itself and sends alpha = rho·8·S1; the plain share x·alpha equals its guess
// rho·8·S2 exactly for the stored rows. The masked share never does.
TEST(Masks, ATessaraPartyCannotTestRowsAgainstTheStore) {
  const test::Parties p;
  const Banks banks;
  std::vector<std::string> stored, unstored;
  for (int i = 0; i < 60; ++i) {
    stored.push_back("customer-" + std::to_string(i));
    unstored.push_back("stranger-" + std::to_string(i));
  }
  const Bytes store = protocol::build_okvs(parse_public_key(p.sender.public_key), rows_of(stored));
  const okvs::OkvsView view = okvs::parse_okvs(store);
  Bytes alpha;
  std::vector<std::string> guesses;
  std::vector<bool> is_stored;
  for (const std::vector<std::string>* rows : {&stored, &unstored}) {
    const okvs::KeyTable table = rows_of(*rows);
    for (std::size_t i = 0; i < table.size(); ++i) {
      const Ciphertext value = okvs::decode_okvs(view, table.key(i));
      const Point s1 = from_representative(std::span<const std::uint8_t>(value).first<32>());
      const Point s2 = from_representative(std::span<const std::uint8_t>(value).last<32>());
      const Scalar rho = random_scalar();
      append(alpha, mul_point(mul_by_cofactor(s1), rho));
      guesses.push_back(test::hex_of(mul_point(mul_by_cofactor(s2), rho)));
      is_stored.push_back(rows == &stored);
    }
  }
  const Bytes plain = protocol::decrypt(alpha, p.sender.secret_key);
  const Bytes shares = masked(alpha, p.sender.secret_key, banks, MaskSide::sender);
  for (std::size_t i = 0; i < guesses.size(); ++i) {
    EXPECT_EQ(share_hex(plain, i) == guesses[i], is_stored[i]) << "record " << i;
    EXPECT_NE(share_hex(shares, i), guesses[i]) << "record " << i;
  }
}

// Against the tessara party's best guess of each share (x·alpha, right for every stored row),
// the masked shares differ in half of their bits on stored and unstored rows alike: 400 records
// with fixed keys and points from a fixed seed. A count of 200·256 bits lies within 5.4 standard
// deviations of half of them except with probability 10^-7; the plain shares match the guess
// on every bit of a stored row.
TEST(Masks, MaskedSharesDifferFromTheGuessInHalfTheirBits) {
  std::mt19937_64 random(20250613);
  const Scalar x = seeded_scalar(random);
  MaskKeyPair sender, receiver;
  for (std::size_t i = 0; i < 32; ++i) {
    sender.secret_key.bytes[i] = static_cast<std::uint8_t>(i + 1);
    receiver.secret_key.bytes[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  sender.public_key = protocol::mask_public_key(sender.secret_key.bytes);
  receiver.public_key = protocol::mask_public_key(receiver.secret_key.bytes);
  const std::size_t n = 400;
  Bytes alpha, guess;
  for (std::size_t i = 0; i < n; ++i) {
    const Point a = mul_base(seeded_scalar(random));
    append(alpha, a);
    // Even records are stored rows (the guess x·alpha is the plain share), odd ones are not.
    append(guess, i % 2 == 0 ? mul_point(a, x) : mul_base(seeded_scalar(random)));
  }
  Bytes shares(32 * n);
  protocol::decrypt_masked_into(alpha, x, sender.secret_key.bytes, receiver.public_key,
                                MaskSide::sender, kBatch, shares, {});
  const Bytes plain = protocol::decrypt(alpha, x);
  std::array<int, 2> differing{};
  std::array<int, 2> plain_differing{};
  for (std::size_t at = 0; at < shares.size(); ++at) {
    const std::size_t kind = (at / 32) % 2;
    differing[kind] += std::popcount(static_cast<unsigned>(shares[at] ^ guess[at]));
    plain_differing[kind] += std::popcount(static_cast<unsigned>(plain[at] ^ guess[at]));
  }
  const double bits = 200 * 256;
  for (const int count : differing) {
    EXPECT_NEAR(count, bits / 2, 5.4 * std::sqrt(bits / 4));
  }
  EXPECT_EQ(plain_differing[0], 0);
  EXPECT_NEAR(plain_differing[1], bits / 2, 5.4 * std::sqrt(bits / 4));
}

// The toolkit's whole flow with both banks masking: finish gives the exact flags.
TEST(Masks, FinishOnMaskedSharesGivesTheExactFlags) {
  const test::Parties p;
  const Banks banks;
  std::vector<std::string> bank_a, bank_b, tx_s, tx_r;
  for (int i = 0; i < 100; ++i) {
    bank_a.push_back("sender-" + std::to_string(i));
    bank_b.push_back("receiver-" + std::to_string(i));
  }
  std::vector<std::uint8_t> truth;
  for (int i = 0; i < 300; ++i) {
    const bool s_known = i % 3 != 0;
    const bool r_known = i % 5 != 0;
    tx_s.push_back("sender-" + std::to_string(s_known ? i % 100 : 1000 + i));
    tx_r.push_back("receiver-" + std::to_string(r_known ? i % 100 : 1000 + i));
    truth.push_back(s_known && r_known ? 1 : 0);
  }
  const Bytes s_store = protocol::build_okvs(parse_public_key(p.sender.public_key), rows_of(bank_a),
                                             StoredValueForm::hardened);
  const Bytes r_store = protocol::build_okvs(parse_public_key(p.receiver.public_key),
                                             rows_of(bank_b), StoredValueForm::hardened);
  const std::size_t n = tx_s.size();
  std::array<Bytes, 4> blobs;
  for (Bytes& blob : blobs) {
    blob.resize(32 * n);
  }
  protocol::query_components(rows_of(tx_s), rows_of(tx_r), okvs::parse_okvs(s_store),
                             okvs::parse_okvs(r_store), parse_public_key(p.tessara.public_key),
                             {blobs[0], blobs[1], blobs[2], blobs[3]}, {});
  const Bytes s_shares = masked(blobs[0], p.sender.secret_key, banks, MaskSide::sender);
  const Bytes r_shares = masked(blobs[1], p.receiver.secret_key, banks, MaskSide::receiver);
  std::vector<std::uint8_t> flags(n);
  protocol::finish_into(s_shares, r_shares, blobs[2], blobs[3], p.tessara.secret_key, flags, {});
  EXPECT_EQ(flags, truth);
}

}  // namespace
}  // namespace velmora
