#pragma once

// A long operation calls its Checkpoint on the calling thread between chunks of work, with
// how much of how much is done: a binding shows progress there and checks for a cancel,
// which it signals by throwing (a Fault with the cancelled message). An operation that is
// left that way has completed nothing it promised: its outputs are to be thrown away.
//
// A Checkpoint refers to a callable owned by the caller (it never copies it), so it is as
// cheap to pass as a few pointers; the default one does nothing. It may also carry a stop
// flag that the caller sets from another thread: the checkpoint then throws at its next
// call, and work running meanwhile on the pool can ask stop_requested() to skip what is
// left of its piece of work instead of finishing it for nothing.

#include <atomic>
#include <cstddef>
#include <type_traits>

namespace velmora {

class Checkpoint {
 public:
  Checkpoint() = default;

  // Refers to f, which must outlive every use of this Checkpoint.
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Checkpoint>)
  explicit Checkpoint(F& f)
      : context_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* context, std::size_t done, std::size_t total) {
          (*static_cast<F*>(context))(done, total);
        }) {}

  // As above, with the caller's stop flag, which must outlive every use of this Checkpoint.
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Checkpoint>)
  Checkpoint(F& f, const std::atomic<bool>& stop) : Checkpoint(f) {
    stop_ = &stop;
  }

  void operator()(std::size_t done, std::size_t total) const {
    if (call_ != nullptr) {
      call_(context_, done, total);
    }
  }

  // Whether the caller has asked the work to stop; any thread may ask. Work that skips
  // something for it must still reach the checkpoint, which ends the operation.
  bool stop_requested() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }

  // Entries (cheap hashing and copying, well under a microsecond each) or records (tens of
  // microseconds of curve arithmetic each) between two calls: a call every 30 ms or so on
  // one idle thread, so a cancel is seen within half a second even on a busy machine.
  static constexpr std::size_t kEntryStride = std::size_t{1} << 16;
  static constexpr std::size_t kRecordStride = std::size_t{1} << 10;

  // Inside a loop over i < total: calls the checkpoint every kEntryStride indices.
  void every_entries(std::size_t i, std::size_t total) const {
    if (call_ != nullptr && (i & (kEntryStride - 1)) == 0 && i != 0) {
      call_(context_, i, total);
    }
  }

 private:
  void* context_ = nullptr;
  void (*call_)(void*, std::size_t, std::size_t) = nullptr;
  const std::atomic<bool>* stop_ = nullptr;
};

// A checkpoint for one phase of a longer operation: done and total of the phase are mapped
// onto [base, base + weight) of the outer checkpoint's total.
struct PhaseCheckpoint {
  const Checkpoint& outer;
  std::size_t base;
  std::size_t weight;
  std::size_t outer_total;

  void operator()(std::size_t done, std::size_t total) const {
    const double share = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    outer(base + static_cast<std::size_t>(share * static_cast<double>(weight)), outer_total);
  }
};

}  // namespace velmora
