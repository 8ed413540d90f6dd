/*
 * Converts between hex text and bytes for the tests. One parser does all the decoding and throws
 * std::invalid_argument on an odd length or a character that is not a hex digit; the 32-byte form
 * adds a length check on top of it. Encoding writes lower case, so upper-case input comes back
 * from a round trip in lower case.
 */
#pragma once

// Hex helpers for known answers written byte 0 first.

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) {
    throw std::invalid_argument("odd hex length");
  }
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') {
      return static_cast<std::uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
      return static_cast<std::uint8_t>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
      return static_cast<std::uint8_t>(c - 'A' + 10);
    }
    throw std::invalid_argument("bad hex digit");
  };
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // High digit first: "3f" gives 3 << 4 | 15 = 63.
    out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return out;
}

// Needs exactly 64 digits; shorter input is rejected, not padded.
inline std::array<std::uint8_t, 32> bytes32(std::string_view hex) {
  const std::vector<std::uint8_t> v = from_hex(hex);
  if (v.size() != 32) {
    throw std::invalid_argument("expected 32 bytes of hex");
  }
  std::array<std::uint8_t, 32> out;
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace velmora::test
