#include <cstring>

#include "platform/parallel.hpp"
#include "protocol/operations.hpp"
#include "protocol/pieces.hpp"
#include "wide_ciphertexts/wide_ciphertext.hpp"

namespace velmora::protocol {

Bytes randomize(std::span<const std::uint8_t> ciphertexts) {
  const std::size_t n = piece_count(ciphertexts, kWideCiphertextBytes);
  Bytes out(n * kWideCiphertextBytes);
  parallel::for_ranges(n, kCurveGrain, [&](std::size_t begin, std::size_t end) {
    for_chunks(begin, end, [&](std::size_t start, std::size_t stop) {
      WidePoints points[kEncodeChunk];
      for (std::size_t i = start; i < stop; ++i) {
        points[i - start] =
            rerandomize_points(parse_wide(piece(ciphertexts, kWideCiphertextBytes, i)));
      }
      WideCiphertext records[kEncodeChunk];
      encode_wide_many(std::span<const WidePoints>(points, stop - start),
                       std::span<WideCiphertext>(records, stop - start));
      static_assert(sizeof(WideCiphertext) == kWideCiphertextBytes);
      std::memcpy(out.data() + start * kWideCiphertextBytes, records,
                  (stop - start) * kWideCiphertextBytes);
    });
  });
  return out;
}

}  // namespace velmora::protocol
