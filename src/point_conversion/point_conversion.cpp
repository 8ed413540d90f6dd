#include "point_conversion/point_conversion.hpp"

#include <algorithm>

#include "platform/ct.hpp"
#include "platform/fault.hpp"
#include "platform/messages.hpp"
#include "platform/rng.hpp"
#include "platform/scratch.hpp"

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
// The values before the square root; v = Z^2·M is the number whose inverse square root z
// is taken.
struct ConversionStart {
  Fe un;
  Fe un_plus_a;
  Fe m;
  Fe zm;
  Fe v;
  std::uint64_t ud_nonzero;
};

ConversionStart conversion_start(const Point& p) {
  const Fe un = ed25519::fe_add(p.Z, p.Y);
  const Fe ud = ed25519::fe_sub(p.Z, p.Y);
  const Fe un_plus_a = ed25519::fe_add(un, ed25519::fe_mul_small(ud, kMontgomeryA));
  const Fe half_m = ed25519::fe_mul(un, un_plus_a);
  const Fe m = ed25519::fe_neg(ed25519::fe_add(half_m, half_m));
  const Fe zm = ed25519::fe_mul(p.Z, m);
  return ConversionStart{
      un, un_plus_a, m, zm, ed25519::fe_mul(zm, p.Z), ed25519::fe_is_zero_ct(ud) ^ 1};
}

// The two random bits of a conversion: which of the two square roots (choice) and which of
// its roots, the non-negative r or p - r (root). The map reads r through r^2 only, so both
// roots give the same Point; drawing the second keeps bit 0 of a stored value uniform.
struct Choices {
  std::uint64_t choice;
  std::uint64_t root;
};

// Both from one 32-bit draw: its most significant bit is the choice, the next the root.
Choices draw_choices() {
  const std::uint32_t word = rng::next_u32();
  return Choices{word >> 31, (word >> 30) & 1};
}

Conversion conversion_finish(const Point& p, const ConversionStart& s,
                             const ed25519::SqrtRatio& inv_sqrt, Choices choices) {
  const Fe& z = inv_sqrt.root;
  Fe n = ed25519::fe_neg(s.un);
  ed25519::fe_cmov(n, ed25519::fe_neg(s.un_plus_a), choices.choice);
  const Fe r =
      ed25519::fe_cneg(ed25519::fe_abs(ed25519::fe_mul(ed25519::fe_mul(n, p.Z), z)), choices.root);
  const Fe inv_z = ed25519::fe_mul(s.zm, ed25519::fe_sq(z));
  const std::uint64_t x_negative = ed25519::fe_is_negative(ed25519::fe_mul(p.X, inv_z));

  Conversion out{ed25519::fe_to_bytes(r), 0};
  out.bytes[31] |= static_cast<std::uint8_t>(x_negative << 7);
  out.exists = inv_sqrt.was_square & (ed25519::fe_is_zero_ct(s.m) ^ 1) & s.ud_nonzero;
  return out;
}

Conversion convert(const Point& point, Choices choices) {
  const ConversionStart s = conversion_start(point);
  return conversion_finish(point, s, ed25519::fe_sqrt_ratio(ed25519::fe_one(), s.v), choices);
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

// Constants of the one-exponentiation map below, computed once.
struct MapConstants {
  Fe minus_a_c;         // -A·C for C = sqrt(-(A + 2)), the factor of Edwards x = C·u/v
  Fe one_minus_sqrtm1;  // 1 - i, i = sqrt(-1)
};

const MapConstants& map_constants() {
  static const MapConstants constants = [] {
    const Fe c = ed25519::fe_sqrt_ratio(ed25519::fe_neg(ed25519::fe_from_u64(kMontgomeryA + 2)),
                                        ed25519::fe_one())
                     .root;
    return MapConstants{ed25519::fe_neg(ed25519::fe_mul_small(c, kMontgomeryA)),
                        ed25519::fe_sub(ed25519::fe_one(), ed25519::fe_sqrtm1())};
  }();
  return constants;
}

}  // namespace

