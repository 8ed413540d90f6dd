#include "protocol/record_blobs.hpp"

#include <algorithm>

#include "platform/fault.hpp"
#include "platform/messages.hpp"

namespace velmora::protocol {

Point read_point_piece(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kPointBytes) {
    throw Fault(messages::fill(messages::kSliceLength, {bytes.size(), kPointBytes}));
  }
  std::optional<Point> point = decode_point(bytes.first<kPointBytes>());
  if (!point) {
    throw Fault(std::string(messages::kAbsentValue));
  }
  return *point;
}

void read_point_pieces(std::span<const std::span<const std::uint8_t>> pieces,
                       std::span<Point> out) {
  constexpr std::size_t kGroup = 16;
  for (std::size_t i = 0; i < pieces.size(); i += kGroup) {
    const std::size_t count = std::min(kGroup, pieces.size() - i);
    PointBytes bytes[kGroup];
    const PointBytes* pointers[kGroup];
    std::size_t whole = 0;
    for (; whole < count && pieces[i + whole].size() == kPointBytes; ++whole) {
      std::copy(pieces[i + whole].begin(), pieces[i + whole].end(), bytes[whole].begin());
      pointers[whole] = &bytes[whole];
    }
    std::optional<Point> points[kGroup];
    decode_points(std::span<const PointBytes* const>(pointers, whole),
                  std::span<std::optional<Point>>(points, whole));
    for (std::size_t j = 0; j < whole; ++j) {
      if (!points[j]) {
        throw Fault(std::string(messages::kAbsentValue));
      }
      out[i + j] = *points[j];
    }
    if (whole < count) {  // the earlier pieces decoded: the short one's fault is next
      read_point_piece(pieces[i + whole]);
    }
  }
}

}  // namespace velmora::protocol
