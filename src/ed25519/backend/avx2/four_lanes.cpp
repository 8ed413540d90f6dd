// The AVX2 backend of the batched multiplications and exponentiations: four independent ones
// per pass, one per 64-bit lane of each vector (field arithmetic in avx2/field.hpp); the
// eight-item multiplications run two passes, the exponentiation its two halves step by step
// together. Every function here is compiled for AVX2 (target attribute) and is reached only
// through the dispatch's choice of this backend. No branch or memory index depends on a limb
// or a digit: selection is by lane masks.

#include <cstring>
#include <span>

#include "ed25519/backend/avx2/field.hpp"
#include "ed25519/backend/backends.hpp"
#include "ed25519/formulas.hpp"
#include "ed25519/pow_chain.hpp"
#include "ed25519/scalar_digits.hpp"
#include "ed25519/scalar_mul/fixed_base.hpp"
#include "ed25519/scalar_mul/variable_base.hpp"
#include "platform/ct.hpp"
#include "platform/scratch.hpp"

namespace velmora::ed25519 {

namespace {

using namespace avx2;
using F4 = FeQuad;

// Radix 2^51 limbs of four elements, one vector per limb: how elements enter and leave.
struct Radix51 {
  U64x4 v[5];
};

// Lane i takes *values[i]. The limbs pass through a buffer on the stack, wiped afterwards
// (the values may be secret).
VELMORA_AVX2_INLINE F4 load_lanes(const Fe* const (&values)[kQuadLanes]) {
  Radix51 in;
  alignas(32) std::uint64_t lanes[kQuadLanes];
  const ct::WipeOnExit wiped(lanes);
#pragma GCC unroll 5
  for (int k = 0; k < 5; ++k) {
#pragma GCC unroll 4
    for (int lane = 0; lane < kQuadLanes; ++lane) {
      lanes[lane] = values[lane]->v[k];
    }
    in.v[k] = (U64x4)_mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
  }
  return from_radix51(in.v);
}

VELMORA_AVX2_INLINE void store_lanes(const F4& a, Fe* const (&values)[kQuadLanes]) {
  Radix51 out;
  to_radix51(a, out.v);
  alignas(32) std::uint64_t lanes[kQuadLanes];
  const ct::WipeOnExit wiped(lanes);
#pragma GCC unroll 5
  for (int k = 0; k < 5; ++k) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), (__m256i)out.v[k]);
#pragma GCC unroll 4
    for (int lane = 0; lane < kQuadLanes; ++lane) {
      values[lane]->v[k] = lanes[lane];
    }
  }
}

struct Extended4 {
  F4 X, Y, Z, T;
};
struct Projective4 {
  F4 X, Y, Z;
};
// Completed coordinates only feed products, which take them loose.
struct Completed4 {
  FeQuadLoose X, Y, Z, T;
};
// The product terms are loose: a selected addend's is negated without a carry.
struct Cached4 {
  F4 YplusX, YminusX, Z2;
  FeQuadLoose T2d;
};
struct Niels4 {
  F4 YplusX, YminusX;
  FeQuadLoose XY2d;
};

// The field of the point formulas (formulas.hpp), four elements a vector; sums that only feed
// a product stay loose.
struct QuadField {
  using Extended = Extended4;
  using Projective = Projective4;
  using Completed = Completed4;
  using Cached = Cached4;
  using Niels = Niels4;

  template <typename A, typename B>
  VELMORA_AVX2_POLICY static F4 mul(const A& a, const B& b) {
    return product_body(a, b);
  }
  template <typename A>
  VELMORA_AVX2_POLICY static F4 sq(const A& a) {
    return square_body(a);
  }
  VELMORA_AVX2_POLICY static FeQuadLoose sq2(const F4& a) {
    const F4 s = square_body(a);
    return avx2::add_loose(s, s);
  }
  template <typename A>
  VELMORA_AVX2_POLICY static FeQuadLoose add_loose(const A& a, const F4& b) {
    return avx2::add_loose(a, b);
  }
  template <typename A>
  VELMORA_AVX2_POLICY static FeQuadLoose sub_loose(const A& a, const F4& b) {
    return avx2::sub_loose(a, b);
  }
  VELMORA_AVX2_POLICY static F4 add(const F4& a, const F4& b) { return avx2::add(a, b); }
  VELMORA_AVX2_POLICY static F4 sub(const F4& a, const F4& b) { return avx2::sub(a, b); }
  // Carried once, for both of its uses.
  VELMORA_AVX2_POLICY static F4 twice(const F4& a) { return avx2::add(a, a); }
  VELMORA_AVX2_POLICY static FeQuadLoose product_term(const F4& a) { return loose(a); }
};

