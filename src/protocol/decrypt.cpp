#include <algorithm>
#include <cstring>

#include "platform/parallel.hpp"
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
      std::span<const std::uint8_t> pieces[kChunk];
      for (std::size_t j = 0; j < count; ++j) {
        pieces[j] = piece(points, kPointBytes, start + j);
      }
      Point decoded[kChunk];
      read_point_pieces(std::span<const std::span<const std::uint8_t>>(pieces, count),
                        std::span<Point>(decoded, count));
      for (std::size_t j = 0; j < count; ++j) {
        decoded[j] = mul_by_cofactor(decoded[j]);
      }
      Point shares[kChunk];
      mul_points(std::span<const Point>(decoded, count),
                 std::span<const Scalar* const>(keys, count), std::span<Point>(shares, count));
      PointBytes encoded[kChunk];
      encode_points(std::span<const Point>(shares, count), std::span<PointBytes>(encoded, count));
      std::memcpy(out.data() + start * kPointBytes, encoded, count * kPointBytes);
    }
  });
  return out;
}

}  // namespace velmora::protocol
