// The AVX-512 IFMA backend of point_mul and fixed_base_mul: one multiplication, with the four
// coordinates of each point in the four lanes of one vector per limb, so that the four
// products of each step of the formulas cost one vector multiplication (Hisil, Wong, Carter
// and Dawson, "Twisted Edwards curves revisited", section 4). Field arithmetic in
// ifma/field.hpp; formulas and schedule as in formulas.hpp and portable/variable_base.cpp, so both
// backends compute the same points (in possibly other projective representatives). Compiled
// for AVX-512 IFMA and reached only through ifma_available(). No branch or memory index
// depends on a limb or a digit: lanes are chosen by masks and fixed permutations.

#include "ed25519/backend/backends.hpp"
#include "ed25519/backend/ifma/field.hpp"
#include "ed25519/formulas.hpp"
#include "ed25519/scalar_digits.hpp"
#include "platform/ct.hpp"

namespace velmora::ed25519 {

namespace {

using namespace ifma;
using V = U64x4;
using F4 = FeLanes<V>;

// Extended (X, Y, Z, T) or cached (Y-X, Y+X, 2Z, 2dT) coordinates, lanes 0..3.
struct Extended4 {
  F4 f;
};
struct Cached4 {
  F4 f;
};

// Lane i of the result is lane index[i] of a.
template <int i0, int i1, int i2, int i3>
VELMORA_IFMA_INLINE F4 permute(const F4& a) {
  constexpr int imm = i0 | (i1 << 2) | (i2 << 4) | (i3 << 6);
  F4 out;
#pragma GCC unroll 5
  for (int k = 0; k < kLimbs; ++k) {
    out.l[k] = (V)_mm256_permute4x64_epi64((__m256i)a.l[k], imm);
  }
  return out;
}

// The same with the lanes outside keep (bit i for lane i) set to zero.
template <int keep, int i0, int i1, int i2, int i3>
VELMORA_IFMA_INLINE F4 permute_zero(const F4& a) {
  constexpr int imm = i0 | (i1 << 2) | (i2 << 4) | (i3 << 6);
  F4 out;
#pragma GCC unroll 5
  for (int k = 0; k < kLimbs; ++k) {
    out.l[k] = (V)_mm256_maskz_permutex_epi64(keep, (__m256i)a.l[k], imm);
  }
  return out;
}

// Lanes in take (bit i for lane i) from b, the others from a.
template <int take>
VELMORA_IFMA_INLINE F4 blend(const F4& a, const F4& b) {
  F4 out;
#pragma GCC unroll 5
  for (int k = 0; k < kLimbs; ++k) {
    out.l[k] = (V)_mm256_mask_blend_epi64(take, (__m256i)a.l[k], (__m256i)b.l[k]);
  }
  return out;
}

// a + b in the lanes outside minus, a - b in the lanes of minus; inputs below 2^53.
template <int minus>
VELMORA_IFMA_INLINE F4 add_sub(const F4& a, const F4& b) {
  return carry(blend<minus>(add_raw(a, b), sub_raw(a, b)));
}

VELMORA_IFMA_INLINE F4 from_lanes(const Fe& l0, const Fe& l1, const Fe& l2, const Fe& l3) {
  F4 out;
#pragma GCC unroll 5
  for (int k = 0; k < kLimbs; ++k) {
    out.l[k] =
        (V)_mm256_set_epi64x(static_cast<long long>(l3.v[k]), static_cast<long long>(l2.v[k]),
                             static_cast<long long>(l1.v[k]), static_cast<long long>(l0.v[k]));
  }
  return carry(out);
}

// The lanes pass through the stack: a result that stays secret (t·G in finish) is wiped there.
VELMORA_IFMA_INLINE ExtendedPoint to_point(const Extended4& p) {
  alignas(32) std::uint64_t lanes[kLimbs][4];
  const ct::WipeOnExit wiped(lanes);
#pragma GCC unroll 5
  for (int k = 0; k < kLimbs; ++k) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[k]), (__m256i)p.f.l[k]);
  }
  ExtendedPoint out;
  for (int k = 0; k < kLimbs; ++k) {
    out.X.v[k] = lanes[k][0];
    out.Y.v[k] = lanes[k][1];
    out.Z.v[k] = lanes[k][2];
    out.T.v[k] = lanes[k][3];
  }
  return out;
}

// Doubling as formulas::dbl: (A, B, Z^2, (X+Y)^2) in one squaring, then the completed point
// ((A+B) - (X+Y)^2, A+B, A-B, 2Z^2 + A-B) =: (X', Y', Z', T') and (X'T', Y'Z', Z'T', X'Y').
VELMORA_IFMA_INLINE Extended4 dbl(const Extended4& p) {
  const F4 v = carry(add_raw(permute<0, 1, 2, 0>(p.f), permute_zero<0b1000, 0, 0, 0, 1>(p.f)));
  const F4 s = sq(v);
  const F4 a = permute<0, 0, 0, 0>(s);
  const F4 b = permute<1, 1, 1, 1>(s);
  // (A+B, A+B, A-B, A-B), not yet carried: limbs < 2^53.6.
  const F4 u = blend<0b1100>(add_raw(a, b), sub_raw(a, b));
  // w = ((X+Y)^2, 0, 0, Z^2): lane 0 takes u - w, lane 3 u + 2w; limbs stay < 2^54.
  const F4 w = permute_zero<0b1001, 3, 0, 0, 2>(s);
  const F4 c = carry(blend<0b0001>(add_raw(add_raw(u, w), w), sub_raw(u, w)));
  return Extended4{mul(permute<0, 1, 2, 0>(c), permute<3, 2, 3, 1>(c))};
}

