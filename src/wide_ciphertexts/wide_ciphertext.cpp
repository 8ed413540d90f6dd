#include "wide_ciphertexts/wide_ciphertext.hpp"

#include <algorithm>

#include "platform/fault.hpp"
#include "platform/messages.hpp"
#include "platform/scratch.hpp"

namespace velmora {

WideCiphertext parse_wide(std::span<const std::uint8_t> bytes) {
  WideCiphertext out;
  PointBytes* const parts[] = {&out.alpha, &out.beta, &out.gamma, &out.delta};
  std::size_t end = 0;
  for (PointBytes* part : parts) {
    end += kPointBytes;
    if (end > bytes.size()) {
      fail(messages::fill(messages::kRangeEnd, {std::uint64_t{end}, std::uint64_t{bytes.size()}}));
    }
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(end - kPointBytes),
              bytes.begin() + static_cast<std::ptrdiff_t>(end), part->begin());
  }
  return out;
}

void decode_wide_ciphertexts(std::span<const WideCiphertext> records, std::span<Point> out) {
  constexpr std::size_t kGroup = 8;
  for (std::size_t i = 0; i < records.size(); i += kGroup) {
    const std::size_t count = std::min(kGroup, records.size() - i);
    std::span<const std::uint8_t> parts[kWideParts * kGroup];
    for (std::size_t j = 0; j < count; ++j) {
      const WideCiphertext& record = records[i + j];
      parts[kWideParts * j] = record.alpha;
      parts[kWideParts * j + 1] = record.beta;
      parts[kWideParts * j + 2] = record.gamma;
      parts[kWideParts * j + 3] = record.delta;
    }
    const std::span<const std::span<const std::uint8_t>> encodings(parts, kWideParts * count);
    if (decode_points(encodings, out.subspan(kWideParts * i, encodings.size())) <
        encodings.size()) {
      fail(std::string(messages::kAbsentValue));
    }
  }
}

void add_wide_ciphertexts(std::span<const WideCiphertext> a, std::span<const WideCiphertext> b,
                          std::span<Point> out) {
  constexpr std::size_t kGroup = 8;
  for (std::size_t i = 0; i < a.size(); i += kGroup) {
    const std::size_t count = std::min(kGroup, a.size() - i);
    scratch::Frame frame;
    const std::span<Point> pa = frame.take<Point>(kWideParts * count);
    const std::span<Point> pb = frame.take<Point>(kWideParts * count);
    decode_wide_ciphertexts(a.subspan(i, count), pa);
    decode_wide_ciphertexts(b.subspan(i, count), pb);
    for (std::size_t k = 0; k < pa.size(); ++k) {
      out[kWideParts * i + k] = add_points(pa[k], pb[k]);
    }
  }
}

}  // namespace velmora
