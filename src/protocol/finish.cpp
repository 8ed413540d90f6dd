/*
 * Decides, record by record, whether S + R + t·G equals D for four parallel blobs of encoded
 * points. Both entry points take the record count from the shortest blob and hand index ranges to
 * one shared worker routine, which decodes, multiplies and compares a chunk at a time. One entry
 * point returns the flags in a fresh vector; the other fills the caller's buffer slice by slice,
 * with a checkpoint after each slice.
 */
#include <algorithm>

#include "platform/ct.hpp"
#include "platform/fault.hpp"
#include "platform/messages.hpp"
#include "platform/scratch.hpp"
#include "protocol/operations.hpp"
#include "protocol/record_blobs.hpp"
#include "protocol/record_loops.hpp"

namespace velmora::protocol {

namespace {

// Records [first, last) into flags[first, last), on the pool, a chunk of records at a time:
// every record of a chunk is read in record order first, then the chunk's t·G are computed
// together. Of several faulting records the first in record order is reported, as on one
// thread.
void finish_records(std::span<const std::uint8_t> sender_points,
                    std::span<const std::uint8_t> receiver_points,
                    std::span<const std::uint8_t> gamma_points,
                    std::span<const std::uint8_t> delta_points, const Scalar& tessara_key,
                    std::size_t first, std::size_t last, std::uint8_t* flags) {
  constexpr std::size_t kChunk = 2 * kEncodeChunk;
  // Ranges count from 0, not from first: with first = 1000, the range [64, 128) covers records
  // 1064 to 1127. Adding first back makes start + j an absolute index into both blobs and flags,
  // so workers write disjoint bytes.
  for_ranges_first_fault(last - first, kChunk, [&](std::size_t range_begin, std::size_t range_end) {
    const std::size_t end = first + range_end;
    for (std::size_t start = first + range_begin; start < end; start += kChunk) {
      const std::size_t count = std::min(kChunk, end - start);
      scratch::Frame frame;
      const std::span<Point> shares = frame.take<Point>(count);
      const std::span<Point> gammas = frame.take<Point>(count);
      const std::span<Point> deltas = frame.take<Point>(count);
      // Four points per record, in the order S, R, G, D: record 3 of the chunk sits at 12 to 15.
      // This interleaving puts all of one record's points before the next one's, which the fault
      // order relies on.
      const std::span<Point> decoded = frame.take<Point>(4 * count);
      const std::span<Point> tg = frame.take<Point>(count);
      const std::span<std::span<const std::uint8_t>> pieces =
          frame.take<std::span<const std::uint8_t>>(4 * count);
      for (std::size_t j = 0; j < count; ++j) {
        const std::size_t i = start + j;
        pieces[4 * j] = piece(sender_points, kPointBytes, i);
        pieces[4 * j + 1] = piece(receiver_points, kPointBytes, i);
        pieces[4 * j + 2] = piece(gamma_points, kPointBytes, i);
        pieces[4 * j + 3] = piece(delta_points, kPointBytes, i);
      }
      read_point_pieces(pieces, decoded);
      for (std::size_t j = 0; j < count; ++j) {
        gammas[j] = decoded[4 * j + 2];
        deltas[j] = decoded[4 * j + 3];
        shares[j] = add_points(decoded[4 * j], decoded[4 * j + 1]);
      }
      // A span of one scalar multiplies every gamma of the chunk by the same key.
      mul_points(gammas, std::span<const Scalar>(&tessara_key, 1), tg);
      for (std::size_t j = 0; j < count; ++j) {
        const Point expected = add_points(shares[j], tg[j]);
        // t·G depends on the tessara key: compared in constant time. The flag is the call's
        // result and is published: declassified here on purpose.
        flags[start + j] =
            static_cast<std::uint8_t>(ct::declassify_value(points_equal_ct(expected, deltas[j])));
      }
    }
  });
}

std::size_t record_count(std::span<const std::uint8_t> sender_points,
                         std::span<const std::uint8_t> receiver_points,
                         std::span<const std::uint8_t> gamma_points,
                         std::span<const std::uint8_t> delta_points) {
  // Blobs of 5, 5, 4 and 5 pieces give 4 records; the surplus pieces are never decoded.
  return std::min({piece_count(sender_points, kPointBytes),
                   piece_count(receiver_points, kPointBytes),
                   piece_count(gamma_points, kPointBytes), piece_count(delta_points, kPointBytes)});
}

}  // namespace

std::vector<bool> finish(std::span<const std::uint8_t> sender_points,
                         std::span<const std::uint8_t> receiver_points,
                         std::span<const std::uint8_t> gamma_points,
                         std::span<const std::uint8_t> delta_points, const Scalar& tessara_key) {
  const std::size_t n = record_count(sender_points, receiver_points, gamma_points, delta_points);
  // Bytes rather than vector<bool> here, because its packed bits share words and workers writing
  // neighbouring flags would race.
  std::vector<std::uint8_t> bytes(n);
  finish_records(sender_points, receiver_points, gamma_points, delta_points, tessara_key, 0, n,
                 bytes.data());
  return std::vector<bool>(bytes.begin(), bytes.end());
}

void finish_into(std::span<const std::uint8_t> sender_points,
                 std::span<const std::uint8_t> receiver_points,
                 std::span<const std::uint8_t> gamma_points,
                 std::span<const std::uint8_t> delta_points, const Scalar& tessara_key,
                 std::span<std::uint8_t> flags, const Checkpoint& checkpoint) {
  const std::size_t n = record_count(sender_points, receiver_points, gamma_points, delta_points);
  // Checked before any work, since the workers write through a bare pointer with no bounds of
  // their own.
  if (flags.size() != n) {
    fail(messages::fill(messages::kOutputLength, {flags.size(), n}));
  }
  for_slices(n, Checkpoint::kRecordStride, [&](std::size_t first, std::size_t last) {
    // flags is passed whole, not offset by first, as the indices are already absolute.
    finish_records(sender_points, receiver_points, gamma_points, delta_points, tessara_key, first,
                   last, flags.data());
    // Runs once the slice's flags are written; if it throws, later slices stay unwritten.
    checkpoint(last, n);
  });
}

}  // namespace velmora::protocol
