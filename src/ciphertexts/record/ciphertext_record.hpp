#pragma once

// The 64-byte record that a store holds per key: two 32-byte representatives. The store
// treats it as an opaque value that it XORs and fills at random.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmora {

inline constexpr std::size_t kCiphertextBytes = 64;
using Ciphertext = std::array<std::uint8_t, kCiphertextBytes>;

// Bytewise XOR of two records.
Ciphertext xor_ciphertexts(const Ciphertext& a, const Ciphertext& b);

// dst ^= src, the in-place form used on hot paths.
inline void xor_into(Ciphertext& dst, const std::uint8_t* src) {
  for (std::size_t i = 0; i < kCiphertextBytes; ++i) {
    dst[i] ^= src[i];
  }
}

// 64 fresh bytes from the calling thread's generator, drawn as two halves of 32 bytes.
Ciphertext random_ciphertext();

// Consecutive 64-byte chunks from byte 0; a tail shorter than 64 bytes is ignored.
std::vector<Ciphertext> parse_ciphertexts(std::span<const std::uint8_t> bytes);

}  // namespace velmora
