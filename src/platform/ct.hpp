#pragma once

// Constant-time building blocks. Nothing here branches on, indexes by or divides by the
// values it is given; the compiler is kept from turning masks back into branches by a
// value barrier.

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(VELMORA_CT_CHECK)
#include <valgrind/memcheck.h>
#endif

namespace velmora::ct {

// Hides a value from the optimiser, so that code built on masks stays branch-free.
template <typename T>
inline T barrier(T value) {
  static_assert(std::is_integral_v<T>);
  __asm__("" : "+r"(value));
  return value;
}

// All ones when bit is 1, zero when it is 0 (bit must be 0 or 1).
inline std::uint64_t mask_from_bit(std::uint64_t bit) { return 0 - barrier(bit); }

// 1 when value is zero, else 0.
inline std::uint64_t is_zero(std::uint64_t value) {
  return barrier(((value | (0 - value)) >> 63) ^ 1);
}

// 1 when a equals b, else 0.
inline std::uint64_t equal(std::uint64_t a, std::uint64_t b) { return is_zero(a ^ b); }

// dst = src where mask is all ones; dst unchanged where it is zero.
inline void cmov(std::uint64_t* dst, const std::uint64_t* src, std::size_t words,
                 std::uint64_t mask) {
  for (std::size_t i = 0; i < words; ++i) {
    dst[i] ^= mask & (dst[i] ^ src[i]);
  }
}

// Wipes memory in a way the compiler cannot remove.
inline void wipe(void* data, std::size_t size) { sodium_memzero(data, size); }

template <typename T>
inline void wipe_object(T& object) {
  static_assert(std::is_trivially_copyable_v<T>);
  sodium_memzero(&object, sizeof object);
}

// Marks memory as secret (undefined to valgrind) or public again, for the constant-time
// check build. In normal builds both do nothing.
inline void mark_secret([[maybe_unused]] const void* data, [[maybe_unused]] std::size_t size) {
#if defined(VELMORA_CT_CHECK)
  VALGRIND_MAKE_MEM_UNDEFINED(data, size);
#endif
}

inline void declassify([[maybe_unused]] const void* data, [[maybe_unused]] std::size_t size) {
#if defined(VELMORA_CT_CHECK)
  VALGRIND_MAKE_MEM_DEFINED(data, size);
#endif
}

template <typename T>
inline T declassify_value(T value) {
  declassify(&value, sizeof value);
  return value;
}

}  // namespace velmora::ct
