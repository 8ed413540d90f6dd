#pragma once

// The 64-byte record that a store holds per key: two 32-byte representatives. The store
// treats it as an opaque value that it XORs and fills at random.

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmora {

inline constexpr std::size_t kCiphertextBytes = 64;
using Ciphertext = std::array<std::uint8_t, kCiphertextBytes>;

// dst ^= src, bytewise.
inline void xor_into(Ciphertext& dst, const std::uint8_t* src) {
  for (std::size_t i = 0; i < kCiphertextBytes; ++i) {
    dst[i] ^= src[i];
  }
}

}  // namespace velmora
