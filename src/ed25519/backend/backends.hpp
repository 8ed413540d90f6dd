#pragma once

// The backends of the multiplications. Internal to src/ed25519.
//
//   backend/portable/  radix 2^51 in general-purpose registers, every x86-64 CPU
//   backend/avx2/      AVX2: the eight-way operations as two passes of four points in the four
//                      lanes of a vector per limb, radix 2^25.5; the single ones are portable
//   backend/ifma/      AVX-512 IFMA: the single multiplications hold a point's four coordinates
//                      in the four lanes of a vector, the eight-way ones eight points in the
//                      eight lanes of a vector per limb
//   backend/dispatch   the one place that picks a backend (chosen_backend(), decided once)
//
// All backends compute the same points, are always built and tested, and are constant time
// in the scalars and the points. The entry points of point.hpp (point_mul, fixed_base_mul,
// point_mul_many, ...) reach the backends only through dispatch.cpp.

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
void point_mul_x8_avx2(const ExtendedPoint (&points)[kLanes], const Scalar32 (&scalars)[kLanes],
                       ExtendedPoint (&out)[kLanes]);

// Eight fixed-base multiplications through one table, k[i]·P for i < 8.
void fixed_base_mul_x8_portable(const FixedBaseTable& table, const Scalar32 (&scalars)[kLanes],
                                ExtendedPoint (&out)[kLanes]);
void fixed_base_mul_x8_ifma(const FixedBaseTable& table, const Scalar32 (&scalars)[kLanes],
                            ExtendedPoint (&out)[kLanes]);
void fixed_base_mul_x8_avx2(const FixedBaseTable& table, const Scalar32 (&scalars)[kLanes],
                            ExtendedPoint (&out)[kLanes]);

// out[i] = in[i]^((p-5)/8), eight exponentiations in the lanes. Constant time.
void fe_pow22523_x8_ifma(const Fe (&in)[kLanes], Fe (&out)[kLanes]);
void fe_pow22523_x8_avx2(const Fe (&in)[kLanes], Fe (&out)[kLanes]);
// The same for any count, on the fastest backend; in.size() must equal out.size().
void fe_pow22523_many(std::span<const Fe> in, std::span<Fe> out);

enum class Backend { portable, avx2, ifma };

// Whether this CPU (and OS) can run a backend, whatever VELMORA_BACKEND says.
bool cpu_runs(Backend backend);

// The backend this process runs: VELMORA_BACKEND=portable, avx2 or ifma if set and not empty,
// else the fastest the CPU runs (ifma, then avx2, then portable). Throws a Fault at every call
// when VELMORA_BACKEND asks for an unknown backend or one this CPU cannot run.
Backend chosen_backend();

}  // namespace velmora::ed25519