// Addition as formulas::add: (Y1-X1, Y1+X1, Z1, T1) times (Y2-X2, Y2+X2, 2Z2, 2dT2) gives
// (A, B, D, C); then (E, H, F, G) = (B-A, B+A, D-C, D+C) and (EF, GH, FG, EH).
VELMORA_IFMA_INLINE Extended4 add(const Extended4& p, const Cached4& q) {
  const F4 v = add_sub<0b0001>(permute<1, 1, 2, 3>(p.f), permute_zero<0b0011, 0, 0, 0, 0>(p.f));
  const F4 m = mul(v, q.f);
  const F4 w = add_sub<0b0101>(permute<1, 1, 2, 2>(m), permute<0, 0, 3, 3>(m));
  return Extended4{mul(permute<0, 3, 2, 0>(w), permute<2, 1, 3, 1>(w))};
}

// (Y-X, Y+X, 2Z, T), then T times 2d.
VELMORA_IFMA_INLINE Cached4 to_cached(const Extended4& p, const F4& times_2d) {
  const F4 v = add_sub<0b0001>(permute<1, 1, 2, 3>(p.f), permute_zero<0b0111, 0, 0, 2, 0>(p.f));
  return Cached4{mul(v, times_2d)};
}

// -(x, y) = (-x, y): swaps Y-X and Y+X and negates 2dT.
VELMORA_IFMA_INLINE Cached4 negate(const Cached4& q) {
  const F4 swapped = permute<1, 0, 2, 3>(q.f);
  return Cached4{blend<0b1000>(swapped, neg(swapped))};
}

// The entry whose index is the digit's magnitude (the identity for 0), negated for a
// negative digit. Reads every entry.
VELMORA_IFMA_INLINE Cached4 select(const Cached4 (&entries)[kDigitEntries], const Cached4& identity,
                                   std::int8_t digit) {
  const formulas::DigitParts parts = formulas::split_digit(digit);
  const V magnitude = splat<V>(parts.magnitude);
  Cached4 out = identity;
#pragma GCC unroll 8
  for (int j = 0; j < kDigitEntries; ++j) {
    const V mask = (V)(magnitude == splat<V>(static_cast<std::uint64_t>(j + 1)));
    cmov(out.f, entries[j].f, mask);
  }
  const V negative = splat<V>(0) - splat<V>(parts.negative);
  cmov(out.f, negate(out).f, negative);
  return out;
}

}  // namespace

VELMORA_IFMA ExtendedPoint point_mul_ifma(const ExtendedPoint& p, Scalar32 k) {
  const Fe one = fe_one();
  const F4 times_2d = from_lanes(one, one, one, fe_d2());
  const Cached4 identity{from_lanes(one, one, fe_from_u64(2), fe_zero())};

  const Extended4 point{from_lanes(p.X, p.Y, p.Z, p.T)};
  Cached4 multiples[kDigitEntries];
  multiples[0] = to_cached(point, times_2d);
  Extended4 multiple = dbl(point);
  for (int j = 1; j < kDigitEntries; ++j) {
    if (j > 1) {
      multiple = add(multiple, multiples[0]);
    }
    multiples[j] = to_cached(multiple, times_2d);
  }

  std::int8_t digits[kScalarDigits];
  const ct::WipeOnExit wiped(digits);
  recode_radix16(digits, k);
  Extended4 sum = add(Extended4{from_lanes(fe_zero(), one, one, fe_zero())},
                      select(multiples, identity, digits[kScalarDigits - 1]));
  for (int i = kScalarDigits - 2; i >= 0; --i) {
    sum = dbl(dbl(dbl(dbl(sum))));
    sum = add(sum, select(multiples, identity, digits[i]));
  }
  return to_point(sum);
}

// The entry is chosen on the niels form and spread over the lanes as (y-x, y+x, 2, 2dxy).
VELMORA_IFMA ExtendedPoint fixed_base_mul_ifma(const FixedBaseTable& table, Scalar32 k) {
  const Fe two = fe_from_u64(2);
  std::int8_t digits[kScalarDigits];
  NielsPoint selected;
  const ct::WipeOnExit wiped(digits, selected);
  recode_radix16(digits, k);
  Extended4 sum{from_lanes(fe_zero(), fe_one(), fe_one(), fe_zero())};
  for (int i = 0; i < kScalarDigits; ++i) {
    formulas::select(selected, table.rows[i], formulas::niels_identity(), digits[i]);
    sum = add(sum, Cached4{from_lanes(selected.YminusX, selected.YplusX, two, selected.XY2d)});
  }
  return to_point(sum);
}

}  // namespace velmora::ed25519
