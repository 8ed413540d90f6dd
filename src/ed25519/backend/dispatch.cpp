#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ed25519/backend/backends.hpp"
#include "platform/cpu_features.hpp"
#include "platform/ct.hpp"
#include "platform/fault.hpp"
#include "platform/messages.hpp"
#include "platform/scratch.hpp"

namespace velmora::ed25519 {

bool cpu_runs(Backend backend) {
  switch (backend) {
    case Backend::portable:
      return true;
    case Backend::avx2:
      return cpu_features::avx2();
    case Backend::ifma:
#if defined(VELMORA_IFMA_EMULATION)
      // The IFMA multiply-adds are emulated with AVX-512 F/VL instructions.
      return cpu_features::avx512_vectors();
#else
      return cpu_features::avx512_ifma();
#endif
  }
  return false;
}

// Decided once per process. VELMORA_BACKEND=portable, avx2 or ifma in the environment picks
// one, so that the tests can run on each and compare results; unset or empty, the CPU decides.
// A choice that cannot be had (avx2 and ifma off x86-64, where they are not built) is refused
// with a Fault at every use rather than replaced by another backend.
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

// Every call into an x86-64 backend sits in `if constexpr (cpu_features::kX86_64)`: elsewhere
// they are not built (chosen_backend() is always portable there), and a discarded branch needs
// none.

ExtendedPoint point_mul(const ExtendedPoint& p, const Scalar& k) {
  if (chosen_backend() == Backend::ifma) {
    if constexpr (cpu_features::kX86_64) {
      return point_mul_ifma(p, k);
    }
  }
  return point_mul_portable(p, k);
}

ExtendedPoint fixed_base_mul(const FixedBaseTable& table, const Scalar& k) {
  if (chosen_backend() == Backend::ifma) {
    if constexpr (cpu_features::kX86_64) {
      return fixed_base_mul_ifma(table, k);
    }
  }
  return fixed_base_mul_portable(table, k);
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
// smaller group, or any group on the portable backend, runs item by item as single(i). vector
// is a generic lambda, so that off x86-64, where it is called only in a discarded branch, it is
// never instantiated.
template <typename Vector, typename Single>
void for_lane_groups(std::size_t count, std::size_t VectorPassMinimum::*minimum, Vector&& vector,
                     Single&& single) {
  for (std::size_t first = 0; first < count; first += kLanes) {
    const std::size_t n = std::min<std::size_t>(kLanes, count - first);
    const Backend backend = chosen_backend();
    const bool vectors = backend != Backend::portable &&
                         n >= (backend == Backend::ifma ? kIfmaMinimum : kAvx2Minimum).*minimum;
    if (vectors) {
      if constexpr (cpu_features::kX86_64) {
        std::size_t from[kLanes];
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
          from[lane] = first + (lane < n ? lane : 0);
        }
        vector(backend, from, first, n);
        continue;
      }
    }
    for (std::size_t i = first; i < first + n; ++i) {
      single(i);
    }
  }
}

}  // namespace

// A lane group's copies, in scratch memory: eight points are 1,280 bytes of stack saved
// under every batched multiplication.
template <typename T>
struct Lanes {
  T item[kLanes];
};

// Products may stay secret (t·G in finish): the copies of the lanes here are wiped, by the frame.
void points_mul(std::span<const ExtendedPoint> points, std::span<const Scalar* const> scalars,
                std::span<ExtendedPoint> out) {
  for_lane_groups(
      points.size(), &VectorPassMinimum::point_mul,
      [&](Backend backend, const auto& from, std::size_t first, std::size_t n) {
        scratch::Frame frame;
        Lanes<ExtendedPoint>& in = frame.take<Lanes<ExtendedPoint>>(1)[0];
        Lanes<ExtendedPoint>& product = frame.take<Lanes<ExtendedPoint>>(1)[0];
        const Scalar* lanes[kLanes];
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
          in.item[lane] = points[from[lane]];
          lanes[lane] = scalars[from[lane]];
        }
        if (backend == Backend::ifma) {
          point_mul_x8_ifma(in.item, lanes, product.item);
        } else {
          point_mul_x8_avx2(in.item, lanes, product.item);
        }
        std::copy(product.item, product.item + n, out.begin() + static_cast<std::ptrdiff_t>(first));
      },
      [&](std::size_t i) { out[i] = point_mul_portable(points[i], *scalars[i]); });
}

void fixed_base_muls(const FixedBaseTable& table, std::span<const Scalar* const> scalars,
                     std::span<ExtendedPoint> out) {
  for_lane_groups(
      scalars.size(), &VectorPassMinimum::fixed_base_mul,
      [&](Backend backend, const auto& from, std::size_t first, std::size_t n) {
        scratch::Frame frame;  // wipes the products
        Lanes<ExtendedPoint>& product = frame.take<Lanes<ExtendedPoint>>(1)[0];
        const Scalar* lanes[kLanes];
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
          lanes[lane] = scalars[from[lane]];
        }
        if (backend == Backend::ifma) {
          fixed_base_mul_x8_ifma(table, lanes, product.item);
        } else {
          fixed_base_mul_x8_avx2(table, lanes, product.item);
        }
        std::copy(product.item, product.item + n, out.begin() + static_cast<std::ptrdiff_t>(first));
      },
      [&](std::size_t i) { out[i] = fixed_base_mul(table, *scalars[i]); });
}

// Inputs and powers may be secret (conversions of secret points): the copies here are wiped.
void fes_pow22523(std::span<Fe> values) {
  Fe group[kLanes];
  Fe powers[kLanes];
  const ct::WipeOnExit wiped(group, powers);
  for_lane_groups(
      values.size(), &VectorPassMinimum::pow22523,
      [&](Backend backend, const auto& from, std::size_t first, std::size_t n) {
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
          group[lane] = values[from[lane]];
        }
        if (backend == Backend::ifma) {
          fe_pow22523_x8_ifma(group, powers);
        } else {
          fe_pow22523_x8_avx2(group, powers);
        }
        std::copy(powers, powers + n, values.begin() + static_cast<std::ptrdiff_t>(first));
      },
      [&](std::size_t i) { values[i] = fe_pow22523(values[i]); });
}

}  // namespace velmora::ed25519
