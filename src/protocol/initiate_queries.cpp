#include <algorithm>
#include <cstring>

#include "platform/parallel.hpp"
#include "protocol/operations.hpp"
#include "protocol/pieces.hpp"
#include "wide_ciphertexts/wide_ciphertext.hpp"

namespace velmora::protocol {

Bytes initiate_queries(const KeyTable& sender_rows, const KeyTable& receiver_rows,
                       const okvs::OkvsView& sender_okvs, const okvs::OkvsView& receiver_okvs,
                       const Point& tessara_pk) {
  const std::size_t n = std::min(sender_rows.size(), receiver_rows.size());
  Bytes out(n * kWideCiphertextBytes);
  parallel::for_ranges(n, kCurveGrain, [&](std::size_t begin, std::size_t end) {
    for_chunks(begin, end, [&](std::size_t start, std::size_t stop) {
      WidePoints points[kEncodeChunk];
      for (std::size_t i = start; i < stop; ++i) {
        const Ciphertext sender = okvs::decode_okvs(sender_okvs, sender_rows.key(i));
        const Ciphertext receiver = okvs::decode_okvs(receiver_okvs, receiver_rows.key(i));
        points[i - start] = build_query_points(sender, receiver, tessara_pk);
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
