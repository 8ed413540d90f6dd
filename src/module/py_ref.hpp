#pragma once

// Ownership of Python object references. An owned reference lives in a Ref and is released
// when the Ref goes, so no early return leaks one; a Borrowed pointer is one that somebody
// else keeps alive for as long as it is used (arguments of a call, items of a tuple).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace velmora::module {

// A reference owned by someone else for the whole time it is used here.
using Borrowed = PyObject*;

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference; a null pointer (a failed C-API call) gives an empty Ref.
  explicit Ref(PyObject* new_reference) noexcept : object_(new_reference) {}
  static Ref borrow(Borrowed object) noexcept {
    Py_XINCREF(object);
    return Ref(object);
  }

  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(other.release()) {}
  Ref& operator=(Ref&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  // Hands the reference to the caller (for a return value or a stealing call).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  void reset(PyObject* new_reference = nullptr) noexcept {
    Py_XDECREF(std::exchange(object_, new_reference));
  }

 private:
  PyObject* object_ = nullptr;
};

}  // namespace velmora::module
