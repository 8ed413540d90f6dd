#include <algorithm>
#include <cstring>

#include "platform/fault.hpp"
#include "platform/messages.hpp"
#include "platform/parallel.hpp"
#include "platform/scratch.hpp"
#include "protocol/masks.hpp"
#include "protocol/operations.hpp"
#include "protocol/record_blobs.hpp"
#include "protocol/record_loops.hpp"

namespace velmora::protocol {

namespace {

constexpr std::size_t kChunk = 2 * kEncodeChunk;

// The masks that a masked decryption adds to its shares; none without a seed.
struct ShareMasks {
  const MaskSeed* seed = nullptr;
  MaskSide side = MaskSide::sender;
};

// Pieces [first, last) of the blob, answered into out at the same offsets. Each worker range
// goes chunk by chunk: decode, multiply the chunk's points together, add the chunk's masks (if
// any; record i's mask is made from its index i alone), encode them with one shared inversion.
void decrypt_pieces(std::span<const std::uint8_t> points, const Scalar& key_over_eight,
                    std::size_t first, std::size_t last, std::uint8_t* out,
                    const ShareMasks& masks = {}) {
  parallel::for_ranges(last - first, kChunk, [&](std::size_t range_begin, std::size_t range_end) {
    const std::size_t end = first + range_end;
    for (std::size_t start = first + range_begin; start < end; start += kChunk) {
      const std::size_t count = std::min(kChunk, end - start);
      scratch::Frame frame;
      const std::span<Point> decoded = frame.take<Point>(count);
      const std::span<Point> shares = frame.take<Point>(count);
      const std::span<PointBytes> encoded = frame.take<PointBytes>(count);
      std::span<const std::uint8_t>* const pieces =
          frame.take<std::span<const std::uint8_t>>(count).data();
      for (std::size_t j = 0; j < count; ++j) {
        pieces[j] = piece(points, kPointBytes, start + j);
      }
      read_point_pieces(std::span<const std::span<const std::uint8_t>>(pieces, count), decoded);
      for (std::size_t j = 0; j < count; ++j) {
        decoded[j] = mul_by_cofactor(decoded[j]);
      }
      mul_points(decoded, std::span<const Scalar>(&key_over_eight, 1), shares);
      if (masks.seed != nullptr) {
        add_masks(*masks.seed, masks.side, start, shares);
      }
      encode_points(shares, encoded);
      std::memcpy(out + start * kPointBytes, encoded.data(), count * kPointBytes);
    }
  });
}

void check_output(std::span<std::uint8_t> out, std::size_t n) {
  if (out.size() != n * kPointBytes) {
    fail(messages::fill(messages::kOutputLength, {out.size(), n * kPointBytes}));
  }
}

}  // namespace

// Each point P is answered with x·P' for its prime-order part P', computed as
// (x/8 mod l)·(8·P): for a point of prime order that is x·P, and a small-order component,
// which a blinded query never has, cannot make the answer depend on x modulo 8.
Bytes decrypt(std::span<const std::uint8_t> points, const Scalar& bank_key) {
  const std::size_t n = piece_count(points, kPointBytes);
  Bytes out(n * kPointBytes);
  const Scalar key_over_eight = divide_by_cofactor(bank_key);
  decrypt_pieces(points, key_over_eight, 0, n, out.data());
  return out;
}

void decrypt_into(std::span<const std::uint8_t> points, const Scalar& bank_key,
                  std::span<std::uint8_t> out, const Checkpoint& checkpoint) {
  const std::size_t n = piece_count(points, kPointBytes);
  check_output(out, n);
  const Scalar key_over_eight = divide_by_cofactor(bank_key);
  // Slices of whole chunks, so that the chunks and worker ranges are those of one call.
  for_slices(n, Checkpoint::kRecordStride, [&](std::size_t first, std::size_t last) {
    decrypt_pieces(points, key_over_eight, first, last, out.data());
    checkpoint(last, n);
  });
}

void decrypt_masked_into(std::span<const std::uint8_t> points, const Scalar& bank_key,
                         std::span<const std::uint8_t, kMaskKeyBytes> own_mask_secret,
                         std::span<const std::uint8_t, kMaskKeyBytes> peer_mask_public,
                         MaskSide side, std::span<const std::uint8_t, kBatchIdBytes> batch_id,
                         std::span<std::uint8_t> out, const Checkpoint& checkpoint) {
  const std::size_t n = piece_count(points, kPointBytes);
  check_output(out, n);
  const MaskSeed seed = mask_seed(own_mask_secret, peer_mask_public, side, batch_id, n);
  const Scalar key_over_eight = divide_by_cofactor(bank_key);
  for_slices(n, Checkpoint::kRecordStride, [&](std::size_t first, std::size_t last) {
    decrypt_pieces(points, key_over_eight, first, last, out.data(), {&seed, side});
    checkpoint(last, n);
  });
}

}  // namespace velmora::protocol
