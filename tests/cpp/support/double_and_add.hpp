#pragma once

// The tests' one reference multiplication: k·P by double-and-add over all 256 bits of k,
// built on the curve's addition and doubling alone (each checked against libsodium).

#include <array>
#include <cstddef>
#include <cstdint>

#include "ed25519/point.hpp"

namespace velmora::test {

inline ed25519::ExtendedPoint double_and_add(const ed25519::ExtendedPoint& p,
                                             const std::array<std::uint8_t, 32>& k) {
  ed25519::ExtendedPoint sum = ed25519::point_identity();
  for (int bit = 255; bit >= 0; --bit) {
    sum = ed25519::point_double(sum);
    if (((k[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1) != 0) {
      sum = ed25519::point_add(sum, p);
    }
  }
  return sum;
}

}  // namespace velmora::test