using Formulas4 = formulas::PointFormulas<QuadField>;

// Each step of the formulas is one kernel, in which the compiler schedules the products with the
// sums that feed them (with a call per product, a variable-base multiplication was about 5 %
// slower).
VELMORA_AVX2_KERNEL Extended4 to_extended(const Completed4& c) { return Formulas4::to_extended(c); }
VELMORA_AVX2_KERNEL Projective4 to_projective(const Completed4& c) {
  return Formulas4::to_projective(c);
}
VELMORA_AVX2_KERNEL Cached4 to_cached(const Extended4& p, const F4& d2) {
  return Formulas4::to_cached(p, d2);
}
VELMORA_AVX2_KERNEL Completed4 dbl(const Projective4& p) { return Formulas4::dbl(p); }
VELMORA_AVX2_KERNEL Completed4 add(const Extended4& p, const Cached4& q) {
  return Formulas4::add(p, q);
}
VELMORA_AVX2_KERNEL Completed4 madd(const Extended4& p, const Niels4& q) {
  return Formulas4::madd(p, q);
}

// The same field with every product a call of the product kernel (avx2::mul): the fixed-base
// multiplication's steps are built on it. With the products inlined, a step (the table read, the
// mixed addition, the conversion to extended form) was about 20 KiB of code, and on Zen 3 the
// eight-lane multiplication took 10 to 40 % longer than with the calls (about 14 KiB), how much
// depending on where a build happened to lay the code: the front end, not the arithmetic, set the
// pace. The variable-base steps keep their products inlined.
struct QuadFieldOfCalls : QuadField {
  template <typename A, typename B>
  VELMORA_AVX2_POLICY static F4 mul(const A& a, const B& b) {
    return avx2::mul(a, b);
  }
};

using Formulas4OfCalls = formulas::PointFormulas<QuadFieldOfCalls>;

VELMORA_AVX2_KERNEL Extended4 to_extended_through_calls(const Completed4& c) {
  return Formulas4OfCalls::to_extended(c);
}
VELMORA_AVX2_KERNEL Completed4 madd_through_calls(const Extended4& p, const Niels4& q) {
  return Formulas4OfCalls::madd(p, q);
}

// A digit per lane: its magnitude, and all ones in the lanes whose digit is negative.
struct DigitLanes {
  U64x4 magnitude;
  U64x4 negative;
};

// The digits of the eight lanes step by step: digits[i][lane] is digit i of the lane's scalar,
// so that the four digits of a pass's step are one 32-bit word.
using Digits8 = std::int8_t[kScalarDigits][kLanes];

// Digit i of lanes first..first + 3, sign-extended into the lanes and split there: built in the
// registers, since four scalar stores read back as one vector would stall each step on the
// store forwarding (6 % of an eight-lane fixed-base multiplication).
VELMORA_AVX2_INLINE DigitLanes digit_lanes(const Digits8& digits, int first, int i) {
  std::int32_t four;
  std::memcpy(&four, &digits[i][first], sizeof four);
  const __m256i digit = _mm256_cvtepi8_epi64(_mm_cvtsi32_si128(four));
  const __m256i negative = _mm256_cmpgt_epi64(_mm256_setzero_si256(), digit);
  const __m256i magnitude = _mm256_sub_epi64(_mm256_xor_si256(digit, negative), negative);
  return DigitLanes{(U64x4)magnitude, (U64x4)negative};
}

// All ones in the lanes whose digit magnitude is j.
VELMORA_AVX2_INLINE U64x4 magnitude_is(const U64x4& magnitude, int j) {
  return lanes_equal(magnitude, splat(static_cast<std::uint64_t>(j)));
}

