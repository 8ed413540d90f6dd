#include <algorithm>

#include "protocol/operations.hpp"
#include "protocol/pieces.hpp"

namespace velmora::protocol {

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
    flags[i] = points_equal(expected, d);
  }
  return flags;
}

}  // namespace velmora::protocol
