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
  // The batched decoder agrees with the single one on every whole 32-byte block (at most 16).
  std::vector<PointBytes> blocks;
  for (std::size_t offset = 0; offset + 32 <= size && blocks.size() < 16; offset += 32) {
    PointBytes& block = blocks.emplace_back();
    std::copy(data + offset, data + offset + 32, block.begin());
  }
  std::vector<const PointBytes*> pointers;
  for (const PointBytes& block : blocks) {
    pointers.push_back(&block);
  }
  std::vector<std::optional<Point>> batch(blocks.size());
  decode_points(pointers, batch);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::optional<Point> single = decode_point(blocks[i]);
    FUZZ_CHECK(single.has_value() == batch[i].has_value());
    FUZZ_CHECK(!single || encode_point(*single) == encode_point(*batch[i]));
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
