#pragma once

// How a key becomes places in the store. Encoder and decoder usually run in different
// processes, so these values are fixed bit for bit: XXH3 64-bit with a seed over the key
// bytes, reduced by an unsigned remainder, and the low 32 bits of a third hash as the mask
// of dense cells.

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora::okvs {

// Number of dense cells; bit k of a dense word selects dense cell k.
inline constexpr std::size_t kDenseWidth = 32;

// XXH3_64bits_withSeed over exactly the key bytes (all lengths, including 0).
std::uint64_t key_hash(std::span<const std::uint8_t> key_bytes, std::uint64_t seed);

// key_hash(key_bytes, seed) % m. Fault (remainder by zero) when m is 0.
std::uint64_t key_position(std::span<const std::uint8_t> key_bytes, std::uint64_t seed,
                           std::uint64_t m);

// The three values that place one key under one seed triple.
struct KeyPlaces {
  std::uint64_t position1;   // key_position with seed1
  std::uint64_t position2;   // key_position with seed2
  std::uint64_t dense_word;  // key_hash with seed3, unreduced
};

// Computes them in the order position 1, position 2, dense word; m = 0 is a Fault before
// any hash is taken.
KeyPlaces key_places(std::span<const std::uint8_t> key_bytes, std::uint64_t seed1,
                     std::uint64_t seed2, std::uint64_t seed3, std::uint64_t m);

}  // namespace velmora::okvs
