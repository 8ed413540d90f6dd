#include "ed25519/point.hpp"

#include "ed25519/formulas.hpp"

namespace velmora::ed25519 {

ExtendedPoint point_identity() { return formulas::identity(); }

namespace {

// B has y = 4/5 and the non-negative x of the curve equation x^2 = (y^2 - 1)/(d·y^2 + 1).
ExtendedPoint compute_base() {
  const Fe y = fe_mul(fe_from_u64(4), fe_invert(fe_from_u64(5)));
  const Fe y2 = fe_sq(y);
  const Fe x = fe_sqrt_ratio(fe_sub(y2, fe_one()), fe_add(fe_mul(fe_d(), y2), fe_one())).root;
  return ExtendedPoint{x, y, fe_one(), fe_mul(x, y)};
}

}  // namespace

const ExtendedPoint& point_base() {
  static const ExtendedPoint base = compute_base();
  return base;
}

std::array<std::uint8_t, 32> point_encode(const ExtendedPoint& p) {
  const Fe z_inv = fe_invert(p.Z);
  const Fe x = fe_mul(p.X, z_inv);
  std::array<std::uint8_t, 32> out = fe_to_bytes(fe_mul(p.Y, z_inv));
  out[31] = static_cast<std::uint8_t>(out[31] | (fe_is_negative(x) << 7));
  return out;
}

// x^2 = (y^2 - 1)/(d·y^2 + 1); the denominator is never 0 because -1/d is not a square.
std::optional<ExtendedPoint> point_decode_vartime(std::span<const std::uint8_t, 32> bytes) {
  const Fe y = fe_from_bytes(bytes);
  const Fe y2 = fe_sq(y);
  const SqrtRatio root = fe_sqrt_ratio(fe_sub(y2, fe_one()), fe_add(fe_mul(fe_d(), y2), fe_one()));
  if (root.was_square == 0) {
    return std::nullopt;
  }
  // For x = 0 the negation gives 0 again: the sign bit is ignored, not rejected.
  const Fe x = fe_cneg(root.root, bytes[31] >> 7);
  return ExtendedPoint{x, y, fe_one(), fe_mul(x, y)};
}

ExtendedPoint point_add(const ExtendedPoint& a, const ExtendedPoint& b) {
  return formulas::to_extended(formulas::add(a, formulas::to_cached(b)));
}

ExtendedPoint point_double(const ExtendedPoint& a) {
  return formulas::to_extended(formulas::dbl(formulas::to_projective(a)));
}

ExtendedPoint point_neg(const ExtendedPoint& a) {
  return ExtendedPoint{fe_neg(a.X), a.Y, a.Z, fe_neg(a.T)};
}

bool point_equal_vartime(const ExtendedPoint& a, const ExtendedPoint& b) {
  return fe_equal(fe_mul(a.X, b.Z), fe_mul(b.X, a.Z)) &&
         fe_equal(fe_mul(a.Y, b.Z), fe_mul(b.Y, a.Z));
}

// Projective curve equation: (-X^2 + Y^2)·Z^2 = Z^4 + d·X^2·Y^2.
bool point_is_valid_vartime(const ExtendedPoint& p) {
  if (fe_is_zero(p.Z)) {
    return false;
  }
  const Fe x2 = fe_sq(p.X);
  const Fe y2 = fe_sq(p.Y);
  const Fe z2 = fe_sq(p.Z);
  const Fe lhs = fe_mul(fe_sub(y2, x2), z2);
  const Fe rhs = fe_add(fe_sq(z2), fe_mul(fe_d(), fe_mul(x2, y2)));
  return fe_equal(lhs, rhs) && fe_equal(fe_mul(p.X, p.Y), fe_mul(p.Z, p.T));
}

}  // namespace velmora::ed25519
