// The toolkit's forms of the operations: into the caller's memory, one pass for the query
// components, checkpoints between slices, finish on the pool.

#include <gtest/gtest.h>

#include <stdexcept>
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

using protocol::Bytes;
using test::fault_message;
using test::Parties;
using test::rows_of;

// Records the checkpoint's calls; throws at the call numbered stop_at (if any).
struct Recorder {
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  // The default is the largest size_t, which calls.size() never reaches, so a recorder left alone
  // only records.
  std::size_t stop_at = static_cast<std::size_t>(-1);
  void operator()(std::size_t done, std::size_t total) {
    calls.emplace_back(done, total);
    // The call is stored before this test, so stop_at counts from 1 and the call that throws is
    // itself in the list: with stop_at = 1 the list ends with one entry.
    if (calls.size() == stop_at) {
      throw Fault(std::string(messages::kCancelled));
    }
  }
  void expect_progress() const {
    // ASSERT leaves the function on an empty list, which keeps calls.back() below from reading a
    // vector without elements.
    ASSERT_FALSE(calls.empty());
    // Done may repeat but never fall, the total stays fixed, and the last call must report done
    // equal to total.
    for (std::size_t i = 1; i < calls.size(); ++i) {
      EXPECT_LE(calls[i - 1].first, calls[i].first);
      EXPECT_EQ(calls[i - 1].second, calls[i].second);
    }
    EXPECT_EQ(calls.back().first, calls.back().second);
  }
};

Bytes build(const KeyPair& bank, const okvs::KeyTable& rows, StoredValueForm form,
            const Checkpoint& checkpoint = {}) {
  // build_store takes the output at its exact size and faults on another, so the buffer is sized
  // from the row count first.
  Bytes store(protocol::store_size(rows.size()));
  protocol::build_store(parse_public_key(bank.public_key), rows, form, store, checkpoint);
  return store;
}

// The toolkit's whole flow: one-pass components, decrypt_into, finish_into.
std::vector<std::uint8_t> flags_of(const Parties& p, const Bytes& s_store, const Bytes& r_store,
                                   const okvs::KeyTable& tx_s, const okvs::KeyTable& tx_r) {
  // The shorter table sets the record count, and each of the four blobs then holds 32 bytes per
  // record.
  const std::size_t n = std::min(tx_s.size(), tx_r.size());
  std::array<Bytes, 4> blobs;
  for (Bytes& blob : blobs) {
    blob.resize(32 * n);
  }
  Recorder progress;
  // Blobs 0 and 1 go to the sender's and the receiver's keys below, while 2 and 3 go to
  // finish_into as they are. The recorder is read after the call, so the checkpoint has to reach
  // this object and not a copy.
  protocol::query_components(tx_s, tx_r, okvs::parse_okvs(s_store), okvs::parse_okvs(r_store),
                             parse_public_key(p.tessara.public_key),
                             {blobs[0], blobs[1], blobs[2], blobs[3]}, Checkpoint(progress));
  // expect_progress fails on an empty list, so a query without transactions is not held to it.
  if (n > 0) {
    progress.expect_progress();
  }
  Bytes s_shares(32 * n), r_shares(32 * n);
  protocol::decrypt_into(blobs[0], p.sender.secret_key, s_shares, {});
  protocol::decrypt_into(blobs[1], p.receiver.secret_key, r_shares, {});
  // The form that writes into the caller's memory must give the same bytes as the one that returns
  // its own.
  EXPECT_EQ(s_shares, protocol::decrypt(blobs[0], p.sender.secret_key));
  std::vector<std::uint8_t> flags(n);
  protocol::finish_into(s_shares, r_shares, blobs[2], blobs[3], p.tessara.secret_key, flags, {});
  return flags;
}

TEST(IntoMemory, OnePassComponentsGiveTheTruthOnBothStoreForms) {
  std::vector<std::string> bank_a, bank_b, tx_s, tx_r;
  for (int i = 0; i < 400; ++i) {
    bank_a.push_back("sender-" + std::to_string(i));
    bank_b.push_back("receiver-" + std::to_string(i));
  }
  std::vector<std::uint8_t> truth;
  // More transactions than a slice, so the checkpoint sees several.
  for (int i = 0; i < 4200; ++i) {
    // Unknown keys are numbered from 1000, outside the 400 stored rows. For i = 3 the sender's key
    // is sender-1003 (absent) and the receiver's receiver-3 (stored), so the truth is 0; for i =
    // 401 both sides wrap round to row 1 and it is 1.
    const bool s_known = i % 3 != 0;
    const bool r_known = i % 5 != 0;
    tx_s.push_back("sender-" + std::to_string(s_known ? i % 400 : 1000 + i));
    tx_r.push_back("receiver-" + std::to_string(r_known ? i % 400 : 1000 + i));
    truth.push_back(s_known && r_known ? 1 : 0);
  }
  Parties p;
  // Hardened stores over more than one slice of records; compatible ones on a few records.
  for (StoredValueForm form : {StoredValueForm::hardened, StoredValueForm::compatible}) {
    const std::size_t n = form == StoredValueForm::hardened ? tx_s.size() : 300;
    Recorder progress;
    const Bytes s_store = build(p.sender, rows_of(bank_a), form, Checkpoint(progress));
    progress.expect_progress();
    const Bytes r_store = build(p.receiver, rows_of(bank_b), form);
    // The size must match build_okvs in both passes of the loop, so it may not depend on the
    // stored value form.
    EXPECT_EQ(s_store.size(),
              protocol::build_okvs(parse_public_key(p.sender.public_key), rows_of(bank_a)).size());
    // Each truth value depends on its own record alone, so the first n transactions go with the
    // first n truths.
    const std::vector<std::string> some_s(tx_s.begin(), tx_s.begin() + n);
    const std::vector<std::string> some_r(tx_r.begin(), tx_r.begin() + n);
    EXPECT_EQ(flags_of(p, s_store, r_store, rows_of(some_s), rows_of(some_r)),
              std::vector<std::uint8_t>(truth.begin(), truth.begin() + n));
  }
}

