#pragma once

// Arithmetic in GF(p), p = 2^255 - 19, radix 2^51: an element is v[0] + v[1]·2^51 +
// v[2]·2^102 + v[3]·2^153 + v[4]·2^204, any representative of its class modulo p.
//
// Two forms, kept apart by type:
//   Fe       tight: every limb < 2^52. Every function that returns an Fe returns it with
//            limbs < 2^51 + 2^15 (well inside the bound).
//   FeLoose  an unreduced sum or difference of tight elements: every limb < 2^54.
//            Only the loose sums, fe_mul, fe_sq and fe_carry take it; it is never encoded
//            or compared.
// Bounds are asserted in debug builds.
//
// Most functions are constexpr: the curve constants are computed by the compiler from
// their definitions, and the multiplication kernels inline into the point formulas.
//
// Unless a comment says otherwise: every function runs in constant time in all of its
// inputs (no branch, memory index or division depends on a limb), so any input may be
// secret; outputs are returned by value, so any argument may alias any other.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora::ed25519 {

struct Fe {
  std::uint64_t v[5];
};

struct FeLoose {
  std::uint64_t v[5];
};

// Constants.
constexpr Fe fe_zero();
constexpr Fe fe_one();
constexpr Fe fe_from_u64(std::uint64_t n);  // any n (reduced modulo p)
constexpr Fe fe_d();                        // d = -121665/121666
constexpr Fe fe_d2();                       // 2d
constexpr Fe fe_sqrtm1();                   // sqrt(-1), the non-negative root
constexpr Fe fe_montgomery_a();             // A = 486662

// Bytes. fe_from_bytes ignores bit 255 and accepts values from p to 2^255 - 1 (the
// result is the same class modulo p). fe_to_bytes writes the canonical value (0..p-1),
// so bit 255 of its output is always 0.
constexpr Fe fe_from_bytes(std::span<const std::uint8_t, 32> bytes);
constexpr std::array<std::uint8_t, 32> fe_to_bytes(const Fe& a);

// Ring operations, all results tight.
constexpr Fe fe_add(const Fe& a, const Fe& b);
constexpr Fe fe_sub(const Fe& a, const Fe& b);
constexpr Fe fe_neg(const Fe& a);
constexpr Fe fe_mul(const Fe& a, const Fe& b);
constexpr Fe fe_sq(const Fe& a);
constexpr Fe fe_mul_small(const Fe& a, std::uint32_t n);  // a·n for any 32-bit n

// Loose sums for the point formulas: the result feeds straight into a multiplication or
// one more loose sum. A loose first argument must come from fe_add_loose (limbs < 2^53).
constexpr FeLoose fe_add_loose(const Fe& a, const Fe& b);       // a + b, limbs < 2^53
constexpr FeLoose fe_add_loose(const FeLoose& a, const Fe& b);  // a + b, limbs < 2^54
constexpr FeLoose fe_sub_loose(const Fe& a, const Fe& b);       // a - b + 4p, limbs < 2^54
constexpr FeLoose fe_sub_loose(const FeLoose& a, const Fe& b);  // a - b + 4p, limbs < 2^54
constexpr FeLoose fe_loose(const Fe& a);                        // the same limbs
constexpr Fe fe_carry(const FeLoose& a);                        // the same value as a tight element
constexpr Fe fe_mul(const FeLoose& a, const Fe& b);
constexpr Fe fe_mul(const Fe& a, const FeLoose& b);
constexpr Fe fe_mul(const FeLoose& a, const FeLoose& b);
constexpr Fe fe_sq(const FeLoose& a);
constexpr Fe fe_sq2(const Fe& a);  // 2·a^2

// 1/a, and 0 for a = 0 (a^(p-2)). Constant time.
constexpr Fe fe_invert(const Fe& a);
// a^((p-5)/8). Constant time.
constexpr Fe fe_pow22523(const Fe& a);

// Comparisons of canonical values, constant time; the bool results are for callers that
// branch anyway, the *_ct forms return 1 or 0 for masks.
bool fe_is_zero(const Fe& a);
bool fe_equal(const Fe& a, const Fe& b);
std::uint64_t fe_is_zero_ct(const Fe& a);
std::uint64_t fe_equal_ct(const Fe& a, const Fe& b);
// 1 when the canonical value of a is odd ("negative"), else 0.
std::uint64_t fe_is_negative(const Fe& a);

// dst = src when bit is 1, unchanged when bit is 0. bit must be 0 or 1.
inline void fe_cmov(Fe& dst, const Fe& src, std::uint64_t bit);
// a or -a, whichever is non-negative (even canonical value); 0 stays 0.
Fe fe_abs(const Fe& a);
// -a when bit is 1, a when bit is 0. bit must be 0 or 1.
Fe fe_cneg(const Fe& a, std::uint64_t bit);

// Square root of a ratio, with one exponentiation.
//   v != 0, u/v a square (u = 0 included): was_square = 1, root = the non-negative
//     square root of u/v.
//   v != 0, u/v not a square: was_square = 0, root = the non-negative square root of
//     sqrt(-1)·u/v (which then is a square).
//   v = 0: was_square = 1 when u = 0, else 0; root = 0.
struct SqrtRatio {
  std::uint64_t was_square;
  Fe root;
};
SqrtRatio fe_sqrt_ratio(const Fe& u, const Fe& v);
// The widest batch that the batched functions of src/ed25519 take (fes_sqrt_ratio,
// points_decode_vartime): callers cut longer sequences into batches of at most this many,
// once (the protocol's chunks are this wide), and nothing below cuts them again.
inline constexpr std::size_t kMaxBatch = 16;

// fe_sqrt_ratio(u[i], v[i]) in the caller's memory: u[i] becomes its root and was_square[i]
// its flag. The exponentiations run eight at a time on the fastest backend this CPU has. All
// three spans have the same size, at most kMaxBatch. Constant time.
void fes_sqrt_ratio(std::span<Fe> u, std::span<const Fe> v, std::span<std::uint64_t> was_square);

// 1 when a is a square in GF(p) (0 counts as a square), else 0. Constant time.
std::uint64_t fe_is_square(const Fe& a);

}  // namespace velmora::ed25519

#include "ed25519/field_inline.hpp"
