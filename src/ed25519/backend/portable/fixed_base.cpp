#include "ed25519/scalar_mul/fixed_base.hpp"

#include "ed25519/backend/backends.hpp"
#include "ed25519/backend/portable/points.hpp"
#include "ed25519/point.hpp"
#include "ed25519/scalar_digits.hpp"
#include "platform/ct.hpp"

namespace velmora::ed25519 {

ExtendedPoint fixed_base_mul_portable(const FixedBaseTable& table, const Scalar& k) {
  std::int8_t digits[kScalarDigits];
  const ct::WipeOnExit wiped(digits);
  recode_radix16(digits, k);
  return fixed_base_schedule(portable::Points{}, table, digits);
}

void fixed_base_mul_x8_portable(const FixedBaseTable& table, LaneScalars scalars,
                                ExtendedPoint (&out)[kLanes]) {
  for (int lane = 0; lane < kLanes; ++lane) {
    out[lane] = fixed_base_mul_portable(table, *scalars[lane]);
  }
}

}  // namespace velmora::ed25519
