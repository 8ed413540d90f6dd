#include "ed25519/field.hpp"

#include <cassert>

#include "ed25519/backend/backends.hpp"
#include "platform/ct.hpp"

namespace velmora::ed25519 {

std::uint64_t fe_is_zero_ct(const Fe& a) {
  const Fe h = field_detail::canonical(a);
  return ct::is_zero(h.v[0] | h.v[1] | h.v[2] | h.v[3] | h.v[4]);
}

std::uint64_t fe_equal_ct(const Fe& a, const Fe& b) { return fe_is_zero_ct(fe_sub(a, b)); }

bool fe_is_zero(const Fe& a) { return fe_is_zero_ct(a) != 0; }
bool fe_equal(const Fe& a, const Fe& b) { return fe_equal_ct(a, b) != 0; }

std::uint64_t fe_is_negative(const Fe& a) {
  return ct::barrier<std::uint64_t>(field_detail::canonical(a).v[0] & 1);
}

Fe fe_cneg(const Fe& a, std::uint64_t bit) {
  Fe out = a;
  fe_cmov(out, fe_neg(a), bit);
  return out;
}

Fe fe_abs(const Fe& a) { return fe_cneg(a, fe_is_negative(a)); }

// With r = u·v^3·(u·v^7)^((p-5)/8), one finds v·r^2 = u·(u·v^7)^((p-1)/4) = u·x, where
// x = (u/v)^((p-1)/4) (as v^(2(p-1)) = 1 for v != 0) is a fourth root of unity: ±1 when
// u/v is a square, ±sqrt(-1) when it is not. So with i = sqrt(-1):
//   x = 1:  r^2 = u/v;          x = -1: (r·i)^2 = u/v;
//   x = i:  r^2 = i·u/v;        x = -i: (r·i)^2 = i·u/v.
// Multiplying by i exactly when v·r^2 is -u or -u·i gives a root of u/v or of i·u/v; the
// sign is then fixed to non-negative. For v = 0, r = 0 and only u = 0 matches.
namespace {

// u·v^3, and u·v^7 to raise to (p-5)/8.
struct SqrtRatioStart {
  Fe uv3;
  Fe uv7;
};
SqrtRatioStart sqrt_ratio_start(const Fe& u, const Fe& v) {
  const Fe v3 = fe_mul(fe_sq(v), v);
  const Fe v7 = fe_mul(fe_sq(v3), v);
  return SqrtRatioStart{fe_mul(u, v3), fe_mul(u, v7)};
}

SqrtRatio sqrt_ratio_finish(const Fe& u, const Fe& v, const Fe& uv3, const Fe& power) {
  Fe r = fe_mul(uv3, power);
  const Fe check = fe_mul(v, fe_sq(r));

  const Fe neg_u = fe_neg(u);
  const std::uint64_t correct_sign = fe_equal_ct(check, u);
  const std::uint64_t flipped_sign = fe_equal_ct(check, neg_u);
  const std::uint64_t flipped_sign_i = fe_equal_ct(check, fe_mul(neg_u, fe_sqrtm1()));

  fe_cmov(r, fe_mul(r, fe_sqrtm1()), flipped_sign | flipped_sign_i);
  return SqrtRatio{correct_sign | flipped_sign, fe_abs(r)};
}

}  // namespace

SqrtRatio fe_sqrt_ratio(const Fe& u, const Fe& v) {
  const SqrtRatioStart start = sqrt_ratio_start(u, v);
  return sqrt_ratio_finish(u, v, start.uv3, fe_pow22523(start.uv7));
}

// One batch on the stack: no allocation; u·v^7 is raised in place and each root written over
// its u. The values may be secret (conversions of secret points): they are wiped.
void fes_sqrt_ratio(std::span<Fe> u, std::span<const Fe> v, std::span<std::uint64_t> was_square) {
  assert(u.size() <= kMaxBatch && v.size() == u.size() && was_square.size() == u.size());
  const std::size_t count = u.size();
  Fe uv3[kMaxBatch];
  Fe powers[kMaxBatch];
  const ct::WipeOnExit wiped(uv3, powers);
  for (std::size_t j = 0; j < count; ++j) {
    const SqrtRatioStart start = sqrt_ratio_start(u[j], v[j]);
    uv3[j] = start.uv3;
    powers[j] = start.uv7;
  }
  fes_pow22523(std::span<Fe>(powers, count));
  for (std::size_t j = 0; j < count; ++j) {
    const SqrtRatio root = sqrt_ratio_finish(u[j], v[j], uv3[j], powers[j]);
    u[j] = root.root;
    was_square[j] = root.was_square;
  }
}

// Euler's criterion: a^((p-1)/2) is 1 for a non-zero square, -1 for a non-square and 0
// for 0; (p-1)/2 = 4·(p-5)/8 + 2.
std::uint64_t fe_is_square(const Fe& a) {
  const Fe chi = fe_mul(fe_sq(fe_sq(fe_pow22523(a))), fe_sq(a));
  return fe_equal_ct(chi, fe_neg(fe_one())) ^ 1;
}

}  // namespace velmora::ed25519
