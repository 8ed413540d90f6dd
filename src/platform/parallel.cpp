#include "platform/parallel.hpp"

#include <pthread.h>
#include <tbb/global_control.h>

#include <atomic>
#include <mutex>
#include <new>

namespace velmora::parallel::detail {

namespace {

// oneTBB's worker threads do not survive fork, but its bookkeeping does: a child would
// believe that its workers exist and run every call on the calling thread alone. So the
// pool is shut down just before fork, its workers joined, and started again by the next
// call on either side.
//
// The shutdown fails while another thread holds a part of the pool (it is inside a call, or
// made one and still lives). The parent does not notice; the child is then what any child
// of a multi-threaded process is: its calls run on the calling thread alone and may block
// on a lock that a worker held at the fork. The parent takes a handle again at once, since
// a pool whose last holder lets go while no handle is held winds down on its own, and a
// fork in the middle of that leaves the child with locks held by dying workers.
struct Pool {
  std::mutex mutex;  // held from the prepare handler to the parent and child handlers
  tbb::task_scheduler_handle handle;
  std::atomic<bool> attached{false};
};

// Never destroyed: the handlers may run during exit, and the pool lives as long as the
// process anyway.
Pool& pool() {
  static Pool* const instance = new Pool;
  return *instance;
}

// Call with the mutex held.
void attach_locked(Pool& p) {
  if (!p.attached.load(std::memory_order_relaxed)) {
    p.handle = tbb::task_scheduler_handle(tbb::attach{});
    p.attached.store(true, std::memory_order_release);
  }
}

void before_fork() {
  Pool& p = pool();
  p.mutex.lock();
  if (p.attached.load(std::memory_order_relaxed)) {
    // Empties the handle whether or not the shutdown succeeded.
    (void)tbb::finalize(p.handle, std::nothrow);
    p.attached.store(false, std::memory_order_relaxed);
  }
}

void after_fork_in_parent() {
  Pool& p = pool();
  try {
    attach_locked(p);
  } catch (...) {
    // Out of memory for the handle: the next call tries again.
  }
  p.mutex.unlock();
}

// The forking thread locked the mutex, and in the child it is the only thread. The child's
// pool is attached by its first call, not here, where little is safe to call.
void after_fork_in_child() { pool().mutex.unlock(); }

}  // namespace

void attach_pool() {
  Pool& p = pool();
  if (p.attached.load(std::memory_order_acquire)) {
    return;
  }
  std::lock_guard lock(p.mutex);
  static std::once_flag handlers;
  std::call_once(handlers,
                 [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
  attach_locked(p);
}

}  // namespace velmora::parallel::detail
