#pragma once

// Signed radix-16 recoding of a secret scalar. Internal to src/ed25519.

#include <cassert>
#include <cstdint>

#include "ed25519/point.hpp"

namespace velmora::ed25519 {

// k = sum of digits[i]·16^i with digits[0..62] in [-8, 7] and digits[63] in [0, 8], for
// k < 2^255 (bit 255 clear: the top nibble is at most 7, so its carry-in leaves it <= 8
// and no 65th digit is needed). Constant time: shifts and adds only. The caller wipes
// the digits.
inline void recode_radix16(std::int8_t (&digits)[kScalarDigits], const Scalar& scalar) {
  const std::array<std::uint8_t, 32>& k = scalar.bytes;
  assert((k[31] >> 7) == 0);  // debug builds only, which make no constant-time claim
  for (int i = 0; i < 32; ++i) {
    digits[2 * i] = static_cast<std::int8_t>(k[static_cast<std::size_t>(i)] & 15);
    digits[2 * i + 1] = static_cast<std::int8_t>(k[static_cast<std::size_t>(i)] >> 4);
  }
  int carry = 0;
  for (int i = 0; i < kScalarDigits - 1; ++i) {
    const int digit = digits[i] + carry;  // 0..16
    carry = (digit + 8) >> 4;             // 1 exactly when digit >= 8
    digits[i] = static_cast<std::int8_t>(digit - (carry << 4));
  }
  digits[kScalarDigits - 1] = static_cast<std::int8_t>(digits[kScalarDigits - 1] + carry);
}

}  // namespace velmora::ed25519
