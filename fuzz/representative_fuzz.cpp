// Representatives are read from other parties' stores: every 32 bytes must give a point,
// and a point's own representative must lead back to it.

#include <cstdint>
#include <span>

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
    FUZZ_CHECK((*rep)[0] % 2 == 0);
    FUZZ_CHECK(points_equal(from_representative(*rep), point));
    FUZZ_CHECK(points_equal(from_representative(*other), point));
  }
  return 0;
}
