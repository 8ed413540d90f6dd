#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/parallel.hpp"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

// Calls body(i) for every i in [0, count) on the pool.
template <typename Body>
void for_each_index(std::size_t count, std::size_t grain, Body&& body) {
  parallel::for_ranges(count, grain, [&body](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      body(i);
    }
  });
}

// The number of distinct threads that ran pieces of one parallel call. Every piece waits
// until a second thread has shown up or a shared deadline has passed, so a pool with a
// live worker gives 2 or more however busy the machine is, and a pool without one gives 1.
std::size_t threads_in_one_call() {
  std::mutex mutex;
  std::set<std::thread::id> seen;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for_each_index(64, 1, [&](std::size_t) {
    {
      std::lock_guard lock(mutex);
      seen.insert(std::this_thread::get_id());
    }
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(mutex);
        if (seen.size() >= 2) {
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  return seen.size();
}

// Squares by index, checked: the call completed and wrote every result.
bool squares_are_right() {
  std::vector<std::size_t> out(5000);
  for_each_index(out.size(), 16, [&](std::size_t i) { out[i] = i * i; });
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] != i * i) {
      return false;
    }
  }
  return true;
}

// Runs child() in a forked child and gives back its exit status (-1 if it did not exit
// normally). The child is killed by an alarm if it hangs.
template <typename Child>
int in_child(Child child) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    _exit(child());
  }
  if (pid < 0) {
    return -1;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

class ParallelFork : public testing::Test {
 protected:
  void SetUp() override {
    if (tbb::this_task_arena::max_concurrency() < 2) {
      GTEST_SKIP() << "one logical processor: the pool has no workers";
    }
    alarm(120);  // a hang before or after fork fails the program instead of blocking
  }
  void TearDown() override { alarm(0); }
};

TEST_F(ParallelFork, ChildOfAForkRunsOnSeveralThreads) {
  ASSERT_GE(threads_in_one_call(), 2u);  // the parent's pool is running
  int child = in_child([] {
    bool right = squares_are_right();
    std::size_t threads = threads_in_one_call();
    return right ? static_cast<int>(threads < 100 ? threads : 100) : 0;
  });
  EXPECT_GE(child, 2) << "threads in the child's parallel call (0: wrong results)";
  EXPECT_GE(threads_in_one_call(), 2u);  // and the parent's pool came back
  EXPECT_TRUE(squares_are_right());
}

// While another thread holds a part of the pool, the pool cannot be shut down before fork.
// That must not hang or break the parent. The child is a child of a multi-threaded process
// whose workers may hold locks, so like any such child it only exits.

TEST_F(ParallelFork, ForkWhileAnotherThreadIsInsideACall) {
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::thread other([&] {
    for_each_index(64, 1, [&](std::size_t i) {
      if (i == 0) {
        inside = true;
        while (!release) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  });
  while (!inside) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int child = in_child([] { return 7; });
  release = true;
  other.join();
  EXPECT_EQ(child, 7);
  EXPECT_TRUE(squares_are_right());
  EXPECT_GE(in_child([] { return static_cast<int>(threads_in_one_call()); }), 2);
}

TEST_F(ParallelFork, ForkWhileAnIdleThreadHoldsThePool) {
  // A thread that made a parallel call and lives on keeps its part of the pool.
  std::atomic<bool> done{false};
  std::atomic<bool> right{false};
  std::atomic<bool> release{false};
  std::thread other([&] {
    right = squares_are_right();
    done = true;
    while (!release) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  while (!done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int child = in_child([] { return 7; });
  release = true;
  other.join();
  EXPECT_TRUE(right);
  EXPECT_EQ(child, 7);
  // Once that thread has ended, with no call in between, a fork gives the child the whole
  // pool again.
  EXPECT_GE(in_child([] { return static_cast<int>(threads_in_one_call()); }), 2);
}

}  // namespace
}  // namespace velmora
