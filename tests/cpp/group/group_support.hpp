#pragma once

// Helpers for the group tests: scalars from bytes or integers, the order l, the tests'
// double-and-add reference, and the eight points of small order found without the code
// under test's multiplications (the one torsion search of the tests).

#include <sodium.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "ed25519/model.hpp"
#include "group/group.hpp"
#include "support/double_and_add.hpp"

namespace velmora::test {

inline Scalar scalar_of(const std::array<std::uint8_t, 32>& bytes) {
  Scalar k;
  k.bytes = bytes;
  return k;
}

inline Scalar scalar_of_hex(const std::string& hex) { return scalar_of(bytes32(hex)); }

inline Scalar scalar_of_u64(std::uint64_t n) {
  Scalar k;
  for (int i = 0; i < 8; ++i) {
    k.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  }
  return k;
}

// a + b·c for 32-byte little-endian integers and a small c; the result must stay below
// 2^256 (the callers keep it below 2^255).
inline Scalar scalar_add_mul(const Scalar& a, const Scalar& b, unsigned c) {
  Scalar out;
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned v = a.bytes[i] + b.bytes[i] * c + carry;
    out.bytes[i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  return out;
}

// l, from libsodium's l - 1 = -1 mod l.
inline Scalar group_order() {
  Scalar one = scalar_of_u64(1);
  Scalar l_minus_1;
  crypto_core_ed25519_scalar_negate(l_minus_1.bytes.data(), one.bytes.data());
  return scalar_add_mul(l_minus_1, one, 1);
}

// k mod l with libsodium's 512-bit reduction.
inline Scalar reduce_mod_l(const Scalar& k) {
  std::array<std::uint8_t, 64> wide{};
  std::copy(k.bytes.begin(), k.bytes.end(), wide.begin());
  Scalar out;
  crypto_core_ed25519_scalar_reduce(out.bytes.data(), wide.data());
  return out;
}

// k·P by the tests' double-and-add.
inline Point reference_mul(const Point& p, const Scalar& k) { return double_and_add(p, k.bytes); }

inline std::string hex_of(const Point& p) { return to_hex(encode_point(p)); }

// torsion[j] = j·T for a point T of order 8: l·R has order dividing 8 for any curve
// point R; about half the decodable R give order exactly 8.
inline std::array<Point, 8> torsion_points() {
  const Scalar l = group_order();
  const Point id = identity_point();
  for (std::uint8_t seed = 1; seed < 64; ++seed) {
    std::array<std::uint8_t, 32> bytes{};
    bytes[0] = seed;
    bytes[5] = 0x5a;
    const std::optional<Point> r = decode_point(bytes);
    if (!r) {
      continue;
    }
    const Point t = reference_mul(*r, l);
    const Point t4 = add_points(add_points(t, t), add_points(t, t));
    if (points_equal(t4, id)) {
      continue;
    }
    std::array<Point, 8> out{id, t, id, id, id, id, id, id};
    for (std::size_t j = 2; j < 8; ++j) {
      out[j] = add_points(out[j - 1], t);
    }
    return out;
  }
  throw std::runtime_error("no point of order 8 found");
}

// A random point of the prime-order subgroup, from libsodium.
inline Point random_prime_order_point() {
  std::array<std::uint8_t, 32> bytes;
  crypto_core_ed25519_random(bytes.data());
  return *decode_point(bytes);
}

}  // namespace velmora::test
