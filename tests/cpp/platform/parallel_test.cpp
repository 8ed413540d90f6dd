// The pieces of for_ranges: they cover the range exactly once, start at multiples of the
// grain and, except the last, span whole multiples of it, for counts around the grain and
// large ones that the pool splits.

#include "platform/parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace velmora {
namespace {

TEST(Parallel, PiecesAreWholeGrainsExceptTheLast) {
  for (const auto& [count, grain] : std::vector<std::pair<std::size_t, std::size_t>>{
           {1, 16}, {16, 16}, {17, 16}, {1000, 16}, {100001, 16}, {4096, 32}, {777, 1}}) {
    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    parallel::for_ranges(count, grain, [&](std::size_t begin, std::size_t end) {
      const std::lock_guard<std::mutex> lock(mutex);
      pieces.emplace_back(begin, end);
    });
    std::sort(pieces.begin(), pieces.end());
    std::size_t next = 0;
    for (const auto& [begin, end] : pieces) {
      EXPECT_EQ(begin, next) << count << " " << grain;
      EXPECT_LT(begin, end) << count << " " << grain;
      EXPECT_EQ(begin % grain, 0u) << count << " " << grain;
      if (end != count) {
        EXPECT_EQ((end - begin) % grain, 0u) << count << " " << grain;
      }
      next = end;
    }
    EXPECT_EQ(next, count) << grain;
  }
}

}  // namespace
}  // namespace velmora
