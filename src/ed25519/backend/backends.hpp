#pragma once

// The backends of the multiplications. Internal to src/ed25519.
//
//   backend/portable/  radix 2^51 in general-purpose registers, every CPU
//   backend/ifma/      AVX-512 IFMA: the single multiplications hold a point's four coordinates
//                      in the four lanes of a vector, the eight-way ones eight points in the
//                      eight lanes of a vector per limb
//   backend/dispatch   the one place that picks a backend (ifma_available(), decided once)
//
// Both backends compute the same points and are constant time in the scalars and the points.
// The portable one is built everywhere; the IFMA one on every x86-64 build whatever its CPU,
// and on x86-64 alone (platform/cpu_features.hpp): the dispatcher and the tests call it only
// under `if constexpr (cpu_features::kX86_64)`. The entry points of point.hpp (point_mul,
// fixed_base_mul, point_mul_many, ...) reach the backends only through dispatch.cpp.

#include <cstdint>
#include <span>

#include "ed25519/point.hpp"

namespace velmora::ed25519 {

inline constexpr int kLanes = 8;
using Scalar32 = std::span<const std::uint8_t, 32>;

ExtendedPoint point_mul_portable(const ExtendedPoint& p, Scalar32 k);
ExtendedPoint point_mul_ifma(const ExtendedPoint& p, Scalar32 k);
ExtendedPoint fixed_base_mul_portable(const FixedBaseTable& table, Scalar32 k);
ExtendedPoint fixed_base_mul_ifma(const FixedBaseTable& table, Scalar32 k);

// Eight variable-base multiplications at once, k[i]·P[i] for i < 8.
void point_mul_x8_portable(const ExtendedPoint (&points)[kLanes], const Scalar32 (&scalars)[kLanes],
                           ExtendedPoint (&out)[kLanes]);
void point_mul_x8_ifma(const ExtendedPoint (&points)[kLanes], const Scalar32 (&scalars)[kLanes],
                       ExtendedPoint (&out)[kLanes]);

// Eight fixed-base multiplications through one table, k[i]·P for i < 8.
void fixed_base_mul_x8_portable(const FixedBaseTable& table, const Scalar32 (&scalars)[kLanes],
                                ExtendedPoint (&out)[kLanes]);
void fixed_base_mul_x8_ifma(const FixedBaseTable& table, const Scalar32 (&scalars)[kLanes],
                            ExtendedPoint (&out)[kLanes]);

// out[i] = in[i]^((p-5)/8), eight exponentiations in the lanes. Constant time.
void fe_pow22523_x8_ifma(const Fe (&in)[kLanes], Fe (&out)[kLanes]);
// The same for any count, on the fastest backend; in.size() must equal out.size().
void fe_pow22523_many(std::span<const Fe> in, std::span<Fe> out);

// Whether this process runs the IFMA backends: where the CPU (and OS) has AVX-512 F, VL and
// IFMA, unless VELMORA_BACKEND says otherwise. Throws a Fault at every call when
// VELMORA_BACKEND asks for an unknown backend or one this CPU cannot run.
bool ifma_available();

}  // namespace velmora::ed25519
