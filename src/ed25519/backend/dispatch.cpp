#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ed25519/backend/backends.hpp"
#include "platform/ct.hpp"
#include "platform/fault.hpp"
#include "platform/messages.hpp"

namespace velmora::ed25519 {

bool cpu_runs(Backend backend) {
  // The compiler's CPU checks also require the OS to save the vector state.
  switch (backend) {
    case Backend::portable:
      return true;
    case Backend::avx2:
      return __builtin_cpu_supports("avx2") != 0;
    case Backend::ifma:
#if defined(VELMORA_IFMA_EMULATION)
      // The IFMA multiply-adds are emulated with AVX-512 F/VL instructions.
      return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0;
#else
      return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0 &&
             __builtin_cpu_supports("avx512ifma") != 0;
#endif
  }
  return false;
}

// Decided once per process. VELMORA_BACKEND=portable, avx2 or ifma in the environment picks
// one, so that the tests can run on each and compare results; unset or empty, the CPU decides.
// A choice that cannot be had is refused with a Fault at every use rather than replaced by
// another backend.
Backend chosen_backend() {
  struct Choice {
    Backend backend;
    std::string refusal;
  };
  static const Choice choice = []() -> Choice {
    const char* asked = std::getenv("VELMORA_BACKEND");
    const std::string_view name = asked != nullptr ? asked : "";
    if (name.empty()) {
      for (const Backend fastest : {Backend::ifma, Backend::avx2}) {
        if (cpu_runs(fastest)) {
          return {fastest, {}};
        }
      }
      return {Backend::portable, {}};
    }
    struct Named {
      std::string_view name;
      Backend backend;
      std::string_view shown;
      std::string_view features;
    };
#if defined(VELMORA_IFMA_EMULATION)
    const std::string_view ifma_features = messages::kEmulatedIfmaFeatures;
#else
    const std::string_view ifma_features = messages::kIfmaFeatures;
#endif
    const Named known[] = {{"portable", Backend::portable, "portable", ""},
                           {"avx2", Backend::avx2, "AVX2", messages::kAvx2Features},
                           {"ifma", Backend::ifma, "IFMA", ifma_features}};
    for (const Named& named : known) {
      if (name == named.name) {
        if (cpu_runs(named.backend)) {
          return {named.backend, {}};
        }
        return {Backend::portable, messages::fill(messages::kBackendUnavailable,
                                                  {named.name, named.shown, named.features})};
      }
    }
    const messages::Escaped shown = messages::escape_controls(name, 40);
    return {Backend::portable, messages::fill(messages::kUnknownBackend,
                                              {shown.cut ? shown.text + "..." : shown.text})};
  }();
  if (!choice.refusal.empty()) {
    fail(choice.refusal);
  }
  return choice.backend;
}

ExtendedPoint point_mul(const ExtendedPoint& p, Scalar32 k) {
  return chosen_backend() == Backend::ifma ? point_mul_ifma(p, k) : point_mul_portable(p, k);
}

ExtendedPoint fixed_base_mul(const FixedBaseTable& table, Scalar32 k) {
  return chosen_backend() == Backend::ifma ? fixed_base_mul_ifma(table, k)
                                           : fixed_base_mul_portable(table, k);
}

namespace {

// When a padded vector pass pays for itself: the fewest items of a group of kLanes that run as
// one vector pass rather than one by one, per backend and operation, from the benchmarks.
struct VectorPassMinimum {
  std::size_t point_mul;
  std::size_t fixed_base_mul;
  std::size_t pow22523;
};
// IFMA: one vector multiplication costs less than two single ones; the fixed-base pass, whose
// single multiplications are cheap, needs four; one exponentiation costs less alone.
constexpr VectorPassMinimum kIfmaMinimum{1, 4, 2};
// AVX2: eight lanes are two passes of four, which cost about five to six single variable-base
// multiplications, six to seven single fixed-base ones, or three single exponentiations.
constexpr VectorPassMinimum kAvx2Minimum{6, 7, 3};

// The one loop over lane groups of the batched entry points: [0, count) in groups of kLanes.
// A group of at least the backend's minimum items runs as vector(backend, from), lane i taking
// item from[i], a missing lane a copy of the group's first item (its result is dropped); a
// smaller group, or any group on the portable backend, runs item by item as single(i).
template <typename Vector, typename Single>
void for_lane_groups(std::size_t count, std::size_t VectorPassMinimum::*minimum, Vector&& vector,
                     Single&& single) {
  for (std::size_t first = 0; first < count; first += kLanes) {
    const std::size_t n = std::min<std::size_t>(kLanes, count - first);
    const Backend backend = chosen_backend();
    const bool vectors = backend != Backend::portable &&
                         n >= (backend == Backend::ifma ? kIfmaMinimum : kAvx2Minimum).*minimum;
    if (!vectors) {
      for (std::size_t i = first; i < first + n; ++i) {
        single(i);
      }
      continue;
    }
    std::size_t from[kLanes];
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      from[lane] = first + (lane < n ? lane : 0);
    }
    vector(backend, from, first, n);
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
      points.size(), &VectorPassMinimum::point_mul,
      [&](Backend backend, const std::size_t(&from)[kLanes], std::size_t first, std::size_t n) {
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
          in[lane] = points[from[lane]];
        }
        const auto k = [&](std::size_t lane) -> Scalar32 { return *scalars[from[lane]]; };
        const Scalar32 lanes[kLanes] = {k(0), k(1), k(2), k(3), k(4), k(5), k(6), k(7)};
        if (backend == Backend::ifma) {
          point_mul_x8_ifma(in, lanes, product);
        } else {
          point_mul_x8_avx2(in, lanes, product);
        }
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
      scalars.size(), &VectorPassMinimum::fixed_base_mul,
      [&](Backend backend, const std::size_t(&from)[kLanes], std::size_t first, std::size_t n) {
        const auto k = [&](std::size_t lane) -> Scalar32 { return *scalars[from[lane]]; };
        const Scalar32 lanes[kLanes] = {k(0), k(1), k(2), k(3), k(4), k(5), k(6), k(7)};
        (backend == Backend::ifma ? fixed_base_mul_x8_ifma : fixed_base_mul_x8_avx2)(table, lanes,
                                                                                     product);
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
      in.size(), &VectorPassMinimum::pow22523,
      [&](Backend backend, const std::size_t(&from)[kLanes], std::size_t first, std::size_t n) {
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
          group[lane] = in[from[lane]];
        }
        if (backend == Backend::ifma) {
          fe_pow22523_x8_ifma(group, powers);
        } else {
          fe_pow22523_x8_avx2(group, powers);
        }
        std::copy(powers, powers + n, out.begin() + static_cast<std::ptrdiff_t>(first));
      },
      [&](std::size_t i) { out[i] = fe_pow22523(in[i]); });
}

}  // namespace velmora::ed25519
