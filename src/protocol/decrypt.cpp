#include <algorithm>
#include <cstring>

#include "platform/parallel.hpp"
#include "protocol/operations.hpp"
#include "protocol/pieces.hpp"

namespace velmora::protocol {

Bytes decrypt(std::span<const std::uint8_t> points, const Scalar& bank_key) {
  const std::size_t n = piece_count(points, kPointBytes);
  Bytes out(n * kPointBytes);
  // Each worker range is decoded and multiplied chunk by chunk, and each chunk's shares are
  // encoded together with one inversion.
  constexpr std::size_t kChunk = 2 * kEncodeChunk;
  parallel::for_ranges(n, 2 * kChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t start = begin; start < end; start += kChunk) {
      const std::size_t count = std::min(kChunk, end - start);
      Point shares[kChunk];
      for (std::size_t j = 0; j < count; ++j) {
        shares[j] = mul_point(read_point_piece(piece(points, kPointBytes, start + j)), bank_key);
      }
      PointBytes encoded[kChunk];
      encode_points(std::span<const Point>(shares, count), std::span<PointBytes>(encoded, count));
      std::memcpy(out.data() + start * kPointBytes, encoded, count * kPointBytes);
    }
  });
  return out;
}

}  // namespace velmora::protocol
