#include <algorithm>

#include "platform/parallel.hpp"
#include "protocol/operations.hpp"
#include "protocol/pieces.hpp"

namespace velmora::protocol {

Bytes decrypt(std::span<const std::uint8_t> points, const Scalar& bank_key) {
  const std::size_t n = piece_count(points, kPointBytes);
  Bytes out(n * kPointBytes);
  parallel::for_each_index(n, kCurveGrain, [&](std::size_t i) {
    const Point point = read_point_piece(piece(points, kPointBytes, i));
    const PointBytes share = encode_point(mul_point(point, bank_key));
    std::copy(share.begin(), share.end(), out.begin() + static_cast<std::ptrdiff_t>(i * kPointBytes));
  });
  return out;
}

}  // namespace velmora::protocol
