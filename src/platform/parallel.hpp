#pragma once

// The process-wide worker pool (oneTBB): an order-preserving map over an index range.
// Each body call gets a contiguous range [begin, end) and writes its results by index; the
// calling thread takes part. A Fault thrown on any worker reaches the caller. The pool is
// shut down before fork and started again by the next call, in parent and child alike.

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>
#include <type_traits>

// MemorySanitizer cannot follow values through oneTBB, which is not instrumented: its builds
// (the constant-time check) run the pieces on the calling thread.
#if defined(__has_feature)
#if __has_feature(memory_sanitizer)
#define VELMORA_PARALLEL_SERIAL 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace velmora::parallel {

namespace detail {

// oneTBB hands work to its threads through atomics inside libtbb, which ThreadSanitizer
// cannot see. These annotations state the two hand-offs we rely on: what the caller wrote
// before the call is visible to every task, and what the tasks wrote is visible to the
// caller when the call returns.
inline void hand_off_release([[maybe_unused]] void* token) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(token);
#endif
}
inline void hand_off_acquire([[maybe_unused]] void* token) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(token);
#endif
}

// The same hand-offs made when the object leaves scope, on return and on unwinding alike.
struct ReleaseOnExit {
  void* token;
  ~ReleaseOnExit() { hand_off_release(token); }
};
struct AcquireOnExit {
  void* token;
  ~AcquireOnExit() { hand_off_acquire(token); }
};

// Keeps the pool attached to this process; cheap after the first call and after each
// fork. Registers the fork handlers on first use.
void attach_pool();

}  // namespace detail

// Calls body(begin, end) over contiguous pieces that together cover [0, count).
// grain is the smallest piece worth handing to another thread. Every piece starts at a
// multiple of grain and all but the last span whole multiples of it, so callers that work in
// groups (the eight-lane multiplications, the shared inversions) get full groups however the
// range is split.
template <typename Body>
void for_ranges(std::size_t count, std::size_t grain, Body&& body) {
  if (count == 0) {
    return;
  }
  if (count <= grain) {
    body(std::size_t{0}, count);
    return;
  }
#if defined(VELMORA_PARALLEL_SERIAL)
  // In order, cut as finely as the pool may cut them.
  for (std::size_t begin = 0; begin < count; begin += grain) {
    body(begin, std::min(begin + grain, count));
  }
  return;
#endif
  detail::attach_pool();
  // What the pieces read, on the caller's stack. oneTBB copies the lambda below into its task
  // objects and hands them between threads out of TSan's sight, so that copy holds only a
  // pointer to this: all else a piece reads is ordered by the hand-offs, which TSan checks.
  struct Call {
    std::remove_reference_t<Body>& body;
    std::size_t count;
    std::size_t grain;
    char start;
    char finish;
  } call{body, count, grain, 0, 0};
  detail::hand_off_release(&call.start);
  // A Fault thrown by a piece leaves parallel_for only once every piece has ended: oneTBB
  // cancels the pieces not yet started and waits for the running ones before rethrowing.
  // The caller then unwinds the frames the pieces read and frees what they wrote (and the
  // Fault itself), so the finishing hand-off is made on that path too, not only on return.
  const detail::AcquireOnExit finished{&call.finish};
  const std::size_t blocks = (count + grain - 1) / grain;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1),
                    [shared = &call](const tbb::blocked_range<std::size_t>& range) {
                      Call& c = *shared;
                      detail::hand_off_acquire(&c.start);
                      const detail::ReleaseOnExit ended{&c.finish};
                      c.body(range.begin() * c.grain, std::min(range.end() * c.grain, c.count));
                    });
}

}  // namespace velmora::parallel
