#pragma once

// How the operations walk their records: worker ranges on the pool, chunks whose points are
// computed and encoded together, and slices between checkpoints.

#include <cstddef>
#include <exception>
#include <mutex>

#include "platform/parallel.hpp"

namespace velmora::protocol {

// Minimum records per task handed to the pool: elliptic-curve work is tens of
// microseconds per record, so small grains already amortise the scheduling.
inline constexpr std::size_t kCurveGrain = 16;

// Records whose encodings share one inversion. Each worker range is cut into chunks of this
// many, kept in scratch memory; within a chunk every point is computed before any is encoded.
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
