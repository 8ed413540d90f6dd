#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "ed25519/backend/backends.hpp"
#include "platform/ct.hpp"

namespace velmora::ed25519 {

// The compiler's CPU check also requires the OS to save the AVX-512 state. VELMORA_PORTABLE=1
// in the environment keeps the portable code on such CPUs too, so that the tests can run on
// both and results can be compared.
bool ifma_available() {
  static const bool available = [] {
    const char* portable = std::getenv("VELMORA_PORTABLE");
    if (portable != nullptr && std::string_view(portable) == "1") {
      return false;
    }
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0 &&
           __builtin_cpu_supports("avx512ifma") != 0;
  }();
  return available;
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
