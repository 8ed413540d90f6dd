// Banks that deviate: stores whose values the test chooses, so that it knows what a bank that
// made them knows. Two colluding banks that kept their encryption randomness try to pair the
// sender and receiver of each transaction; a bank that stores a value with a small-order first
// point tries to make the queries of chosen accounts recognisable. Points are judged by
// libsodium (subgroup membership, multiplications), never by the code under test.

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "group/group_support.hpp"
#include "okvs/paxos.hpp"
#include "point_conversion/point_conversion.hpp"
#include "protocol/operations.hpp"
#include "support/parties.hpp"

namespace velmora {
namespace {

using protocol::Bytes;
using test::Parties;
using test::rows_of;

bool prime_order(const std::uint8_t* encoding) {
  return crypto_core_ed25519_is_valid_point(encoding) == 1;
}

// A scalar below l from the test's seeded generator.
Scalar seeded_scalar(std::mt19937_64& gen) {
  std::array<std::uint8_t, 64> wide;
  for (std::uint8_t& byte : wide) {
    byte = static_cast<std::uint8_t>(gen());
  }
  Scalar k;
  crypto_core_ed25519_scalar_reduce(k.bytes.data(), wide.data());
  return k;
}

// One stored value as a bank makes it, (k·B, k·P) in the compatible form, with the k it
// used: libsodium computes both points, k is redrawn until both have a Representative.
struct KnownValue {
  Scalar k;
  Ciphertext value;
};

KnownValue known_encryption(const PointBytes& public_key, std::mt19937_64& gen) {
  for (;;) {
    KnownValue out{seeded_scalar(gen), {}};
    PointBytes s1, s2;
    if (crypto_scalarmult_ed25519_base_noclamp(s1.data(), out.k.bytes.data()) != 0 ||
        crypto_scalarmult_ed25519_noclamp(s2.data(), out.k.bytes.data(), public_key.data()) != 0) {
      continue;
    }
    const std::optional<Representative> r1 = to_representative(*decode_point(s1));
    const std::optional<Representative> r2 = to_representative(*decode_point(s2));
    if (r1 && r2) {
      std::copy(r1->begin(), r1->end(), out.value.begin());
      std::copy(r2->begin(), r2->end(), out.value.begin() + 32);
      return out;
    }
  }
}

Bytes store_of(const std::vector<std::string>& rows, const std::vector<Ciphertext>& values) {
  return okvs::serialize_okvs(okvs::encode_okvs(rows_of(rows), values));
}

struct Blobs {
  std::array<Bytes, 4> components;  // alpha, beta, gamma, delta
  protocol::QueryReport report;
};

Blobs toolkit_query(const Parties& p, const Bytes& s_store, const Bytes& r_store,
                    const std::vector<std::string>& tx_s, const std::vector<std::string>& tx_r) {
  Blobs out;
  for (Bytes& blob : out.components) {
    blob.resize(32 * tx_s.size());
  }
  std::array<Bytes, 4>& c = out.components;
  out.report = protocol::query_components(
      rows_of(tx_s), rows_of(tx_r), okvs::parse_okvs(s_store), okvs::parse_okvs(r_store),
      parse_public_key(p.tessara.public_key), {c[0], c[1], c[2], c[3]}, {});
  return out;
}

// The module's records split into the four blobs, as they are before any randomize.
std::array<Bytes, 4> module_query(const Parties& p, const Bytes& s_store, const Bytes& r_store,
                                  const std::vector<std::string>& tx_s,
                                  const std::vector<std::string>& tx_r) {
  const Bytes records =
      protocol::initiate_queries(rows_of(tx_s), rows_of(tx_r), okvs::parse_okvs(s_store),
                                 okvs::parse_okvs(r_store), parse_public_key(p.tessara.public_key));
  std::array<Bytes, 4> out;
  for (std::size_t at = 0; at < records.size(); at += 32) {
    Bytes& blob = out[at / 32 % 4];
    blob.insert(blob.end(), records.begin() + at, records.begin() + at + 32);
  }
  return out;
}

// The toolkit's decryptions and finish over the four blobs.
std::vector<std::uint8_t> toolkit_flags(const Parties& p, const std::array<Bytes, 4>& c) {
  const std::size_t n = c[0].size() / 32;
  Bytes s(32 * n), r(32 * n);
  protocol::decrypt_into(c[0], p.sender.secret_key, s, {});
  protocol::decrypt_into(c[1], p.receiver.secret_key, r, {});
  std::vector<std::uint8_t> flags(n);
  protocol::finish_into(s, r, c[2], c[3], p.tessara.secret_key, flags, {});
  return flags;
}

// The module's whole phase as the example runs it.
std::vector<std::uint8_t> module_flags(const Parties& p, const Bytes& s_store, const Bytes& r_store,
                                       const std::vector<std::string>& tx_s,
                                       const std::vector<std::string>& tx_r) {
  const Bytes q =
      protocol::initiate_queries(rows_of(tx_s), rows_of(tx_r), okvs::parse_okvs(s_store),
                                 okvs::parse_okvs(r_store), parse_public_key(p.tessara.public_key));
  const auto c = protocol::combine(protocol::randomize(q), protocol::randomize(q));
  const std::vector<bool> flags = protocol::finish(protocol::decrypt(c[0], p.sender.secret_key),
                                                   protocol::decrypt(c[1], p.receiver.secret_key),
                                                   c[2], c[3], p.tessara.secret_key);
  return std::vector<std::uint8_t>(flags.begin(), flags.end());
}

PointBytes point_at(const Bytes& blob, std::size_t i) {
  PointBytes out;
  std::copy(blob.begin() + 32 * i, blob.begin() + 32 * i + 32, out.begin());
  return out;
}

// k·P by libsodium, for P of prime order.
PointBytes times(const Scalar& k, const PointBytes& p) {
  PointBytes out;
  EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(out.data(), k.bytes.data(), p.data()), 0);
  return out;
}

// The colluding banks' test on each record: every (sender row i, receiver row j) with
// k_r[j]·alpha = k_s[i]·beta. Returns per record the pairs it picks out.
std::vector<std::vector<std::pair<std::size_t, std::size_t>>> pair_rows(
    const Bytes& alphas, const Bytes& betas, const std::vector<Scalar>& k_s,
    const std::vector<Scalar>& k_r) {
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> found(alphas.size() / 32);
  for (std::size_t a = 0; a < found.size(); ++a) {
    std::map<PointBytes, std::size_t> receiver_side;
    for (std::size_t j = 0; j < k_r.size(); ++j) {
      receiver_side.emplace(times(k_r[j], point_at(alphas, a)), j);
    }
    for (std::size_t i = 0; i < k_s.size(); ++i) {
      const auto hit = receiver_side.find(times(k_s[i], point_at(betas, a)));
      if (hit != receiver_side.end()) {
        found[a].emplace_back(i, hit->second);
      }
    }
  }
  return found;
}

// 48 stored rows per bank, transactions between them and with unknown rows. The module's one
// rho per record lets the banks pair every transaction (the test has teeth); the toolkit's
// components let them pair none of the 48·48 candidates of any record. The flags stay exact.
TEST(HostileBanks, ColludingBanksCannotPairTheToolkitsComponents) {
  constexpr std::size_t kStored = 48;
  std::mt19937_64 gen(20261219);
  const Parties p;
  std::vector<std::string> s_rows, r_rows;
  std::vector<Ciphertext> s_values, r_values;
  std::vector<Scalar> k_s, k_r;
  for (std::size_t i = 0; i < kStored; ++i) {
    s_rows.push_back("sender-" + std::to_string(i));
    r_rows.push_back("receiver-" + std::to_string(i));
    const KnownValue s = known_encryption(p.sender.public_key, gen);
    const KnownValue r = known_encryption(p.receiver.public_key, gen);
    k_s.push_back(s.k);
    k_r.push_back(r.k);
    s_values.push_back(s.value);
    r_values.push_back(r.value);
  }
  const Bytes s_store = store_of(s_rows, s_values);
  const Bytes r_store = store_of(r_rows, r_values);
  // Transaction a < 48 pays from sender row a to receiver row (7a + 3) mod 48; then 8 with an
  // unknown sender and 8 with an unknown receiver.
  std::vector<std::string> tx_s, tx_r;
  std::vector<std::uint8_t> truth;
  for (std::size_t a = 0; a < kStored + 16; ++a) {
    const bool known_s = a < kStored || a >= kStored + 8;
    const bool known_r = a < kStored + 8;
    tx_s.push_back(known_s ? s_rows[a % kStored] : "nobody-" + std::to_string(a));
    tx_r.push_back(known_r ? r_rows[(7 * a + 3) % kStored] : "nobody-" + std::to_string(a));
    truth.push_back(known_s && known_r ? 1 : 0);
  }

  const std::array<Bytes, 4> records = module_query(p, s_store, r_store, tx_s, tx_r);
  const auto module_pairs = pair_rows(records[0], records[1], k_s, k_r);
  for (std::size_t a = 0; a < module_pairs.size(); ++a) {
    if (a < kStored) {
      ASSERT_EQ(module_pairs[a].size(), 1u) << "record " << a;
      EXPECT_EQ(module_pairs[a][0], std::make_pair(a, (7 * a + 3) % kStored));
    } else {
      EXPECT_TRUE(module_pairs[a].empty()) << "record " << a;
    }
  }

  const Blobs toolkit = toolkit_query(p, s_store, r_store, tx_s, tx_r);
  const auto toolkit_pairs = pair_rows(toolkit.components[0], toolkit.components[1], k_s, k_r);
  std::size_t matches = 0;
  for (const auto& pairs : toolkit_pairs) {
    matches += pairs.size();
  }
  EXPECT_EQ(matches, 0u);

  EXPECT_EQ(toolkit.report.sender_identities, 0u);
  EXPECT_EQ(toolkit.report.receiver_identities, 0u);
  EXPECT_EQ(toolkit_flags(p, toolkit.components), truth);
  EXPECT_EQ(module_flags(p, s_store, r_store, tx_s, tx_r), truth);
}

// First halves whose point has small order, so that 8·S1 = O: the Representative 0 (the point
// (0, -1) of order 2), the same with the sign bit set, and a Representative of each point of
// small order that has one.
std::vector<Representative> small_order_halves() {
  std::vector<Representative> halves(2, Representative{});
  halves[1][31] = 0x80;
  for (const Point& t : test::torsion_points()) {
    for (std::uint32_t choice = 0; choice < 2; ++choice) {
      if (const std::optional<Representative> r = to_representative_with_choice(t, choice)) {
        halves.push_back(*r);
      }
    }
  }
  for (const Representative& half : halves) {
    // By the tests' double-and-add, not the code under test's cofactor clearing.
    const Point eight = test::reference_mul(from_representative(half), test::scalar_of_u64(8));
    EXPECT_TRUE(points_equal(eight, identity_point()));
  }
  return halves;
}

// A store of 40 rows, those of `tracked` holding a value with a small-order first point (the
// second half an honest one's); the others honest.
Bytes tracking_store(const PointBytes& public_key, const std::string& prefix,
                     const std::set<std::size_t>& tracked, std::mt19937_64& gen) {
  const std::vector<Representative> halves = small_order_halves();
  std::vector<std::string> rows;
  std::vector<Ciphertext> values;
  std::size_t next = 0;
  for (std::size_t i = 0; i < 40; ++i) {
    rows.push_back(prefix + std::to_string(i));
    Ciphertext value = known_encryption(public_key, gen).value;
    if (tracked.count(i) != 0) {
      const Representative& half = halves[next++ % halves.size()];
      std::copy(half.begin(), half.end(), value.begin());
    }
    values.push_back(value);
  }
  return store_of(rows, values);
}

void expect_prime_order(const std::array<Bytes, 4>& components, const char* what) {
  for (std::size_t c = 0; c < 4; ++c) {
    for (std::size_t at = 0; at < components[c].size(); at += 32) {
      EXPECT_TRUE(prime_order(&components[c][at]))
          << what << ": record " << at / 32 << " component " << c;
    }
  }
}

// Alphas and betas that are all distinct: a replacement by one fixed point would show the
// tracked accounts' transactions as equal components.
void expect_distinct(const Bytes& blob, const char* what) {
  std::set<PointBytes> seen;
  for (std::size_t i = 0; i < blob.size() / 32; ++i) {
    seen.insert(point_at(blob, i));
  }
  EXPECT_EQ(seen.size(), blob.size() / 32) << what;
}

TEST(HostileBanks, TrackerValuesGiveNoIdentityAndAFalseFlag) {
  std::mt19937_64 gen(20261220);
  const Parties p;
  const std::set<std::size_t> s_tracked{0, 5, 6, 17, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39};
  const std::set<std::size_t> r_tracked{1, 5, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 39};
  const Bytes s_store = tracking_store(p.sender.public_key, "s-", s_tracked, gen);
  const Bytes r_store = tracking_store(p.receiver.public_key, "r-", r_tracked, gen);
  // 96 transactions: each tracked account several times, honest and unknown rows besides.
  std::vector<std::string> tx_s, tx_r;
  std::vector<std::uint8_t> truth;
  std::size_t s_hits = 0, r_hits = 0;
  for (std::size_t a = 0; a < 96; ++a) {
    const std::size_t i = a % 40;
    const std::size_t j = (3 * a + 1) % 40;
    const bool known_s = a % 11 != 4;
    const bool known_r = a % 13 != 6;
    tx_s.push_back(known_s ? "s-" + std::to_string(i) : "s-unknown-" + std::to_string(a));
    tx_r.push_back(known_r ? "r-" + std::to_string(j) : "r-unknown-" + std::to_string(a));
    const bool tracked_s = known_s && s_tracked.count(i) != 0;
    const bool tracked_r = known_r && r_tracked.count(j) != 0;
    s_hits += tracked_s;
    r_hits += tracked_r;
    truth.push_back(known_s && known_r && !tracked_s && !tracked_r ? 1 : 0);
  }
  ASSERT_GT(s_hits, 20u);
  ASSERT_GT(r_hits, 20u);

  const Blobs toolkit = toolkit_query(p, s_store, r_store, tx_s, tx_r);
  EXPECT_EQ(toolkit.report.sender_identities, s_hits);
  EXPECT_EQ(toolkit.report.receiver_identities, r_hits);
  expect_prime_order(toolkit.components, "query_components");
  expect_distinct(toolkit.components[0], "query_components' alphas");
  expect_distinct(toolkit.components[1], "query_components' betas");
  EXPECT_EQ(toolkit_flags(p, toolkit.components), truth);

  const std::array<Bytes, 4> records = module_query(p, s_store, r_store, tx_s, tx_r);
  expect_prime_order(records, "initiate_queries");
  expect_distinct(records[0], "initiate_queries' alphas");
  expect_distinct(records[1], "initiate_queries' betas");
  EXPECT_EQ(module_flags(p, s_store, r_store, tx_s, tx_r), truth);
}

}  // namespace
}  // namespace velmora