// The lanes whose magnitude is 0 (the identity), and those whose magnitude is j + 1 (entry j):
// in each lane exactly one of the nine masks is all ones.
struct MagnitudeMasks {
  U64x4 zero;
  U64x4 entry[kDigitEntries];
};

VELMORA_AVX2_INLINE MagnitudeMasks magnitude_masks(const U64x4& magnitude) {
  MagnitudeMasks masks;
  masks.zero = magnitude_is(magnitude, 0);
#pragma GCC unroll 8
  for (int j = 0; j < kDigitEntries; ++j) {
    masks.entry[j] = magnitude_is(magnitude, j + 1);
  }
  return masks;
}

// -(x, y) = (-x, y) in the lanes of mask: swaps y + x and y - x (with exclusive-ors) and
// negates the product term, tight in every entry, to 2p minus it (loose, uncarried).
template <typename Addend>
VELMORA_AVX2_INLINE Addend negate_lanes(const Addend& q, const U64x4& mask) {
  Addend out = q;
  FeQuadLoose Addend::*const product_term = [] {
    if constexpr (requires { &Addend::T2d; }) {
      return &Addend::T2d;
    } else {
      return &Addend::XY2d;
    }
  }();
  const FeQuadLoose& t = q.*product_term;
#pragma GCC unroll 10
  for (int k = 0; k < kLimbs; ++k) {
    const U64x4 swap = (q.YplusX.l[k] ^ q.YminusX.l[k]) & mask;
    out.YplusX.l[k] = q.YplusX.l[k] ^ swap;
    out.YminusX.l[k] = q.YminusX.l[k] ^ swap;
    (out.*product_term).l[k] = select_lanes(t.l[k], two_p_limb(k) - t.l[k], mask);
  }
  return out;
}

// The lookup policy of a table of Cached4, one table per lane.
struct CachedLookup {
  using Digit = DigitLanes;
  struct Parts {
    U64x4 magnitude;
    U64x4 negative;
  };
  // The point policy's: a lookup is made for every window, and a copy is forty vectors.
  const Cached4* identity_value;

  VELMORA_AVX2_POLICY static Parts split(const Digit& digit) {
    return Parts{digit.magnitude, digit.negative};
  }
  // The whole table at once, one limb vector at a time across the entries: an accumulator taking
  // one entry at a time, forty vectors, would be loaded and stored back for every entry. The
  // masks of a lane are exclusive (one magnitude each), so an entry is kept with an and and an
  // or: two µops where a variable blend takes three.
  VELMORA_AVX2_POLICY Cached4 take_matching(std::span<const Cached4, kDigitEntries> entries,
                                            const U64x4& magnitude) const {
    const MagnitudeMasks masks = magnitude_masks(magnitude);
    Cached4 acc;
    take_limbs(acc.YplusX, identity_value->YplusX, entries, &Cached4::YplusX, masks);
    take_limbs(acc.YminusX, identity_value->YminusX, entries, &Cached4::YminusX, masks);
    take_limbs(acc.Z2, identity_value->Z2, entries, &Cached4::Z2, masks);
    take_limbs(acc.T2d, identity_value->T2d, entries, &Cached4::T2d, masks);
    return acc;
  }
  template <typename E>
  VELMORA_AVX2_POLICY static void take_limbs(E& acc, const E& identity,
                                             std::span<const Cached4, kDigitEntries> entries,
                                             E Cached4::*coordinate, const MagnitudeMasks& masks) {
#pragma GCC unroll 10
    for (int k = 0; k < kLimbs; ++k) {
      U64x4 limb = identity.l[k] & masks.zero;
#pragma GCC unroll 8
      for (int j = 0; j < kDigitEntries; ++j) {
        limb |= (entries[j].*coordinate).l[k] & masks.entry[j];
      }
      acc.l[k] = limb;
    }
  }
  VELMORA_AVX2_POLICY static Cached4 finish(const Cached4& acc, const U64x4& negative) {
    return negate_lanes(acc, negative);
  }
};

