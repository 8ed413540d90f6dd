#pragma once

// The portable backend's policy for the multiplication schedules (scalar_mul/): one point in
// radix 2^51 limbs, the formulas of formulas.hpp. Internal to src/ed25519.

#include <cstdint>

#include "ed25519/formulas.hpp"
#include "ed25519/point.hpp"

namespace velmora::ed25519::portable {

struct Points {
  using Extended = ExtendedPoint;
  using Projective = ProjectivePoint;
  using Completed = CompletedPoint;
  using Cached = CachedPoint;
  using Digits = std::int8_t[kScalarDigits];
  using Digit = std::int8_t;

  static Extended identity() { return formulas::identity(); }
  static Cached to_cached(const Extended& p) { return formulas::to_cached(p); }
  static Extended to_extended(const Completed& c) { return formulas::to_extended(c); }
  static Projective to_projective(const Completed& c) { return formulas::to_projective(c); }
  static Projective to_projective(const Extended& p) { return formulas::to_projective(p); }
  static Completed dbl(const Projective& p) { return formulas::dbl(p); }
  static Completed add(const Extended& p, const Cached& q) { return formulas::add(p, q); }
  static Completed madd(const Extended& p, const NielsPoint& q) { return formulas::madd(p, q); }
  static Digit digit(const Digits& digits, int i) { return digits[i]; }
  static formulas::WordLookup<Cached> lookup() { return {formulas::cached_identity()}; }
  static formulas::WordLookup<NielsPoint> table_lookup() { return {formulas::niels_identity()}; }
};

}  // namespace velmora::ed25519::portable
