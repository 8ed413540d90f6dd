#include "ciphertexts/record/ciphertext_record.hpp"

#include <cstring>

#include "platform/rng.hpp"

namespace velmora {

Ciphertext xor_ciphertexts(const Ciphertext& a, const Ciphertext& b) {
  Ciphertext out = a;
  xor_into(out, b.data());
  return out;
}

Ciphertext random_ciphertext() {
  Ciphertext out;
  rng::fill(std::span<std::uint8_t>(out.data(), 32));
  rng::fill(std::span<std::uint8_t>(out.data() + 32, 32));
  return out;
}

std::vector<Ciphertext> parse_ciphertexts(std::span<const std::uint8_t> bytes) {
  std::vector<Ciphertext> records(bytes.size() / kCiphertextBytes);
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::memcpy(records[i].data(), bytes.data() + i * kCiphertextBytes, kCiphertextBytes);
  }
  return records;
}

}  // namespace velmora
