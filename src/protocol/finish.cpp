#include <algorithm>

#include "ed25519/field.hpp"
#include "platform/ct.hpp"
#include "platform/scratch.hpp"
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
  const std::size_t n =
      std::min({piece_count(sender_points, kPointBytes), piece_count(receiver_points, kPointBytes),
                piece_count(gamma_points, kPointBytes), piece_count(delta_points, kPointBytes)});
  std::vector<bool> flags(n);
  // On the calling thread, a chunk of records at a time: every record of the chunk is read in
  // record order first, so the fault reported is still the first one; then the chunk's t·G
  // are computed together.
  constexpr std::size_t kChunk = 2 * kEncodeChunk;
  const Scalar* keys[kChunk];
  std::fill(std::begin(keys), std::end(keys), &tessara_key);
  for (std::size_t start = 0; start < n; start += kChunk) {
    const std::size_t count = std::min(kChunk, n - start);
    scratch::Frame frame;
    const std::span<Point> shares = frame.take<Point>(count);
    const std::span<Point> gammas = frame.take<Point>(count);
    const std::span<Point> deltas = frame.take<Point>(count);
    const std::span<Point> decoded = frame.take<Point>(4 * count);
    const std::span<Point> tg = frame.take<Point>(count);
    std::span<const std::uint8_t> pieces[4 * kChunk];
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t i = start + j;
      pieces[4 * j] = piece(sender_points, kPointBytes, i);
      pieces[4 * j + 1] = piece(receiver_points, kPointBytes, i);
      pieces[4 * j + 2] = piece(gamma_points, kPointBytes, i);
      pieces[4 * j + 3] = piece(delta_points, kPointBytes, i);
    }
    read_point_pieces(std::span<const std::span<const std::uint8_t>>(pieces, 4 * count), decoded);
    for (std::size_t j = 0; j < count; ++j) {
      gammas[j] = decoded[4 * j + 2];
      deltas[j] = decoded[4 * j + 3];
      shares[j] = add_points(decoded[4 * j], decoded[4 * j + 1]);
    }
    mul_points(gammas, std::span<const Scalar* const>(keys, count), tg);
    for (std::size_t j = 0; j < count; ++j) {
      const Point expected = add_points(shares[j], tg[j]);
      // The flag is the call's result and is published: declassified here on purpose.
      flags[start + j] = ct::declassify_value(equal_ct(expected, deltas[j])) == 1;
    }
  }
  return flags;
}

}  // namespace velmora::protocol
