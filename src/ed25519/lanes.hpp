#pragma once

// Eight variable-base multiplications at once, k[i]·P[i] for i < 8. Internal to src/ed25519.
//
// Two backends compute the same values: the portable one (eight calls of point_mul) and one
// for CPUs with AVX-512 IFMA that holds the eight points in the eight 64-bit lanes of each
// vector. point_mul_many picks the IFMA backend when the CPU has it; both are always built
// and tested. Constant time in the scalars and the points.

#include <cstdint>
#include <span>

#include "ed25519/point.hpp"

namespace velmora::ed25519 {

inline constexpr int kLanes = 8;
using Scalar32 = std::span<const std::uint8_t, 32>;

void point_mul_x8_portable(const ExtendedPoint (&points)[kLanes], const Scalar32 (&scalars)[kLanes],
                           ExtendedPoint (&out)[kLanes]);
void point_mul_x8_ifma(const ExtendedPoint (&points)[kLanes], const Scalar32 (&scalars)[kLanes],
                       ExtendedPoint (&out)[kLanes]);

// Whether this CPU (and OS) runs the IFMA backend.
bool ifma_available();

}  // namespace velmora::ed25519
