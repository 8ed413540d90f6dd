#pragma once

// ElGamal encryptions of the identity, stored as the 64-byte record of two
// Representatives (c1 = k·B, c2 = k·PK); from_representative of each half gives the points.

#include <cstddef>
#include <cstdint>
#include <span>

#include "ciphertexts/record/ciphertext_record.hpp"
#include "group/group.hpp"

namespace velmora {

// Attempts per slot of encrypt_identities before it gives up. An attempt needs both k·B and
// k·PK to have a Representative. For a key with a component of large order the two events are
// independent halves, so an attempt fails with probability 3/4; the worst key that can be
// used at all is one of order 8, whose multiples k·PK have a Representative only for
// k = 2, 6 mod 8 (the points of order 4), so an attempt fails with probability 7/8.
// 665 attempts keep even that key below (7/8)^665 < 2^-128 (about 2^-276 for the 3/4 case).
inline constexpr unsigned kEncryptAttemptBound = 665;

// Open slots whose attempts encrypt_identities makes together.
inline constexpr std::size_t kEncryptWindow = 32;

// The two forms of a stored value.
enum class StoredValueForm {
  // (k·B, k·PK), both points of prime order for a key of prime order: what the queries of
  // every implementation read, but a store holder can tell such a value from the random cells
  // an unstored row reads (both of whose points have prime order with probability 1/64).
  compatible,
  // (k·B + S1, k·PK + S2) for independent uniform points S1, S2 of order dividing 8: the
  // small-order parts are as uniform as those of random cells, so nothing tells a stored row
  // apart. Readable only by queries that clear the cofactor (8·(k·B + S1) = 8k·B).
  hardened,
};

// out[i] = a fresh encryption of the identity under the table's point, in the given form:
// the Representative of k·B (plus S1 when hardened) followed by that of k·PK (plus S2) for a
// random k, redrawing k for a slot until both exist. The attempts of up to kEncryptWindow
// open slots are made together, so that the multiplications and the square roots of their
// Representatives run batched; spans of several windows keep the batches full. Faults with the
// encrypt-attempts message when a slot reaches kEncryptAttemptBound attempts (only keys for
// which can_encrypt_to is false reach it, except with probability below 2^-128).
void encrypt_identities(const PointTable& public_key_table, std::span<Ciphertext> out,
                        StoredValueForm form = StoredValueForm::compatible);

// False for the identity and the point (0, -1) of order 2, whatever their encoding: no
// multiple of them has a Representative, so encrypt_identities cannot succeed. True for every
// other Point (the multiples of an order-8 point include points of order 4, which have
// Representatives). Variable time in the (public) key.
bool can_encrypt_to(const Point& public_key);

}  // namespace velmora
