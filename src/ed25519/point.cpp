#include "ed25519/point.hpp"

#include <algorithm>
#include <cassert>

#include "ed25519/formulas.hpp"
#include "platform/ct.hpp"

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

namespace {

inline std::array<std::uint8_t, 32> encode_affine(const ExtendedPoint& p, const Fe& z_inv) {
  const Fe x = fe_mul(p.X, z_inv);
  std::array<std::uint8_t, 32> out = fe_to_bytes(fe_mul(p.Y, z_inv));
  out[31] = static_cast<std::uint8_t>(out[31] | (fe_is_negative(x) << 7));
  return out;
}

}  // namespace

// Z is never 0 for a curve point, so no factor of the running product vanishes. Chunks keep
// the prefix products on the stack; 64 points make the one inversion a small share. The Z of a
// product depends on its scalar: the prefix products are wiped.
void points_encode(std::span<const ExtendedPoint> points,
                   std::span<std::array<std::uint8_t, 32>> out) {
  constexpr std::size_t kChunk = 64;
  Fe prefix[kChunk];
  const ct::WipeOnExit wiped(prefix);
  for (std::size_t start = 0; start < points.size(); start += kChunk) {
    const std::size_t count = std::min(kChunk, points.size() - start);
    const ExtendedPoint* chunk = points.data() + start;
    Fe acc = fe_one();
    for (std::size_t i = 0; i < count; ++i) {
      prefix[i] = acc;
      acc = fe_mul(acc, chunk[i].Z);
    }
    acc = fe_invert(acc);
    for (std::size_t i = count; i-- > 0;) {
      const Fe z_inv = fe_mul(acc, prefix[i]);
      acc = fe_mul(acc, chunk[i].Z);
      out[start + i] = encode_affine(chunk[i], z_inv);
    }
  }
}

// x^2 = (y^2 - 1)/(d·y^2 + 1); the denominator is never 0 because -1/d is not a square.
namespace {

// u = y^2 - 1 and v = d·y^2 + 1 of the curve equation x^2 = u/v.
struct DecodeRatio {
  Fe y;
  Fe u;
  Fe v;
};
DecodeRatio decode_ratio(std::span<const std::uint8_t, 32> bytes) {
  const Fe y = fe_from_bytes(bytes);
  const Fe y2 = fe_sq(y);
  return DecodeRatio{y, fe_sub(y2, fe_one()), fe_add(fe_mul(fe_d(), y2), fe_one())};
}

// The point of y and the root x of x^2 = u/v, x negated when the sign bit is set. For x = 0
// the negation gives 0 again: the sign bit is ignored, not rejected.
ExtendedPoint from_root(const Fe& y, const Fe& root, std::uint8_t top_byte) {
  const Fe x = fe_cneg(root, top_byte >> 7);
  return ExtendedPoint{x, y, fe_one(), fe_mul(x, y)};
}

}  // namespace

std::optional<ExtendedPoint> point_decode_vartime(std::span<const std::uint8_t, 32> bytes) {
  const DecodeRatio r = decode_ratio(bytes);
  const SqrtRatio root = fe_sqrt_ratio(r.u, r.v);
  if (root.was_square == 0) {
    return std::nullopt;
  }
  return from_root(r.y, root.root, bytes[31]);
}

// y goes straight into out, u turns into the root in place: nothing is copied on the way.
std::size_t points_decode_vartime(std::span<const std::span<const std::uint8_t>> bytes,
                                  std::span<ExtendedPoint> out) {
  assert(bytes.size() <= kMaxBatch && out.size() == bytes.size());
  const std::size_t count = bytes.size();
  Fe u[kMaxBatch];
  Fe v[kMaxBatch];
  std::uint64_t was_square[kMaxBatch];
  for (std::size_t j = 0; j < count; ++j) {
    assert(bytes[j].size() == 32);
    const DecodeRatio r = decode_ratio(bytes[j].first<32>());
    out[j].Y = r.y;
    u[j] = r.u;
    v[j] = r.v;
  }
  fes_sqrt_ratio(std::span<Fe>(u, count), std::span<const Fe>(v, count),
                 std::span<std::uint64_t>(was_square, count));
  for (std::size_t j = 0; j < count; ++j) {
    if (was_square[j] == 0) {
      return j;
    }
    out[j] = from_root(out[j].Y, u[j], bytes[j][31]);
  }
  return count;
}

std::array<std::uint8_t, 32> point_encode(const ExtendedPoint& p) {
  return encode_affine(p, fe_invert(p.Z));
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
