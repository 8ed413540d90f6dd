#include "ed25519/scalar_mul/variable_base.hpp"

#include "ed25519/backend/backends.hpp"
#include "ed25519/backend/portable/points.hpp"
#include "ed25519/point.hpp"
#include "ed25519/scalar_digits.hpp"
#include "platform/ct.hpp"

namespace velmora::ed25519 {

ExtendedPoint point_mul_portable(const ExtendedPoint& p, const Scalar& k) {
  std::int8_t digits[kScalarDigits];
  const ct::WipeOnExit wiped(digits);
  recode_radix16(digits, k);
  VariableBaseWork<portable::Points> work;
  return variable_base_schedule(portable::Points{}, p, digits, work);
}

void point_mul_x8_portable(const ExtendedPoint (&points)[kLanes], LaneScalars scalars,
                           ExtendedPoint (&out)[kLanes]) {
  for (int lane = 0; lane < kLanes; ++lane) {
    out[lane] = point_mul_portable(points[lane], *scalars[lane]);
  }
}

}  // namespace velmora::ed25519
