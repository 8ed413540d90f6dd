#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ed25519/backend/backends.hpp"
#include "platform/ct.hpp"
#include "platform/fault.hpp"
#include "platform/messages.hpp"

namespace velmora::ed25519 {

// Decided once per process. VELMORA_BACKEND=portable or ifma in the environment picks one,
// so that the tests can run on each and compare results; unset or empty, the CPU decides (the
// compiler's CPU check also requires the OS to save the AVX-512 state). A choice that cannot
// be had is refused with a Fault at every use rather than replaced by the other backend.
bool ifma_available() {
  struct Choice {
    bool ifma;
    std::string refusal;
  };
  static const Choice choice = []() -> Choice {
    const bool vectors =
        __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0;
#if defined(VELMORA_IFMA_EMULATION)
    // The IFMA multiply-adds are emulated with AVX-512 F/VL instructions.
    const bool runs_ifma = vectors;
    const std::string_view features = messages::kEmulatedIfmaFeatures;
#else
    const bool runs_ifma = vectors && __builtin_cpu_supports("avx512ifma") != 0;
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

ExtendedPoint point_mul(const ExtendedPoint& p, Scalar32 k) {
  return ifma_available() ? point_mul_ifma(p, k) : point_mul_portable(p, k);
}

ExtendedPoint fixed_base_mul(const FixedBaseTable& table, Scalar32 k) {
  return ifma_available() ? fixed_base_mul_ifma(table, k) : fixed_base_mul_portable(table, k);
}

void point_mul_many(std::span<const ExtendedPoint> points,
                    std::span<const std::array<std::uint8_t, 32>* const> scalars,
                    std::span<ExtendedPoint> out) {
  if (!ifma_available()) {
    for (std::size_t i = 0; i < points.size(); ++i) {
      out[i] = point_mul(points[i], *scalars[i]);
    }
    return;
  }
  // A last partial group is padded with copies of its first lane, whose products are
  // dropped: one vector pass costs less than two single multiplications. Products may stay
  // secret (t·G in finish): the copies here are wiped.
  ExtendedPoint product[kLanes];
  const ct::WipeOnExit wiped(product);
  for (std::size_t i = 0; i < points.size(); i += kLanes) {
    const std::size_t count = std::min<std::size_t>(kLanes, points.size() - i);
    ExtendedPoint in[kLanes];
    const std::array<std::uint8_t, 32>* k[kLanes];
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const std::size_t from = lane < count ? i + lane : i;
      in[lane] = points[from];
      k[lane] = scalars[from];
    }
    const Scalar32 lanes[kLanes] = {*k[0], *k[1], *k[2], *k[3], *k[4], *k[5], *k[6], *k[7]};
    point_mul_x8_ifma(in, lanes, product);
    for (std::size_t lane = 0; lane < count; ++lane) {
      out[i + lane] = product[lane];
    }
  }
}

// A group of fewer than four costs less as single multiplications than as a padded pass.
void fixed_base_mul_many(const FixedBaseTable& table,
                         std::span<const std::array<std::uint8_t, 32>* const> scalars,
                         std::span<ExtendedPoint> out) {
  ExtendedPoint product[kLanes];
  const ct::WipeOnExit wiped(product);
  for (std::size_t i = 0; i < scalars.size(); i += kLanes) {
    const std::size_t count = std::min<std::size_t>(kLanes, scalars.size() - i);
    if (count < 4 || !ifma_available()) {
      for (std::size_t j = 0; j < count; ++j) {
        out[i + j] = fixed_base_mul(table, *scalars[i + j]);
      }
      continue;
    }
    const std::array<std::uint8_t, 32>* k[kLanes];
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      k[lane] = scalars[i + (lane < count ? lane : 0)];
    }
    const Scalar32 lanes[kLanes] = {*k[0], *k[1], *k[2], *k[3], *k[4], *k[5], *k[6], *k[7]};
    fixed_base_mul_x8_ifma(table, lanes, product);
    for (std::size_t j = 0; j < count; ++j) {
      out[i + j] = product[j];
    }
  }
}

// A single exponentiation costs less on its own than a padded vector pass. Inputs and powers
// may be secret (conversions of secret points): the copies here are wiped.
void fe_pow22523_many(std::span<const Fe> in, std::span<Fe> out) {
  Fe group[kLanes];
  Fe powers[kLanes];
  const ct::WipeOnExit wiped(group, powers);
  for (std::size_t i = 0; i < in.size(); i += kLanes) {
    const std::size_t count = std::min<std::size_t>(kLanes, in.size() - i);
    if (count == 1 || !ifma_available()) {
      for (std::size_t j = 0; j < count; ++j) {
        out[i + j] = fe_pow22523(in[i + j]);
      }
      continue;
    }
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      group[lane] = in[i + (lane < count ? lane : 0)];
    }
    fe_pow22523_x8_ifma(group, powers);
    for (std::size_t j = 0; j < count; ++j) {
      out[i + j] = powers[j];
    }
  }
}

}  // namespace velmora::ed25519
