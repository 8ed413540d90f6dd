// The AVX-512 IFMA backend of point_mul_x8: eight independent multiplications, one per
// 64-bit lane of each vector (field arithmetic in ifma/field.hpp). Every function here is
// compiled for AVX-512 IFMA only (target attribute) and is reached only through
// ifma_available(). No branch or memory index depends on a limb or a digit: selection is by
// lane masks.

#include "ed25519/backend/backends.hpp"
#include "ed25519/backend/ifma/field.hpp"
#include "ed25519/formulas.hpp"
#include "ed25519/scalar_digits.hpp"
#include "platform/ct.hpp"
#include "platform/scratch.hpp"

namespace velmora::ed25519 {

namespace {

using namespace ifma;
using F8 = FeLanes<U64x8>;

VELMORA_IFMA_INLINE void cmov(F8& dst, const F8& src, __mmask8 mask) {
#pragma GCC unroll 5
  for (int k = 0; k < kLimbs; ++k) {
    dst.l[k] = (U64x8)_mm512_mask_blend_epi64(mask, (__m512i)dst.l[k], (__m512i)src.l[k]);
  }
}

VELMORA_IFMA_INLINE F8 broadcast(const Fe& a) { return ifma::broadcast<U64x8>(a); }

// Lane i takes *values[i]; tight Fe limbs (< 2^52) are carried to the tight bound here. The
// limbs pass through a buffer on the stack, wiped afterwards (the values may be secret).
VELMORA_IFMA_INLINE F8 load_lanes(const Fe* const (&values)[kLanes]) {
  F8 out;
  alignas(64) std::uint64_t lanes[kLanes];
  const ct::WipeOnExit wiped(lanes);
#pragma GCC unroll 5
  for (int k = 0; k < kLimbs; ++k) {
#pragma GCC unroll 8
    for (int lane = 0; lane < kLanes; ++lane) {
      lanes[lane] = values[lane]->v[k];
    }
    out.l[k] = (U64x8)_mm512_load_si512(lanes);
  }
  return carry(out);
}

VELMORA_IFMA_INLINE void store_lanes(const F8& a, Fe* const (&values)[kLanes]) {
  alignas(64) std::uint64_t lanes[kLanes];
  const ct::WipeOnExit wiped(lanes);
#pragma GCC unroll 5
  for (int k = 0; k < kLimbs; ++k) {
    _mm512_store_si512(lanes, (__m512i)a.l[k]);
#pragma GCC unroll 8
    for (int lane = 0; lane < kLanes; ++lane) {
      values[lane]->v[k] = lanes[lane];
    }
  }
}

// Lane i takes coordinate member of points[i].
template <Fe ExtendedPoint::*member>
VELMORA_IFMA_INLINE F8 load(const ExtendedPoint (&points)[kLanes]) {
  const Fe* values[kLanes];
  for (int lane = 0; lane < kLanes; ++lane) {
    values[lane] = &(points[lane].*member);
  }
  return load_lanes(values);
}

template <Fe ExtendedPoint::*member>
VELMORA_IFMA_INLINE void store(const F8& a, ExtendedPoint (&points)[kLanes]) {
  Fe* values[kLanes];
  for (int lane = 0; lane < kLanes; ++lane) {
    values[lane] = &(points[lane].*member);
  }
  store_lanes(a, values);
}

VELMORA_IFMA_INLINE F8 sq_times(F8 a, int n) {
  for (int i = 0; i < n; ++i) {
    a = sq(a);
  }
  return a;
}

struct Extended8 {
  F8 X, Y, Z, T;
};
struct Projective8 {
  F8 X, Y, Z;
};
struct Completed8 {
  F8 X, Y, Z, T;
};
struct Cached8 {
  F8 YplusX, YminusX, Z2, T2d;
};
struct Niels8 {
  F8 YplusX, YminusX, XY2d;
};

// The formulas of formulas.hpp, lane by lane.
VELMORA_IFMA_INLINE Extended8 to_extended(const Completed8& c) {
  return Extended8{mul(c.X, c.T), mul(c.Y, c.Z), mul(c.Z, c.T), mul(c.X, c.Y)};
}
VELMORA_IFMA_INLINE Projective8 to_projective(const Completed8& c) {
  return Projective8{mul(c.X, c.T), mul(c.Y, c.Z), mul(c.Z, c.T)};
}
VELMORA_IFMA_INLINE Cached8 to_cached(const Extended8& p, const F8& d2) {
  return Cached8{add(p.Y, p.X), sub(p.Y, p.X), add(p.Z, p.Z), mul(p.T, d2)};
}
VELMORA_IFMA_INLINE Completed8 dbl(const Projective8& p) {
  const F8 a = sq(p.X);
  const F8 b = sq(p.Y);
  const F8 z2 = sq(p.Z);
  const F8 c = add(z2, z2);
  const F8 a_plus_b = add(a, b);
  const F8 xy2 = sq(add(p.X, p.Y));
  return Completed8{sub(a_plus_b, xy2), a_plus_b, sub(a, b), sub(add(c, a), b)};
}
VELMORA_IFMA_INLINE Completed8 add(const Extended8& p, const Cached8& q) {
  const F8 a = mul(sub(p.Y, p.X), q.YminusX);
  const F8 b = mul(add(p.Y, p.X), q.YplusX);
  const F8 c = mul(p.T, q.T2d);
  const F8 d = mul(p.Z, q.Z2);
  return Completed8{sub(b, a), add(b, a), add(d, c), sub(d, c)};
}

VELMORA_IFMA_INLINE Completed8 madd(const Extended8& p, const Niels8& q) {
  const F8 a = mul(sub(p.Y, p.X), q.YminusX);
  const F8 b = mul(add(p.Y, p.X), q.YplusX);
  const F8 c = mul(p.T, q.XY2d);
  const F8 d = add(p.Z, p.Z);
  return Completed8{sub(b, a), add(b, a), add(d, c), sub(d, c)};
}

// Per lane: the entry of the shared table row whose index is the digit's magnitude (the
// identity (1, 1, 0) for 0), negated for a negative digit. Every entry is broadcast and
// kept by lane masks, so all of the row is read whatever the digits.
VELMORA_IFMA_INLINE Niels8 select_niels(const NielsPoint (&row)[kDigitEntries], __m512i magnitude,
                                        __m512i negative) {
  const F8 one = broadcast(fe_one());
  Niels8 out{one, one, F8{}};
#pragma GCC unroll 8
  for (int j = 0; j < kDigitEntries; ++j) {
    const __mmask8 mask = _mm512_cmpeq_epi64_mask(magnitude, _mm512_set1_epi64(j + 1));
#pragma GCC unroll 5
    for (int k = 0; k < kLimbs; ++k) {
      out.YplusX.l[k] = (U64x8)_mm512_mask_blend_epi64(
          mask, (__m512i)out.YplusX.l[k],
          _mm512_set1_epi64(static_cast<long long>(row[j].YplusX.v[k])));
      out.YminusX.l[k] = (U64x8)_mm512_mask_blend_epi64(
          mask, (__m512i)out.YminusX.l[k],
          _mm512_set1_epi64(static_cast<long long>(row[j].YminusX.v[k])));
      out.XY2d.l[k] = (U64x8)_mm512_mask_blend_epi64(
          mask, (__m512i)out.XY2d.l[k],
          _mm512_set1_epi64(static_cast<long long>(row[j].XY2d.v[k])));
    }
  }
  const __mmask8 flip = _mm512_cmpeq_epi64_mask(negative, _mm512_set1_epi64(1));
  const F8 plus = out.YplusX;
  cmov(out.YplusX, out.YminusX, flip);
  cmov(out.YminusX, plus, flip);
  cmov(out.XY2d, neg(out.XY2d), flip);
  return out;
}

// Per lane: the entry whose index is the digit's magnitude (the identity for 0), negated for
// a negative digit. Reads every entry.
VELMORA_IFMA_INLINE Cached8 select(std::span<const Cached8, kDigitEntries> entries,
                                   const Cached8& identity, __m512i magnitude, __m512i negative) {
  Cached8 out = identity;
#pragma GCC unroll 8
  for (int j = 0; j < kDigitEntries; ++j) {
    const __mmask8 mask = _mm512_cmpeq_epi64_mask(magnitude, _mm512_set1_epi64(j + 1));
    cmov(out.YplusX, entries[j].YplusX, mask);
    cmov(out.YminusX, entries[j].YminusX, mask);
    cmov(out.Z2, entries[j].Z2, mask);
    cmov(out.T2d, entries[j].T2d, mask);
  }
  const __mmask8 flip = _mm512_cmpeq_epi64_mask(negative, _mm512_set1_epi64(1));
  const F8 plus = out.YplusX;
  cmov(out.YplusX, out.YminusX, flip);
  cmov(out.YminusX, plus, flip);
  cmov(out.T2d, neg(out.T2d), flip);
  return out;
}

struct DigitLanes {
  __m512i magnitude;
  __m512i negative;
};

VELMORA_IFMA_INLINE DigitLanes digit_lanes(const std::int8_t (&digits)[kLanes][kScalarDigits],
                                           int i) {
  alignas(64) std::uint64_t magnitude[kLanes];
  alignas(64) std::uint64_t negative[kLanes];
  const ct::WipeOnExit wiped(magnitude, negative);
#pragma GCC unroll 8
  for (int lane = 0; lane < kLanes; ++lane) {
    const formulas::DigitParts parts = formulas::split_digit(digits[lane][i]);
    magnitude[lane] = parts.magnitude;
    negative[lane] = parts.negative;
  }
  return DigitLanes{_mm512_load_si512(magnitude), _mm512_load_si512(negative)};
}

}  // namespace

// The schedule of point_mul: multiples 1..8 of each lane's point, then per digit from the
// top four doublings and one addition of the selected multiple.
VELMORA_IFMA void point_mul_x8_ifma(const ExtendedPoint (&points)[kLanes],
                                    const Scalar32 (&scalars)[kLanes],
                                    ExtendedPoint (&out)[kLanes]) {
  const F8 d2 = broadcast(fe_d2());
  const F8 zero = broadcast(fe_zero());
  const F8 one = broadcast(fe_one());
  const Cached8 identity{one, one, broadcast(fe_from_u64(2)), zero};

  const Extended8 p{load<&ExtendedPoint::X>(points), load<&ExtendedPoint::Y>(points),
                    load<&ExtendedPoint::Z>(points), load<&ExtendedPoint::T>(points)};
  // 10 KiB of multiples: off the stack (the frame wipes them).
  scratch::Frame frame;
  const std::span<Cached8, kDigitEntries> multiples =
      frame.take<Cached8>(kDigitEntries).first<kDigitEntries>();
  multiples[0] = to_cached(p, d2);
  Extended8 multiple = to_extended(dbl(Projective8{p.X, p.Y, p.Z}));
  for (int j = 1; j < kDigitEntries; ++j) {
    if (j > 1) {
      multiple = to_extended(add(multiple, multiples[0]));
    }
    multiples[j] = to_cached(multiple, d2);
  }

  std::int8_t digits[kLanes][kScalarDigits];
  DigitLanes digit;
  const ct::WipeOnExit wiped(digits, digit);
  for (int lane = 0; lane < kLanes; ++lane) {
    recode_radix16(digits[lane], scalars[lane]);
  }

  digit = digit_lanes(digits, kScalarDigits - 1);
  Completed8 sum = add(Extended8{zero, one, one, zero},
                       select(multiples, identity, digit.magnitude, digit.negative));
  for (int i = kScalarDigits - 2; i >= 0; --i) {
    Projective8 q = to_projective(sum);
    q = to_projective(dbl(q));
    q = to_projective(dbl(q));
    q = to_projective(dbl(q));
    const Extended8 r = to_extended(dbl(q));
    digit = digit_lanes(digits, i);
    sum = add(r, select(multiples, identity, digit.magnitude, digit.negative));
  }

  const Extended8 result = to_extended(sum);
  store<&ExtendedPoint::X>(result.X, out);
  store<&ExtendedPoint::Y>(result.Y, out);
  store<&ExtendedPoint::Z>(result.Z, out);
  store<&ExtendedPoint::T>(result.T, out);
}

// The schedule of fixed_base_mul: one mixed addition per digit, all lanes reading the same
// table row.
VELMORA_IFMA void fixed_base_mul_x8_ifma(const FixedBaseTable& table,
                                         const Scalar32 (&scalars)[kLanes],
                                         ExtendedPoint (&out)[kLanes]) {
  std::int8_t digits[kLanes][kScalarDigits];
  DigitLanes digit;
  const ct::WipeOnExit wiped(digits, digit);
  for (int lane = 0; lane < kLanes; ++lane) {
    recode_radix16(digits[lane], scalars[lane]);
  }
  const F8 zero = broadcast(fe_zero());
  const F8 one = broadcast(fe_one());
  Extended8 sum{zero, one, one, zero};
  for (int i = 0; i < kScalarDigits; ++i) {
    digit = digit_lanes(digits, i);
    sum = to_extended(madd(sum, select_niels(table.rows[i], digit.magnitude, digit.negative)));
  }
  store<&ExtendedPoint::X>(sum.X, out);
  store<&ExtendedPoint::Y>(sum.Y, out);
  store<&ExtendedPoint::Z>(sum.Z, out);
  store<&ExtendedPoint::T>(sum.T, out);
}

// The addition chain of fe_pow22523, lane by lane.
VELMORA_IFMA void fe_pow22523_x8_ifma(const Fe (&in)[kLanes], Fe (&out)[kLanes]) {
  const Fe* in_lanes[kLanes];
  Fe* out_lanes[kLanes];
  for (int lane = 0; lane < kLanes; ++lane) {
    in_lanes[lane] = &in[lane];
    out_lanes[lane] = &out[lane];
  }
  const F8 z = load_lanes(in_lanes);
  const F8 z2 = sq(z);                         // 2
  const F8 z9 = mul(sq_times(z2, 2), z);       // 9
  const F8 z11 = mul(z9, z2);                  // 11
  const F8 z_5 = mul(sq(z11), z9);             // 2^5 - 1
  const F8 z_10 = mul(sq_times(z_5, 5), z_5);  // 2^10 - 1
  const F8 z_20 = mul(sq_times(z_10, 10), z_10);
  const F8 z_40 = mul(sq_times(z_20, 20), z_20);
  const F8 z_50 = mul(sq_times(z_40, 10), z_10);
  const F8 z_100 = mul(sq_times(z_50, 50), z_50);
  const F8 z_200 = mul(sq_times(z_100, 100), z_100);
  const F8 z_250 = mul(sq_times(z_200, 50), z_50);  // 2^250 - 1
  store_lanes(mul(sq_times(z_250, 2), z), out_lanes);
}

}  // namespace velmora::ed25519
