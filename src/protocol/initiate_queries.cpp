#include <algorithm>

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
  parallel::for_each_index(n, kCurveGrain, [&](std::size_t i) {
    const Ciphertext sender = okvs::decode_okvs(sender_okvs, sender_rows.key(i));
    const Ciphertext receiver = okvs::decode_okvs(receiver_okvs, receiver_rows.key(i));
    const WideCiphertext query = build_query(sender, receiver, tessara_pk);
    encode_wide(query, std::span<std::uint8_t, kWideCiphertextBytes>(out.data() + i * kWideCiphertextBytes, kWideCiphertextBytes));
  });
  return out;
}

}  // namespace velmora::protocol
