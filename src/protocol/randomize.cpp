#include <cstring>

#include "platform/parallel.hpp"
#include "platform/scratch.hpp"
#include "protocol/operations.hpp"
#include "protocol/record_blobs.hpp"
#include "protocol/record_loops.hpp"
#include "wide_ciphertexts/wide_ciphertext.hpp"

namespace velmora::protocol {

// Every component of a record times the record's own fresh sigma, a chunk of records at a
// time: per record its scalar, then the chunk's decodings together (every decoding fault is
// the same absent-value fault, and one comes before the fault of a later short record), then
// all the chunk's products together and one shared inversion for their encodings.
Bytes randomize(std::span<const std::uint8_t> ciphertexts) {
  const std::size_t n = piece_count(ciphertexts, kWideCiphertextBytes);
  Bytes out(n * kWideCiphertextBytes);
  parallel::for_ranges(n, kCurveGrain, [&](std::size_t begin, std::size_t end) {
    for_chunks(begin, end, [&](std::size_t start, std::size_t stop) {
      const std::size_t count = stop - start;
      scratch::Frame frame;
      const std::span<Scalar> sigmas = frame.take<Scalar>(count);
      const std::span<WideCiphertext> records = frame.take<WideCiphertext>(count);
      const std::span<Point> points = frame.take<Point>(kWideParts * count);
      const std::span<Point> products = frame.take<Point>(kWideParts * count);
      const std::span<PointBytes> encoded = frame.take<PointBytes>(kWideParts * count);
      // A short last record faults when parsed, after the decodings of the records before it.
      const std::size_t whole = whole_pieces(ciphertexts, kWideCiphertextBytes, start, stop);
      for (std::size_t j = 0; j < whole; ++j) {
        records[j] = parse_wide(piece(ciphertexts, kWideCiphertextBytes, start + j));
        sigmas[j] = random_scalar();
      }
      decode_wide_ciphertexts(records.first(whole), points.first(kWideParts * whole));
      if (whole < count) {
        parse_wide(piece(ciphertexts, kWideCiphertextBytes, start + whole));
      }
      // Each sigma multiplies the four points of its record.
      mul_points(points, sigmas, products);
      encode_points(products, encoded);
      for (std::size_t k = 0; k < encoded.size(); ++k) {
        std::memcpy(out.data() + start * kWideCiphertextBytes + k * kPointBytes, encoded[k].data(),
                    kPointBytes);
      }
    });
  });
  return out;
}

}  // namespace velmora::protocol
