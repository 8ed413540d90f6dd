#pragma once

// Elligator 2 representatives: 32 bytes from which the map recovers a Point, so that a
// stored point looks like random bytes and any 32 bytes read back as some Point.
//
// Byte form: bits 0..254 hold a field element r (read modulo p), bit 255 the sign of the
// Edwards x of the Point. Representatives made here always hold a canonical r, and r or p - r
// by a random bit, so that bit 0 of a stored value says nothing.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "ed25519/field.hpp"
#include "group/group.hpp"

namespace velmora {

using Representative = std::array<std::uint8_t, 32>;

// The Elligator 2 map with non-square 2, u-coordinate only: w = -A/(1 + 2r^2); u = w when
// w^3 + A·w^2 + w is a square, else u = -w - A. Depends on r only through r^2.
ed25519::Fe elligator_map(const ed25519::Fe& r);

// The Montgomery u = (1 + y)/(1 - y) of a Point; 0 for the identity. Constant time.
ed25519::Fe montgomery_u(const Point& point);

// The Point with y = (u - 1)/(u + 1) for u = elligator_map(r) and the x whose sign is
// bit 255 (non-negative when it is 0). Every input gives a Point; the fault with the
// Elligator-invalid message only guards the impossible cases. For public bytes.
Point from_representative(std::span<const std::uint8_t, 32> bytes);
// out[i] = from_representative(*in[i]), the square roots computed together (several times
// faster per point on CPUs with AVX-512 IFMA). Sizes must match.
void from_representatives(std::span<const Representative* const> in, std::span<Point> out);

// One of the four Representatives of a Point (two square roots, each as r or p - r), chosen by
// two bits of one 32-bit draw from the calling thread's generator made before anything else;
// none when the Point has none (about half of all Points). Constant time in the Point apart
// from that outcome, which the caller may branch on (a retry with fresh randomness).
std::optional<Representative> to_representative(const Point& point);

// out[i] = to_representative(points[i]), the square roots computed together; each draw is
// made, in order, with its conversion's first steps. Sizes must match.
void to_representatives(std::span<const Point> points,
                        std::span<std::optional<Representative>> out);

// The same with the bits given (0 or 1 each): root 0 is the non-negative r, root 1 is p - r.
// For tests.
std::optional<Representative> to_representative_with_choice(const Point& point,
                                                            std::uint32_t choice,
                                                            std::uint32_t root = 0);

}  // namespace velmora
