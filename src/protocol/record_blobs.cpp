#include "protocol/record_blobs.hpp"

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

// The pieces are decoded where they are, into out: the pieces before the first of another
// length all at once, then that one's fault. So the first faulting piece is the one reported.
void read_point_pieces(std::span<const std::span<const std::uint8_t>> pieces,
                       std::span<Point> out) {
  std::size_t whole = 0;
  while (whole < pieces.size() && pieces[whole].size() == kPointBytes) {
    ++whole;
  }
  if (decode_points(pieces.first(whole), out.first(whole)) < whole) {
    throw Fault(std::string(messages::kAbsentValue));
  }
  if (whole < pieces.size()) {
    read_point_piece(pieces[whole]);
  }
}

}  // namespace velmora::protocol
