#pragma once

// The point formulas, inline for the multiplication loops. Internal to src/ed25519.
// Every function is constant time in all inputs; arguments may alias (results are returned
// by value). Coordinates of stored points are tight; completed points hold loose sums.

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "ed25519/field.hpp"
#include "ed25519/point.hpp"
#include "platform/ct.hpp"

namespace velmora::ed25519::formulas {

inline ExtendedPoint identity() { return ExtendedPoint{fe_zero(), fe_one(), fe_one(), fe_zero()}; }
inline CachedPoint cached_identity() {
  return CachedPoint{fe_one(), fe_one(), fe_from_u64(2), fe_zero()};
}
inline NielsPoint niels_identity() { return NielsPoint{fe_one(), fe_one(), fe_zero(), 0}; }

// ((X:Z), (Y:T)) -> (X·T : Y·Z : Z·T : X·Y), 4M.
inline ExtendedPoint to_extended(const CompletedPoint& c) {
  return ExtendedPoint{fe_mul(c.X, c.T), fe_mul(c.Y, c.Z), fe_mul(c.Z, c.T), fe_mul(c.X, c.Y)};
}

// The same without T, 3M: enough when the next step is a doubling.
inline ProjectivePoint to_projective(const CompletedPoint& c) {
  return ProjectivePoint{fe_mul(c.X, c.T), fe_mul(c.Y, c.Z), fe_mul(c.Z, c.T)};
}

inline ProjectivePoint to_projective(const ExtendedPoint& p) {
  return ProjectivePoint{p.X, p.Y, p.Z};
}

inline CachedPoint to_cached(const ExtendedPoint& p) {
  return CachedPoint{fe_add(p.Y, p.X), fe_sub(p.Y, p.X), fe_add(p.Z, p.Z), fe_mul(p.T, fe_d2())};
}

// Doubling (dbl-2008-hwcd with a = -1), 4S. With A = X^2, B = Y^2, C = 2Z^2:
// x3 = 2xy/(y^2 - x^2) = (A + B - (X+Y)^2)/(A - B) and y3 = (y^2 + x^2)/(2 - y^2 + x^2)
// = (A + B)/(C + A - B); numerator and denominator of x3 are both negated, which leaves
// the point unchanged and keeps every subtraction's first operand small enough.
inline CompletedPoint dbl(const ProjectivePoint& p) {
  const Fe a = fe_sq(p.X);
  const Fe b = fe_sq(p.Y);
  const Fe c = fe_sq2(p.Z);
  const FeLoose a_plus_b = fe_add_loose(a, b);
  const Fe xy2 = fe_sq(fe_add_loose(p.X, p.Y));
  return CompletedPoint{fe_sub_loose(a_plus_b, xy2), a_plus_b, fe_sub_loose(a, b),
                        fe_sub_loose(fe_add_loose(c, a), b)};
}

// Unified addition (add-2008-hwcd-3 with a = -1, k = 2d), 4M; complete on this curve.
// A = (Y1-X1)(Y2-X2), B = (Y1+X1)(Y2+X2), C = 2d·T1·T2, D = 2·Z1·Z2, E = B - A, F = D - C,
// G = D + C, H = B + A; the sum is (E·F : G·H : F·G : E·H), i.e. (X:Z) = (E:G), (Y:T) = (H:F).
inline CompletedPoint add(const ExtendedPoint& p, const CachedPoint& q) {
  const Fe a = fe_mul(fe_sub_loose(p.Y, p.X), q.YminusX);
  const Fe b = fe_mul(fe_add_loose(p.Y, p.X), q.YplusX);
  const Fe c = fe_mul(p.T, q.T2d);
  const Fe d = fe_mul(p.Z, q.Z2);
  return CompletedPoint{fe_sub_loose(b, a), fe_add_loose(b, a), fe_add_loose(d, c),
                        fe_sub_loose(d, c)};
}

// The same with an affine addend (Z2 = 1), 3M.
inline CompletedPoint madd(const ExtendedPoint& p, const NielsPoint& q) {
  const Fe a = fe_mul(fe_sub_loose(p.Y, p.X), q.YminusX);
  const Fe b = fe_mul(fe_add_loose(p.Y, p.X), q.YplusX);
  const Fe c = fe_mul(p.T, q.XY2d);
  const FeLoose d = fe_add_loose(p.Z, p.Z);
  return CompletedPoint{fe_sub_loose(b, a), fe_add_loose(b, a), fe_add_loose(d, c),
                        fe_sub_loose(d, c)};
}

// -(x, y) = (-x, y): swaps y + x and y - x and negates the product term.
template <typename Addend>
inline void cneg_addend(Addend& q, std::uint64_t bit) {
  Fe swapped_plus = q.YplusX;
  fe_cmov(swapped_plus, q.YminusX, bit);
  fe_cmov(q.YminusX, q.YplusX, bit);
  q.YplusX = swapped_plus;
  if constexpr (requires { q.T2d; }) {
    fe_cmov(q.T2d, fe_neg(q.T2d), bit);
  } else {
    fe_cmov(q.XY2d, fe_neg(q.XY2d), bit);
  }
}

// |digit| and its sign, without branches: digit in [-8, 8].
struct DigitParts {
  std::uint64_t negative;
  std::uint64_t magnitude;
};
inline DigitParts split_digit(std::int8_t digit) {
  const auto bits = ct::barrier(static_cast<std::uint64_t>(static_cast<std::int64_t>(digit)));
  const std::uint64_t negative = bits >> 63;
  const std::uint64_t magnitude = (bits ^ (0 - negative)) + negative;
  return DigitParts{negative, magnitude};
}

// The lookup policy (scalar_mul/lookup.hpp) of a table of Addends in general-purpose and SSE2
// registers. The selected entry is secret: it is returned to the caller, which wipes it where it
// names it, and goes nowhere else in memory (the accumulator is a local the compiler keeps in
// registers). The masked moves work on pairs of words (one SSE2 register on x86-64), hence the
// addend types' even word counts.
template <typename Addend>
struct WordLookup {
  typedef std::uint64_t Pair __attribute__((vector_size(16)));
  static_assert(std::is_trivially_copyable_v<Addend> && sizeof(Addend) % sizeof(Pair) == 0);
  static constexpr std::size_t kPairs = sizeof(Addend) / sizeof(Pair);
  struct Words {
    Pair w[kPairs];
  };
  using Digit = std::int8_t;

  Addend identity_value;

  DigitParts split(Digit digit) const { return split_digit(digit); }
  Words identity() const {
    Words acc;
    std::memcpy(acc.w, &identity_value, sizeof acc.w);
    return acc;
  }
  static Pair matches(std::uint64_t magnitude, int j) {
    const std::uint64_t m = ct::mask_from_bit(ct::equal(magnitude, static_cast<std::uint64_t>(j)));
    return Pair{m, m};
  }
  static void take(Words& acc, const Addend& entry, Pair mask) {
    Pair words[kPairs];
    std::memcpy(words, &entry, sizeof words);
    for (std::size_t w = 0; w < kPairs; ++w) {
      acc.w[w] ^= mask & (acc.w[w] ^ words[w]);
    }
  }
  static Addend finish(const Words& acc, std::uint64_t negative) {
    Addend out;
    std::memcpy(&out, acc.w, sizeof out);
    cneg_addend(out, negative);
    return out;
  }
};

}  // namespace velmora::ed25519::formulas
