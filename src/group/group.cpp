#include "group/group.hpp"

#include "ed25519/point.hpp"
#include "platform/ct.hpp"
#include "platform/fault.hpp"
#include "platform/messages.hpp"

namespace velmora {

PointTable::PointTable(const Point& base) : table_(std::make_unique<ed25519::FixedBaseTable>()) {
  ed25519::fixed_base_table_build(*table_, base);
}
PointTable::~PointTable() = default;
PointTable::PointTable(PointTable&&) noexcept = default;
PointTable& PointTable::operator=(PointTable&&) noexcept = default;

// Encodings are of public points (keys, shares, ciphertext parts); the encoder is
// constant time anyway.
PointBytes encode_point(const Point& point) { return ed25519::point_encode(point); }

void encode_points(std::span<const Point> points, std::span<PointBytes> out) {
  if (points.empty()) {
    return;
  }
  ed25519::points_encode(points, out);
}

// Variable time: the bytes are public.
std::optional<Point> decode_point(std::span<const std::uint8_t, kPointBytes> bytes) {
  return ed25519::point_decode_vartime(bytes);
}

// The batches after one with an encoding that gives no point are not decoded.
std::size_t decode_points(std::span<const std::span<const std::uint8_t>> encodings,
                          std::span<Point> out) {
  std::size_t stop = encodings.size();
  for_batches(encodings.size(), [&](std::size_t first, std::size_t count) {
    if (stop < encodings.size()) {
      return;
    }
    const std::size_t decoded =
        ed25519::points_decode_vartime(encodings.subspan(first, count), out.subspan(first, count));
    if (decoded < count) {
      stop = first + decoded;
    }
  });
  return stop;
}

Point identity_point() { return ed25519::point_identity(); }
Point base_point() { return ed25519::point_base(); }

Point mul_base(const Scalar& k) { return ed25519::fixed_base_mul(ed25519::base_table(), k); }

PointTable build_point_table(const Point& point) { return PointTable(point); }

Point mul_table(const PointTable& table, const Scalar& k) {
  return ed25519::fixed_base_mul(table.table(), k);
}

Point mul_point(const Point& point, const Scalar& k) { return ed25519::point_mul(point, k); }

// The curve takes the caller's scalars as they are: nothing to convert or cut here.
void base_multiples(std::span<const Scalar* const> scalars, std::span<Point> out) {
  ed25519::fixed_base_muls(ed25519::base_table(), scalars, out);
}

void table_multiples(const PointTable& table, std::span<const Scalar* const> scalars,
                     std::span<Point> out) {
  ed25519::fixed_base_muls(table.table(), scalars, out);
}

// Point i takes key floor(i·K/N) = floor(i/run) for K keys and N points, found by
// multiplications: no division runs in the constant-time code (make ct checks the objects).
void mul_points(std::span<const Point> points, std::span<const Scalar> keys, std::span<Point> out) {
  std::size_t key = 0;
  for_batches(points.size(), [&](std::size_t first, std::size_t count) {
    const Scalar* k[kMaxBatch];
    for (std::size_t i = 0; i < count; ++i) {
      while ((key + 1) * points.size() <= (first + i) * keys.size()) {
        ++key;
      }
      k[i] = &keys[key];
    }
    ed25519::points_mul(points.subspan(first, count), std::span<const Scalar* const>(k, count),
                        out.subspan(first, count));
  });
}

Point add_points(const Point& a, const Point& b) { return ed25519::point_add(a, b); }

Point negate_point(const Point& a) { return ed25519::point_neg(a); }

// Variable time: compared points are public.
bool points_equal(const Point& a, const Point& b) { return ed25519::point_equal_vartime(a, b); }

// X1/Z1 = X2/Z2 and Y1/Z1 = Y2/Z2, cross-multiplied; both comparisons always run.
std::uint64_t points_equal_ct(const Point& a, const Point& b) {
  return ed25519::fe_equal_ct(ed25519::fe_mul(a.X, b.Z), ed25519::fe_mul(b.X, a.Z)) &
         ed25519::fe_equal_ct(ed25519::fe_mul(a.Y, b.Z), ed25519::fe_mul(b.Y, a.Z));
}

Point parse_public_key(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kPointBytes) {
    fail(messages::fill(messages::kSliceLength, {bytes.size(), kPointBytes}));
  }
  std::optional<Point> point = decode_point(bytes.first<kPointBytes>());
  if (!point) {
    fail(std::string(messages::kPublicKeyInvalid));
  }
  return *point;
}

KeyPair generate_key_pair() {
  KeyPair pair{{}, random_scalar()};
  pair.public_key = encode_point(mul_base(pair.secret_key));
  ct::declassify(pair.public_key.data(), pair.public_key.size());  // published by design
  return pair;
}

}  // namespace velmora
