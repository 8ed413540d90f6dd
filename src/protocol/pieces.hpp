#pragma once

// Blobs of fixed-size records are cut into pieces of the record size with the count
// rounded up, so a short tail is an incomplete last piece that fails when it is read.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <span>

#include "group/group.hpp"
#include "platform/parallel.hpp"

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

// Minimum records per task handed to the pool: elliptic-curve work is tens of
// microseconds per record, so small grains already amortise the scheduling.
inline constexpr std::size_t kCurveGrain = 16;

// Records whose encodings share one inversion. Each worker range is cut into chunks of this
// many, kept on the stack; within a chunk every point is computed before any is encoded.
inline constexpr std::size_t kEncodeChunk = 16;

// Calls chunk(begin, end) over consecutive chunks of at most kEncodeChunk indices covering
// [begin, end).
template <typename Chunk>
void for_chunks(std::size_t begin, std::size_t end, Chunk&& chunk) {
  for (std::size_t start = begin; start < end; start += kEncodeChunk) {
    chunk(start, end - start < kEncodeChunk ? end : start + kEncodeChunk);
  }
}

// Calls body(first, last) over consecutive slices of at most `slice` indices covering
// [0, count), in order, on the calling thread: the long operations call their checkpoint
// between slices.
template <typename Body>
void for_slices(std::size_t count, std::size_t slice, Body&& body) {
  for (std::size_t first = 0; first < count; first += slice) {
    body(first, count - first < slice ? count : first + slice);
  }
}

// parallel::for_ranges for bodies that read records in order and may fault: when pieces
// fault, the exception of the piece that starts first is the one rethrown, after every
// piece has ended. A piece stops at its own first fault, so that is the first faulting
// record of the whole range, as if it had run on one thread.
template <typename Body>
void for_ranges_first_fault(std::size_t count, std::size_t grain, Body&& body) {
  std::mutex mutex;
  std::size_t first = count;
  std::exception_ptr fault;
  parallel::for_ranges(count, grain, [&](std::size_t begin, std::size_t end) {
    try {
      body(begin, end);
    } catch (...) {
      std::lock_guard lock(mutex);
      if (begin < first) {
        first = begin;
        fault = std::current_exception();
      }
    }
  });
  if (fault) {
    std::rethrow_exception(fault);
  }
}

}  // namespace velmora::protocol
