// The shipped batched protocol operations under the check, as three parties run them: keys from
// key_gen, a store per bank, queries, a randomizing round, the two banks' decryptions with their
// keys marked, plain and masked (mask secrets from mask_key_gen, marked too), and the tessara
// party's finish; then the toolkit's one-pass queries (on honest stores and on stores whose
// values make it replace components), its canaries, and their decryptions and finish into
// memory. 37 rows and 37 transactions give a full encryption window refilled as its slots
// close, then shrinking (its eight-lane groups full and partial), query and randomizing chunks
// (16, 16, 5, the eight-lane groups of their products full and partial) and decryption and
// finish chunks (32, 5; a masked chunk of 32 takes the eight-lane fixed-base products, one of 5
// the single ones), and the store encoder a few dozen entries. Every result is published here,
// after its lost-mark check.

#include <algorithm>
#include <string>
#include <vector>

#include "ciphertexts/elgamal.hpp"
#include "ct_check.hpp"
#include "okvs/paxos.hpp"
#include "protocol/masks.hpp"
#include "protocol/operations.hpp"

namespace velmora::ct_check {

namespace {

constexpr int kRows = 37;

okvs::KeyTable rows_named(const std::string& prefix, const std::vector<int>& numbers) {
  okvs::KeyTable table;
  for (int n : numbers) {
    table.append(prefix + std::to_string(n));
    table.finish_row();
  }
  return table;
}

// A party's key pair from key_gen: the secret key is returned to the caller (published, after
// its lost-mark check) and marked again where the party hands it back, as the module does.
struct Party {
  KeyPair keys = protocol::key_gen();
  Party() {
    expect_public(keys.public_key, "key_gen's public key");
    publish(keys.secret_key.bytes, "key_gen's secret key");
  }
  Scalar key() const { return marked_key(keys.secret_key.bytes); }
};

// A bank's mask key pair from mask_key_gen, held as Party holds its protocol keys.
struct MaskParty {
  protocol::MaskKeyPair keys = protocol::mask_key_gen();
  MaskParty() {
    expect_public(keys.public_key, "mask_key_gen's public key");
    publish(keys.secret_key.bytes, "mask_key_gen's secret key");
  }
  protocol::MaskSecretKey secret() const {
    protocol::MaskSecretKey marked = keys.secret_key;
    ct::mark_secret(marked.bytes.data(), marked.bytes.size());
    return marked;
  }
};

// A store's seeds are published by the encoder itself; its cells must still be marked.
void publish_store(const protocol::Bytes& store, const char* what) {
  const std::span<const std::uint8_t> bytes(store);
  expect_public(bytes.first(okvs::kSeedBytes), "a store's seeds");
  publish(bytes.subspan(okvs::kSeedBytes), kCiphertextBytes, what);
}

void fail(const char* what) {
  ++tally().failed;
  std::printf("ct_paths: %s\n", what);
}

// The four component blobs of the toolkit's calls.
struct Components {
  std::array<protocol::Bytes, 4> blobs;
  explicit Components(std::size_t records) {
    for (protocol::Bytes& blob : blobs) {
      blob.resize(records * kPointBytes);
    }
  }
  protocol::Components spans() { return {blobs[0], blobs[1], blobs[2], blobs[3]}; }
  void publish(const char* what) const {
    for (const protocol::Bytes& blob : blobs) {
      ct_check::publish(blob, kPointBytes, what);
    }
  }
};

// The banks' decrypt_into with marked keys and the tessara party's finish_into on published
// components; the flags must be the truth.
void expect_flags(const Components& c, const Party& sender, const Party& receiver,
                  const Party& tessara, const std::vector<bool>& truth, const char* what) {
  const std::size_t n = truth.size();
  protocol::Bytes s(n * kPointBytes), r(n * kPointBytes);
  protocol::decrypt_into(c.blobs[0], sender.key(), s, {});
  publish(s, kPointBytes, "decrypt_into");
  protocol::decrypt_into(c.blobs[1], receiver.key(), r, {});
  publish(r, kPointBytes, "decrypt_into");
  std::vector<std::uint8_t> flags(n);
  protocol::finish_into(s, r, c.blobs[2], c.blobs[3], tessara.key(), flags, {});
  if (std::vector<bool>(flags.begin(), flags.end()) != truth) {
    ++tally().failed;
    std::printf("ct_paths: %s gave wrong flags\n", what);
  }
}

// A bank's store whose rows marked by `tracked` hold a value with the Representative 0 as
// first half, the others fresh encryptions of the identity.
template <typename Tracked>
protocol::Bytes tracker_store(const Party& bank, const okvs::KeyTable& rows, Tracked tracked) {
  std::vector<Ciphertext> values(rows.size());
  encrypt_identities(PointTable(parse_public_key(bank.keys.public_key)), values);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (tracked(static_cast<int>(i))) {
      std::fill(values[i].begin(), values[i].begin() + 32, 0);
    }
  }
  protocol::Bytes store = okvs::serialize_okvs(okvs::encode_okvs(rows, values));
  publish_store(store, "a tracker store");
  return store;
}

}  // namespace