Fe elligator_map(const Fe& r) {
  const Fraction u = elligator_fraction(r);
  return ed25519::fe_mul(u.num, ed25519::fe_invert(u.den));
}

Fe montgomery_u(const Point& p) {
  // The inversion of 0 gives 0, which is the identity's u by convention.
  return ed25519::fe_mul(ed25519::fe_add(p.Z, p.Y), ed25519::fe_invert(ed25519::fe_sub(p.Z, p.Y)));
}

// The map and the conversion to Edwards form with a single square root of a ratio.
// With t = 1 + 2r^2, the candidates u1 = -A/t and u2 = -2A·r^2/t have
//   g(u1) = u1^3 + A·u1^2 + u1 = g1/t^3,  g1 = -A·(A^2 - A^2·t + t^2),
//   g(u2) = 2r^2·g(u1).
// Let z^2 = 1/V for V = g1·t^5 when V is a square (then u = u1), else z^2 = i/V (u = u2).
// The Edwards point of (u, v), v^2 = g(u), is x = C·u/v, y = (u - 1)/(u + 1), and only
// |x| is needed (the sign comes from the input), so any root v will do:
//   u1: v = g1·t·z and 1/z = z·V, so x = C·u1/v = -A·C·t^3·z;
//   u2: v = (1 + i)·r/(z·t^4) (since (1 + i)^2 = 2i), so x = -A·C·t^3·z·(1 - i)·r.
// y stays a fraction yn/yd = (un - t)/(un + t) in the point (x·yd : yn : yd : x·yn).
// yd = 0 would be u = -1 (the twist) and an x off the curve a failed decoding; the map
// reaches neither, and the check of the curve equation costs a few multiplications.
namespace {

// The values before the square root; z is the inverse square root of v = g1·t^5.
struct MapStart {
  Fe r;
  Fe two_r2;
  Fe t;
  Fe t3;
  Fe v;
  std::uint64_t sign;
};

MapStart map_start(std::span<const std::uint8_t, 32> bytes) {
  const Fe r = ed25519::fe_from_bytes(bytes);
  const Fe r2 = ed25519::fe_sq(r);
  const Fe two_r2 = ed25519::fe_add(r2, r2);
  const Fe t = ed25519::fe_add(ed25519::fe_one(), two_r2);
  const Fe t2 = ed25519::fe_sq(t);
  const Fe t3 = ed25519::fe_mul(t2, t);
  const Fe t5 = ed25519::fe_mul(ed25519::fe_sq(t2), t);
  const Fe a2 = ed25519::fe_from_u64(std::uint64_t{kMontgomeryA} * kMontgomeryA);
  const Fe g1 = ed25519::fe_neg(ed25519::fe_mul_small(
      ed25519::fe_add(ed25519::fe_sub(a2, ed25519::fe_mul(a2, t)), t2), kMontgomeryA));
  return MapStart{
      r, two_r2, t, t3, ed25519::fe_mul(g1, t5), static_cast<std::uint64_t>(bytes[31] >> 7)};
}

Point map_finish(const MapStart& s, const ed25519::SqrtRatio& root) {
  const MapConstants& k = map_constants();
  const Fe& z = root.root;
  const Fe x1 = ed25519::fe_mul(ed25519::fe_mul(k.minus_a_c, s.t3), z);
  Fe x = ed25519::fe_mul(x1, ed25519::fe_mul(k.one_minus_sqrtm1, s.r));
  ed25519::fe_cmov(x, x1, root.was_square);
  x = ed25519::fe_cneg(ed25519::fe_abs(x), s.sign);
  Fe un = ed25519::fe_neg(ed25519::fe_mul_small(s.two_r2, kMontgomeryA));
  ed25519::fe_cmov(un, ed25519::fe_neg(ed25519::fe_from_u64(kMontgomeryA)), root.was_square);
  const Fe yn = ed25519::fe_sub(un, s.t);
  const Fe yd = ed25519::fe_add(un, s.t);

  // -x^2·yd^2 + yn^2 = yd^2 + d·x^2·yn^2, the curve equation times yd^2.
  const Fe x2 = ed25519::fe_sq(x);
  const Fe yn2 = ed25519::fe_sq(yn);
  const Fe yd2 = ed25519::fe_sq(yd);
  const Fe lhs = ed25519::fe_sub(yn2, ed25519::fe_mul(x2, yd2));
  const Fe rhs = ed25519::fe_add(yd2, ed25519::fe_mul(ed25519::fe_d(), ed25519::fe_mul(x2, yn2)));
  if (ed25519::fe_is_zero(yd) || !ed25519::fe_equal(lhs, rhs)) {
    fail(std::string(messages::kElligatorInvalid));
  }
  return Point{ed25519::fe_mul(x, yd), yn, yd, ed25519::fe_mul(x, yn)};
}

// Runs start over count inputs, one batched inverse square root of the starts' v, then
// finish in input order; batches of ed25519::kMaxBatch on the stack.
template <typename Start, typename StartOf, typename FinishOf>
void batched_inverse_sqrt(std::size_t count, StartOf&& start_of, FinishOf&& finish_of) {
  constexpr std::size_t kGroup = ed25519::kMaxBatch;
  for (std::size_t i = 0; i < count; i += kGroup) {
    const std::size_t n = std::min(kGroup, count - i);
    scratch::Frame frame;
    const std::span<Start> starts = frame.take<Start>(n);
    Fe roots[kGroup];  // 1 until the square roots replace it
    Fe vs[kGroup];
    std::uint64_t was_square[kGroup];
    for (std::size_t j = 0; j < n; ++j) {
      starts[j] = start_of(i + j);
      roots[j] = ed25519::fe_one();
      vs[j] = starts[j].v;
    }
    ed25519::fes_sqrt_ratio(std::span<Fe>(roots, n), std::span<const Fe>(vs, n),
                            std::span<std::uint64_t>(was_square, n));
    for (std::size_t j = 0; j < n; ++j) {
      finish_of(i + j, starts[j], ed25519::SqrtRatio{was_square[j], roots[j]});
    }
  }
}

}  // namespace

