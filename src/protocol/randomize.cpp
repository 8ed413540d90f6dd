#include <cstring>

#include "platform/parallel.hpp"
#include "platform/scratch.hpp"
#include "protocol/operations.hpp"
#include "protocol/pieces.hpp"
#include "wide_ciphertexts/wide_ciphertext.hpp"

namespace velmora::protocol {

// rerandomize, a chunk of records at a time: per record its scalar, then the chunk's
// decodings together (every decoding fault is the same absent-value fault, and one comes
// before the fault of a later short record), then all the chunk's products together and one
// shared inversion for their encodings.
Bytes randomize(std::span<const std::uint8_t> ciphertexts) {
  const std::size_t n = piece_count(ciphertexts, kWideCiphertextBytes);
  Bytes out(n * kWideCiphertextBytes);
  parallel::for_ranges(n, kCurveGrain, [&](std::size_t begin, std::size_t end) {
    for_chunks(begin, end, [&](std::size_t start, std::size_t stop) {
      const std::size_t count = stop - start;
      Scalar sigmas[kEncodeChunk];  // wiped when they leave scope
      scratch::Frame frame;
      const std::span<WideCiphertext> records_in = frame.take<WideCiphertext>(count);
      const std::span<WidePoints> points = frame.take<WidePoints>(count);
      const std::span<WidePoints> products = frame.take<WidePoints>(count);
      const std::span<WideCiphertext> records = frame.take<WideCiphertext>(count);
      // A short last record faults when parsed, after the decodings of the records before it.
      const std::size_t whole = whole_pieces(ciphertexts, kWideCiphertextBytes, start, stop);
      for (std::size_t j = 0; j < whole; ++j) {
        records_in[j] = parse_wide(piece(ciphertexts, kWideCiphertextBytes, start + j));
        sigmas[j] = random_scalar();
      }
      decode_wide_many(records_in.first(whole), points.first(whole));
      if (whole < count) {
        parse_wide(piece(ciphertexts, kWideCiphertextBytes, start + whole));
      }
      static_assert(sizeof(WidePoints) == 4 * sizeof(Point));
      mul_points(std::span<const Point>(&points[0].alpha, 4 * count),
                 std::span<const Scalar>(sigmas, count),
                 std::span<Point>(&products[0].alpha, 4 * count));
      encode_wide_many(products, records);
      static_assert(sizeof(WideCiphertext) == kWideCiphertextBytes);
      std::memcpy(out.data() + start * kWideCiphertextBytes, records.data(),
                  count * kWideCiphertextBytes);
    });
  });
  return out;
}

}  // namespace velmora::protocol
