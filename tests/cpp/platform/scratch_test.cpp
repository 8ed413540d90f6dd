#include "platform/scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>

namespace velmora {
namespace {

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Nested frames, takes larger than a block and aligned types: arrays stay valid and disjoint
// while their frame lives, and the memory a frame took is wiped when it ends (the next take
// of the same place sees zeros).
TEST(Scratch, FramesNestWipeAndGiveBack) {
  struct alignas(64) Wide {
    std::uint64_t words[8];
  };
  for (std::size_t big : {std::size_t{100}, std::size_t{200 * 1024}}) {
    std::uint8_t* first_address = nullptr;
    {
      scratch::Frame outer;
      std::span<std::uint8_t> a = outer.take<std::uint8_t>(big);
      std::fill(a.begin(), a.end(), 0xa5);
      first_address = a.data();
      {
        scratch::Frame inner;
        std::span<Wide> b = inner.take<Wide>(3000);  // past a 64 KiB block
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 64, 0u);
        for (Wide& w : b) {
          std::fill(std::begin(w.words), std::end(w.words), ~0ull);
        }
        std::span<std::uint8_t> c = inner.take<std::uint8_t>(10);
        std::fill(c.begin(), c.end(), 0x11);
      }
      EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](std::uint8_t x) { return x == 0xa5; }));
      scratch::Frame again;
      std::span<std::uint8_t> d = again.take<std::uint8_t>(3000 * 64 + 64);
      EXPECT_TRUE(all_zero(d));
    }
    scratch::Frame later;
    std::span<std::uint8_t> e = later.take<std::uint8_t>(big);
    EXPECT_EQ(e.data(), first_address);
    EXPECT_TRUE(all_zero(e));
  }
}

TEST(Scratch, ThreadsHaveArenasOfTheirOwn) {
  scratch::Frame frame;
  std::uint8_t* mine = frame.take<std::uint8_t>(64).data();
  std::uint8_t* theirs = nullptr;
  std::thread([&] {
    scratch::Frame other;
    theirs = other.take<std::uint8_t>(64).data();
  }).join();
  EXPECT_NE(mine, theirs);
}

}  // namespace
}  // namespace velmora
