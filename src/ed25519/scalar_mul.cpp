#include "ed25519/formulas.hpp"
#include "ed25519/lanes.hpp"
#include "ed25519/point.hpp"
#include "ed25519/scalar_digits.hpp"
#include "platform/ct.hpp"

namespace velmora::ed25519 {

// Fixed windows from the top: per digit four doublings and one addition of a selected
// multiple 0..8 of P (negated for negative digits). All points pass through complete
// formulas, so small-order components need no care. The doubling chain keeps only
// (X:Y:Z); T is made for the last doubling before each addition.
ExtendedPoint point_mul_portable(const ExtendedPoint& p, Scalar32 k) {
  CachedPoint multiples[kDigitEntries];
  multiples[0] = formulas::to_cached(p);
  ExtendedPoint multiple = formulas::to_extended(formulas::dbl(formulas::to_projective(p)));
  for (int j = 1; j < kDigitEntries; ++j) {
    if (j > 1) {
      multiple = formulas::to_extended(formulas::add(multiple, multiples[0]));
    }
    multiples[j] = formulas::to_cached(multiple);
  }

  std::int8_t digits[kScalarDigits];
  recode_radix16(digits, k);

  CompletedPoint sum = formulas::add(
      formulas::identity(),
      formulas::select(multiples, formulas::cached_identity(), digits[kScalarDigits - 1]));
  for (int i = kScalarDigits - 2; i >= 0; --i) {
    ProjectivePoint q = formulas::to_projective(sum);
    q = formulas::to_projective(formulas::dbl(q));
    q = formulas::to_projective(formulas::dbl(q));
    q = formulas::to_projective(formulas::dbl(q));
    const ExtendedPoint r = formulas::to_extended(formulas::dbl(q));
    sum = formulas::add(r, formulas::select(multiples, formulas::cached_identity(), digits[i]));
  }
  ct::wipe(digits, sizeof digits);
  return formulas::to_extended(sum);
}

}  // namespace velmora::ed25519
