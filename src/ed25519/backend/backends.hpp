#pragma once

// The backends of the multiplications. Internal to src/ed25519.
//
//   backend/portable/  radix 2^51 in general-purpose registers, every CPU
//   backend/avx2/      AVX2: the eight-way operations as two passes of four points in the four
//                      lanes of a vector per limb, radix 2^25.5; the single ones are portable
//   backend/ifma/      AVX-512 IFMA: the single multiplications hold a point's four coordinates
//                      in the four lanes of a vector, the eight-way ones eight points in the
//                      eight lanes of a vector per limb
//   backend/dispatch   the one place that picks a backend (chosen_backend(), decided once)
//
// All backends compute the same points and are constant time in the scalars and the points.
// The portable one is built everywhere; the AVX2 and IFMA ones on every x86-64 build whatever
// its CPU, and on x86-64 alone (platform/cpu_features.hpp): the dispatcher and the tests call
// them only under `if constexpr (cpu_features::kX86_64)`. The entry points of point.hpp
// (point_mul, fixed_base_mul, points_mul, ...) reach the backends only through dispatch.cpp.
//
// The kernels of a fixed number of lanes are named for their single form with the width and
// the backend: point_mul_x8_ifma is eight point_mul at once on the IFMA backend.

#include <cstdint>
#include <span>

#include "ed25519/point.hpp"

namespace velmora::ed25519 {

inline constexpr int kLanes = 8;
// One scalar per lane, the caller's own (nothing copies them).
using LaneScalars = const Scalar* const (&)[kLanes];

ExtendedPoint point_mul_portable(const ExtendedPoint& p, const Scalar& k);
ExtendedPoint point_mul_ifma(const ExtendedPoint& p, const Scalar& k);
ExtendedPoint fixed_base_mul_portable(const FixedBaseTable& table, const Scalar& k);
ExtendedPoint fixed_base_mul_ifma(const FixedBaseTable& table, const Scalar& k);

// Eight variable-base multiplications at once, *k[i]·P[i] for i < 8.
void point_mul_x8_portable(const ExtendedPoint (&points)[kLanes], LaneScalars scalars,
                           ExtendedPoint (&out)[kLanes]);
void point_mul_x8_ifma(const ExtendedPoint (&points)[kLanes], LaneScalars scalars,
                       ExtendedPoint (&out)[kLanes]);
void point_mul_x8_avx2(const ExtendedPoint (&points)[kLanes], LaneScalars scalars,
                       ExtendedPoint (&out)[kLanes]);

// Eight fixed-base multiplications through one table, *k[i]·P for i < 8.
void fixed_base_mul_x8_portable(const FixedBaseTable& table, LaneScalars scalars,
                                ExtendedPoint (&out)[kLanes]);
void fixed_base_mul_x8_ifma(const FixedBaseTable& table, LaneScalars scalars,
                            ExtendedPoint (&out)[kLanes]);
void fixed_base_mul_x8_avx2(const FixedBaseTable& table, LaneScalars scalars,
                            ExtendedPoint (&out)[kLanes]);

// out[i] = in[i]^((p-5)/8), eight exponentiations in the lanes. Constant time.
void fe_pow22523_x8_ifma(const Fe (&in)[kLanes], Fe (&out)[kLanes]);
void fe_pow22523_x8_avx2(const Fe (&in)[kLanes], Fe (&out)[kLanes]);
// values[i] = values[i]^((p-5)/8) in place, any count, on the fastest backend. Constant time.
void fes_pow22523(std::span<Fe> values);

enum class Backend { portable, avx2, ifma };

// Whether this CPU (and OS) can run a backend, whatever VELMORA_BACKEND says.
bool cpu_runs(Backend backend);

// The backend this process runs: VELMORA_BACKEND=portable, avx2 or ifma if set and not empty,
// else the fastest the CPU runs (ifma, then avx2, then portable). Throws a Fault at every call
// when VELMORA_BACKEND asks for an unknown backend or one this CPU cannot run.
Backend chosen_backend();

}  // namespace velmora::ed25519
