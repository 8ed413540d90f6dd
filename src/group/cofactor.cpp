#include <sodium.h>

#include <algorithm>
#include <array>

#include "group/group.hpp"
#include "platform/ct.hpp"

namespace velmora {

namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

// 8^-1 mod l, from libsodium's inversion modulo l.
const Bytes32& inverse_of_eight() {
  static const Bytes32 inverse = [] {
    Bytes32 eight{8};
    Bytes32 out{};
    crypto_core_ed25519_scalar_invert(out.data(), eight.data());
    return out;
  }();
  return inverse;
}

// l = (l - 1) + 1, with l - 1 = -1 mod l from libsodium.
Scalar group_order() {
  Bytes32 one{1};
  Scalar l;
  crypto_core_ed25519_scalar_negate(l.bytes.data(), one.data());
  std::size_t i = 0;
  while (++l.bytes[i] == 0) {  // public constant
    ++i;
  }
  return l;
}

// j·T for j = 0..7 and a point T of order 8. l·R is the small-order part of R times l (odd),
// so it has order exactly 8 when R's small-order part has; the first decodable candidate
// with 4·(l·R) not the identity will do.
std::array<Point, 8> compute_small_order_points() {
  const Scalar l = group_order();
  for (std::uint8_t seed = 3;; ++seed) {
    Bytes32 candidate{seed};
    const std::optional<Point> r = decode_point(candidate);
    if (!r) {
      continue;
    }
    const Point t = mul_point(*r, l);
    const Point t2 = add_points(t, t);
    if (points_equal(add_points(t2, t2), identity_point())) {
      continue;
    }
    std::array<Point, 8> out{identity_point(), t};
    for (std::size_t j = 2; j < out.size(); ++j) {
      out[j] = add_points(out[j - 1], t);
    }
    return out;
  }
}

}  // namespace

Point mul_by_cofactor(const Point& point) {
  return ed25519::point_double(ed25519::point_double(ed25519::point_double(point)));
}

Scalar divide_by_cofactor(const Scalar& k) {
  std::array<std::uint8_t, 64> wide{};
  const ct::WipeOnExit wiped(wide);
  std::copy(k.bytes.begin(), k.bytes.end(), wide.begin());
  Scalar reduced;
  crypto_core_ed25519_scalar_reduce(reduced.bytes.data(), wide.data());
  Scalar out;
  crypto_core_ed25519_scalar_mul(out.bytes.data(), reduced.bytes.data(), inverse_of_eight().data());
  // As secret as the key; MemorySanitizer cannot follow the mark through libsodium.
  ct::mark_secret(out.bytes.data(), out.bytes.size());
  return out;
}

Point small_order_point(std::uint32_t index) {
  static const std::array<Point, 8> points = compute_small_order_points();
  const std::uint64_t wanted = index & 7;
  Point out = points[0];
  for (std::uint64_t j = 1; j < points.size(); ++j) {
    const std::uint64_t bit = ct::equal(wanted, j);
    ed25519::fe_cmov(out.X, points[j].X, bit);
    ed25519::fe_cmov(out.Y, points[j].Y, bit);
    ed25519::fe_cmov(out.Z, points[j].Z, bit);
    ed25519::fe_cmov(out.T, points[j].T, bit);
  }
  return out;
}

}  // namespace velmora
