#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

#include "okvs/paxos.hpp"
#include "platform/fault.hpp"
#include "platform/messages.hpp"
#include "protocol/operations.hpp"
#include "support/faults.hpp"
#include "support/parties.hpp"

namespace velmora {
namespace {

using test::fault_message;
using test::Parties;
using test::rows_of;

std::vector<bool> run(const Parties& p, const okvs::KeyTable& sender_bank,
                      const okvs::KeyTable& receiver_bank, const okvs::KeyTable& tx_senders,
                      const okvs::KeyTable& tx_receivers, int rounds,
                      StoredValueForm sender_form = StoredValueForm::compatible,
                      StoredValueForm receiver_form = StoredValueForm::compatible) {
  protocol::Bytes s_store =
      protocol::build_okvs(parse_public_key(p.sender.public_key), sender_bank, sender_form);
  protocol::Bytes r_store =
      protocol::build_okvs(parse_public_key(p.receiver.public_key), receiver_bank, receiver_form);
  protocol::Bytes queries =
      protocol::initiate_queries(tx_senders, tx_receivers, okvs::parse_okvs(s_store),
                                 okvs::parse_okvs(r_store), parse_public_key(p.tessara.public_key));
  for (int i = 0; i < rounds; ++i) {
    queries = protocol::randomize(queries);
  }
  // Adding a second query blob of the same transactions keeps every flag.
  protocol::Bytes again =
      protocol::initiate_queries(tx_senders, tx_receivers, okvs::parse_okvs(s_store),
                                 okvs::parse_okvs(r_store), parse_public_key(p.tessara.public_key));
  auto parts = protocol::combine(queries, again);
  protocol::Bytes s_shares = protocol::decrypt(parts[0], p.sender.secret_key);
  protocol::Bytes r_shares = protocol::decrypt(parts[1], p.receiver.secret_key);
  return protocol::finish(s_shares, r_shares, parts[2], parts[3], p.tessara.secret_key);
}

TEST(Protocol, FlagsMatchTheTruthOverManyRecords) {
  std::vector<std::string> bank_a, bank_b, tx_s, tx_r;
  for (int i = 0; i < 300; ++i) {
    bank_a.push_back("sender-" + std::to_string(i));
    bank_b.push_back("receiver-" + std::to_string(i));
  }
  std::vector<bool> truth;
  for (int i = 0; i < 200; ++i) {
    bool s_known = i % 3 != 0;
    bool r_known = i % 5 != 0;
    tx_s.push_back("sender-" + std::to_string(s_known ? i : 1000 + i));
    tx_r.push_back("receiver-" + std::to_string(r_known ? i : 1000 + i));
    truth.push_back(s_known && r_known);
  }
  Parties parties;
  EXPECT_EQ(run(parties, rows_of(bank_a), rows_of(bank_b), rows_of(tx_s), rows_of(tx_r), 2), truth);
  // Hardened stores on either side, or both, read the same through the queries.
  using enum StoredValueForm;
  for (auto [s_form, r_form] : {std::pair{hardened, compatible}, std::pair{compatible, hardened},
                                std::pair{hardened, hardened}}) {
    EXPECT_EQ(run(parties, rows_of(bank_a), rows_of(bank_b), rows_of(tx_s), rows_of(tx_r), 1,
                  s_form, r_form),
              truth);
  }
}

// delta == xs·alpha + xr·beta + t·gamma for one record's components, by libsodium, which
// multiplies only points of the prime-order subgroup (every component of a query has prime
// order).
bool relation_holds(const Parties& p, const std::uint8_t* alpha, const std::uint8_t* beta,
                    const std::uint8_t* gamma, const std::uint8_t* delta) {
  PointBytes a, b, g, sum;
  EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(a.data(), p.sender.secret_key.bytes.data(), alpha),
            0);
  EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(b.data(), p.receiver.secret_key.bytes.data(), beta),
            0);
  EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(g.data(), p.tessara.secret_key.bytes.data(), gamma),
            0);
  EXPECT_EQ(crypto_core_ed25519_add(sum.data(), a.data(), b.data()), 0);
  EXPECT_EQ(crypto_core_ed25519_add(sum.data(), sum.data(), g.data()), 0);
  return std::equal(sum.begin(), sum.end(), delta);
}

