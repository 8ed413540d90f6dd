/*
 * Hashes a key's bytes with seeded XXH3 and reduces two of the results to cell positions. The
 * encoder takes its three values together from key_places, while decode_okvs asks for them one at
 * a time, so both routes must keep giving equal results.
 */
#include "okvs/hashable.hpp"

#include <string>

#include "platform/fault.hpp"
#include "platform/messages.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace velmora::okvs {

namespace {

[[noreturn]] void fail_remainder_by_zero() { fail(std::string(messages::kRemainderByZero)); }

inline std::uint64_t xxh3(std::span<const std::uint8_t> bytes, std::uint64_t seed) {
  return XXH3_64bits_withSeed(bytes.data(), bytes.size(), seed);
}

}  // namespace

std::uint64_t key_hash(std::span<const std::uint8_t> key_bytes, std::uint64_t seed) {
  return xxh3(key_bytes, seed);
}

std::uint64_t key_position(std::span<const std::uint8_t> key_bytes, std::uint64_t seed,
                           std::uint64_t m) {
  if (m == 0) {
    fail_remainder_by_zero();
  }
  return xxh3(key_bytes, seed) % m;
}

KeyPlaces key_places(std::span<const std::uint8_t> key_bytes, std::uint64_t seed1,
                     std::uint64_t seed2, std::uint64_t seed3, std::uint64_t m) {
  if (m == 0) {
    fail_remainder_by_zero();
  }
  KeyPlaces places;
  places.position1 = xxh3(key_bytes, seed1) % m;
  places.position2 = xxh3(key_bytes, seed2) % m;
  // Kept whole: encoder and decoder each cut it to its low 32 bits.
  places.dense_word = xxh3(key_bytes, seed3);
  return places;
}

}  // namespace velmora::okvs
