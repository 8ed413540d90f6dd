#include "platform/parallel.hpp"
#include "protocol/operations.hpp"
#include "protocol/pieces.hpp"
#include "wide_ciphertexts/wide_ciphertext.hpp"

namespace velmora::protocol {

Bytes randomize(std::span<const std::uint8_t> ciphertexts) {
  const std::size_t n = piece_count(ciphertexts, kWideCiphertextBytes);
  Bytes out(n * kWideCiphertextBytes);
  parallel::for_each_index(n, kCurveGrain, [&](std::size_t i) {
    const WideCiphertext record = parse_wide(piece(ciphertexts, kWideCiphertextBytes, i));
    encode_wide(rerandomize(record),
                std::span<std::uint8_t, kWideCiphertextBytes>(out.data() + i * kWideCiphertextBytes, kWideCiphertextBytes));
  });
  return out;
}

}  // namespace velmora::protocol
