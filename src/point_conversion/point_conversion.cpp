#include "point_conversion/point_conversion.hpp"

#include "platform/ct.hpp"
#include "platform/fault.hpp"
#include "platform/messages.hpp"
#include "platform/rng.hpp"

namespace velmora {

namespace {

using ed25519::Fe;

constexpr std::uint32_t kMontgomeryA = 486662;

// A Montgomery u as a fraction num/den, den never zero.
struct Fraction {
  Fe num;
  Fe den;
};

// The Elligator 2 map without its division. With t = 1 + 2r^2 (never 0: -1/2 is not a
// square) and w = -A/t,
//   e = w^3 + A·w^2 + w = -A·(A^2 - A^2·t + t^2) / t^3,
// and e·t^4 = -A·t·(A^2 - A^2·t + t^2) is a square exactly when e is. The other candidate is
//   -w - A = A/t - A = -2A·r^2 / t,
// so both share the denominator t and one Legendre symbol decides between them.
Fraction elligator_fraction(const Fe& r) {
  const Fe r2 = ed25519::fe_sq(r);
  const Fe two_r2 = ed25519::fe_add(r2, r2);
  const Fe t = ed25519::fe_add(ed25519::fe_one(), two_r2);
  const Fe a2 = ed25519::fe_from_u64(std::uint64_t{kMontgomeryA} * kMontgomeryA);
  const Fe q = ed25519::fe_add(ed25519::fe_sub(a2, ed25519::fe_mul(a2, t)), ed25519::fe_sq(t));
  const Fe e_scaled = ed25519::fe_neg(ed25519::fe_mul_small(ed25519::fe_mul(q, t), kMontgomeryA));
  const std::uint64_t w_on_curve = ed25519::fe_is_square(e_scaled);

  Fe num = ed25519::fe_neg(ed25519::fe_mul_small(two_r2, kMontgomeryA));
  ed25519::fe_cmov(num, ed25519::fe_neg(ed25519::fe_from_u64(kMontgomeryA)), w_on_curve);
  return {num, t};
}

struct Conversion {
  Representative bytes;
  std::uint64_t exists;  // 0 or 1; secret until the caller declassifies it
};

// Write u = un/ud with un = Z + Y, ud = Z - Y (ud = 0 only for the identity, whose u is
// taken as 0 and has no Representative). The two square roots asked for are
//   choice 0: r^2 = -u/(2(u + A))   = N0/D0, N0 = -un,          D0 = 2(un + A·ud)
//   choice 1: r^2 = -(u + A)/(2u)   = N1/D1, N1 = -(un + A·ud), D1 = 2·un
// and both have N·D = M = -2·un·(un + A·ud) = ud^2·w for w = -2u(u + A): a Representative
// exists exactly when M is a non-zero square. One inverse square root z = 1/sqrt(Z^2·M)
// then gives everything:
//   (N·Z·z)^2 = N/D, so r = |N·Z·z|;
//   Z·M·z^2 = 1/Z, so x = X·Z·M·z^2, and bit 255 is the sign of x.
// Decoding r gives the Point with the y of P and the non-negative x, so it equals P exactly
// when x is non-negative; the sign of x is therefore the bit that such a comparison sets.
// Constant time in the point and the choice.
Conversion convert(const Point& point, std::uint64_t choice) {
  const ed25519::ExtendedPoint& p = point.p;
  const Fe un = ed25519::fe_add(p.Z, p.Y);
  const Fe ud = ed25519::fe_sub(p.Z, p.Y);
  const Fe un_plus_a = ed25519::fe_add(un, ed25519::fe_mul_small(ud, kMontgomeryA));
  const Fe half_m = ed25519::fe_mul(un, un_plus_a);
  const Fe m = ed25519::fe_neg(ed25519::fe_add(half_m, half_m));
  const Fe zm = ed25519::fe_mul(p.Z, m);
  const ed25519::SqrtRatio inv_sqrt =
      ed25519::fe_sqrt_ratio(ed25519::fe_one(), ed25519::fe_mul(zm, p.Z));
  const Fe& z = inv_sqrt.root;

  Fe n = ed25519::fe_neg(un);
  ed25519::fe_cmov(n, ed25519::fe_neg(un_plus_a), choice);
  const Fe r = ed25519::fe_abs(ed25519::fe_mul(ed25519::fe_mul(n, p.Z), z));
  const Fe inv_z = ed25519::fe_mul(zm, ed25519::fe_sq(z));
  const std::uint64_t x_negative = ed25519::fe_is_negative(ed25519::fe_mul(p.X, inv_z));

  Conversion out{ed25519::fe_to_bytes(r), 0};
  out.bytes[31] |= static_cast<std::uint8_t>(x_negative << 7);
  out.exists =
      inv_sqrt.was_square & (ed25519::fe_is_zero_ct(m) ^ 1) & (ed25519::fe_is_zero_ct(ud) ^ 1);
  return out;
}

std::optional<Representative> finish(const Conversion& conversion) {
  // Whether a Representative exists is the one fact made public: the caller retries with
  // fresh randomness when it does not, and the retry is visible anyway.
  const std::uint64_t exists = ct::declassify_value(conversion.exists);
  if (exists == 0) {
    return std::nullopt;
  }
  return conversion.bytes;
}

}  // namespace

Fe elligator_map(const Fe& r) {
  const Fraction u = elligator_fraction(r);
  return ed25519::fe_mul(u.num, ed25519::fe_invert(u.den));
}

Fe montgomery_u(const Point& point) {
  // The inversion of 0 gives 0, which is the identity's u by convention.
  const ed25519::ExtendedPoint& p = point.p;
  return ed25519::fe_mul(ed25519::fe_add(p.Z, p.Y), ed25519::fe_invert(ed25519::fe_sub(p.Z, p.Y)));
}

// y = (u - 1)/(u + 1) = yn/yd and x^2 = (y^2 - 1)/(d·y^2 + 1) = (yn^2 - yd^2)/(d·yn^2 + yd^2):
// one square root of a ratio gives the affine x, and (x·yd : yn : yd : x·yn) is the point
// without inverting yd. yd = 0 would be u = -1 (a point of the twist) and a non-square
// ratio a y off the curve; the map reaches neither.
Point from_representative(std::span<const std::uint8_t, 32> bytes) {
  const Fe r = ed25519::fe_from_bytes(bytes);
  const std::uint64_t sign = bytes[31] >> 7;
  const Fraction u = elligator_fraction(r);
  const Fe yn = ed25519::fe_sub(u.num, u.den);
  const Fe yd = ed25519::fe_add(u.num, u.den);
  const Fe yn2 = ed25519::fe_sq(yn);
  const Fe yd2 = ed25519::fe_sq(yd);
  const ed25519::SqrtRatio x = ed25519::fe_sqrt_ratio(
      ed25519::fe_sub(yn2, yd2), ed25519::fe_add(ed25519::fe_mul(ed25519::fe_d(), yn2), yd2));
  if (ed25519::fe_is_zero(yd) || x.was_square == 0) {
    fail(std::string(messages::kElligatorInvalid));
  }
  const Fe signed_x = ed25519::fe_cneg(x.root, sign);
  return Point{{ed25519::fe_mul(signed_x, yd), yn, yd, ed25519::fe_mul(signed_x, yn)}};
}

std::optional<Representative> to_representative(const Point& point) {
  // The bit is drawn before the existence test, so a failed conversion consumes it too.
  const std::uint64_t choice = rng::next_u32() >> 31;
  return finish(convert(point, choice));
}

std::optional<Representative> to_representative_with_choice(const Point& point,
                                                            std::uint32_t choice) {
  return finish(convert(point, choice & 1));
}

}  // namespace velmora