// A coordinate of a fixed-base table entry to an element. The table's coordinates are results of
// the field functions, limbs < 2^51 + 2^15 (fixed_base_table_build): split at bit 26 they are
// limbs < 2^26 and <= 2^25, tight without the carry that from_radix51 makes for limbs up to 2^52.
VELMORA_AVX2_INLINE FeQuad entry_from_radix51(const U64x4 (&v)[5]) {
  FeQuad out;
#pragma GCC unroll 5
  for (int k = 0; k < 5; ++k) {
    out.l[2 * k] = v[k] & limb_mask(0);
    out.l[2 * k + 1] = v[k] >> 26;
  }
  return out;
}

// The lookup policy of a row of the fixed-base table, shared by all lanes: every entry is
// broadcast in its radix 2^51 limbs and kept by lane masks, so all of the row is read whatever
// the digits; the selected entries go to radix 2^25.5 once, at the end.
struct NielsLookup {
  using Digit = DigitLanes;
  using Parts = CachedLookup::Parts;
  struct Niels51 {
    Radix51 YplusX, YminusX, XY2d;
  };

  VELMORA_AVX2_POLICY static Parts split(const Digit& digit) {
    return Parts{digit.magnitude, digit.negative};
  }
  // The whole row at once, as CachedLookup::take_matching: each limb vector gathered across the
  // entries in a register and stored once.
  VELMORA_AVX2_POLICY static Niels51 take_matching(std::span<const NielsPoint, kDigitEntries> row,
                                                   const U64x4& magnitude) {
    const MagnitudeMasks masks = magnitude_masks(magnitude);
    Niels51 acc;
#pragma GCC unroll 5
    for (int k = 0; k < 5; ++k) {
      // The identity: y + x = y - x = 1, 2d·xy = 0.
      U64x4 plus = k == 0 ? masks.zero & splat(1) : U64x4{};
      U64x4 minus = plus;
      U64x4 xy2d = U64x4{};
#pragma GCC unroll 8
      for (int j = 0; j < kDigitEntries; ++j) {
        plus |= splat(row[j].YplusX.v[k]) & masks.entry[j];
        minus |= splat(row[j].YminusX.v[k]) & masks.entry[j];
        xy2d |= splat(row[j].XY2d.v[k]) & masks.entry[j];
      }
      acc.YplusX.v[k] = plus;
      acc.YminusX.v[k] = minus;
      acc.XY2d.v[k] = xy2d;
    }
    return acc;
  }
  VELMORA_AVX2_POLICY static Niels4 finish(const Niels51& acc, const U64x4& negative) {
    return negate_lanes(Niels4{entry_from_radix51(acc.YplusX.v), entry_from_radix51(acc.YminusX.v),
                               loose(entry_from_radix51(acc.XY2d.v))},
                        negative);
  }
};

// The constants of the schedules, four lanes wide: 2.9 KiB, kept in scratch memory.
struct LaneConstants {
  F4 d2;
  Extended4 identity;
  Cached4 cached_identity;
};

// The policy of the schedules (scalar_mul/): four points, one per lane, whose digits are those
// of lanes first..first + 3 of the eight. On the stack, where the branch gate follows first
// as public.
struct PointLanes {
  using Extended = Extended4;
  using Projective = Projective4;
  using Completed = Completed4;
  using Cached = Cached4;
  using Digits = Digits8;
  using Digit = DigitLanes;
  // The steps are kernels: the table read fills the machine between them (about 1 % faster).
  static constexpr bool kSelectFirst = true;

  const LaneConstants* constants;
  int first;

