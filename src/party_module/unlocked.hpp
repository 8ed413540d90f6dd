#pragma once

// Running core work without the interpreter lock. The work calls its Checkpoint on this
// thread between slices; the checkpoint takes the lock back for a moment, lets the
// interpreter run its signal handlers (Ctrl-C raises KeyboardInterrupt there) and calls the
// caller's progress callback. Should either raise, the Python error is kept aside, the lock
// is let go again and the work is ended with a cancel Fault; the guard puts the error back.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "module/py_ref.hpp"
#include "platform/checkpoint.hpp"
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

// Runs work(checkpoint) on a thread of its own while this thread, which made `unlocked`,
// calls it every kWatchInterval with the work's latest progress. A busy machine can stretch
// the time between the work's own checkpoints (a block of a store's encryptions) to
// seconds; the caller still sees Ctrl-C and shows progress on time. On a cancel the work is
// asked to stop (its checkpoint throws at its next call, and pieces on the pool skip what
// they have not begun), it is joined, and the cancel goes on to the caller. The work must
// not touch the interpreter.
inline constexpr std::chrono::milliseconds kWatchInterval{25};

template <typename Work>
void run_watched(Unlocked& unlocked, Work&& work) {
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> done{0};
  std::atomic<std::size_t> total{0};
  const auto report = [&](std::size_t d, std::size_t t) {
    done.store(d, std::memory_order_relaxed);
    total.store(t, std::memory_order_relaxed);
    if (stop.load(std::memory_order_relaxed)) {
      throw Fault(std::string(messages::kCancelled));
    }
  };
  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;
  std::exception_ptr fault;
  std::thread worker([&] {
    try {
      work(Checkpoint(report, stop));
    } catch (...) {
      fault = std::current_exception();
    }
    const std::lock_guard lock(mutex);
    finished = true;
    ended.notify_one();
  });
  try {
    std::unique_lock lock(mutex);
    while (!ended.wait_for(lock, kWatchInterval, [&] { return finished; })) {
      lock.unlock();
      unlocked(done.load(std::memory_order_relaxed), total.load(std::memory_order_relaxed));
      lock.lock();
    }
  } catch (...) {
    stop.store(true, std::memory_order_relaxed);
    worker.join();
    throw;
  }
  worker.join();
  if (fault) {
    std::rethrow_exception(fault);
  }
  unlocked(done.load(std::memory_order_relaxed), total.load(std::memory_order_relaxed));
}

}  // namespace velmora::party
