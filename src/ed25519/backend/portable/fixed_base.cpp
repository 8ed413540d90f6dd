#include "ed25519/backend/backends.hpp"
#include "ed25519/formulas.hpp"
#include "ed25519/point.hpp"
#include "ed25519/scalar_digits.hpp"
#include "platform/ct.hpp"

namespace velmora::ed25519 {

// k·P = sum over i of digit_i·16^i·P: one mixed addition per digit, no doubling. The digits
// are wiped on the way out. The selected entry and the sum of each step never have an address
// here (select, madd and to_extended are inline), so they stay in registers and the compiler's
// spill slots, which no wipe reaches; naming them for one would store them on every step, 5% of
// the multiplication's time.
ExtendedPoint fixed_base_mul_portable(const FixedBaseTable& table, Scalar32 k) {
  std::int8_t digits[kScalarDigits];
  const ct::WipeOnExit wiped(digits);
  recode_radix16(digits, k);
  ExtendedPoint sum = formulas::identity();
  for (int i = 0; i < kScalarDigits; ++i) {
    NielsPoint selected;
    formulas::select(selected, table.rows[i], formulas::niels_identity(), digits[i]);
    sum = formulas::to_extended(formulas::madd(sum, selected));
  }
  return sum;
}

void fixed_base_mul_x8_portable(const FixedBaseTable& table, const Scalar32 (&scalars)[kLanes],
                                ExtendedPoint (&out)[kLanes]) {
  for (int lane = 0; lane < kLanes; ++lane) {
    out[lane] = fixed_base_mul_portable(table, scalars[lane]);
  }
}

}  // namespace velmora::ed25519
