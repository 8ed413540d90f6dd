#include "ed25519/backend/backends.hpp"
#include "ed25519/formulas.hpp"
#include "ed25519/point.hpp"
#include "ed25519/scalar_digits.hpp"
#include "platform/ct.hpp"

namespace velmora::ed25519 {

// Fixed windows from the top: per digit four doublings and one addition of a selected
// multiple 0..8 of P (negated for negative digits). All points pass through complete
// formulas, so small-order components need no care. The doubling chain keeps only
// (X:Y:Z); T is made for the last doubling before each addition. The digits, the selected
// multiple and the partial sums depend on k: they are wiped on the way out.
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
  CachedPoint selected;
  CompletedPoint sum;
  ProjectivePoint q;
  ExtendedPoint r;
  const ct::WipeOnExit wiped(digits, selected, sum, q, r);
  recode_radix16(digits, k);

  formulas::select(selected, multiples, formulas::cached_identity(), digits[kScalarDigits - 1]);
  sum = formulas::add(formulas::identity(), selected);
  for (int i = kScalarDigits - 2; i >= 0; --i) {
    q = formulas::to_projective(sum);
    q = formulas::to_projective(formulas::dbl(q));
    q = formulas::to_projective(formulas::dbl(q));
    q = formulas::to_projective(formulas::dbl(q));
    r = formulas::to_extended(formulas::dbl(q));
    formulas::select(selected, multiples, formulas::cached_identity(), digits[i]);
    sum = formulas::add(r, selected);
  }
  return formulas::to_extended(sum);
}

void point_mul_x8_portable(const ExtendedPoint (&points)[kLanes], const Scalar32 (&scalars)[kLanes],
                           ExtendedPoint (&out)[kLanes]) {
  for (int lane = 0; lane < kLanes; ++lane) {
    out[lane] = point_mul_portable(points[lane], scalars[lane]);
  }
}

}  // namespace velmora::ed25519
