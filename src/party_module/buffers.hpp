#pragma once

// Bytes-like arguments through the buffer protocol: bytes, bytearray, memoryview, mmap,
// pyarrow buffers. The view is held (so the object cannot be resized or closed) until the
// Buffer goes, and the contents are never copied.

#include <cstdint>
#include <span>

#include "module/py_ref.hpp"

namespace velmora::party {

class Buffer {
 public:
  Buffer() = default;
  ~Buffer() {
    if (held_) {
      PyBuffer_Release(&view_);
    }
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // False with a TypeError (or BufferError) set when object is not a contiguous bytes-like
  // object (writable, when asked for).
  bool open(module::Borrowed object, bool writable) {
    held_ = PyObject_GetBuffer(object, &view_, writable ? PyBUF_WRITABLE : PyBUF_SIMPLE) == 0;
    return held_;
  }

  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }
  std::span<std::uint8_t> writable() const {
    return {static_cast<std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

}  // namespace velmora::party
