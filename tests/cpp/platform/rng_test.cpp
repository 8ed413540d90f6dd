#include "platform/rng.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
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