void run_protocol_paths() {
  step("protocol::key_gen");
  const Party sender_bank;
  const Party receiver_bank;
  const Party tessara;

  std::vector<int> stored;
  std::vector<int> sender_tx;
  std::vector<int> receiver_tx;
  std::vector<bool> truth;
  for (int i = 0; i < kRows; ++i) {
    stored.push_back(i);
    const bool sender_known = i % 3 != 0;
    const bool receiver_known = i % 5 != 0;
    sender_tx.push_back(sender_known ? i : 1000 + i);
    receiver_tx.push_back(receiver_known ? i : 1000 + i);
    truth.push_back(sender_known && receiver_known);
  }

  step("protocol::build_okvs (an encryption window refilled, then shrinking; the encoder)");
  const protocol::Bytes sender_store = protocol::build_okvs(
      parse_public_key(sender_bank.keys.public_key), rows_named("sender-", stored));
  publish_store(sender_store, "build_okvs");
  const protocol::Bytes receiver_store = protocol::build_okvs(
      parse_public_key(receiver_bank.keys.public_key), rows_named("receiver-", stored));
  publish_store(receiver_store, "build_okvs");

  step("protocol::initiate_queries (chunks of 16, 16 and 5)");
  const okvs::KeyTable senders = rows_named("sender-", sender_tx);
  const okvs::KeyTable receivers = rows_named("receiver-", receiver_tx);
  const Point tessara_pk = parse_public_key(tessara.keys.public_key);
  protocol::Bytes queries =
      protocol::initiate_queries(senders, receivers, okvs::parse_okvs(sender_store),
                                 okvs::parse_okvs(receiver_store), tessara_pk);
  publish(queries, kPointBytes, "initiate_queries");
  const protocol::Bytes again =
      protocol::initiate_queries(senders, receivers, okvs::parse_okvs(sender_store),
                                 okvs::parse_okvs(receiver_store), tessara_pk);
  publish(again, kPointBytes, "initiate_queries");

  // The toolkit's one pass: rho1, rho2, rho3 per record, 8·T's table, then its decryptions
  // and finish into memory.
  step("protocol::query_components (chunks of 16, 16 and 5)");
  Components components(senders.size());
  const protocol::QueryReport report = protocol::query_components(
      senders, receivers, okvs::parse_okvs(sender_store), okvs::parse_okvs(receiver_store),
      tessara_pk, components.spans(), {});
  components.publish("query_components");
  if (report.sender_identities != 0 || report.receiver_identities != 0) {
    fail("query_components replaced components of honest stores");
  }
  expect_flags(components, sender_bank, receiver_bank, tessara, truth, "query_components");

  // Stores whose rows 2, 9, 16, 23, 30 hold a value with the Representative 0 as first half
  // (8·S1 = O): the alphas and betas of the transactions that name them (senders 2, 16, 23,
  // receivers 2, 9, 16, 23) are replaced by fresh points on the rare branch.
  step("protocol::query_components with replaced components");
  const auto is_tracked = [](int i) { return i % 7 == 2; };
  std::vector<bool> tracked_truth;
  for (int i = 0; i < kRows; ++i) {
    tracked_truth.push_back(truth[static_cast<std::size_t>(i)] && !is_tracked(i));
  }
  const protocol::Bytes sender_tracker =
      tracker_store(sender_bank, rows_named("sender-", stored), is_tracked);
  const protocol::Bytes receiver_tracker =
      tracker_store(receiver_bank, rows_named("receiver-", stored), is_tracked);
  Components replaced(senders.size());
  const protocol::QueryReport tracker_report = protocol::query_components(
      senders, receivers, okvs::parse_okvs(sender_tracker), okvs::parse_okvs(receiver_tracker),
      tessara_pk, replaced.spans(), {});
  replaced.publish("query_components with replacements");
  if (tracker_report.sender_identities != 3 || tracker_report.receiver_identities != 4) {
    fail("query_components miscounted its replacements");
  }
  expect_flags(replaced, sender_bank, receiver_bank, tessara, tracked_truth,
               "query_components with replacements");

  step("protocol::canary_components (chunks of 16, 16 and 5)");
  Components canaries(kRows);
  protocol::canary_components(parse_public_key(sender_bank.keys.public_key),
                              parse_public_key(receiver_bank.keys.public_key), tessara_pk,
                              canaries.spans());
  canaries.publish("canary_components");
  expect_flags(canaries, sender_bank, receiver_bank, tessara,
               std::vector<bool>(static_cast<std::size_t>(kRows), true), "canary_components");

  step("protocol::randomize (chunks of 16, 16 and 5)");
  queries = protocol::randomize(queries);
  publish(queries, kPointBytes, "randomize");

  // combine handles no secret: its inputs are published records.
  const std::array<protocol::Bytes, 4> parts = protocol::combine(queries, again);

  step("protocol::decrypt with marked keys (chunks of 32 and 5)");
  const protocol::Bytes sender_shares = protocol::decrypt(parts[0], sender_bank.key());
  publish(sender_shares, kPointBytes, "decrypt");
  const protocol::Bytes receiver_shares = protocol::decrypt(parts[1], receiver_bank.key());
  publish(receiver_shares, kPointBytes, "decrypt");

  step("protocol::mask_key_gen, mask_public_key and mask_seed with a marked mask secret");
  const MaskParty sender_masks;
  const MaskParty receiver_masks;
  expect_public(protocol::mask_public_key(sender_masks.secret().bytes), "mask_public_key");
  const std::array<std::uint8_t, protocol::kBatchIdBytes> batch{7};
  publish(protocol::mask_seed(sender_masks.secret().bytes, receiver_masks.keys.public_key,
                              protocol::MaskSide::sender, batch, parts[0].size() / kPointBytes)
              .bytes,
          "mask_seed");

  step("protocol::decrypt_masked_into with marked keys and mask secrets (chunks of 32 and 5)");
  protocol::Bytes masked_sender(parts[0].size());
  protocol::decrypt_masked_into(parts[0], sender_bank.key(), sender_masks.secret().bytes,
                                receiver_masks.keys.public_key, protocol::MaskSide::sender, batch,
                                masked_sender, {});
  publish(masked_sender, kPointBytes, "decrypt_masked_into");
  protocol::Bytes masked_receiver(parts[1].size());
  protocol::decrypt_masked_into(parts[1], receiver_bank.key(), receiver_masks.secret().bytes,
                                sender_masks.keys.public_key, protocol::MaskSide::receiver, batch,
                                masked_receiver, {});
  publish(masked_receiver, kPointBytes, "decrypt_masked_into");

  step("protocol::finish with a marked key (chunks of 32 and 5)");
  // finish publishes its flags itself, one per record.
  const std::vector<bool> flags =
      protocol::finish(sender_shares, receiver_shares, parts[2], parts[3], tessara.key());
  if (flags != truth) {
    ++tally().failed;
    std::printf("ct_paths: the protocol run under the check gave wrong flags\n");
  }
  if (protocol::finish(masked_sender, masked_receiver, parts[2], parts[3], tessara.key()) !=
      truth) {
    ++tally().failed;
    std::printf("ct_paths: the masked shares under the check gave wrong flags\n");
  }
}

}  // namespace velmora::ct_check
