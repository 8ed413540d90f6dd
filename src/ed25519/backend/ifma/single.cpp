// The AVX-512 IFMA backend of point_mul and fixed_base_mul: one multiplication, with the four
// coordinates of each point in the four lanes of one vector per limb, so that the four
// products of each step of the formulas cost one vector multiplication (Hisil, Wong, Carter
// and Dawson, "Twisted Edwards curves revisited", section 4). Field arithmetic in
// ifma/field.hpp; formulas as in formulas.hpp and the schedules of scalar_mul/, so both backends
// compute the same points (in possibly other projective representatives). Compiled
// for AVX-512 IFMA and reached only through the dispatch's choice of the IFMA backend. No branch or
// memory index depends on a limb or a digit: lanes are chosen by masks and fixed permutations.

#include "ed25519/backend/backends.hpp"
#include "ed25519/backend/ifma/field.hpp"
#include "ed25519/formulas.hpp"
#include "ed25519/scalar_digits.hpp"
#include "ed25519/scalar_mul/fixed_base.hpp"
#include "ed25519/scalar_mul/variable_base.hpp"
#include "platform/ct.hpp"

namespace velmora::ed25519 {

namespace {

using namespace ifma;
using V = U64x4;
using F4 = FeLanes<V>;
using F4Loose = FeLanesLoose<V>;

// A pattern of the four lanes, named A to D for lanes 0 to 3, as a template argument. As a
// shuffle, letter i names the lane that result lane i takes ("ABCA"), and '_' sets the lane to
// zero. As a lane set, the lanes that are not '_' ("__CD"), each at its own place.
struct LanePattern {
  char name[4];
  consteval LanePattern(const char (&s)[5]) : name{s[0], s[1], s[2], s[3]} {
    for (char c : name) {
      if (c != '_' && (c < 'A' || c > 'D')) {
        throw "a lane pattern names lanes A to D or _";
      }
    }
  }
  // Two bits per result lane: the lane it takes.
  constexpr int sources() const {
    int imm = 0;
    for (int i = 0; i < 4; ++i) {
      imm |= (name[i] == '_' ? 0 : name[i] - 'A') << (2 * i);
    }
    return imm;
  }
  // One bit per lane that is not '_'.
  constexpr int lanes() const {
    int bits = 0;
    for (int i = 0; i < 4; ++i) {
      bits |= (name[i] == '_' ? 0 : 1) << i;
    }
    return bits;
  }
  constexpr bool is_lane_set() const {
    for (int i = 0; i < 4; ++i) {
      if (name[i] != '_' && name[i] != 'A' + i) {
        return false;
      }
    }
    return true;
  }
};

// The lanes of a, shuffled as pattern says.
template <LanePattern pattern, template <typename> class F>
VELMORA_IFMA_INLINE F<V> shuffle(const F<V>& a) {
  constexpr int sources = pattern.sources();
  constexpr int kept = pattern.lanes();
  F<V> out;
#pragma GCC unroll 5
  for (int k = 0; k < kLimbs; ++k) {
    if constexpr (kept == 0b1111) {
      out.l[k] = (V)_mm256_permute4x64_epi64((__m256i)a.l[k], sources);
    } else {
      out.l[k] = (V)_mm256_maskz_permutex_epi64(kept, (__m256i)a.l[k], sources);
    }
  }
  return out;
}

// The lanes of from_b taken from b, the others from a.
template <LanePattern from_b, template <typename> class F>
VELMORA_IFMA_INLINE F<V> blend(const F<V>& a, const F<V>& b) {
  static_assert(from_b.is_lane_set());
  constexpr int taken = from_b.lanes();
  F<V> out;
#pragma GCC unroll 5
  for (int k = 0; k < kLimbs; ++k) {
    out.l[k] = (V)_mm256_mask_blend_epi64(taken, (__m256i)a.l[k], (__m256i)b.l[k]);
  }
  return out;
}

// a - b in the lanes of minus, a + b in the others; tight in, tight out.
template <LanePattern minus>
VELMORA_IFMA_INLINE F4 add_sub(const F4& a, const F4& b) {
  return carry(blend<minus>(add_loose(a, b), sub_loose(a, b)));
}

VELMORA_IFMA_INLINE F4 from_lanes(const Fe& a, const Fe& b, const Fe& c, const Fe& d) {
  F4Loose out;
#pragma GCC unroll 5
  for (int k = 0; k < kLimbs; ++k) {
    out.l[k] = (V)_mm256_set_epi64x(static_cast<long long>(d.v[k]), static_cast<long long>(c.v[k]),
                                    static_cast<long long>(b.v[k]), static_cast<long long>(a.v[k]));
  }
  return carry(out);
}

// Extended (X, Y, Z, T) or cached (Y-X, Y+X, 2Z, 2dT) coordinates in lanes A to D.
struct Extended4 {
  F4 f;
};
struct Cached4 {
  F4 f;
};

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
  const F4 v = carry(add_loose(shuffle<"ABCA">(p.f), shuffle<"___B">(p.f)));
  const F4 s = sq(v);
  const F4 a = shuffle<"AAAA">(s);
  const F4 b = shuffle<"BBBB">(s);
  // (A+B, A+B, A-B, A-B), not yet carried: limbs < 2^53.6.
  const F4Loose u = blend<"__CD">(add_loose(a, b), sub_loose(a, b));
  // w = ((X+Y)^2, 0, 0, Z^2): lane A takes u - w, lane D u + 2w; limbs stay < 2^54.
  const F4 w = shuffle<"D__C">(s);
  const F4 c = carry(blend<"A___">(add_loose(add_loose(u, w), w), sub_loose(u, w)));
  return Extended4{mul(shuffle<"ABCA">(c), shuffle<"DCDB">(c))};
}

// Addition as formulas::add: (Y1-X1, Y1+X1, Z1, T1) times (Y2-X2, Y2+X2, 2Z2, 2dT2) gives
// (A, B, D, C); then (E, H, F, G) = (B-A, B+A, D-C, D+C) and (EF, GH, FG, EH).
VELMORA_IFMA_INLINE Extended4 add(const Extended4& p, const Cached4& q) {
  const F4 v = add_sub<"A___">(shuffle<"BBCD">(p.f), shuffle<"AA__">(p.f));
  const F4 m = mul(v, q.f);
  const F4 w = add_sub<"A_C_">(shuffle<"BBCC">(m), shuffle<"AADD">(m));
  return Extended4{mul(shuffle<"ADCA">(w), shuffle<"CBDB">(w))};
}

// -(x, y) = (-x, y): swaps Y-X and Y+X and negates 2dT.
VELMORA_IFMA_INLINE Cached4 negate(const Cached4& q) {
  const F4 swapped = shuffle<"BACD">(q.f);
  return Cached4{blend<"___D">(swapped, neg(swapped))};
}

// The lookup policy (scalar_mul/lookup.hpp) of a table of Cached4: masks of the four lanes.
struct CachedLookup {
  using Digit = std::int8_t;
  struct Parts {
    V magnitude;
    __mmask8 negative;
  };
  Cached4 identity_value;

