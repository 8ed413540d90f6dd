// A forced backend that this process cannot run is refused with its one-line message at every
// multiplication, never replaced by the portable code and never a crash: where the IFMA
// backend is not built at all (off x86-64) as much as on an x86-64 CPU without IFMA. ctest runs
// this program once more with VELMORA_BACKEND=ifma for it (tests/cpp/CMakeLists.txt).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "ed25519/backend/backends.hpp"
#include "ed25519/point.hpp"
#include "ed25519/scalar.hpp"
#include "support/faults.hpp"

namespace velmora::ed25519 {
namespace {

using test::fault_message;

TEST(BackendChoice, IfmaWhereItCannotRunIsRefusedAtEveryUse) {
  const char* asked = std::getenv("VELMORA_BACKEND");
  if (asked == nullptr || std::string_view(asked) != "ifma") {
    GTEST_SKIP() << "runs with VELMORA_BACKEND=ifma";
  }
  const std::string refusal = fault_message([] { (void)chosen_backend(); });
  if (refusal == "no fault") {
    GTEST_SKIP() << "the IFMA backend runs here";
  }
  EXPECT_EQ(refusal,
            "VELMORA_BACKEND is ifma, but this CPU cannot run the IFMA backend: it needs AVX-512 "
            "F, VL and IFMA");
  Scalar k;
  k.bytes[0] = 1;
  const ExtendedPoint p = point_identity();
  EXPECT_EQ(fault_message([&] { (void)point_mul(p, k); }), refusal);
  const Scalar* const scalars[kLanes] = {&k, &k, &k, &k, &k, &k, &k, &k};
  const ExtendedPoint points[kLanes] = {p, p, p, p, p, p, p, p};
  ExtendedPoint out[kLanes];
  EXPECT_EQ(fault_message([&] { points_mul(points, scalars, out); }), refusal);
}

}  // namespace
}  // namespace velmora::ed25519
