#pragma once

// The multiply-adds of AVX-512 IFMA (vpmadd52luq, vpmadd52huq) from AVX-512 F and VL
// instructions, so that the IFMA backends can be tested on CPUs without IFMA: a build with
// VELMORA_IFMA_EMULATION uses these in backend/ifma/field.hpp. Never used by the module.
//
// Each lane: the low 52 bits of a and of b, their 104-bit product, and its low (lo) or high
// (hi) 52 bits added to acc modulo 2^64, exactly as the instructions do. The product is made
// of four 26-by-26-bit products (vpmuludq) with no branch, so it is constant time like them.

// gcc 12 reports its own AVX-512 intrinsics, which start from an undefined vector, as
// reading an uninitialised value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <cstdint>

#define VELMORA_AVX512_INLINE __attribute__((target("avx512f,avx512vl"), always_inline)) inline

namespace velmora::ed25519::ifma::emulated {

typedef std::uint64_t U64x8 __attribute__((vector_size(64)));
typedef std::uint64_t U64x4 __attribute__((vector_size(32)));

// The 64-bit products of the low 32 bits of each lane.
VELMORA_AVX512_INLINE U64x8 mul32(U64x8 a, U64x8 b) {
  return (U64x8)_mm512_mul_epu32((__m512i)a, (__m512i)b);
}
VELMORA_AVX512_INLINE U64x4 mul32(U64x4 a, U64x4 b) {
  return (U64x4)_mm256_mul_epu32((__m256i)a, (__m256i)b);
}

template <typename V>
struct Product52 {
  V lo;  // bits 0..51 of the product
  V hi;  // bits 52..103
};

// With a = a1·2^26 + a0 and b = b1·2^26 + b0 (the low 52 bits, halves < 2^26), the product
// is a1·b1·2^52 + m·2^26 + a0·b0 with m = a0·b1 + a1·b0 < 2^53. Splitting m at bit 26 keeps
// every sum below 2^64: low = (m mod 2^26)·2^26 + a0·b0 < 2^53 holds the low 52 bits and
// carries into the high ones.
template <typename V>
VELMORA_AVX512_INLINE Product52<V> product52(V a, V b) {
  constexpr std::uint64_t kMask26 = (std::uint64_t{1} << 26) - 1;
  constexpr std::uint64_t kMask52 = (std::uint64_t{1} << 52) - 1;
  const V a0 = a & kMask26;
  const V a1 = (a >> 26) & kMask26;
  const V b0 = b & kMask26;
  const V b1 = (b >> 26) & kMask26;
  const V middle = mul32(a0, b1) + mul32(a1, b0);
  const V low = mul32(a0, b0) + ((middle & kMask26) << 26);
  return {low & kMask52, mul32(a1, b1) + (middle >> 26) + (low >> 52)};
}

template <typename V>
VELMORA_AVX512_INLINE V madd52lo(V acc, V a, V b) {
  return acc + product52(a, b).lo;
}
template <typename V>
VELMORA_AVX512_INLINE V madd52hi(V acc, V a, V b) {
  return acc + product52(a, b).hi;
}

}  // namespace velmora::ed25519::ifma::emulated