  VELMORA_IFMA_POLICY Parts split(Digit digit) const {
    const formulas::DigitParts parts = formulas::split_digit(digit);
    return Parts{splat<V>(parts.magnitude), lanes_equal(splat<V>(parts.negative), splat<V>(1))};
  }
  VELMORA_IFMA_POLICY Cached4 identity() const { return identity_value; }
  VELMORA_IFMA_POLICY static __mmask8 matches(const V& magnitude, int j) {
    return lanes_equal(magnitude, splat<V>(static_cast<std::uint64_t>(j)));
  }
  VELMORA_IFMA_POLICY static void take(Cached4& acc, const Cached4& entry, __mmask8 mask) {
    cmov(acc.f, entry.f, mask);
  }
  VELMORA_IFMA_POLICY static Cached4 finish(const Cached4& acc, __mmask8 negative) {
    Cached4 out = acc;
    cmov(out.f, negate(acc).f, negative);
    return out;
  }
};

// The policy of the schedules (scalar_mul/): one point, its coordinates in the four lanes, so
// that every form is the extended one and the conversions between forms cost nothing.
struct CoordinateLanes {
  using Extended = Extended4;
  using Projective = Extended4;
  using Completed = Extended4;
  using Cached = Cached4;
  using Digits = std::int8_t[kScalarDigits];
  using Digit = std::int8_t;
  // One point's steps wait on each other: the table read fills the wait (about 3 % faster).
  static constexpr bool kSelectFirst = true;

