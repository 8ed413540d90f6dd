#include "protocol/masks.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/ct.hpp"
#include "platform/fault.hpp"
#include "platform/messages.hpp"
#include "platform/rng.hpp"
#include "platform/scratch.hpp"

namespace velmora::protocol {

namespace {

constexpr char kMaskLabel[] = "velmora zero-sum mask v1";
constexpr std::size_t kMaskLabelBytes = sizeof kMaskLabel - 1;  // no terminator
static_assert(kMaskLabelBytes == 24);

constexpr std::size_t kBlockBytes = 64;
// Records whose masks are made together: one keystream call, one batch of fixed-base products
// (four eight-lane groups).
constexpr std::size_t kMaskGroup = 32;

void hash_update(crypto_generichash_state& state, std::span<const std::uint8_t> bytes) {
  crypto_generichash_update(&state, bytes.data(), bytes.size());
}

}  // namespace

MaskSecretKey::~MaskSecretKey() { ct::wipe(bytes.data(), bytes.size()); }
MaskSeed::~MaskSeed() { ct::wipe(bytes.data(), bytes.size()); }

MaskPublicKey mask_public_key(std::span<const std::uint8_t, kMaskKeyBytes> secret) {
  MaskPublicKey public_key{};
  // Refuses only an all-zero result, which the base point times a clamped scalar never is.
  const int refused = crypto_scalarmult_base(public_key.data(), secret.data());
  static_cast<void>(refused);
  ct::declassify(public_key.data(), public_key.size());  // published by design
  return public_key;
}

MaskKeyPair mask_key_gen() {
  MaskKeyPair pair{};
  rng::fill(pair.secret_key.bytes);
  pair.public_key = mask_public_key(pair.secret_key.bytes);
  return pair;
}

MaskSeed mask_seed(std::span<const std::uint8_t, kMaskKeyBytes> own_secret,
                   std::span<const std::uint8_t, kMaskKeyBytes> peer_public, MaskSide side,
                   std::span<const std::uint8_t, kBatchIdBytes> batch_id, std::uint64_t records) {
  if (records >= kMaskedRecordsLimit) {
    fail(messages::fill(messages::kMaskBatchTooLarge, {records, kMaskedRecordsLimit - 1}));
  }
  std::array<std::uint8_t, 32> shared{};
  crypto_generichash_state state;
  const ct::WipeOnExit wiped(shared, state);
  // X25519 gives all zeros, and libsodium refuses, exactly when the peer key has small order:
  // a fact about public bytes.
  const int refused = crypto_scalarmult(shared.data(), own_secret.data(), peer_public.data());
  if (ct::declassify_value(refused) != 0) {
    fail(std::string(messages::kMaskKeyUnusable));
  }
  // Secret outputs of libsodium are marked again here and below: MemorySanitizer cannot follow
  // a mark through it (valgrind can).
  ct::mark_secret(shared.data(), shared.size());
  const MaskPublicKey own_public = mask_public_key(own_secret);
  const bool sender = side == MaskSide::sender;
  std::array<std::uint8_t, 8> count{};
  for (std::size_t k = 0; k < count.size(); ++k) {
    count[k] = static_cast<std::uint8_t>(records >> (8 * k));
  }
  MaskSeed seed;
  crypto_generichash_init(&state, nullptr, 0, seed.bytes.size());
  hash_update(state, {reinterpret_cast<const std::uint8_t*>(kMaskLabel), kMaskLabelBytes});
  hash_update(state, shared);
  hash_update(state, sender ? std::span<const std::uint8_t>(own_public) : peer_public);
  hash_update(state, sender ? std::span<const std::uint8_t>(peer_public) : own_public);
  hash_update(state, batch_id);
  hash_update(state, count);
  crypto_generichash_final(&state, seed.bytes.data(), seed.bytes.size());
  ct::mark_secret(seed.bytes.data(), seed.bytes.size());
  return seed;
}

// Block first + j of the keystream is the bytes [64·(first + j), 64·(first + j + 1)) of
// ChaCha20-IETF under K with the zero nonce: libsodium's counter form starts at block first.
void mask_scalars(const MaskSeed& seed, std::uint64_t first, std::span<Scalar> out) {
  static constexpr std::array<std::uint8_t, crypto_stream_chacha20_ietf_NONCEBYTES> kNonce{};
  scratch::Frame frame;  // wipes the keystream when it ends
  const std::span<std::uint8_t> stream = frame.take<std::uint8_t>(kBlockBytes * kMaskGroup);
  for (std::size_t done = 0; done < out.size(); done += kMaskGroup) {
    const std::size_t n = std::min(kMaskGroup, out.size() - done);
    std::memset(stream.data(), 0, kBlockBytes * n);
    crypto_stream_chacha20_ietf_xor_ic(stream.data(), stream.data(), kBlockBytes * n, kNonce.data(),
                                       static_cast<std::uint32_t>(first + done), seed.bytes.data());
    for (std::size_t j = 0; j < n; ++j) {
      Scalar& z = out[done + j];
      crypto_core_ed25519_scalar_reduce(z.bytes.data(), stream.data() + kBlockBytes * j);
      ct::mark_secret(z.bytes.data(), z.bytes.size());
    }
  }
}

void add_masks(const MaskSeed& seed, MaskSide side, std::uint64_t first, std::span<Point> shares) {
  scratch::Frame frame;  // wipes the scalars and the masks when it ends
  Scalar* const z = frame.take<Scalar>(kMaskGroup).data();
  const Scalar** const z_of = frame.take<const Scalar*>(kMaskGroup).data();
  for (std::size_t j = 0; j < kMaskGroup; ++j) {
    z_of[j] = &z[j];
  }
  const std::span<Point> masks = frame.take<Point>(kMaskGroup);
  for (std::size_t done = 0; done < shares.size(); done += kMaskGroup) {
    const std::size_t n = std::min(kMaskGroup, shares.size() - done);
    mask_scalars(seed, first + done, std::span<Scalar>(z, n));
    base_multiples(std::span<const Scalar* const>(z_of, n), masks.first(n));
    for (std::size_t j = 0; j < n; ++j) {
      Point& share = shares[done + j];
      share = add_points(share, side == MaskSide::sender ? masks[j] : negate_point(masks[j]));
    }
  }
}

}  // namespace velmora::protocol
