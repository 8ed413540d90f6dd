#pragma once

// Running core work without the interpreter lock. The work calls its Checkpoint on this
// thread between slices; the checkpoint takes the lock back for a moment, lets the
// interpreter run its signal handlers (Ctrl-C raises KeyboardInterrupt there) and calls the
// caller's progress callback. Should either raise, the Python error is kept aside, the lock
// is let go again and the work is ended with a cancel Fault; the guard puts the error back.

#include <string>

#include "module/py_ref.hpp"
#include "platform/fault.hpp"
#include "platform/messages.hpp"

namespace velmora::party {

// The Python error that ended a call from inside a checkpoint.
struct HeldError {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  bool held() const { return type != nullptr; }
  // Call with the lock held: sets the error again (or drops it).
  void restore() {
    PyErr_Restore(type, value, traceback);
    type = value = traceback = nullptr;
  }
};

class Unlocked {
 public:
  // progress: a callable taking (done, total), or null / None for none.
  Unlocked(module::Borrowed progress, HeldError& error)
      : progress_(progress == Py_None ? nullptr : progress),
        error_(error),
        state_(PyEval_SaveThread()) {}
  ~Unlocked() { PyEval_RestoreThread(state_); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

  // The Checkpoint's callable.
  void operator()(std::size_t done, std::size_t total) {
    PyEval_RestoreThread(state_);
    bool failed = PyErr_CheckSignals() < 0;
    if (!failed && progress_ != nullptr) {
      module::Ref result(PyObject_CallFunction(progress_, "nn", static_cast<Py_ssize_t>(done),
                                               static_cast<Py_ssize_t>(total)));
      failed = !result;
    }
    if (failed) {
      PyErr_Fetch(&error_.type, &error_.value, &error_.traceback);
    }
    state_ = PyEval_SaveThread();
    if (failed) {
      throw Fault(std::string(messages::kCancelled));
    }
  }

 private:
  module::Borrowed progress_;
  HeldError& error_;
  PyThreadState* state_;
};

}  // namespace velmora::party
