#include <algorithm>

#include "ed25519/field.hpp"
#include "platform/ct.hpp"
#include "protocol/operations.hpp"
#include "protocol/pieces.hpp"

namespace velmora::protocol {

namespace {

// Group equality in constant time: t·G depends on the tessara key, so the comparison must
// not stop at the first differing limb. Returns 1 or 0.
std::uint64_t equal_ct(const Point& a, const Point& b) {
  using namespace ed25519;
  return fe_equal_ct(fe_mul(a.p.X, b.p.Z), fe_mul(b.p.X, a.p.Z)) &
         fe_equal_ct(fe_mul(a.p.Y, b.p.Z), fe_mul(b.p.Y, a.p.Z));
}

}  // namespace

std::vector<bool> finish(std::span<const std::uint8_t> sender_points,
                         std::span<const std::uint8_t> receiver_points,
                         std::span<const std::uint8_t> gamma_points,
                         std::span<const std::uint8_t> delta_points, const Scalar& tessara_key) {
  const std::size_t n = std::min({piece_count(sender_points, kPointBytes),
                                  piece_count(receiver_points, kPointBytes),
                                  piece_count(gamma_points, kPointBytes),
                                  piece_count(delta_points, kPointBytes)});
  std::vector<bool> flags(n);
  // Record by record on the calling thread, so the fault reported is the first one.
  for (std::size_t i = 0; i < n; ++i) {
    const Point s = read_point_piece(piece(sender_points, kPointBytes, i));
    const Point r = read_point_piece(piece(receiver_points, kPointBytes, i));
    const Point g = read_point_piece(piece(gamma_points, kPointBytes, i));
    const Point d = read_point_piece(piece(delta_points, kPointBytes, i));
    const Point expected = add_points(add_points(s, r), mul_point(g, tessara_key));
    // The flag is the call's result and is published: declassified here on purpose.
    flags[i] = ct::declassify_value(equal_ct(expected, d)) == 1;
  }
  return flags;
}

}  // namespace velmora::protocol
