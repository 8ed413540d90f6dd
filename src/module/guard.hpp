#pragma once

// The guard around every call into the module: a Python error passes through as it is, and
// a C++ exception unwinding out of a wrapper or the core (a Fault from any thread, carried
// back by the worker pool) becomes a Python exception here, never crossing into the
// interpreter.

#include "module/py_ref.hpp"

namespace velmora::module {

// Sets the Python exception for the C++ exception being handled: a Fault writes one line
// to stderr and raises the panic exception with its message; a DuplicateKeyFault (a fault
// of the caller's rows, not of the module) raises ValueError; bad_alloc raises MemoryError.
// Call only from a catch block.
void raise_current_exception() noexcept;

// SystemError for a C-API call that failed without setting an error.
void raise_missing_error() noexcept;

// Runs body, which returns a new reference or an empty Ref with a Python error set, and
// gives its result in the form the interpreter expects: a new reference, or null with an
// error set.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    Ref result = body();
    if (!result && PyErr_Occurred() == nullptr) {
      raise_missing_error();
    }
    return result.release();
  } catch (...) {
    raise_current_exception();
    return nullptr;
  }
}

}  // namespace velmora::module
