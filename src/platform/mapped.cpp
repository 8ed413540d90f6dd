#include "platform/mapped.hpp"

#include <sys/mman.h>

namespace velmora::mapped {

void* allocate(std::size_t bytes) {
  if (bytes < kMappedBytes) {
    return ::operator new(bytes);
  }
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    throw std::bad_alloc();
  }
  return memory;
}

void deallocate(void* memory, std::size_t bytes) noexcept {
  if (bytes < kMappedBytes) {
    ::operator delete(memory, bytes);
    return;
  }
  munmap(memory, bytes);
}

}  // namespace velmora::mapped
