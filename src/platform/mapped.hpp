#pragma once

// Large working arrays mapped straight from the kernel. malloc keeps freed memory in its heap
// for reuse (up to tens of megabytes, by its own thresholds), so an array freed halfway
// through a big build would stay resident beside the output it makes room for. Arrays of a
// megabyte or more are therefore mapped on their own and unmapped when freed; smaller ones
// come from operator new as usual.

#include <cstddef>
#include <new>
#include <vector>

namespace velmora::mapped {

inline constexpr std::size_t kMappedBytes = std::size_t{1} << 20;

// bytes of memory aligned for any object; std::bad_alloc when none is left.
void* allocate(std::size_t bytes);
// Frees what allocate(bytes) gave, with the same bytes.
void deallocate(void* memory, std::size_t bytes) noexcept;

// Bytes mapped by allocate and not yet freed, all threads together: malloc's statistics do
// not see them, so memory figures add this.
std::size_t bytes_in_use() noexcept;

template <typename T>
struct Allocator {
  using value_type = T;

  Allocator() noexcept = default;
  template <typename U>
  Allocator(const Allocator<U>&) noexcept {}  // NOLINT: converting, as allocators are

  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) {
      throw std::bad_array_new_length();
    }
    return static_cast<T*>(mapped::allocate(count * sizeof(T)));
  }
  void deallocate(T* memory, std::size_t count) noexcept {
    mapped::deallocate(memory, count * sizeof(T));
  }

  template <typename U>
  friend bool operator==(const Allocator&, const Allocator<U>&) noexcept {
    return true;
  }
};

template <typename T>
using Vector = std::vector<T, Allocator<T>>;

}  // namespace velmora::mapped
