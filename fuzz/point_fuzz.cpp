// Point encodings from another party: lenient decoding (single and batched) and the
// canonical re-encoding.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "ed25519/field.hpp"
#include "fuzz_support.hpp"
#include "group/group.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  if (size < 32) {
    return 0;
  }
  // The batched decoder agrees with the single one on every whole 32-byte block (at most 16):
  // the points before the first block that gives none, and where that one is.
  std::vector<std::span<const std::uint8_t>> blocks;
  for (std::size_t offset = 0; offset + 32 <= size && blocks.size() < 16; offset += 32) {
    blocks.emplace_back(data + offset, 32);
  }
  std::vector<Point> batch(blocks.size());
  const std::size_t stop = decode_points(blocks, batch);
  FUZZ_CHECK(stop <= blocks.size());
  for (std::size_t i = 0; i < blocks.size() && i <= stop; ++i) {
    const std::optional<Point> single = decode_point(blocks[i].first<32>());
    FUZZ_CHECK(single.has_value() == (i < stop));
    FUZZ_CHECK(!single || encode_point(*single) == encode_point(batch[i]));
  }

  const std::span<const std::uint8_t, 32> input(data, 32);
  const std::optional<Point> point = decode_point(input);
  if (!point) {
    return 0;
  }
  const PointBytes encoded = encode_point(*point);
  // The encoding holds the canonical y of the input ...
  const auto y = ed25519::fe_to_bytes(ed25519::fe_from_bytes(input));
  for (std::size_t i = 0; i < 31; ++i) {
    FUZZ_CHECK(encoded[i] == y[i]);
  }
  FUZZ_CHECK((encoded[31] & 0x7f) == y[31]);
  // ... and the input's sign unless x = 0, whose sign bit is ignored.
  const ed25519::Fe y_fe = ed25519::fe_from_bytes(input);
  const bool x_is_zero =
      ed25519::fe_is_zero(ed25519::fe_sub(ed25519::fe_sq(y_fe), ed25519::fe_one()));
  FUZZ_CHECK(x_is_zero ? (encoded[31] & 0x80) == 0 : (encoded[31] & 0x80) == (input[31] & 0x80));
  // Canonical encodings are fixed points of decode then encode.
  const std::optional<Point> again = decode_point(encoded);
  FUZZ_CHECK(again.has_value() && points_equal(*again, *point));
  FUZZ_CHECK(encode_point(*again) == encoded);
  return 0;
}