  VELMORA_AVX2_POLICY Extended4 identity() const { return constants->identity; }
  VELMORA_AVX2_POLICY Cached4 to_cached(const Extended4& p) const {
    return ed25519::to_cached(p, constants->d2);
  }
  VELMORA_AVX2_POLICY static Extended4 to_extended(const Completed4& c) {
    return ed25519::to_extended(c);
  }
  VELMORA_AVX2_POLICY static Projective4 to_projective(const Completed4& c) {
    return ed25519::to_projective(c);
  }
  VELMORA_AVX2_POLICY static Projective4 to_projective(const Extended4& p) {
    return Projective4{p.X, p.Y, p.Z};
  }
  VELMORA_AVX2_POLICY static Completed4 dbl(const Projective4& p) { return ed25519::dbl(p); }
  VELMORA_AVX2_POLICY static Completed4 add(const Extended4& p, const Cached4& q) {
    return ed25519::add(p, q);
  }
  VELMORA_AVX2_POLICY static Completed4 madd(const Extended4& p, const Niels4& q) {
    return ed25519::madd(p, q);
  }
  VELMORA_AVX2_POLICY DigitLanes digit(const Digits& digits, int i) const {
    return digit_lanes(digits, first, i);
  }
  VELMORA_AVX2_POLICY CachedLookup lookup() const {
    return CachedLookup{&constants->cached_identity};
  }
  VELMORA_AVX2_POLICY static NielsLookup table_lookup() { return NielsLookup{}; }
};

// The policy of the fixed-base schedule: its steps call the products (QuadFieldOfCalls).
struct FixedBaseLanes : PointLanes {
  VELMORA_AVX2_POLICY static Extended4 to_extended(const Completed4& c) {
    return to_extended_through_calls(c);
  }
  VELMORA_AVX2_POLICY static Completed4 madd(const Extended4& p, const Niels4& q) {
    return madd_through_calls(p, q);
  }
};

// Policies, not forced inline: the multiplications call them in the steps that build in place.
VELMORA_AVX2_POLICY LaneConstants lane_constants() {
  const F4 zero = broadcast(fe_zero());
  const F4 one = broadcast(fe_one());
  return LaneConstants{broadcast(fe_d2()), Extended4{zero, one, one, zero},
                       Cached4{one, one, broadcast(fe_from_u64(2)), loose(zero)}};
}

// Lane i takes coordinate member of points[first + i].
template <Fe ExtendedPoint::*member>
VELMORA_AVX2_INLINE F4 load(const ExtendedPoint (&points)[kLanes], int first) {
  const Fe* values[kQuadLanes];
  for (int lane = 0; lane < kQuadLanes; ++lane) {
    values[lane] = &(points[first + lane].*member);
  }
  return load_lanes(values);
}

template <Fe ExtendedPoint::*member>
VELMORA_AVX2_INLINE void store(const F4& a, ExtendedPoint (&points)[kLanes], int first) {
  Fe* values[kQuadLanes];
  for (int lane = 0; lane < kQuadLanes; ++lane) {
    values[lane] = &(points[first + lane].*member);
  }
  store_lanes(a, values);
}

VELMORA_AVX2_POLICY Extended4 load_points(const ExtendedPoint (&points)[kLanes], int first) {
  return Extended4{load<&ExtendedPoint::X>(points, first), load<&ExtendedPoint::Y>(points, first),
                   load<&ExtendedPoint::Z>(points, first), load<&ExtendedPoint::T>(points, first)};
}

VELMORA_AVX2_INLINE void store_points(const Extended4& p, ExtendedPoint (&out)[kLanes], int first) {
  store<&ExtendedPoint::X>(p.X, out, first);
  store<&ExtendedPoint::Y>(p.Y, out, first);
  store<&ExtendedPoint::Z>(p.Z, out, first);
  store<&ExtendedPoint::T>(p.T, out, first);
}

// Eight elements as two groups of four, whose exponentiations run step by step together.
struct QuadPair {
  F4 a, b;
};

VELMORA_AVX2_INLINE QuadPair sq(const QuadPair& x) { return QuadPair{sq(x.a), sq(x.b)}; }
VELMORA_AVX2_INLINE QuadPair mul(const QuadPair& x, const QuadPair& y) {
  return QuadPair{mul(x.a, y.a), mul(x.b, y.b)};
}
template <int N>
VELMORA_AVX2_INLINE QuadPair sq_times(QuadPair x) {
  sq_times_pair<N>(x.a, x.b);
  return x;
}

