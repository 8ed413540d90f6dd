/*
 * Adds two blobs of wide ciphertexts record by record and returns the encoded sums as one blob per
 * component. Worker ranges are cut into chunks, and each chunk parses its records from both inputs
 * into scratch arrays, adds them, encodes the sums together and copies them out. Chunks share
 * nothing writable but the result blobs, where each writes only the slots of its own records.
 */
#include <algorithm>
#include <cstring>

#include "platform/parallel.hpp"
#include "platform/scratch.hpp"
#include "protocol/operations.hpp"
#include "protocol/record_blobs.hpp"
#include "protocol/record_loops.hpp"
#include "wide_ciphertexts/wide_ciphertext.hpp"

namespace velmora::protocol {

std::array<Bytes, 4> combine(std::span<const std::uint8_t> sender_ciphertexts,
                             std::span<const std::uint8_t> receiver_ciphertexts) {
  // The shorter input sets the count: with 5 and 3 pieces n is 3, and the longer blob's last two
  // are never read.
  const std::size_t n = std::min(piece_count(sender_ciphertexts, kWideCiphertextBytes),
                                 piece_count(receiver_ciphertexts, kWideCiphertextBytes));
  std::array<Bytes, 4> components;
  // Sized before the workers start, since a later resize could move the bytes they write to.
  for (Bytes& blob : components) {
    blob.resize(n * kPointBytes);
  }
  // Each sum goes straight to its slot in the four component blobs: the same bytes as
  // building whole sum records first and splitting them afterwards, with one pass less.
  parallel::for_ranges(n, kCurveGrain * 4, [&](std::size_t begin, std::size_t end) {
    for_chunks(begin, end, [&](std::size_t start, std::size_t stop) {
      const std::size_t count = stop - start;
      scratch::Frame frame;
      const std::span<WideCiphertext> sender = frame.take<WideCiphertext>(count);
      const std::span<WideCiphertext> receiver = frame.take<WideCiphertext>(count);
      const std::span<Point> sums = frame.take<Point>(kWideParts * count);
      const std::span<PointBytes> encoded = frame.take<PointBytes>(kWideParts * count);
      // A short last record faults when parsed, after the decodings of the records before it.
      const std::size_t whole =
          std::min(whole_pieces(sender_ciphertexts, kWideCiphertextBytes, start, stop),
                   whole_pieces(receiver_ciphertexts, kWideCiphertextBytes, start, stop));
      for (std::size_t j = 0; j < whole; ++j) {
        sender[j] = parse_wide(piece(sender_ciphertexts, kWideCiphertextBytes, start + j));
        receiver[j] = parse_wide(piece(receiver_ciphertexts, kWideCiphertextBytes, start + j));
      }
      add_wide_ciphertexts(sender.first(whole), receiver.first(whole),
                           sums.first(kWideParts * whole));
      // Parsed only for the fault, sender first: sums past kWideParts * whole are not computed, so
      // the encoding must not be reached.
      if (whole < count) {
        parse_wide(piece(sender_ciphertexts, kWideCiphertextBytes, start + whole));
        parse_wide(piece(receiver_ciphertexts, kWideCiphertextBytes, start + whole));
      }
      encode_points(sums, encoded);
      for (std::size_t i = start; i < stop; ++i) {
        // Sums lie record by record, the output component by component: for start 8, i 10, c 1,
        // entry kWideParts * 2 + 1 goes to slot 10 of blob 1.
        for (std::size_t c = 0; c < kWideParts; ++c) {
          std::memcpy(components[c].data() + i * kPointBytes,
                      encoded[kWideParts * (i - start) + c].data(), kPointBytes);
        }
      }
    });
  });
  return components;
}

}  // namespace velmora::protocol
