#pragma once

// The zero-sum masks of the banks' shares (decrypt_masked_into), step by step, for the masked
// decryption and for tests that recompute them.
//
// The two banks hold X25519 key pairs of their own, separate from their protocol keys, and
// each knows the other's public key. For a batch with id b (16 bytes) of n records:
//
//   s      = X25519(own secret, peer public)            the same for both banks
//   K      = BLAKE2b-256("velmora zero-sum mask v1" || s || pk_sender || pk_receiver
//                        || b || n as 8 bytes little-endian)
//   z_i    = (ChaCha20-IETF block i under K, zero nonce, 64 bytes) mod l,   i < n < 2^32
//   Z_i    = z_i·B
//
// Both banks put their public keys in the same order (sender's first), so they derive the same
// K; binding the keys, the batch and its size keeps masks from being reused across any of them.
// A 64-byte block reduced modulo l is within 2^-259 of uniform, so Z_i is a uniform point of
// the prime-order subgroup, independent across records, and a share plus or minus it is a
// uniform point whatever the share is. The mask of record i depends on K and i alone: any
// slicing of a batch gives the same masks.
//
// All of it is constant time in the secrets (libsodium's X25519, BLAKE2b, ChaCha20 and
// reduction; the fixed-base multiplication); s, K, the keystream, the z_i and the Z_i are wiped.

#include <array>
#include <cstdint>
#include <span>

#include "group/group.hpp"
#include "protocol/operations.hpp"

namespace velmora::protocol {

// A batch holds fewer records than this: the keystream's block counter has 32 bits.
inline constexpr std::uint64_t kMaskedRecordsLimit = std::uint64_t{1} << 32;

// K of a batch; wiped when it goes out of scope.
struct MaskSeed {
  std::array<std::uint8_t, 32> bytes{};
  MaskSeed() = default;
  MaskSeed(const MaskSeed&) = default;
  MaskSeed& operator=(const MaskSeed&) = default;
  ~MaskSeed();
};

// K for side's bank. Faults with kMaskBatchTooLarge for records >= kMaskedRecordsLimit and with
// kMaskKeyUnusable when X25519 gives all zeros (a peer key of small order).
MaskSeed mask_seed(std::span<const std::uint8_t, kMaskKeyBytes> own_secret,
                   std::span<const std::uint8_t, kMaskKeyBytes> peer_public, MaskSide side,
                   std::span<const std::uint8_t, kBatchIdBytes> batch_id, std::uint64_t records);

// out[j] = z_(first + j); first + out.size() must not pass kMaskedRecordsLimit.
void mask_scalars(const MaskSeed& seed, std::uint64_t first, std::span<Scalar> out);

// shares[j] += Z_(first + j) for the sender, -= for the receiver: the masks of records
// first.. computed together (their fixed-base products batched).
void add_masks(const MaskSeed& seed, MaskSide side, std::uint64_t first, std::span<Point> shares);

}  // namespace velmora::protocol
