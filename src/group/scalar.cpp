#include <sodium.h>

#include "group/group.hpp"
#include "platform/ct.hpp"
#include "platform/rng.hpp"

namespace velmora {

// One 64-byte draw read as a 512-bit integer and reduced modulo l: the bias is below
// 2^-250.
Scalar random_scalar() {
  std::array<std::uint8_t, 64> wide{};
  const ct::WipeOnExit wiped(wide);
  rng::fill(wide);
  Scalar k;
  crypto_core_ed25519_scalar_reduce(k.bytes.data(), wide.data());
  // The reduction's output is as secret as its input; say so for the constant-time check
  // under MemorySanitizer, which cannot follow the mark through libsodium.
  ct::mark_secret(k.bytes.data(), k.bytes.size());
  return k;
}

Scalar key_scalar(std::span<const std::uint8_t, kScalarBytes> bytes) {
  Scalar k;
  std::copy(bytes.begin(), bytes.end(), k.bytes.begin());
  k.bytes[kScalarBytes - 1] &= 0x7f;
  return k;
}

}  // namespace velmora
