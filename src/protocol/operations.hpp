#pragma once

// The seven protocol operations on spans, key tables and parsed values. No Python here:
// the module checks the Python objects (types, in the documented order), parses keys and
// stores with the functions named below, and calls these.
//
// Every failed check throws Fault; a Fault on a worker thread reaches the caller.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "ciphertexts/elgamal.hpp"
#include "group/group.hpp"
#include "okvs/key_table.hpp"
#include "okvs/paxos.hpp"
#include "platform/checkpoint.hpp"

namespace velmora::protocol {

using Bytes = std::vector<std::uint8_t>;

// A fresh key pair: (encoding of s·B, the 32 bytes of s), s uniform below l.
KeyPair key_gen();

// The serialized store of one bank: under every row's key bytes, a fresh encryption of the
// identity under public_key (parsed by parse_public_key), in the given form (the module's
// stores are compatible ones). Rejects, before drawing any randomness, a key whose multiples
// have no representative (Fault) and rows with equal key bytes (DuplicateKeyFault).
Bytes build_okvs(const Point& public_key, const okvs::KeyTable& rows,
                 StoredValueForm form = StoredValueForm::compatible);

// Where build_okvs writes its store: asked once for the store's size in bytes, after the
// checks and before any randomness is drawn, it returns memory of exactly that size (or
// throws), which the store is written into directly; the store is nowhere else. Should the
// build fail later, what was written there is no store.
using StoreMemory = std::function<std::span<std::uint8_t>(std::size_t bytes)>;
void build_okvs_into(const Point& public_key, const okvs::KeyTable& rows, StoredValueForm form,
                     const StoreMemory& memory, const Checkpoint& checkpoint = {});
// As above for rows the caller gives up: the encoder frees them (rows is left empty) before
// it writes most of the store, so that a big store and its rows are never held together.
void build_okvs_into(const Point& public_key, okvs::KeyTable&& rows, StoredValueForm form,
                     const StoreMemory& memory, const Checkpoint& checkpoint = {});

// One 128-byte query record per transaction i < min(|sender_rows|, |receiver_rows|): with S1,
// S2 and R1, R2 the points of the two stores' values and one fresh rho per transaction,
// (rho·8·S1, rho·8·R1, rho·8·B, rho·8·(S2 + R2 + T)), except that an alpha (beta) whose 8·S1
// (8·R1) is the identity is a fresh uniform point of the subgroup, as in query_components.
// The stores come from okvs::parse_okvs over the caller's bytes, which must outlive the call.
Bytes initiate_queries(const okvs::KeyTable& sender_rows, const okvs::KeyTable& receiver_rows,
                       const okvs::OkvsView& sender_okvs, const okvs::OkvsView& receiver_okvs,
                       const Point& tessara_pk);

// Every 128-byte record times a fresh scalar of its own.
Bytes randomize(std::span<const std::uint8_t> ciphertexts);

// Record-wise sums, returned as the alpha, beta, gamma and delta component blobs.
std::array<Bytes, 4> combine(std::span<const std::uint8_t> sender_ciphertexts,
                             std::span<const std::uint8_t> receiver_ciphertexts);

// Every 32-byte point times the key scalar (made by key_scalar from a 32-byte key).
Bytes decrypt(std::span<const std::uint8_t> points, const Scalar& bank_key);

// One flag per record: (S + R) + t·G equals D. Spread over the worker pool; of several
// faulting records the first in record order is reported.
std::vector<bool> finish(std::span<const std::uint8_t> sender_points,
                         std::span<const std::uint8_t> receiver_points,
                         std::span<const std::uint8_t> gamma_points,
                         std::span<const std::uint8_t> delta_points, const Scalar& tessara_key);

// ---- The parties' toolkit: the work into the caller's memory, with checkpoints. Each
// checks the size of its output first; those given a checkpoint call it on the calling
// thread between slices of records, and one that throws leaves the output incomplete.
// build_store, decrypt_into and finish_into write exactly the bytes the module's operations
// return (up to fresh randomness); query_components blinds its components more strongly than
// initiate_queries, and canary_components has no counterpart in the module.

// Bytes of the serialized store of n rows: 24 + 64·(ceil(2.4·n) + 32).
std::uint64_t store_size(std::size_t rows);

// build_okvs into out, which must hold exactly store_size(rows.size()) bytes (checked after
// the rows, before any randomness is drawn).
void build_store(const Point& public_key, const okvs::KeyTable& rows, StoredValueForm form,
                 std::span<std::uint8_t> out, const Checkpoint& checkpoint);

// The four component blobs of a batch in one pass, with no encoding in between: per
// transaction, with S1, S2 and R1, R2 the points of the two stores' values and fresh rho1,
// rho2, rho3, alpha = rho1·8·S1, beta = rho2·8·R1, gamma = rho3·8·B and
// delta = rho1·8·S2 + rho2·8·R2 + rho3·8·T. Each component is blinded on its own, so that
// alpha and beta are independent even to two banks that know their values' randomness; for
// stored rows delta = x_s·alpha + x_r·beta + t·gamma, as for initiate_queries' records.
// An alpha (beta) whose 8·S1 (8·R1) is the identity, which no honest store gives, is a fresh
// uniform point of the subgroup instead (its record's flag is False); the report counts
// them. Each of out must hold 32·min(|sender_rows|, |receiver_rows|) bytes.
using Components = std::array<std::span<std::uint8_t>, 4>;
struct QueryReport {
  std::size_t sender_identities = 0;    // records whose alpha was replaced
  std::size_t receiver_identities = 0;  // records whose beta was replaced
};
QueryReport query_components(const okvs::KeyTable& sender_rows, const okvs::KeyTable& receiver_rows,
                             const okvs::OkvsView& sender_okvs, const okvs::OkvsView& receiver_okvs,
                             const Point& tessara_pk, const Components& out,
                             const Checkpoint& checkpoint);

// k canary records, k = out[0].size() / 32 (each of out must hold 32·k bytes): for fresh
// secret u, v, w per record, alpha = u·B, beta = v·B, gamma = w·B and
// delta = u·P_s' + v·P_r' + w·T' for the prime-order parts P_s', P_r', T' of the keys. They
// are uniform points of the subgroup like real components, and finish gives True for every
// one of them with honest shares: the tessara party mixes them into a batch to check the
// banks' decryptions.
void canary_components(const Point& sender_pk, const Point& receiver_pk, const Point& tessara_pk,
                       const Components& out);

// decrypt into out (32 bytes per piece of points).
void decrypt_into(std::span<const std::uint8_t> points, const Scalar& bank_key,
                  std::span<std::uint8_t> out, const Checkpoint& checkpoint);

// ---- Zero-sum masks: the two banks' shares of a batch, each alone uniform to the tessara
// party, whose sum is that of the plain shares. For record i the sender bank answers
// x_s·P_i' + Z_i and the receiver bank x_r·P_i' - Z_i, with Z_i = z_i·B and z_i drawn from a
// secret the two banks agree on with X25519 key pairs of their own (not the protocol keys);
// protocol/masks.hpp says how.

inline constexpr std::size_t kMaskKeyBytes = 32;
inline constexpr std::size_t kBatchIdBytes = 16;
using MaskPublicKey = std::array<std::uint8_t, kMaskKeyBytes>;

// An X25519 secret key, 32 bytes, wiped when it goes out of scope.
struct MaskSecretKey {
  std::array<std::uint8_t, kMaskKeyBytes> bytes{};
  MaskSecretKey() = default;
  MaskSecretKey(const MaskSecretKey&) = default;
  MaskSecretKey& operator=(const MaskSecretKey&) = default;
  ~MaskSecretKey();
};

struct MaskKeyPair {
  MaskPublicKey public_key;
  MaskSecretKey secret_key;
};

// A fresh X25519 key pair: 32 bytes from the thread's generator as the secret, and its public
// key (mask_public_key).
MaskKeyPair mask_key_gen();
// The X25519 public key of a secret key (libsodium's crypto_scalarmult_base).
MaskPublicKey mask_public_key(std::span<const std::uint8_t, kMaskKeyBytes> secret);

// Which bank answers: the sender bank adds the masks, the receiver bank subtracts them.
enum class MaskSide { sender, receiver };

// decrypt_into with the masks of side added: out gets x·P_i' + Z_i (sender) or x·P_i' - Z_i
// (receiver) for the points of the batch batch_id, the masks made from the bank's own mask
// secret and its counterpart's mask public key. The masks of a record depend on the two keys,
// the batch id, the number of points and the record's index alone, so the two banks' masks
// cancel however either call is sliced. Checks the output's size first, then faults on a batch
// of 2^32 points or more and on a counterpart key of small order.
void decrypt_masked_into(std::span<const std::uint8_t> points, const Scalar& bank_key,
                         std::span<const std::uint8_t, kMaskKeyBytes> own_mask_secret,
                         std::span<const std::uint8_t, kMaskKeyBytes> peer_mask_public,
                         MaskSide side, std::span<const std::uint8_t, kBatchIdBytes> batch_id,
                         std::span<std::uint8_t> out, const Checkpoint& checkpoint);

// finish into flags (one byte per record, 1 or 0), on the worker pool. The fault reported
// is the first faulting record's, as in finish.
void finish_into(std::span<const std::uint8_t> sender_points,
                 std::span<const std::uint8_t> receiver_points,
                 std::span<const std::uint8_t> gamma_points,
                 std::span<const std::uint8_t> delta_points, const Scalar& tessara_key,
                 std::span<std::uint8_t> flags, const Checkpoint& checkpoint);

}  // namespace velmora::protocol