// The relation of each record of a query blob (128 bytes a record).
std::vector<bool> relations(const Parties& p, const protocol::Bytes& records) {
  std::vector<bool> out;
  for (std::size_t at = 0; at < records.size(); at += 128) {
    const std::uint8_t* r = &records[at];
    out.push_back(relation_holds(p, r, r + 32, r + 64, r + 96));
  }
  return out;
}

// A query of two stored rows keeps the relation through fresh blinding, randomizing rounds and
// sums; a row that is stored on one side only breaks it, also in sums.
TEST(Protocol, QueriesKeepTheRelationThroughRandomizeAndCombine) {
  Parties p;
  const protocol::Bytes s_store =
      protocol::build_okvs(parse_public_key(p.sender.public_key), rows_of({"a", "b"}));
  const protocol::Bytes r_store =
      protocol::build_okvs(parse_public_key(p.receiver.public_key), rows_of({"a", "b"}));
  // Record 0: both rows stored; record 1: the sender's is not; record 2: the receiver's is not.
  const okvs::KeyTable tx_s = rows_of({"a", "unstored", "b"});
  const okvs::KeyTable tx_r = rows_of({"b", "a", "unstored"});
  const auto query = [&] {
    return protocol::initiate_queries(tx_s, tx_r, okvs::parse_okvs(s_store),
                                      okvs::parse_okvs(r_store),
                                      parse_public_key(p.tessara.public_key));
  };
  const std::vector<bool> truth = {true, false, false};
  const protocol::Bytes w = query();
  EXPECT_EQ(relations(p, w), truth);
  const protocol::Bytes other = query();
  EXPECT_NE(other, w);  // a fresh rho per record
  EXPECT_EQ(relations(p, other), truth);

  protocol::Bytes again = w;
  for (int i = 0; i < 3; ++i) {
    again = protocol::randomize(again);
    EXPECT_EQ(relations(p, again), truth);
  }
  EXPECT_NE(again, w);

  const auto parts = protocol::combine(w, other);
  for (std::size_t i = 0; i < truth.size(); ++i) {
    const std::size_t at = 32 * i;
    EXPECT_EQ(relation_holds(p, &parts[0][at], &parts[1][at], &parts[2][at], &parts[3][at]),
              truth[i])
        << i;
  }
}

// Four identity components stay the identity whatever the scalar.
TEST(Protocol, RandomizeKeepsTheIdentity) {
  const PointBytes identity = encode_point(identity_point());
  protocol::Bytes record(128);
  for (std::size_t i = 0; i < record.size(); ++i) {
    record[i] = identity[i % 32];
  }
  EXPECT_EQ(protocol::randomize(record), record);
}

TEST(Protocol, AFaultOnAWorkerReachesTheCaller) {
  // 4000 valid query records with one undecodable point in the middle.
  Parties p;
  okvs::KeyTable bank = rows_of({"a", "b"});
  protocol::Bytes store = protocol::build_okvs(parse_public_key(p.sender.public_key), bank);
  std::vector<std::string> tx(4000, "a");
  protocol::Bytes queries =
      protocol::initiate_queries(rows_of(tx), rows_of(tx), okvs::parse_okvs(store),
                                 okvs::parse_okvs(store), parse_public_key(p.tessara.public_key));
  queries[2345 * 128 + 32] = 2;  // beta of record 2345 becomes y = 2, not a point
  std::fill(queries.begin() + 2345 * 128 + 33, queries.begin() + 2345 * 128 + 64, 0);
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(fault_message([&] { protocol::randomize(queries); }), messages::kAbsentValue);
  }
}

