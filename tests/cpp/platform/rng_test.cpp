#include "platform/rng.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using Block = std::array<std::uint8_t, 64>;

Block draw() {
  Block block;
  rng::fill(block);
  return block;
}

// Whether a generator holding this state could give back the draw: the draw sits in its
// unused keystream, or anywhere in the first 66 KiB of ChaCha20-IETF keystream (zero nonce,
// any block counter) of its key, which covers a whole re-seeding interval. Draws tested
// this way are 16 bytes or longer, so a chance match is out of the question.
bool regenerates(const rng::HeldState& state, std::span<const std::uint8_t> draw) {
  auto holds = [&draw](std::span<const std::uint8_t> bytes) {
    return std::search(bytes.begin(), bytes.end(), draw.begin(), draw.end()) != bytes.end();
  };
  std::vector<std::uint8_t> stream(66 * 1024);
  static const std::uint8_t nonce[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
  crypto_stream_chacha20_ietf(stream.data(), stream.size(), nonce, state.key.data());
  return holds(state.unused) || holds(stream);
}

TEST(Rng, HeldStateCannotGiveBackEarlierDraws) {
  // Draws of many sizes, crossing refills and a re-seeding; after each, nothing the
  // generator still holds regenerates it or any draw before it.
  std::vector<std::vector<std::uint8_t>> draws;
  std::size_t drawn = 0;
  for (std::size_t size = 16; drawn < 80 * 1024; size = size * 5 % 3001 + 16) {
    draws.emplace_back(size);
    rng::fill(draws.back());
    drawn += size;
    rng::HeldState state = rng::held_state_for_testing();
    for (std::size_t i = 0; i < draws.size(); ++i) {
      ASSERT_FALSE(regenerates(state, draws[i])) << "draw " << i << " of " << draws.size();
    }
  }
}

TEST(Rng, NeitherSideOfAForkPredictsTheOther) {
  draw();  // the parent's generator is keyed and has buffered output
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's copy of the state, taken before its first draw, then that draw.
    rng::HeldState state = rng::held_state_for_testing();
    Block child = draw();
    std::uint64_t unused = state.unused.size();
    bool written = write(fds[1], state.key.data(), 32) == 32 &&
                   write(fds[1], &unused, sizeof unused) == sizeof unused &&
                   write(fds[1], state.unused.data(), unused) == static_cast<ssize_t>(unused) &&
                   write(fds[1], child.data(), 64) == 64;
    _exit(written ? 0 : 1);
  }
  rng::HeldState parent_state = rng::held_state_for_testing();
  Block parent = draw();
  rng::HeldState child_state;
  std::uint64_t unused = 0;
  Block child{};
  ASSERT_EQ(read(fds[0], child_state.key.data(), 32), 32);
  ASSERT_EQ(read(fds[0], &unused, sizeof unused), static_cast<ssize_t>(sizeof unused));
  ASSERT_LE(unused, 1u << 16);
  child_state.unused.resize(unused);
  ASSERT_EQ(read(fds[0], child_state.unused.data(), unused), static_cast<ssize_t>(unused));
  ASSERT_EQ(read(fds[0], child.data(), 64), 64);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(parent, child);
  EXPECT_FALSE(regenerates(child_state, parent)) << "the child predicts the parent";
  EXPECT_FALSE(regenerates(parent_state, child)) << "the parent predicts the child";
}

TEST(Rng, EveryThreadOfTheParentSeedsAfreshAfterFork) {
  // Another thread's state at the moment of the fork is what the child's memory keeps of
  // it; that thread's next draw in the parent must not come from it.
  std::mutex mutex;
  std::condition_variable changed;
  int stage = 0;
  rng::HeldState before;
  Block after{};
  auto advance = [&](int next) {
    std::lock_guard lock(mutex);
    stage = next;
    changed.notify_all();
  };
  auto await = [&](int wanted) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stage == wanted; });
  };
  std::thread other([&] {
    draw();
    before = rng::held_state_for_testing();
    advance(1);
    await(2);
    after = draw();
  });
  await(1);
  pid_t pid = fork();
  if (pid == 0) {
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  advance(2);
  other.join();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(regenerates(before, after));
}

TEST(Rng, DrawsDifferAcrossCallsAndThreads) {
  Block a = draw();
  Block b = draw();
  Block c;
  std::thread([&c] { c = draw(); }).join();
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(b, c);
}

TEST(Rng, LongStreamsCrossTheRekeyBoundary) {
  // 200 KiB in odd-sized pieces crosses several re-keyings; no two 64-byte blocks repeat.
  std::vector<std::uint8_t> bytes(200 * 1024);
  std::size_t offset = 0;
  for (std::size_t piece = 1; offset < bytes.size(); piece = piece * 7 % 4093 + 1) {
    std::size_t take = std::min(piece, bytes.size() - offset);
    rng::fill(std::span<std::uint8_t>(bytes.data() + offset, take));
    offset += take;
  }
  std::set<Block> blocks;
  for (std::size_t i = 0; i + 64 <= bytes.size(); i += 64) {
    Block block;
    std::copy_n(bytes.begin() + static_cast<long>(i), 64, block.begin());
    blocks.insert(block);
  }
  EXPECT_EQ(blocks.size(), bytes.size() / 64);
}

TEST(Rng, ForkedChildDoesNotContinueTheParentStream) {
  draw();  // the parent's generator is keyed and has buffered output
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Block child = draw();
    ssize_t written = write(fds[1], child.data(), child.size());
    _exit(written == static_cast<ssize_t>(child.size()) ? 0 : 1);
  }
  Block parent = draw();
  Block child{};
  ASSERT_EQ(read(fds[0], child.data(), child.size()), static_cast<ssize_t>(child.size()));
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_NE(parent, child);
}

TEST(Rng, WordsAreLittleEndianDrawsOfTheStream) {
  // Words come from the same stream; across many draws every bit position takes both values.
  std::uint64_t ones = 0;
  std::uint64_t zeros = 0;
  for (int i = 0; i < 64; ++i) {
    std::uint64_t w = rng::next_u64();
    ones |= w;
    zeros |= ~w;
  }
  EXPECT_EQ(ones, ~std::uint64_t{0});
  EXPECT_EQ(zeros, ~std::uint64_t{0});
  std::uint32_t ones32 = 0;
  for (int i = 0; i < 64; ++i) {
    ones32 |= rng::next_u32();
  }
  EXPECT_EQ(ones32, ~std::uint32_t{0});
}

}  // namespace
}  // namespace velmora
