#pragma once

// An independent model of GF(2^255 - 19) for the tests: four 64-bit words, plain
// schoolbook arithmetic, reduction by folding 2^256 = 38 and subtracting p. Slow,
// variable time and simple; it shares no code with src/ed25519.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/hex.hpp"

namespace velmora::test {

__extension__ typedef unsigned __int128 model_u128;

// A canonical value below p.
struct Gf {
  std::array<std::uint64_t, 4> w{};
  friend bool operator==(const Gf&, const Gf&) = default;
};

inline constexpr Gf kGfP = {
    {0xffffffffffffffedULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0x7fffffffffffffffULL}};

inline bool gf_geq(const std::array<std::uint64_t, 4>& a, const std::array<std::uint64_t, 4>& b) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) {
      return a[i] > b[i];
    }
  }
  return true;
}

// Value of words[0..4] (a 5-word number) modulo p.
inline Gf gf_reduce5(std::array<std::uint64_t, 5> x) {
  while (x[4] != 0 || (x[3] >> 63) != 0) {
    // x = hi·2^255 + lo = lo + 19·hi
    const std::uint64_t hi_low = (x[3] >> 63) | (x[4] << 1);
    const std::uint64_t hi_high = x[4] >> 63;
    x[3] &= 0x7fffffffffffffffULL;
    x[4] = 0;
    model_u128 carry = static_cast<model_u128>(hi_low) * 19;
    carry += static_cast<model_u128>(hi_high) * 19 << 64;
    for (int i = 0; i < 5; ++i) {
      carry += x[i];
      x[i] = static_cast<std::uint64_t>(carry);
      carry >>= 64;
    }
  }
  Gf r{{x[0], x[1], x[2], x[3]}};
  while (gf_geq(r.w, kGfP.w)) {
    model_u128 borrow = 0;
    for (int i = 0; i < 4; ++i) {
      const model_u128 d = static_cast<model_u128>(r.w[i]) - kGfP.w[i] - borrow;
      r.w[i] = static_cast<std::uint64_t>(d);
      borrow = (d >> 64) != 0 ? 1 : 0;
    }
  }
  return r;
}

inline Gf gf(std::uint64_t n) { return gf_reduce5({n, 0, 0, 0, 0}); }

// 32 bytes little-endian, all 256 bits, reduced modulo p.
inline Gf gf_from_bytes(std::span<const std::uint8_t, 32> bytes) {
  std::array<std::uint64_t, 5> x{};
  for (int i = 0; i < 32; ++i) {
    x[static_cast<std::size_t>(i / 8)] |=
        static_cast<std::uint64_t>(bytes[static_cast<std::size_t>(i)]) << (8 * (i % 8));
  }
  return gf_reduce5(x);
}

inline std::array<std::uint8_t, 32> gf_to_bytes(const Gf& a) {
  std::array<std::uint8_t, 32> out{};
  for (int i = 0; i < 32; ++i) {
    out[static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>(a.w[static_cast<std::size_t>(i / 8)] >> (8 * (i % 8)));
  }
  return out;
}

inline Gf gf_add(const Gf& a, const Gf& b) {
  std::array<std::uint64_t, 5> x{};
  model_u128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    carry += static_cast<model_u128>(a.w[i]) + b.w[i];
    x[i] = static_cast<std::uint64_t>(carry);
    carry >>= 64;
  }
  x[4] = static_cast<std::uint64_t>(carry);
  return gf_reduce5(x);
}

inline Gf gf_neg(const Gf& a) {
  if (a == Gf{}) {
    return a;
  }
  Gf r;
  model_u128 borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const model_u128 d = static_cast<model_u128>(kGfP.w[i]) - a.w[i] - borrow;
    r.w[i] = static_cast<std::uint64_t>(d);
    borrow = (d >> 64) != 0 ? 1 : 0;
  }
  return r;
}

inline Gf gf_sub(const Gf& a, const Gf& b) { return gf_add(a, gf_neg(b)); }