  F4 times_2d;  // (1, 1, 1, 2d)
  Extended4 identity_value;
  Cached4 cached_identity;

  VELMORA_IFMA_POLICY Extended4 identity() const { return identity_value; }
  // (Y-X, Y+X, 2Z, T), then T times 2d.
  VELMORA_IFMA_POLICY Cached4 to_cached(const Extended4& p) const {
    const F4 v = add_sub<"A___">(shuffle<"BBCD">(p.f), shuffle<"AAC_">(p.f));
    return Cached4{mul(v, times_2d)};
  }
  VELMORA_IFMA_POLICY static Extended4 to_extended(const Extended4& p) { return p; }
  VELMORA_IFMA_POLICY static Extended4 to_projective(const Extended4& p) { return p; }
  VELMORA_IFMA_POLICY static Extended4 dbl(const Extended4& p) { return ed25519::dbl(p); }
  VELMORA_IFMA_POLICY static Extended4 add(const Extended4& p, const Cached4& q) {
    return ed25519::add(p, q);
  }
  // The table entry spread over the lanes as (y-x, y+x, 2, 2dxy).
  VELMORA_IFMA_POLICY Extended4 madd(const Extended4& p, const NielsPoint& q) const {
    return ed25519::add(p, Cached4{from_lanes(q.YminusX, q.YplusX, fe_from_u64(2), q.XY2d)});
  }
  VELMORA_IFMA_POLICY static Digit digit(const Digits& digits, int i) { return digits[i]; }
  VELMORA_IFMA_POLICY CachedLookup lookup() const { return CachedLookup{cached_identity}; }
  VELMORA_IFMA_POLICY static formulas::WordLookup<NielsPoint> table_lookup() {
    return {formulas::niels_identity()};
  }
};

VELMORA_IFMA_INLINE CoordinateLanes coordinate_lanes() {
  const Fe one = fe_one();
  return CoordinateLanes{from_lanes(one, one, one, fe_d2()),
                         Extended4{from_lanes(fe_zero(), one, one, fe_zero())},
                         Cached4{from_lanes(one, one, fe_from_u64(2), fe_zero())}};
}

}  // namespace

VELMORA_IFMA_ENTRY ExtendedPoint point_mul_ifma(const ExtendedPoint& p, const Scalar& k) {
  std::int8_t digits[kScalarDigits];
  const ct::WipeOnExit wiped(digits);
  recode_radix16(digits, k);
  VariableBaseWork<CoordinateLanes> work;
  return to_point(variable_base_schedule(coordinate_lanes(),
                                         Extended4{from_lanes(p.X, p.Y, p.Z, p.T)}, digits, work));
}

// The entry is chosen on the niels form, then spread over the lanes.
VELMORA_IFMA_ENTRY ExtendedPoint fixed_base_mul_ifma(const FixedBaseTable& table, const Scalar& k) {
  std::int8_t digits[kScalarDigits];
  const ct::WipeOnExit wiped(digits);
  recode_radix16(digits, k);
  return to_point(fixed_base_schedule(coordinate_lanes(), table, digits));
}

}  // namespace velmora::ed25519