// The chain of pow_chain.hpp on the pairs.
struct QuadPairChain {
  VELMORA_AVX2_POLICY static QuadPair sq(const QuadPair& x) { return ed25519::sq(x); }
  VELMORA_AVX2_POLICY static QuadPair mul(const QuadPair& x, const QuadPair& y) {
    return ed25519::mul(x, y);
  }
  template <int N>
  VELMORA_AVX2_POLICY static QuadPair sq_times(const QuadPair& x) {
    return ed25519::sq_times<N>(x);
  }
};

// z^((p-5)/8) = (z^(2^250 - 1))^4 · z, lane by lane.
VELMORA_AVX2_INLINE QuadPair pow22523(const QuadPair& z) {
  const PowPrefix<QuadPair> t = pow_prefix_chain<QuadPairChain>(z);
  return mul(sq_times<2>(t.p250), z);
}

// What the passes of four lanes of a multiplication hold, in scratch memory: a point is 1,280
// bytes.
struct MulPasses {
  LaneConstants constants;
  Extended4 p;
  VariableBaseWork<PointLanes> work;
  Extended4 result;
};

struct FixedBasePasses {
  LaneConstants constants;
  Extended4 result;
};

void recode_lanes(LaneScalars scalars, Digits8& digits) {
  std::int8_t lane_digits[kScalarDigits];
  const ct::WipeOnExit wiped(lane_digits);
  for (int lane = 0; lane < kLanes; ++lane) {
    recode_radix16(lane_digits, *scalars[lane]);
    for (int i = 0; i < kScalarDigits; ++i) {
      digits[i][lane] = lane_digits[i];
    }
  }
}

}  // namespace

VELMORA_AVX2_ENTRY void point_mul_x8_avx2(const ExtendedPoint (&points)[kLanes],
                                          LaneScalars scalars, ExtendedPoint (&out)[kLanes]) {
  Digits8 digits;
  const ct::WipeOnExit wiped(digits);
  recode_lanes(scalars, digits);
  // 20 KiB of points: off the stack (the frame wipes them), each built where it stays.
  scratch::Frame frame;
  MulPasses& pass = frame.take<MulPasses>(1)[0];
  build_in(pass.constants, [] { return lane_constants(); });
  for (int first = 0; first < kLanes; first += kQuadLanes) {
    const PointLanes lanes{&pass.constants, first};
    build_in(pass.p, [&] { return load_points(points, first); });
    build_in(pass.result, [&] { return variable_base_schedule(lanes, pass.p, digits, pass.work); });
    store_points(pass.result, out, first);
  }
}

// All lanes read the same table row.
VELMORA_AVX2_ENTRY void fixed_base_mul_x8_avx2(const FixedBaseTable& table, LaneScalars scalars,
                                               ExtendedPoint (&out)[kLanes]) {
  Digits8 digits;
  const ct::WipeOnExit wiped(digits);
  recode_lanes(scalars, digits);
  // 4 KiB of the lanes' constants and the result: off the stack (the frame wipes them).
  scratch::Frame frame;
  FixedBasePasses& pass = frame.take<FixedBasePasses>(1)[0];
  build_in(pass.constants, [] { return lane_constants(); });
  for (int first = 0; first < kLanes; first += kQuadLanes) {
    const FixedBaseLanes lanes{{&pass.constants, first}};
    build_in(pass.result, [&] { return fixed_base_schedule(lanes, table, digits); });
    store_points(pass.result, out, first);
  }
}

VELMORA_AVX2_ENTRY void fe_pow22523_x8_avx2(const Fe (&in)[kLanes], Fe (&out)[kLanes]) {
  const Fe* const in_a[kQuadLanes] = {&in[0], &in[1], &in[2], &in[3]};
  const Fe* const in_b[kQuadLanes] = {&in[4], &in[5], &in[6], &in[7]};
  Fe* const out_a[kQuadLanes] = {&out[0], &out[1], &out[2], &out[3]};
  Fe* const out_b[kQuadLanes] = {&out[4], &out[5], &out[6], &out[7]};
  const QuadPair r = pow22523(QuadPair{load_lanes(in_a), load_lanes(in_b)});
  store_lanes(r.a, out_a);
  store_lanes(r.b, out_b);
}

}  // namespace velmora::ed25519
