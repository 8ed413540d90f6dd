/*
 * Splits wide records into their four encodings, then decodes or adds them in batches, with
 * results laid out flat at four points per record. Parsing only copies bytes, so a bad encoding
 * surfaces at decoding. Addition passes both operands through the same decoder before summing.
 */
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
    // With 100 bytes the ends 32, 64 and 96 pass and 128 fails, so the message carries 128 and
    // 100.
    if (end > bytes.size()) {
      fail(messages::fill(messages::kRangeEnd, {std::uint64_t{end}, std::uint64_t{bytes.size()}}));
    }
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(end - kPointBytes),
              bytes.begin() + static_cast<std::ptrdiff_t>(end), part->begin());
  }
  return out;
}

// One batch of the square roots per kMaxBatch points, decoded straight into out.
void decode_wide_ciphertexts(std::span<const WideCiphertext> records, std::span<Point> out) {
  // kWideParts * count must stay within kMaxBatch, the capacity of parts. Record 5 of the whole
  // span lands in out[20] to out[23].
  for_batches<kWideParts>(records.size(), [&](std::size_t first, std::size_t count) {
    std::span<const std::uint8_t> parts[kMaxBatch];
    for (std::size_t j = 0; j < count; ++j) {
      const WideCiphertext& record = records[first + j];
      parts[kWideParts * j] = record.alpha;
      parts[kWideParts * j + 1] = record.beta;
      parts[kWideParts * j + 2] = record.gamma;
      parts[kWideParts * j + 3] = record.delta;
    }
    const std::span<const std::span<const std::uint8_t>> encodings(parts, kWideParts * count);
    // A result below the number of encodings means one did not decode; earlier batches are already
    // in out by then.
    if (decode_points(encodings, out.subspan(kWideParts * first, encodings.size())) <
        encodings.size()) {
      fail(std::string(messages::kAbsentValue));
    }
  });
}

// a's points go straight into out, b's beside them, and the sums over a's.
void add_wide_ciphertexts(std::span<const WideCiphertext> a, std::span<const WideCiphertext> b,
                          std::span<Point> out) {
  for_batches<kWideParts>(a.size(), [&](std::size_t first, std::size_t count) {
    const std::span<Point> sums = out.subspan(kWideParts * first, kWideParts * count);
    scratch::Frame frame;
    const std::span<Point> pb = frame.take<Point>(kWideParts * count);
    decode_wide_ciphertexts(a.subspan(first, count), sums);
    // A fault here leaves a's plain points in out instead of sums, so out is meaningful only after
    // a normal return.
    decode_wide_ciphertexts(b.subspan(first, count), pb);
    for (std::size_t k = 0; k < sums.size(); ++k) {
      sums[k] = add_points(sums[k], pb[k]);
    }
  });
}

}  // namespace velmora