TEST(IntoMemory, WrongOutputSizesFault) {
  Parties p;
  const okvs::KeyTable rows = rows_of({"a", "b", "c"});
  Bytes store(protocol::store_size(3) - 1);
  EXPECT_THROW(protocol::build_store(parse_public_key(p.sender.public_key), rows,
                                     StoredValueForm::hardened, store, {}),
               Fault);
  // Two points of input need 64 bytes of shares, and the output holds only 32.
  Bytes points(64), shares(32);
  EXPECT_THROW(protocol::decrypt_into(points, p.sender.secret_key, shares, {}), Fault);
}

TEST(IntoMemory, AThrowingCheckpointEndsEachOperation) {
  Parties p;
  std::vector<std::string> keys;
  for (int i = 0; i < 20000; ++i) {
    keys.push_back("row " + std::to_string(i));
  }
  const okvs::KeyTable rows = rows_of(keys);
  Recorder stop;
  stop.stop_at = 1;
  Bytes store(protocol::store_size(rows.size()));
  EXPECT_THROW(protocol::build_store(parse_public_key(p.sender.public_key), rows,
                                     StoredValueForm::hardened, store, Checkpoint(stop)),
               Fault);
  // The throwing call is the last one: nothing may call the checkpoint again after it has thrown.
  EXPECT_EQ(stop.calls.size(), 1u);

  // The encoder alone (no curve work), over enough entries for calls inside its passes.
  std::vector<std::string> many;
  for (int i = 0; i < 300000; ++i) {
    many.push_back(std::to_string(i));
  }
  const okvs::KeyTable big = rows_of(many);
  // The values stay as the vector creates them, because only the checkpoint's calls are checked
  // here and the encoded output is never read.
  std::vector<Ciphertext> values(big.size());
  Bytes out(okvs::store_bytes(big.size()));
  Recorder all;
  okvs::encode_okvs_into(big, values, out, Checkpoint(all));
  // At least 10 calls in a full run put the eighth, where the next recorder throws, before the end
  // of the work. With fewer than 8 that run would finish without a fault.
  EXPECT_GE(all.calls.size(), 10u);
  Recorder late;
  late.stop_at = 8;
  EXPECT_THROW(okvs::encode_okvs_into(big, values, out, Checkpoint(late)), Fault);
}

TEST(IntoMemory, FinishOnThePoolReportsTheFirstFaultingRecord) {
  // A short last record (slice-length fault) and, much earlier, 32 bytes that are no point
  // (absent-value fault): in record order the absent value comes first, whichever worker
  // meets its fault first.
  Parties p;
  const Bytes store = build(p.sender, rows_of({"a", "b"}), StoredValueForm::hardened);
  // Every transaction is the same stored row, so each record starts out valid and the only faults
  // are those planted below.
  std::vector<std::string> tx(2200, "a");
  const std::size_t n = tx.size();
  std::array<Bytes, 4> blobs;
  for (Bytes& blob : blobs) {
    blob.resize(32 * n);
  }
  // One store serves both sides, and blobs 0 and 1 later stand in for the shares without being
  // decrypted: the checks are on fault messages, not on flags.
  protocol::query_components(rows_of(tx), rows_of(tx), okvs::parse_okvs(store),
                             okvs::parse_okvs(store), parse_public_key(p.tessara.public_key),
                             {blobs[0], blobs[1], blobs[2], blobs[3]}, {});
  // The damage is done to a copy, so blobs[2] keeps the bytes needed to restore record 700 later.
  Bytes gamma = blobs[2];
  // Dropping one byte leaves 70399 = 32 * 2199 + 31, so record 2199, the last, has 31 bytes.
  gamma.resize(gamma.size() - 1);
  // y = 2 has no x on the curve.
  std::fill(gamma.begin() + 32 * 700, gamma.begin() + 32 * 701, 0);
  // The encoding is little-endian, so a first byte of 2 with zeros after it is y = 2.
  gamma[32 * 700] = 2;
  // The order in which workers meet the two faults can change from run to run, so one pass could
  // give the right message by luck.
  for (int repeat = 0; repeat < 5; ++repeat) {
    EXPECT_EQ(fault_message([&] {
                (void)protocol::finish(blobs[0], blobs[1], gamma, blobs[3], p.tessara.secret_key);
              }),
              messages::kAbsentValue);
  }
  // Once record 700 has its own bytes back, the short last record is the only fault left, and the
  // message must now give its 31 bytes against the 32 needed.
  gamma[32 * 700] = blobs[2][32 * 700];
  std::copy(blobs[2].begin() + 32 * 700, blobs[2].begin() + 32 * 701, gamma.begin() + 32 * 700);
  std::vector<std::uint8_t> flags(n);
  EXPECT_EQ(fault_message([&] {
              protocol::finish_into(blobs[0], blobs[1], gamma, blobs[3], p.tessara.secret_key,
                                    flags, {});
            }),
            messages::fill(messages::kSliceLength, {31, 32}));
}

}  // namespace
}  // namespace velmora
