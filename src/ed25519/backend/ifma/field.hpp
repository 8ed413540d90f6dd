#pragma once

// Field elements in the 64-bit lanes of AVX-512 vectors, for the IFMA backends. Internal to
// src/ed25519; include only from files whose every caller is reached through
// the dispatch's choice of the IFMA backend, since these functions are compiled for AVX-512 IFMA
// (for AVX-512 F and VL alone in a test build with VELMORA_IFMA_EMULATION, which emulates the
// multiply-adds).
//
// An element is five limbs of radix 2^51, as in field.hpp, one vector per limb; each lane
// holds its own element. V is U64x8 (eight lanes, zmm) or U64x4 (four lanes, ymm). The
// multiplier takes the low 52 bits of each factor and returns the low or the high 52 bits of
// the 104-bit product, so factors must have limbs < 2^52. Two forms, kept apart by type as in
// field.hpp:
//   FeLanes       tight: limbs < 2^51 + 2^14, what mul, sq, carry and add/sub return.
//   FeLanesLoose  an uncarried sum or difference of tight elements, limbs < 2^54: only carry
//                 and one more loose sum take it, never the multiplier.
// A product of limbs i and j adds lo to column i + j
// and hi (weight 2^52 = 2·2^51) twice to column i + j + 1; columns 5..9 fold back times 19.
// Columns stay < 2^56 before folding and < 2^60.3 after.
//
// No branch or memory index depends on a limb: lanes are chosen by masks.

// gcc 12 reports its own AVX-512 intrinsics, which start from an undefined vector, as
// reading an uninitialised value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <cstdint>

#include "ed25519/backend/ifma/emulation.hpp"
#include "ed25519/field.hpp"

#if defined(VELMORA_IFMA_EMULATION)
#define VELMORA_IFMA_TARGET "avx512f,avx512vl"
#else
#define VELMORA_IFMA_TARGET "avx512f,avx512vl,avx512ifma"
#endif
#define VELMORA_IFMA __attribute__((target(VELMORA_IFMA_TARGET)))
#define VELMORA_IFMA_INLINE __attribute__((target(VELMORA_IFMA_TARGET), always_inline)) inline
// A backend policy's operation, called from the shared schedules (scalar_mul/), which are
// compiled for the baseline CPU: it cannot be always_inline there, and is inlined instead into
// the VELMORA_IFMA_ENTRY function that runs the schedule, which inlines all it calls.
#define VELMORA_IFMA_POLICY __attribute__((target(VELMORA_IFMA_TARGET))) inline
#define VELMORA_IFMA_ENTRY __attribute__((target(VELMORA_IFMA_TARGET), flatten))

