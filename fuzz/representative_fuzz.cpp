// Representatives are read from other parties' stores: every 32 bytes must give a point,
// and a point's own representative must lead back to it.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "group/group.hpp"
#include "point_conversion/point_conversion.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  if (size < 32) {
    return 0;
  }
  const Point point = from_representative(std::span<const std::uint8_t, 32>(data, 32));
  const std::uint32_t choice = size > 32 ? data[32] & 1 : 0;
  const std::optional<Representative> rep = to_representative_with_choice(point, choice);
  const std::optional<Representative> other = to_representative_with_choice(point, choice ^ 1);
  FUZZ_CHECK(rep.has_value() == other.has_value());
  if (rep) {
    FUZZ_CHECK((*rep)[0] % 2 == 0);  // the non-negative root
    FUZZ_CHECK(points_equal(from_representative(*rep), point));
    FUZZ_CHECK(points_equal(from_representative(*other), point));
  }

  // The batched conversions agree with the single ones on every whole 32-byte block (at most
  // 16): the same points, and a Representative exactly when the single conversion finds one.
  std::vector<Representative> blocks;
  for (std::size_t offset = 0; offset + 32 <= size && blocks.size() < 16; offset += 32) {
    Representative& block = blocks.emplace_back();
    std::copy(data + offset, data + offset + 32, block.begin());
  }
  std::vector<const Representative*> pointers;
  for (const Representative& block : blocks) {
    pointers.push_back(&block);
  }
  std::vector<Point> points(blocks.size());
  from_representatives(pointers, points);
  std::vector<std::optional<Representative>> reps(points.size());
  to_representatives(points, reps);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    FUZZ_CHECK(points_equal(points[i], from_representative(blocks[i])));
    bool matched = false;
    for (std::uint32_t bits = 0; bits < 4; ++bits) {
      const std::optional<Representative> r =
          to_representative_with_choice(points[i], bits & 1, bits >> 1);
      FUZZ_CHECK(reps[i].has_value() == r.has_value());
      matched = matched || (r && *reps[i] == *r);
    }
    FUZZ_CHECK(!reps[i] || matched);
  }
  return 0;
}
