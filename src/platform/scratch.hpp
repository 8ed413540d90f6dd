#pragma once

// Per-thread scratch memory for the working arrays of batched operations. A call must run on
// a thread with a small stack (Python lets a thread have 32 KiB), and a chunk of records
// needs tens of kilobytes of points; so chunk buffers, and the vector lanes' points of a
// multiplication, come from here instead of the stack.
//
// A Frame takes arrays from the calling thread's arena and gives them back when it ends, in
// stack order, after wiping every byte it took: the arrays may hold secret-derived values.
// The arena keeps its blocks for the thread's later calls and wipes them when the thread ends.

#include <cstddef>
#include <new>
#include <span>
#include <type_traits>

namespace velmora::scratch {

// Whether a frame may hold objects of T, which it never destroys: T needs no destructor, or its
// destructor does nothing but wipe it (a secret's), which the frame does anyway. Such a type says
// so next to its definition by specialising this to true.
template <typename T>
inline constexpr bool kFrameWipes = std::is_trivially_destructible_v<T>;

class Frame {
 public:
  Frame() noexcept;
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // count default-initialised objects of T, valid until this frame ends. T is never destroyed
  // (its bytes are wiped), so it must not need a destructor (kFrameWipes).
  template <typename T>
  std::span<T> take(std::size_t count) {
    static_assert(kFrameWipes<T>);
    // T may be a pointer (the batched calls take arrays of them): its own size is meant.
    // NOLINTNEXTLINE(bugprone-sizeof-expression)
    T* data = static_cast<T*>(raw(sizeof(T) * count, alignof(T)));
    for (std::size_t i = 0; i < count; ++i) {
      new (data + i) T;
    }
    return std::span<T>(data, count);
  }

 private:
  void* raw(std::size_t bytes, std::size_t align);

  std::size_t block_;
  std::size_t offset_;
};

}  // namespace velmora::scratch
