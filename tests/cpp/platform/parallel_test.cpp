// The pieces of for_ranges: they cover the range exactly once, start at multiples of the
// grain and, except the last, span whole multiples of it, for counts around the grain and
// large ones that the pool splits. A Fault in one piece reaches the caller only once every
// piece has ended, so the caller may free what the pieces wrote (TSan checks that order).

#include "platform/parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/fault.hpp"
#include "platform/messages.hpp"
#include "support/faults.hpp"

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

TEST(Parallel, AFaultReachesTheCallerAfterEveryPieceHasEnded) {
  // The faulting piece is first, in the middle or last; the others keep writing into a
  // buffer that the caller frees as soon as the Fault reaches it.
  for (const std::size_t faulting : {std::size_t{0}, std::size_t{2000}, std::size_t{4095}}) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      std::vector<std::size_t> written(4096);
      EXPECT_EQ(test::fault_message([&] {
                  parallel::for_ranges(written.size(), 16, [&](std::size_t begin, std::size_t end) {
                    for (std::size_t i = begin; i < end; ++i) {
                      if (i == faulting) {
                        fail(std::string(messages::kAbsentValue));
                      }
                      // Long enough that the pool's threads take pieces before the fault.
                      std::size_t value = i;
                      for (int round = 0; round < 2000; ++round) {
                        value = value * 6364136223846793005u + 1442695040888963407u;
                      }
                      written[i] = value;
                    }
                  });
                }),
                messages::kAbsentValue)
          << faulting;
    }
  }
}

}  // namespace
}  // namespace velmora
