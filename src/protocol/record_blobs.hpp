#pragma once

// The records of a blob: a blob of fixed-size records is cut into pieces of the record size
// with the count rounded up, so a short tail is an incomplete last piece that fails when it
// is read.

#include <cstddef>
#include <cstdint>
#include <span>

#include "group/group.hpp"

namespace velmora::protocol {

inline std::size_t piece_count(std::span<const std::uint8_t> blob, std::size_t size) {
  return (blob.size() + size - 1) / size;
}

// Piece i: bytes [i*size, min((i+1)*size, blob size)).
inline std::span<const std::uint8_t> piece(std::span<const std::uint8_t> blob, std::size_t size,
                                           std::size_t i) {
  std::size_t begin = i * size;
  std::size_t end = begin + size < blob.size() ? begin + size : blob.size();
  return blob.subspan(begin, end - begin);
}

// How many of the pieces start..stop-1 are whole (only a blob's last piece can be short);
// start must be below piece_count.
inline std::size_t whole_pieces(std::span<const std::uint8_t> blob, std::size_t size,
                                std::size_t start, std::size_t stop) {
  const std::size_t whole = blob.size() / size;
  return (whole < stop ? whole : stop) - start;
}

// A 32-byte piece that must hold a point: the slice-length fault for a short piece, the
// absent-value fault for bytes that do not decode.
Point read_point_piece(std::span<const std::uint8_t> bytes);
// read_point_piece of every piece in order, the square roots computed together; the first
// piece that faults decides the fault. Sizes must match.
void read_point_pieces(std::span<const std::span<const std::uint8_t>> pieces, std::span<Point> out);

}  // namespace velmora::protocol
