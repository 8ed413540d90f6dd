#pragma once

// Points of Edwards25519, -x^2 + y^2 = 1 + d·x^2·y^2 over GF(2^255 - 19), in the forms of
// Hisil, Wong, Carter and Dawson ("Twisted Edwards curves revisited", 2008):
//   ExtendedPoint   (X:Y:Z:T), x = X/Z, y = Y/Z, x·y = T/Z; Z never 0.
//   ProjectivePoint (X:Y:Z), the same without T, as input to doubling.
//   CompletedPoint  ((X:Z), (Y:T)), x = X/Z, y = Y/T: the raw output of one addition or
//                   doubling, before the multiplications that bring it back.
//   CachedPoint     (Y+X, Y-X, 2Z, 2d·T) of an extended point: an addend that is reused.
//   NielsPoint      (y+x, y-x, 2d·x·y) of an affine point: an addend with Z = 1.
//
// With a = -1 a square and d not a square, the unified addition below is complete: it
// gives the sum for every pair of curve points, equal points, the identity and points of
// small order included, and no exceptional case exists. All multiplications here compute
// the exact integer multiple; nothing reduces a scalar modulo the group order.
//
// Scalars (scalar.hpp) are 32 bytes little-endian with bit 255 clear (value < 2^255) and are
// secret: their multiplications run in constant time in the scalar and wipe their digits.
// Points are public unless stated otherwise; functions named _vartime may branch on them.
//
// Batched forms put the item in the plural (point_mul -> points_mul; fixed_base_mul, whose
// items are the multiplications through one table -> fixed_base_muls).

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "ed25519/field.hpp"
#include "ed25519/scalar.hpp"

namespace velmora::ed25519 {

struct ExtendedPoint {
  Fe X, Y, Z, T;
};

struct ProjectivePoint {
  Fe X, Y, Z;
};

struct CompletedPoint {
  FeLoose X, Y, Z, T;
};

struct CachedPoint {
  Fe YplusX, YminusX, Z2, T2d;
};

struct NielsPoint {
  Fe YplusX, YminusX, XY2d;
  std::uint64_t pad;  // 0; an even word count suits the table selection's 16-byte moves
};

// Signed radix-16 digits: 64 of them, each in [-8, 8], for a scalar below 2^255.
inline constexpr int kScalarDigits = 64;
inline constexpr int kDigitEntries = 8;

// Fixed-base table of a point P: rows[i][j] = (j + 1)·16^i·P as affine niels points, so a
// multiplication is 64 mixed additions and no doubling. 64·8·128 bytes = 64 KiB. Every
// coordinate is a result of the field functions, limbs < 2^51 + 2^15, which the AVX2 lookup
// splits into its radix without a carry.
// Immutable once built; read by any number of threads.
struct FixedBaseTable {
  NielsPoint rows[kScalarDigits][kDigitEntries];
};

ExtendedPoint point_identity();
// B: y = 4/5, x non-negative.
const ExtendedPoint& point_base();

// The 32-byte encoding: canonical y, bit 255 = sign of x. Constant time.
std::array<std::uint8_t, 32> point_encode(const ExtendedPoint& p);
// The encodings of many points with one shared inversion (Montgomery's trick): about
// seven multiplications per point instead of an exponentiation. out.size() must equal
// points.size(). Constant time.
void points_encode(std::span<const ExtendedPoint> points,
                   std::span<std::array<std::uint8_t, 32>> out);
// Lenient decoding: y is read modulo p (non-canonical values accepted), a sign bit on
// x = 0 is ignored; none when (y^2 - 1)/(d·y^2 + 1) is not a square. Variable time in
// the (public) bytes.
std::optional<ExtendedPoint> point_decode_vartime(std::span<const std::uint8_t, 32> bytes);
// out[i] = *point_decode_vartime(bytes[i]), written straight into out, with the square roots
// eight at a time on the fastest backend. Returns the index of the first encoding that is no
// point (out from there on unspecified), or bytes.size() when all are points. Every bytes[i]
// has 32 bytes; bytes.size() must equal out.size() and be at most kMaxBatch.
std::size_t points_decode_vartime(std::span<const std::span<const std::uint8_t>> bytes,
                                  std::span<ExtendedPoint> out);

// a + b and 2a, complete; constant time. Any argument may alias.
ExtendedPoint point_add(const ExtendedPoint& a, const ExtendedPoint& b);
ExtendedPoint point_double(const ExtendedPoint& a);
ExtendedPoint point_neg(const ExtendedPoint& a);

// Same group element, by cross-multiplication. Variable time in the (public) points.
bool point_equal_vartime(const ExtendedPoint& a, const ExtendedPoint& b);
// On the curve, with X·Y = Z·T and Z != 0. Variable time; for checks and tests.
bool point_is_valid_vartime(const ExtendedPoint& p);

// k·P for secret k < 2^255 and any point P: signed radix-16 windows over a table of
// 1..8 times P. Constant time in k (and in P).
ExtendedPoint point_mul(const ExtendedPoint& p, const Scalar& k);
// out[i] = *scalars[i]·points[i], the values of point_mul, eight at a time on the fastest
// backend this CPU has. All three spans have the same size. Constant time.
void points_mul(std::span<const ExtendedPoint> points, std::span<const Scalar* const> scalars,
                std::span<ExtendedPoint> out);

// Fills table with the multiples of p. Constant time in p.
void fixed_base_table_build(FixedBaseTable& table, const ExtendedPoint& p);
// k·P through P's table, secret k < 2^255. Constant time in k.
ExtendedPoint fixed_base_mul(const FixedBaseTable& table, const Scalar& k);
// out[i] = fixed_base_mul(table, *scalars[i]), eight at a time on the fastest backend.
// Sizes must match. Constant time in the scalars.
void fixed_base_muls(const FixedBaseTable& table, std::span<const Scalar* const> scalars,
                     std::span<ExtendedPoint> out);
// The table of B, built on first use (thread-safe) and kept for the process.
const FixedBaseTable& base_table();

}  // namespace velmora::ed25519
