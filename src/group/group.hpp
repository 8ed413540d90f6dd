#pragma once

// The protocol's group: points of Edwards25519 (small-order components included, no
// subgroup checks), scalars below 2^255 used as exact integer multipliers, and the
// 32-byte point encoding. Thin layer over src/ed25519.
//
// Secrets: Scalars made by random_scalar() and key_scalar() are secret; every function
// taking a Scalar runs in constant time in it. Points are public unless a caller says
// otherwise; decode_point and points_equal may take variable time.
//
// Batched functions take spans and are named for the items they work through (encode_points,
// mul_points, base_multiples); the single forms name one item (encode_point, mul_base). Where
// a batch is held on the stack it is at most kMaxBatch wide, cut with for_batches.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "ed25519/point.hpp"
#include "ed25519/scalar.hpp"

namespace velmora {

inline constexpr std::size_t kPointBytes = 32;
inline constexpr std::size_t kScalarBytes = 32;
using PointBytes = std::array<std::uint8_t, kPointBytes>;

// The widest batch of the curve's batched square roots, and of every batch above that is held
// on the stack: sequences are cut into batches of this many once, by for_batches.
inline constexpr std::size_t kMaxBatch = ed25519::kMaxBatch;

// Calls body(first, count) over consecutive batches [first, first + count) covering
// [0, total) in order, each at most kMaxBatch / kItemPoints items wide: an item of several
// points (a wide ciphertext has four) keeps a batch at kMaxBatch points.
template <std::size_t kItemPoints = 1, typename Body>
void for_batches(std::size_t total, Body&& body) {
  static_assert(kItemPoints >= 1 && kMaxBatch % kItemPoints == 0);
  constexpr std::size_t kWidth = kMaxBatch / kItemPoints;
  for (std::size_t first = 0; first < total; first += kWidth) {
    body(first, total - first < kWidth ? total - first : kWidth);
  }
}

// A group element: the curve point itself, in extended coordinates. Any curve point is a
// valid Point, and a span of Points is what the curve's batched functions take.
using Point = ed25519::ExtendedPoint;

// An integer 0 <= k < 2^255, 32 bytes little-endian, wiped when it goes out of scope: the
// curve's own scalar, so that the multiplications take it (and spans of it) as they are.
using Scalar = ed25519::Scalar;
static_assert(sizeof(Scalar::bytes) == kScalarBytes);

// Precomputed multiples of one Point, immutable once built and shared by threads.
class PointTable {
 public:
  explicit PointTable(const Point& base);
  ~PointTable();
  PointTable(PointTable&&) noexcept;
  PointTable& operator=(PointTable&&) noexcept;
  const ed25519::FixedBaseTable& table() const { return *table_; }

 private:
  std::unique_ptr<ed25519::FixedBaseTable> table_;
};

// 64 bytes from the thread's generator, reduced modulo l: uniform below l.
Scalar random_scalar();
// The 32 bytes as an integer with bit 255 cleared; not reduced.
Scalar key_scalar(std::span<const std::uint8_t, kScalarBytes> bytes);

PointBytes encode_point(const Point& point);
// out[i] = encode_point(points[i]), sharing one inversion among the points; out.size()
// must equal points.size().
void encode_points(std::span<const Point> points, std::span<PointBytes> out);
// Lenient: non-canonical y and a sign bit on x = 0 are accepted; none when y gives no x.
std::optional<Point> decode_point(std::span<const std::uint8_t, kPointBytes> bytes);
// out[i] = *decode_point(encodings[i]), written straight into out, with the square roots of
// many points computed together (several times faster per point on CPUs with AVX-512 IFMA).
// Returns the index of the first encoding that gives no point (out from there on unspecified),
// or encodings.size() when all do. Every encoding has kPointBytes bytes; sizes must match.
[[nodiscard]] std::size_t decode_points(std::span<const std::span<const std::uint8_t>> encodings,
                                        std::span<Point> out);

Point identity_point();
Point base_point();

Point mul_base(const Scalar& k);                            // k·B
PointTable build_point_table(const Point& point);           // table for mul_table
Point mul_table(const PointTable& table, const Scalar& k);  // k·P
Point mul_point(const Point& point, const Scalar& k);       // k·P
// out[i] = mul_point(points[i], keys[i / run]) with run = points.size() / keys.size(): each key
// multiplies a run of that many consecutive points (one key: all of them; as many keys as
// points: one each). Cheaper per point when there are several (eight at a time on CPUs with
// AVX-512 IFMA). points.size() is a multiple of keys.size() (none when points is empty), and
// out.size() equals points.size().
void mul_points(std::span<const Point> points, std::span<const Scalar> keys, std::span<Point> out);
// out[i] = mul_base(*scalars[i]) and mul_table(table, *scalars[i]), eight at a time on CPUs
// with AVX-512 IFMA. Sizes must match.
void base_multiples(std::span<const Scalar* const> scalars, std::span<Point> out);
void table_multiples(const PointTable& table, std::span<const Scalar* const> scalars,
                     std::span<Point> out);
Point add_points(const Point& a, const Point& b);   // a + b
Point negate_point(const Point& a);                 // -a, constant time
bool points_equal(const Point& a, const Point& b);  // same group element
// The same comparison in constant time, for points that depend on a secret: 1 or 0.
std::uint64_t points_equal_ct(const Point& a, const Point& b);

// The group has order 8·l. A point P is P' + S for a unique P' of order dividing l (its
// prime-order part) and S of order dividing 8; what can tell points apart by their small-order
// part, or reveal a key modulo 8, is removed by working on 8·P = 8·P' alone.
//
// 8·P by three doublings (never by the scalar: 8·k mod l would clear nothing). Constant time.
Point mul_by_cofactor(const Point& point);
// (k · 8^-1) mod l, so that divide_by_cofactor(k)·(8·P) = k·P' for the prime-order part P' of
// any P; for P of prime order that is k·P, reduced key or not. Constant time in k.
Scalar divide_by_cofactor(const Scalar& k);
// index·T for a fixed point T of order 8 (only the low three bits of index are read): with
// a uniform index, a uniform point of order dividing 8. Constant time in index.
Point small_order_point(std::uint32_t index);

// The length check and decoding of a public key (the type check is the caller's):
// faults with the slice-length message or "The public key was not a valid curve point.".
Point parse_public_key(std::span<const std::uint8_t> bytes);

struct KeyPair {
  PointBytes public_key;
  Scalar secret_key;
};
KeyPair generate_key_pair();

}  // namespace velmora