Point from_representative(std::span<const std::uint8_t, 32> bytes) {
  const MapStart s = map_start(bytes);
  return map_finish(s, ed25519::fe_sqrt_ratio(ed25519::fe_one(), s.v));
}

void from_representatives(std::span<const Representative* const> in, std::span<Point> out) {
  batched_inverse_sqrt<MapStart>(
      in.size(), [&](std::size_t i) { return map_start(*in[i]); },
      [&](std::size_t i, const MapStart& s, const ed25519::SqrtRatio& root) {
        out[i] = map_finish(s, root);
      });
}

// Each point's bits are drawn, in order, with the start of its conversion.
void to_representatives(std::span<const Point> points,
                        std::span<std::optional<Representative>> out) {
  struct Start : ConversionStart {
    Choices choices;
  };
  batched_inverse_sqrt<Start>(
      points.size(),
      [&](std::size_t i) {
        return Start{{conversion_start(points[i])}, draw_choices()};
      },
      [&](std::size_t i, const Start& s, const ed25519::SqrtRatio& root) {
        out[i] = finish(conversion_finish(points[i], s, root, s.choices));
      });
}

std::optional<Representative> to_representative(const Point& point) {
  // The bits are drawn before the existence test, so a failed conversion consumes them too.
  return finish(convert(point, draw_choices()));
}

std::optional<Representative> to_representative_with_choice(const Point& point,
                                                            std::uint32_t choice,
                                                            std::uint32_t root) {
  return finish(convert(point, Choices{choice & 1, root & 1}));
}

}  // namespace velmora
