#include <algorithm>
#include <cstring>

#include "platform/parallel.hpp"
#include "platform/scratch.hpp"
#include "protocol/operations.hpp"
#include "protocol/pieces.hpp"

namespace velmora::protocol {

// Each point P is answered with x·P' for its prime-order part P', computed as
// (x/8 mod l)·(8·P): for a point of prime order that is x·P, and a small-order component,
// which a blinded query never has, cannot make the answer depend on x modulo 8.
Bytes decrypt(std::span<const std::uint8_t> points, const Scalar& bank_key) {
  const std::size_t n = piece_count(points, kPointBytes);
  Bytes out(n * kPointBytes);
  const Scalar key_over_eight = divide_by_cofactor(bank_key);
  // Each worker range goes chunk by chunk: decode, multiply the chunk's points together,
  // encode them with one shared inversion.
  constexpr std::size_t kChunk = 2 * kEncodeChunk;
  parallel::for_ranges(n, kChunk, [&](std::size_t begin, std::size_t end) {
    const Scalar* keys[kChunk];
    std::fill(std::begin(keys), std::end(keys), &key_over_eight);
    for (std::size_t start = begin; start < end; start += kChunk) {
      const std::size_t count = std::min(kChunk, end - start);
      scratch::Frame frame;
      const std::span<Point> decoded = frame.take<Point>(count);
      const std::span<Point> shares = frame.take<Point>(count);
      const std::span<PointBytes> encoded = frame.take<PointBytes>(count);
      std::span<const std::uint8_t> pieces[kChunk];
      for (std::size_t j = 0; j < count; ++j) {
        pieces[j] = piece(points, kPointBytes, start + j);
      }
      read_point_pieces(std::span<const std::span<const std::uint8_t>>(pieces, count), decoded);
      for (std::size_t j = 0; j < count; ++j) {
        decoded[j] = mul_by_cofactor(decoded[j]);
      }
      mul_points(decoded, std::span<const Scalar* const>(keys, count), shares);
      encode_points(shares, encoded);
      std::memcpy(out.data() + start * kPointBytes, encoded.data(), count * kPointBytes);
    }
  });
  return out;
}

}  // namespace velmora::protocol
