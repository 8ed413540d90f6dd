#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ed25519/backend/backends.hpp"
#include "platform/cpu_features.hpp"
#include "platform/ct.hpp"
#include "platform/fault.hpp"
#include "platform/messages.hpp"

namespace velmora::ed25519 {

// Decided once per process. VELMORA_BACKEND=portable or ifma in the environment picks one,
// so that the tests can run on each and compare results; unset or empty, the CPU decides. A
// choice that cannot be had (ifma off x86-64, where it is not built) is refused with a Fault
// at every use rather than replaced by the other backend.
bool ifma_available() {
  struct Choice {
    bool ifma;
    std::string refusal;
  };
  static const Choice choice = []() -> Choice {
#if defined(VELMORA_IFMA_EMULATION)
    // The IFMA multiply-adds are emulated with AVX-512 F/VL instructions.
    const bool runs_ifma = cpu_features::avx512_vectors();
    const std::string_view features = messages::kEmulatedIfmaFeatures;
#else
    const bool runs_ifma = cpu_features::avx512_ifma();
    const std::string_view features = messages::kIfmaFeatures;
#endif
    const char* asked = std::getenv("VELMORA_BACKEND");
    const std::string_view name = asked != nullptr ? asked : "";
    if (name.empty()) {
      return {runs_ifma, {}};
    }
    if (name == "portable") {
      return {false, {}};
    }
    if (name == "ifma") {
      return {runs_ifma, runs_ifma ? std::string()
                                   : messages::fill(messages::kBackendUnavailable, {features})};
    }
    const messages::Escaped shown = messages::escape_controls(name, 40);
    return {false, messages::fill(messages::kUnknownBackend,
                                  {shown.cut ? shown.text + "..." : shown.text})};
  }();
  if (!choice.refusal.empty()) {
    fail(choice.refusal);
  }
  return choice.ifma;
}

// Every call into an x86-64 backend sits in `if constexpr (cpu_features::kX86_64)`: elsewhere
// they are not built (ifma_available() is never true there), and a discarded branch needs none.

ExtendedPoint point_mul(const ExtendedPoint& p, Scalar32 k) {
  if (ifma_available()) {
    if constexpr (cpu_features::kX86_64) {
      return point_mul_ifma(p, k);
    }
  }
  return point_mul_portable(p, k);
}

ExtendedPoint fixed_base_mul(const FixedBaseTable& table, Scalar32 k) {
  if (ifma_available()) {
    if constexpr (cpu_features::kX86_64) {
      return fixed_base_mul_ifma(table, k);
    }
  }
  return fixed_base_mul_portable(table, k);
}

namespace {

// When a padded vector pass pays for itself: the fewest items of a group of kLanes that run as
// one vector pass rather than one by one, per operation, from the benchmarks of the IFMA
// backends. One vector multiplication costs less than two single ones; the fixed-base pass,
// whose single multiplications are cheap, needs four; one exponentiation costs less alone.
struct VectorPassMinimum {
  static constexpr std::size_t kPointMul = 1;
  static constexpr std::size_t kFixedBaseMul = 4;
  static constexpr std::size_t kPow22523 = 2;
};

// The one loop over lane groups of the batched entry points: [0, count) in groups of kLanes.
// A group of at least minimum items runs as vector(from), lane i taking item from[i], a
// missing lane a copy of the group's first item (its result is dropped); a smaller group, or
// any group on a CPU without the vector backend, runs item by item as single(i). vector is a
// generic lambda, so that off x86-64, where it is called only in a discarded branch, it is never
// instantiated.
template <typename Vector, typename Single>
void for_lane_groups(std::size_t count, std::size_t minimum, Vector&& vector, Single&& single) {
  for (std::size_t first = 0; first < count; first += kLanes) {
    const std::size_t n = std::min<std::size_t>(kLanes, count - first);
    if (n >= minimum && ifma_available()) {
      if constexpr (cpu_features::kX86_64) {
        std::size_t from[kLanes];
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
          from[lane] = first + (lane < n ? lane : 0);
        }
        vector(from, first, n);
        continue;
      }
    }
    for (std::size_t i = first; i < first + n; ++i) {
      single(i);
    }
  }
}

}  // namespace

// Products may stay secret (t·G in finish): the copies of the lanes here are wiped.
void point_mul_many(std::span<const ExtendedPoint> points,
                    std::span<const std::array<std::uint8_t, 32>* const> scalars,
                    std::span<ExtendedPoint> out) {
  ExtendedPoint in[kLanes];
  ExtendedPoint product[kLanes];
  const ct::WipeOnExit wiped(in, product);
  for_lane_groups(
      points.size(), VectorPassMinimum::kPointMul,
      [&](const auto& from, std::size_t first, std::size_t n) {
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
          in[lane] = points[from[lane]];
        }
        const auto k = [&](std::size_t lane) -> Scalar32 { return *scalars[from[lane]]; };
        const Scalar32 lanes[kLanes] = {k(0), k(1), k(2), k(3), k(4), k(5), k(6), k(7)};
        point_mul_x8_ifma(in, lanes, product);
        std::copy(product, product + n, out.begin() + static_cast<std::ptrdiff_t>(first));
      },
      [&](std::size_t i) { out[i] = point_mul_portable(points[i], *scalars[i]); });
}

void fixed_base_mul_many(const FixedBaseTable& table,
                         std::span<const std::array<std::uint8_t, 32>* const> scalars,
                         std::span<ExtendedPoint> out) {
  ExtendedPoint product[kLanes];
  const ct::WipeOnExit wiped(product);
  for_lane_groups(
      scalars.size(), VectorPassMinimum::kFixedBaseMul,
      [&](const auto& from, std::size_t first, std::size_t n) {
        const auto k = [&](std::size_t lane) -> Scalar32 { return *scalars[from[lane]]; };
        const Scalar32 lanes[kLanes] = {k(0), k(1), k(2), k(3), k(4), k(5), k(6), k(7)};
        fixed_base_mul_x8_ifma(table, lanes, product);
        std::copy(product, product + n, out.begin() + static_cast<std::ptrdiff_t>(first));
      },
      [&](std::size_t i) { out[i] = fixed_base_mul(table, *scalars[i]); });
}

// Inputs and powers may be secret (conversions of secret points): the copies here are wiped.
void fe_pow22523_many(std::span<const Fe> in, std::span<Fe> out) {
  Fe group[kLanes];
  Fe powers[kLanes];
  const ct::WipeOnExit wiped(group, powers);
  for_lane_groups(
      in.size(), VectorPassMinimum::kPow22523,
      [&](const auto& from, std::size_t first, std::size_t n) {
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
          group[lane] = in[from[lane]];
        }
        fe_pow22523_x8_ifma(group, powers);
        std::copy(powers, powers + n, out.begin() + static_cast<std::ptrdiff_t>(first));
      },
      [&](std::size_t i) { out[i] = fe_pow22523(in[i]); });
}

}  // namespace velmora::ed25519