// Records are decoded a chunk at a time, yet the fault reported is the first in record order:
// an undecodable point in record 1 comes before a short last record, which alone gives the
// range-end fault.
TEST(Protocol, TheFirstFaultInRecordOrderWins) {
  Parties p;
  okvs::KeyTable bank = rows_of({"a"});
  protocol::Bytes store = protocol::build_okvs(parse_public_key(p.sender.public_key), bank);
  std::vector<std::string> tx(5, "a");
  const protocol::Bytes good =
      protocol::initiate_queries(rows_of(tx), rows_of(tx), okvs::parse_okvs(store),
                                 okvs::parse_okvs(store), parse_public_key(p.tessara.public_key));
  ASSERT_EQ(good.size(), 5u * 128);
  protocol::Bytes short_tail(good.begin(), good.end() - 10);
  // Beta of record 1 becomes y = 2, not a point.
  protocol::Bytes bad_and_short = short_tail;
  std::fill(bad_and_short.begin() + 128 + 32, bad_and_short.begin() + 128 + 64, 0);
  std::fill_n(bad_and_short.begin() + 128 + 32, 1, 2);
  const std::string range_end = "range end index 128 out of range for slice of length 118";
  EXPECT_EQ(fault_message([&] { protocol::randomize(short_tail); }), range_end);
  EXPECT_EQ(fault_message([&] { protocol::combine(short_tail, good); }), range_end);
  EXPECT_EQ(fault_message([&] { protocol::randomize(bad_and_short); }), messages::kAbsentValue);
  EXPECT_EQ(fault_message([&] { protocol::combine(bad_and_short, good); }), messages::kAbsentValue);
  EXPECT_EQ(fault_message([&] { protocol::combine(good, bad_and_short); }), messages::kAbsentValue);

  // The same for the point blobs of decrypt and finish.
  const auto parts = protocol::combine(good, good);
  protocol::Bytes points_short(parts[0].begin(), parts[0].end() - 5);
  protocol::Bytes points_bad = points_short;
  std::fill(points_bad.begin() + 32, points_bad.begin() + 64, 0);
  std::fill_n(points_bad.begin() + 32, 1, 2);
  const std::string slice = messages::fill(messages::kSliceLength, {27, 32});
  const Scalar& key = p.sender.secret_key;
  EXPECT_EQ(fault_message([&] { protocol::decrypt(points_short, key); }), slice);
  EXPECT_EQ(fault_message([&] { protocol::decrypt(points_bad, key); }), messages::kAbsentValue);
  EXPECT_EQ(
      fault_message([&] { protocol::finish(parts[1], points_short, parts[2], parts[3], key); }),
      slice);
  EXPECT_EQ(fault_message([&] { protocol::finish(parts[1], points_bad, parts[2], parts[3], key); }),
            messages::kAbsentValue);
}

TEST(Protocol, RejectsKeysAndRowsThatCanNeverBeStored) {
  okvs::KeyTable rows = rows_of({"x", "ab", "y"});
  okvs::KeyTable clash;
  for (auto cells : std::vector<std::vector<std::string>>{{"ab", "c"}, {"q"}, {"a", "bc"}}) {
    for (const auto& cell : cells) {
      clash.append(cell);
    }
    clash.finish_row();
  }
  Parties p;
  try {
    protocol::build_okvs(parse_public_key(p.sender.public_key), clash);
    FAIL() << "duplicate rows accepted";
  } catch (const DuplicateKeyFault& fault) {
    EXPECT_EQ(fault.first(), 0u);
    EXPECT_EQ(fault.second(), 2u);
  }
  const PointBytes identity = encode_point(identity_point());
  EXPECT_THROW(protocol::build_okvs(parse_public_key(identity), rows), Fault);
}

}  // namespace
}  // namespace velmora
