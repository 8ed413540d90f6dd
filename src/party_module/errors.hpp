#pragma once

// How the toolkit's native calls end: every C++ exception becomes one of the toolkit's own
// Python exceptions (velmora_party._errors), ordinary Exception subclasses; a Python error
// raised inside a checkpoint (KeyboardInterrupt, or the progress callback's) is put back as
// it was. Never the module's panic exception, and nothing is written to stderr.

#include "module/py_ref.hpp"
#include "party_module/unlocked.hpp"

namespace velmora::party {

// Sets the Python exception for the C++ exception being handled. Call only from a catch.
void raise_current_exception(HeldError& held) noexcept;

template <typename Body>
PyObject* guarded(Body&& body) noexcept {
  HeldError held;
  try {
    module::Ref result = body(held);
    if (!result && PyErr_Occurred() == nullptr) {
      PyErr_SetString(PyExc_SystemError, "a native call failed without an error");
    }
    return result.release();
  } catch (...) {
    raise_current_exception(held);
    return nullptr;
  }
}

}  // namespace velmora::party
