// The AVX-512 IFMA backend of point_mul_x8: eight independent multiplications, one per
// 64-bit lane of each vector (field arithmetic in ifma/field.hpp). Every function here is
// compiled for AVX-512 IFMA only (target attribute) and is reached only through
// the dispatch's choice of the IFMA backend. No branch or memory index depends on a limb or a
// digit: selection is by lane masks.

#include "ed25519/backend/backends.hpp"
#include "ed25519/backend/ifma/field.hpp"
#include "ed25519/formulas.hpp"
#include "ed25519/pow_chain.hpp"
#include "ed25519/scalar_digits.hpp"
#include "ed25519/scalar_mul/fixed_base.hpp"
#include "ed25519/scalar_mul/variable_base.hpp"
#include "platform/ct.hpp"
#include "platform/scratch.hpp"

namespace velmora::ed25519 {

namespace {

using namespace ifma;
using F8 = FeLanes<U64x8>;

VELMORA_IFMA_INLINE F8 broadcast(const Fe& a) { return ifma::broadcast<U64x8>(a); }

// Lane i takes *values[i]; tight Fe limbs (< 2^52) are carried to the tight bound here. The
// limbs pass through a buffer on the stack, wiped afterwards (the values may be secret).
VELMORA_IFMA_INLINE F8 load_lanes(const Fe* const (&values)[kLanes]) {
  FeLanesLoose<U64x8> out;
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

// The field of the point formulas (formulas.hpp) and of the exponentiation's chain
// (pow_chain.hpp), eight elements a vector; the limbs' headroom takes a few sums uncarried, so
// loose and tight elements are one form.
struct OctField {
  using Extended = Extended8;
  using Projective = Projective8;
  using Completed = Completed8;
  using Cached = Cached8;
  using Niels = Niels8;

  VELMORA_IFMA_POLICY static F8 mul(const F8& a, const F8& b) { return ifma::mul(a, b); }
  VELMORA_IFMA_POLICY static F8 sq(const F8& a) { return ifma::sq(a); }
  template <int N>
  VELMORA_IFMA_POLICY static F8 sq_times(const F8& a) {
    return ed25519::sq_times(a, N);
  }
  VELMORA_IFMA_POLICY static F8 sq2(const F8& a) {
    const F8 s = ifma::sq(a);
    return ifma::add(s, s);
  }
  VELMORA_IFMA_POLICY static F8 add_loose(const F8& a, const F8& b) { return ifma::add(a, b); }
  VELMORA_IFMA_POLICY static F8 sub_loose(const F8& a, const F8& b) { return ifma::sub(a, b); }
  VELMORA_IFMA_POLICY static F8 add(const F8& a, const F8& b) { return ifma::add(a, b); }
  VELMORA_IFMA_POLICY static F8 sub(const F8& a, const F8& b) { return ifma::sub(a, b); }
  VELMORA_IFMA_POLICY static F8 twice(const F8& a) { return ifma::add(a, a); }
  VELMORA_IFMA_POLICY static F8 product_term(const F8& a) { return a; }
};

using Formulas8 = formulas::PointFormulas<OctField>;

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

// What the lookup policies (scalar_mul/lookup.hpp) split a digit into: the magnitudes, and the
// mask of the lanes whose digit is negative.
struct LaneParts {
  __m512i magnitude;
  __mmask8 negative;
};

VELMORA_IFMA_INLINE LaneParts split_lanes(const DigitLanes& digit) {
  return LaneParts{digit.magnitude, _mm512_cmpeq_epi64_mask(digit.negative, _mm512_set1_epi64(1))};
}
VELMORA_IFMA_INLINE __mmask8 magnitude_is(const __m512i& magnitude, int j) {
  return _mm512_cmpeq_epi64_mask(magnitude, _mm512_set1_epi64(j));
}

// -(x, y) = (-x, y) in the lanes of mask: swaps y + x and y - x and negates the product term.
template <typename Addend>
VELMORA_IFMA_INLINE Addend negate_lanes(const Addend& q, __mmask8 mask) {
  Addend out = q;
  cmov(out.YplusX, q.YminusX, mask);
  cmov(out.YminusX, q.YplusX, mask);
  if constexpr (requires { q.T2d; }) {
    cmov(out.T2d, neg(q.T2d), mask);
  } else {
    cmov(out.XY2d, neg(q.XY2d), mask);
  }
  return out;
}

// The lookup policy of a table of Cached8, one table per lane.
struct CachedLookup {
  using Digit = DigitLanes;
  Cached8 identity_value;

  VELMORA_IFMA_POLICY static LaneParts split(const Digit& digit) { return split_lanes(digit); }
  VELMORA_IFMA_POLICY Cached8 identity() const { return identity_value; }
  VELMORA_IFMA_POLICY static __mmask8 matches(const __m512i& magnitude, int j) {
    return magnitude_is(magnitude, j);
  }
  VELMORA_IFMA_POLICY static void take(Cached8& acc, const Cached8& entry, __mmask8 mask) {
    cmov(acc.YplusX, entry.YplusX, mask);
    cmov(acc.YminusX, entry.YminusX, mask);
    cmov(acc.Z2, entry.Z2, mask);
    cmov(acc.T2d, entry.T2d, mask);
  }
  VELMORA_IFMA_POLICY static Cached8 finish(const Cached8& acc, __mmask8 negative) {
    return negate_lanes(acc, negative);
  }
};

// The lookup policy of a row of the fixed-base table, shared by all lanes: every entry is
// broadcast and kept by lane masks, so all of the row is read whatever the digits.
struct NielsLookup {
  using Digit = DigitLanes;

  VELMORA_IFMA_POLICY static LaneParts split(const Digit& digit) { return split_lanes(digit); }
  VELMORA_IFMA_POLICY static Niels8 identity() {
    const F8 one = broadcast(fe_one());
    return Niels8{one, one, F8{}};
  }
  VELMORA_IFMA_POLICY static __mmask8 matches(const __m512i& magnitude, int j) {
    return magnitude_is(magnitude, j);
  }
  VELMORA_IFMA_POLICY static void take(Niels8& acc, const NielsPoint& entry, __mmask8 mask) {
#pragma GCC unroll 5
    for (int k = 0; k < kLimbs; ++k) {
      acc.YplusX.l[k] = (U64x8)_mm512_mask_blend_epi64(
          mask, (__m512i)acc.YplusX.l[k],
          _mm512_set1_epi64(static_cast<long long>(entry.YplusX.v[k])));
      acc.YminusX.l[k] = (U64x8)_mm512_mask_blend_epi64(
          mask, (__m512i)acc.YminusX.l[k],
          _mm512_set1_epi64(static_cast<long long>(entry.YminusX.v[k])));
      acc.XY2d.l[k] = (U64x8)_mm512_mask_blend_epi64(
          mask, (__m512i)acc.XY2d.l[k], _mm512_set1_epi64(static_cast<long long>(entry.XY2d.v[k])));
    }
  }
  VELMORA_IFMA_POLICY static Niels8 finish(const Niels8& acc, __mmask8 negative) {
    return negate_lanes(acc, negative);
  }
};

// The policy of the schedules (scalar_mul/): eight points, one per lane.
struct PointLanes {
  using Extended = Extended8;
  using Projective = Projective8;
  using Completed = Completed8;
  using Cached = Cached8;
  using Digits = std::int8_t[kLanes][kScalarDigits];
  using Digit = DigitLanes;

  F8 d2;
  Extended8 identity_value;
  Cached8 cached_identity;

  VELMORA_IFMA_POLICY Extended8 identity() const { return identity_value; }
  VELMORA_IFMA_POLICY Cached8 to_cached(const Extended8& p) const {
    return Formulas8::to_cached(p, d2);
  }
  VELMORA_IFMA_POLICY static Extended8 to_extended(const Completed8& c) {
    return Formulas8::to_extended(c);
  }
  VELMORA_IFMA_POLICY static Projective8 to_projective(const Completed8& c) {
    return Formulas8::to_projective(c);
  }
  VELMORA_IFMA_POLICY static Projective8 to_projective(const Extended8& p) {
    return Projective8{p.X, p.Y, p.Z};
  }
  VELMORA_IFMA_POLICY static Completed8 dbl(const Projective8& p) { return Formulas8::dbl(p); }
  VELMORA_IFMA_POLICY static Completed8 add(const Extended8& p, const Cached8& q) {
    return Formulas8::add(p, q);
  }
  VELMORA_IFMA_POLICY static Completed8 madd(const Extended8& p, const Niels8& q) {
    return Formulas8::madd(p, q);
  }
  VELMORA_IFMA_POLICY static DigitLanes digit(const Digits& digits, int i) {
    return digit_lanes(digits, i);
  }
  VELMORA_IFMA_POLICY CachedLookup lookup() const { return CachedLookup{cached_identity}; }
  VELMORA_IFMA_POLICY static NielsLookup table_lookup() { return NielsLookup{}; }
};

VELMORA_IFMA_INLINE PointLanes point_lanes() {
  const F8 zero = broadcast(fe_zero());
  const F8 one = broadcast(fe_one());
  return PointLanes{broadcast(fe_d2()), Extended8{zero, one, one, zero},
                    Cached8{one, one, broadcast(fe_from_u64(2)), zero}};
}

VELMORA_IFMA_INLINE void store_points(const Extended8& p, ExtendedPoint (&out)[kLanes]) {
  store<&ExtendedPoint::X>(p.X, out);
  store<&ExtendedPoint::Y>(p.Y, out);
  store<&ExtendedPoint::Z>(p.Z, out);
  store<&ExtendedPoint::T>(p.T, out);
}

}  // namespace

VELMORA_IFMA_ENTRY void point_mul_x8_ifma(const ExtendedPoint (&points)[kLanes],
                                          LaneScalars scalars, ExtendedPoint (&out)[kLanes]) {
  std::int8_t digits[kLanes][kScalarDigits];
  const ct::WipeOnExit wiped(digits);
  for (int lane = 0; lane < kLanes; ++lane) {
    recode_radix16(digits[lane], *scalars[lane]);
  }
  const Extended8 p{load<&ExtendedPoint::X>(points), load<&ExtendedPoint::Y>(points),
                    load<&ExtendedPoint::Z>(points), load<&ExtendedPoint::T>(points)};
  // 16 KiB of points: off the stack (the frame wipes them).
  scratch::Frame frame;
  VariableBaseWork<PointLanes>& work = frame.take<VariableBaseWork<PointLanes>>(1)[0];
  store_points(variable_base_schedule(point_lanes(), p, digits, work), out);
}

// All lanes read the same table row.
VELMORA_IFMA_ENTRY void fixed_base_mul_x8_ifma(const FixedBaseTable& table, LaneScalars scalars,
                                               ExtendedPoint (&out)[kLanes]) {
  std::int8_t digits[kLanes][kScalarDigits];
  const ct::WipeOnExit wiped(digits);
  for (int lane = 0; lane < kLanes; ++lane) {
    recode_radix16(digits[lane], *scalars[lane]);
  }
  store_points(fixed_base_schedule(point_lanes(), table, digits), out);
}

// z^((p-5)/8) = (z^(2^250 - 1))^4 · z, lane by lane.
VELMORA_IFMA_ENTRY void fe_pow22523_x8_ifma(const Fe (&in)[kLanes], Fe (&out)[kLanes]) {
  const Fe* in_lanes[kLanes];
  Fe* out_lanes[kLanes];
  for (int lane = 0; lane < kLanes; ++lane) {
    in_lanes[lane] = &in[lane];
    out_lanes[lane] = &out[lane];
  }
  const F8 z = load_lanes(in_lanes);
  const PowPrefix<F8> t = pow_prefix_chain<OctField>(z);
  store_lanes(mul(sq_times(t.p250, 2), z), out_lanes);
}

}  // namespace velmora::ed25519