namespace velmora::ed25519::ifma {

typedef std::uint64_t U64x8 __attribute__((vector_size(64)));
typedef std::uint64_t U64x4 __attribute__((vector_size(32)));

inline constexpr int kLimbs = 5;
inline constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

// Aligned to the vector's size by hand: gcc gives vector types the alignment of the file's own
// target (16 bytes without AVX-512), while the code for AVX-512 reads and writes them with
// aligned instructions, so memory taken by alignof (scratch frames) could fault.
template <typename V>
struct alignas(sizeof(V)) FeLanes {
  V l[kLimbs];
};
template <typename V>
struct alignas(sizeof(V)) FeLanesLoose {
  V l[kLimbs];
};
static_assert(alignof(FeLanes<U64x8>) == 64 && alignof(FeLanes<U64x4>) == 32);
static_assert(alignof(FeLanesLoose<U64x8>) == 64 && alignof(FeLanesLoose<U64x4>) == 32);

#if defined(VELMORA_IFMA_EMULATION)
using emulated::madd52hi;
using emulated::madd52lo;
#else
VELMORA_IFMA_INLINE U64x8 madd52lo(U64x8 acc, U64x8 a, U64x8 b) {
  return (U64x8)_mm512_madd52lo_epu64((__m512i)acc, (__m512i)a, (__m512i)b);
}
VELMORA_IFMA_INLINE U64x8 madd52hi(U64x8 acc, U64x8 a, U64x8 b) {
  return (U64x8)_mm512_madd52hi_epu64((__m512i)acc, (__m512i)a, (__m512i)b);
}
VELMORA_IFMA_INLINE U64x4 madd52lo(U64x4 acc, U64x4 a, U64x4 b) {
  return (U64x4)_mm256_madd52lo_epu64((__m256i)acc, (__m256i)a, (__m256i)b);
}
VELMORA_IFMA_INLINE U64x4 madd52hi(U64x4 acc, U64x4 a, U64x4 b) {
  return (U64x4)_mm256_madd52hi_epu64((__m256i)acc, (__m256i)a, (__m256i)b);
}
#endif

template <typename V>
VELMORA_IFMA_INLINE V splat(std::uint64_t x) {
  return V{} + x;
}

template <typename V>
VELMORA_IFMA_INLINE V times19(V c) {
  return (c << 4) + (c << 1) + c;
}

// Limb k of 4p: every limb above 2^53 - 2^7, so a + 4p - b has no borrow for b < 2^53.
inline constexpr std::uint64_t four_p_limb(int k) {
  return k == 0 ? 4 * (kMask51 - 18) : 4 * kMask51;
}

// One parallel carry: limbs < 2^54 in (carries < 2^3), tight out.
template <typename V>
VELMORA_IFMA_INLINE FeLanes<V> carry(const FeLanesLoose<V>& x) {
  V c[kLimbs];
  FeLanes<V> out;
#pragma GCC unroll 5
  for (int k = 0; k < kLimbs; ++k) {
    c[k] = x.l[k] >> 51;
    out.l[k] = x.l[k] & kMask51;
  }
  out.l[0] += times19(c[kLimbs - 1]);
#pragma GCC unroll 5
  for (int k = 1; k < kLimbs; ++k) {
    out.l[k] += c[k - 1];
  }
  return out;
}

// a + b and a - b + 4p without the carry, for callers that combine further first. A loose
// first operand must stay below 2^53.6 (a tight one plus a tight one at most, plus a tight one).
template <typename V, template <typename> class A>
VELMORA_IFMA_INLINE FeLanesLoose<V> add_loose(const A<V>& a, const FeLanes<V>& b) {
  FeLanesLoose<V> s;
#pragma GCC unroll 5
  for (int k = 0; k < kLimbs; ++k) {
    s.l[k] = a.l[k] + b.l[k];
  }
  return s;
}
template <typename V, template <typename> class A>
VELMORA_IFMA_INLINE FeLanesLoose<V> sub_loose(const A<V>& a, const FeLanes<V>& b) {
  FeLanesLoose<V> s;
#pragma GCC unroll 5
  for (int k = 0; k < kLimbs; ++k) {
    s.l[k] = a.l[k] + four_p_limb(k) - b.l[k];
  }
  return s;
}

template <typename V>
VELMORA_IFMA_INLINE FeLanes<V> add(const FeLanes<V>& a, const FeLanes<V>& b) {
  return carry(add_loose(a, b));
}
template <typename V>
VELMORA_IFMA_INLINE FeLanes<V> sub(const FeLanes<V>& a, const FeLanes<V>& b) {
  return carry(sub_loose(a, b));
}
template <typename V>
VELMORA_IFMA_INLINE FeLanes<V> neg(const FeLanes<V>& a) {
  return sub(FeLanes<V>{}, a);
}

// Column k of a product is lo[k] + 2·hi[k] (hi at weight 2^52 = 2·2^51); columns 5..9 fold
// back times 19, then one carry chain leaves tight limbs.
template <typename V>
VELMORA_IFMA_INLINE FeLanes<V> reduce_columns(const V (&lo)[2 * kLimbs],
                                              const V (&hi)[2 * kLimbs]) {
  V r[kLimbs];
#pragma GCC unroll 5
  for (int k = 0; k < kLimbs; ++k) {
    const V low = lo[k] + (hi[k] << 1);
    const V high = lo[k + kLimbs] + (hi[k + kLimbs] << 1);
    r[k] = low + times19(high);
  }
#pragma GCC unroll 5
  for (int k = 0; k < kLimbs; ++k) {
    const V c = r[k] >> 51;
    r[k] &= kMask51;
    if (k + 1 < kLimbs) {
      r[k + 1] += c;
    } else {
      r[0] += times19(c);
    }
  }
  FeLanes<V> out;
  out.l[0] = r[0] & kMask51;
  out.l[1] = r[1] + (r[0] >> 51);
  out.l[2] = r[2];
  out.l[3] = r[3];
  out.l[4] = r[4];
  return out;
}

template <typename V>
VELMORA_IFMA_INLINE FeLanes<V> mul(const FeLanes<V>& a, const FeLanes<V>& b) {
  V lo[2 * kLimbs] = {};
  V hi[2 * kLimbs] = {};
#pragma GCC unroll 5
  for (int i = 0; i < kLimbs; ++i) {
#pragma GCC unroll 5
    for (int j = 0; j < kLimbs; ++j) {
      lo[i + j] = madd52lo(lo[i + j], a.l[i], b.l[j]);
      hi[i + j + 1] = madd52hi(hi[i + j + 1], a.l[i], b.l[j]);
    }
  }
  return reduce_columns(lo, hi);
}

// The square with each cross product made once and doubled: 15 products instead of 25. A
// column holds at most two cross products and one square, so its doubled sums stay within
// the bounds of mul's five products.
template <typename V>
VELMORA_IFMA_INLINE FeLanes<V> sq(const FeLanes<V>& a) {
  V lo[2 * kLimbs] = {};
  V hi[2 * kLimbs] = {};
#pragma GCC unroll 5
  for (int i = 0; i < kLimbs; ++i) {
#pragma GCC unroll 5
    for (int j = i + 1; j < kLimbs; ++j) {
      lo[i + j] = madd52lo(lo[i + j], a.l[i], a.l[j]);
      hi[i + j + 1] = madd52hi(hi[i + j + 1], a.l[i], a.l[j]);
    }
  }
#pragma GCC unroll 10
  for (int k = 0; k < 2 * kLimbs; ++k) {
    lo[k] <<= 1;
    hi[k] <<= 1;
  }
#pragma GCC unroll 5
  for (int i = 0; i < kLimbs; ++i) {
    lo[2 * i] = madd52lo(lo[2 * i], a.l[i], a.l[i]);
    hi[2 * i + 1] = madd52hi(hi[2 * i + 1], a.l[i], a.l[i]);
  }
  return reduce_columns(lo, hi);
}

// Lanes of dst whose bit in mask is set take src.
template <typename V>
VELMORA_IFMA_INLINE void cmov(FeLanes<V>& dst, const FeLanes<V>& src, __mmask8 mask) {
#pragma GCC unroll 5
  for (int k = 0; k < kLimbs; ++k) {
    if constexpr (sizeof(V) == 64) {
      dst.l[k] = (V)_mm512_mask_blend_epi64(mask, (__m512i)dst.l[k], (__m512i)src.l[k]);
    } else {
      dst.l[k] = (V)_mm256_mask_blend_epi64(mask, (__m256i)dst.l[k], (__m256i)src.l[k]);
    }
  }
}

// The lanes whose value in a equals b.
template <typename V>
VELMORA_IFMA_INLINE __mmask8 lanes_equal(V a, V b) {
  if constexpr (sizeof(V) == 64) {
    return _mm512_cmpeq_epi64_mask((__m512i)a, (__m512i)b);
  } else {
    return _mm256_cmpeq_epi64_mask((__m256i)a, (__m256i)b);
  }
}

// Every lane holds a.
template <typename V>
VELMORA_IFMA_INLINE FeLanes<V> broadcast(const Fe& a) {
  FeLanesLoose<V> out;
#pragma GCC unroll 5
  for (int k = 0; k < kLimbs; ++k) {
    out.l[k] = splat<V>(a.v[k]);
  }
  return carry(out);
}

}  // namespace velmora::ed25519::ifma