inline Gf gf_mul(const Gf& a, const Gf& b) {
  std::array<std::uint64_t, 8> prod{};
  for (int i = 0; i < 4; ++i) {
    model_u128 carry = 0;
    for (int j = 0; j < 4; ++j) {
      carry += static_cast<model_u128>(a.w[i]) * b.w[j] + prod[static_cast<std::size_t>(i + j)];
      prod[static_cast<std::size_t>(i + j)] = static_cast<std::uint64_t>(carry);
      carry >>= 64;
    }
    prod[static_cast<std::size_t>(i + 4)] = static_cast<std::uint64_t>(carry);
  }
  // prod = hi·2^256 + lo = lo + 38·hi
  std::array<std::uint64_t, 5> x{};
  model_u128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    carry += static_cast<model_u128>(prod[static_cast<std::size_t>(i + 4)]) * 38 +
             prod[static_cast<std::size_t>(i)];
    x[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(carry);
    carry >>= 64;
  }
  x[4] = static_cast<std::uint64_t>(carry);
  return gf_reduce5(x);
}

// a^e for e given as 4 little-endian words, square-and-multiply from the top bit.
inline Gf gf_pow(const Gf& a, const std::array<std::uint64_t, 4>& e) {
  Gf r = gf(1);
  for (int bit = 255; bit >= 0; --bit) {
    r = gf_mul(r, r);
    if (((e[static_cast<std::size_t>(bit / 64)] >> (bit % 64)) & 1) != 0) {
      r = gf_mul(r, a);
    }
  }
  return r;
}

inline Gf gf_inv(const Gf& a) {  // a^(p-2)
  return gf_pow(a, {0xffffffffffffffebULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL,
                    0x7fffffffffffffffULL});
}

// 1 for a non-zero square, p-1 for a non-square, 0 for 0: a^((p-1)/2).
inline Gf gf_legendre(const Gf& a) {
  return gf_pow(a, {0xfffffffffffffff6ULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL,
                    0x3fffffffffffffffULL});
}

inline bool gf_is_odd(const Gf& a) { return (a.w[0] & 1) != 0; }

inline Gf gf_sqrtm1() {  // 2^((p-1)/4), made even
  const Gf r = gf_pow(gf(2), {0xfffffffffffffffbULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL,
                              0x1fffffffffffffffULL});
  return gf_is_odd(r) ? gf_neg(r) : r;
}

// The even square root of a, or none (Atkin's method for p = 5 mod 8 via (p+3)/8).
inline std::optional<Gf> gf_sqrt(const Gf& a) {
  Gf r = gf_pow(a, {0xfffffffffffffffeULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL,
                    0x0fffffffffffffffULL});
  if (gf_mul(r, r) != a) {
    r = gf_mul(r, gf_sqrtm1());
  }
  if (gf_mul(r, r) != a) {
    return std::nullopt;
  }
  return gf_is_odd(r) ? gf_neg(r) : r;
}

inline Gf gf_d() { return gf_neg(gf_mul(gf(121665), gf_inv(gf(121666)))); }

// Affine model of the curve -x^2 + y^2 = 1 + d·x^2·y^2.
struct ModelPoint {
  Gf x, y;
  friend bool operator==(const ModelPoint&, const ModelPoint&) = default;
};

// Decoding of 32 bytes: y modulo p from bits 0..254, x the even root of
// (y^2 - 1)/(d·y^2 + 1), negated when bit 255 is set.
inline std::optional<ModelPoint> model_decode(std::span<const std::uint8_t, 32> bytes) {
  std::array<std::uint8_t, 32> y_bytes;
  std::copy(bytes.begin(), bytes.end(), y_bytes.begin());
  y_bytes[31] &= 0x7f;
  const Gf y = gf_from_bytes(y_bytes);
  const Gf y2 = gf_mul(y, y);
  const Gf ratio = gf_mul(gf_sub(y2, gf(1)), gf_inv(gf_add(gf_mul(gf_d(), y2), gf(1))));
  std::optional<Gf> x = gf_sqrt(ratio);
  if (!x) {
    return std::nullopt;
  }
  if ((bytes[31] >> 7) != 0) {
    *x = gf_neg(*x);
  }
  return ModelPoint{*x, y};
}

inline std::array<std::uint8_t, 32> model_encode(const ModelPoint& p) {
  std::array<std::uint8_t, 32> out = gf_to_bytes(p.y);
  out[31] = static_cast<std::uint8_t>(out[31] | (gf_is_odd(p.x) ? 0x80 : 0));
  return out;
}

}  // namespace velmora::test
