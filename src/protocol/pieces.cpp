/*
 * Turns one blob piece into a point, checking the length first because the fixed-size view handed
 * to the decoder needs exactly kPointBytes bytes.
 */
#include "protocol/pieces.hpp"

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

}  // namespace velmora::protocol
