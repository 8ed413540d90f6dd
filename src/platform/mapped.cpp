/*
 * Chooses between operator new and mmap by size alone, and counts the mapped bytes in one atomic
 * shared by all threads.
 */
#include "platform/mapped.hpp"

#include <sys/mman.h>

#include <atomic>

namespace velmora::mapped {

namespace {

std::atomic<std::size_t> mapped_bytes{0};

}  // namespace

void* allocate(std::size_t bytes) {
  if (bytes < kMappedBytes) {
    return ::operator new(bytes);
  }
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    throw std::bad_alloc();
  }
  mapped_bytes.fetch_add(bytes, std::memory_order_relaxed);
  return memory;
}

void deallocate(void* memory, std::size_t bytes) noexcept {
  // Nothing records where a block came from, so the size must repeat the one given to allocate to
  // reach the matching release.
  if (bytes < kMappedBytes) {
    ::operator delete(memory);
    return;
  }
  munmap(memory, bytes);
  mapped_bytes.fetch_sub(bytes, std::memory_order_relaxed);
}

std::size_t bytes_in_use() noexcept { return mapped_bytes.load(std::memory_order_relaxed); }

}  // namespace velmora::mapped
