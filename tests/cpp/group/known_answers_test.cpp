// Known answers from published suites (files in tests/vectors), one runner per file:
// RFC 8032 Ed25519 key pairs and the signature equation, RFC 7748 X25519 single calls, the
// iterated chain and the Diffie-Hellman example replayed through the Edwards form, and the
// eight points of order dividing 8 with all their encodings. The RFC values were typed by
// hand, so each runner first checks them against libsodium: a typo fails as a bad vector,
// not as a bug in the group.

#include <gtest/gtest.h>
#include <sodium.h>

#include <initializer_list>
#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "ed25519/field.hpp"
#include "ed25519/model.hpp"
#include "group/group.hpp"
#include "group/group_support.hpp"
#include "support/kat_lines.hpp"

namespace velmora {
namespace {

namespace ed = ed25519;
namespace kat = test::kat;
using Bytes32 = std::array<std::uint8_t, 32>;
using test::bytes32;
using test::hex_of;
using test::to_hex;

// The files are part of the repository: a missing one is a failure, not a skip.
std::vector<kat::Case> load(const char* name) {
  const std::string path = std::string(VELMORA_TEST_VECTORS) + "/" + name;
  std::optional<std::vector<kat::Case>> cases = kat::read_file(path);
  if (!cases) {
    throw std::runtime_error("vector file not found: " + path);
  }
  return *cases;
}

std::array<std::uint8_t, 64> sha512(std::initializer_list<std::span<const std::uint8_t>> parts) {
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  for (std::span<const std::uint8_t> part : parts) {
    crypto_hash_sha512_update(&state, part.data(), part.size());
  }
  std::array<std::uint8_t, 64> out;
  crypto_hash_sha512_final(&state, out.data());
  return out;
}

Scalar reduce_wide(const std::array<std::uint8_t, 64>& wide) {
  Scalar k;
  crypto_core_ed25519_scalar_reduce(k.bytes.data(), wide.data());
  return k;
}

// X25519 and Ed25519 both clamp: clear the low three bits and bit 255, set bit 254.
Scalar clamped(std::span<const std::uint8_t, 32> bytes) {
  Bytes32 k;
  std::copy(bytes.begin(), bytes.end(), k.begin());
  k[0] &= 248;
  k[31] = static_cast<std::uint8_t>((k[31] & 127) | 64);
  return key_scalar(k);
}

// The Edwards point with Montgomery coordinate u: y = (u - 1)/(u + 1). None for u = -1 and
// for u on the twist. Bit 255 of u is ignored, as X25519 does.
std::optional<Point> from_montgomery_u(const Bytes32& u_bytes) {
  const ed::Fe u = ed::fe_from_bytes(u_bytes);
  const ed::Fe u_plus_1 = ed::fe_add(u, ed::fe_one());
  if (ed::fe_is_zero(u_plus_1)) {
    return std::nullopt;
  }
  return decode_point(
      ed::fe_to_bytes(ed::fe_mul(ed::fe_sub(u, ed::fe_one()), ed::fe_invert(u_plus_1))));
}

// u = (1 + y)/(1 - y) = (Z + Y)/(Z - Y); the identity gives 0 (the inverse of 0 is 0), as
// X25519 does.
Bytes32 montgomery_u(const Point& p) {
  return ed::fe_to_bytes(ed::fe_mul(ed::fe_add(p.Z, p.Y), ed::fe_invert(ed::fe_sub(p.Z, p.Y))));
}

// X25519(k, u) through the Edwards form with mul_point.
std::optional<Bytes32> x25519_via_edwards(const Bytes32& k, const Bytes32& u) {
  const std::optional<Point> p = from_montgomery_u(u);
  if (!p) {
    return std::nullopt;
  }
  return montgomery_u(mul_point(*p, clamped(k)));
}

Bytes32 x25519_sodium(const Bytes32& k, const Bytes32& u) {
  Bytes32 out;
  if (crypto_scalarmult_curve25519(out.data(), k.data(), u.data()) != 0) {
    throw std::runtime_error("libsodium X25519 gave the zero output");
  }
  return out;
}

// Public key = encode(s·B), s the clamped first half of SHA-512(seed). Where the RFC gives a
// signature, its R must be r·B for r = SHA-512(second half || M) mod l, and the signature
// equation S·B = R + k·A, k = SHA-512(R || A || M) mod l, must hold in the group with A and
// R decoded from their bytes.
TEST(KnownAnswers, Rfc8032Ed25519) {
  const std::vector<kat::Case> cases = load("rfc8032_ed25519.txt");
  ASSERT_EQ(cases.size(), 5u);
  int signatures = 0;
  for (const kat::Case& c : cases) {
    SCOPED_TRACE(c.where());
    const Bytes32 seed = bytes32(c.at("secret"));
    const std::string& public_hex = c.at("public");
    Bytes32 sodium_pk;
    std::array<std::uint8_t, 64> sodium_sk;
    crypto_sign_seed_keypair(sodium_pk.data(), sodium_sk.data(), seed.data());
    ASSERT_EQ(to_hex(sodium_pk), public_hex) << "bad vector";

    const std::array<std::uint8_t, 64> h = sha512({seed});
    const Scalar s = clamped(std::span(h).first<32>());
    EXPECT_EQ(hex_of(mul_base(s)), public_hex);
    EXPECT_EQ(hex_of(mul_point(base_point(), s)), public_hex);

    if (!c.has("signature")) {
      continue;
    }
    ++signatures;
    const std::vector<std::uint8_t> message = test::from_hex(c.at("message"));
    const std::vector<std::uint8_t> sig = test::from_hex(c.at("signature"));
    ASSERT_EQ(sig.size(), 64u);
    ASSERT_EQ(
        crypto_sign_verify_detached(sig.data(), message.data(), message.size(), sodium_pk.data()),
        0)
        << "bad vector";
    const std::span<const std::uint8_t, 32> r_bytes(sig.data(), 32);
    const std::span<const std::uint8_t, 32> s_bytes(sig.data() + 32, 32);

    const Scalar r = reduce_wide(sha512({std::span(h).last<32>(), message}));
    EXPECT_EQ(hex_of(mul_base(r)), to_hex(r_bytes));

    const std::optional<Point> a = decode_point(sodium_pk);
    const std::optional<Point> big_r = decode_point(r_bytes);
    ASSERT_TRUE(a && big_r);
    const Scalar k = reduce_wide(sha512({r_bytes, sodium_pk, message}));
    Scalar big_s;
    std::copy(s_bytes.begin(), s_bytes.end(), big_s.bytes.begin());
    const Point lhs = mul_base(big_s);
    EXPECT_TRUE(points_equal(lhs, add_points(*big_r, mul_point(*a, k))));
    EXPECT_TRUE(points_equal(lhs, add_points(*big_r, mul_table(build_point_table(*a), k))));
  }
  EXPECT_EQ(signatures, 4);
}

// A u on the twist (the file says which; the model's Legendre symbol of u^3 + A·u^2 + u
// confirms it) has no Edwards image: the replay must reject it. The others must give the
// RFC's output through mul_point and mul_table.
TEST(KnownAnswers, Rfc7748X25519) {
  const std::vector<kat::Case> cases = load("rfc7748_x25519.txt");
  ASSERT_EQ(cases.size(), 2u);
  int on_curve = 0;
  for (const kat::Case& c : cases) {
    SCOPED_TRACE(c.where());
    const Bytes32 scalar = bytes32(c.at("scalar"));
    const Bytes32 u = bytes32(c.at("u"));
    const std::string& out = c.at("out");
    ASSERT_EQ(to_hex(x25519_sodium(scalar, u)), out) << "bad vector";

    Bytes32 u_low = u;
    u_low[31] &= 0x7f;
    const test::Gf mu = test::gf_from_bytes(u_low);
    const test::Gf rhs = test::gf_mul(
        mu, test::gf_add(test::gf_mul(mu, test::gf_add(mu, test::gf(486662))), test::gf(1)));
    const bool twist = test::gf_legendre(rhs) == test::gf_neg(test::gf(1));
    ASSERT_EQ(twist, c.at("twist") == "yes") << "bad annotation";

    const std::optional<Point> p = from_montgomery_u(u);
    ASSERT_EQ(p.has_value(), !twist);
    if (twist) {
      continue;
    }
    ++on_curve;
    const Scalar k = clamped(scalar);
    EXPECT_EQ(to_hex(montgomery_u(mul_point(*p, k))), out);
    EXPECT_EQ(to_hex(montgomery_u(mul_table(build_point_table(*p), k))), out);
  }
  EXPECT_EQ(on_curve, 1);
}

// k = u = 9; r = X25519(k, u), u = k, k = r. Every step is compared with libsodium on the
// same inputs (so the first divergence is reported), the checkpoints with the file.
TEST(KnownAnswers, Rfc7748X25519Iterated) {
  const std::vector<kat::Case> cases = load("rfc7748_x25519_iterated.txt");
  ASSERT_EQ(cases.size(), 2u);
  std::map<int, std::string> wanted;
  for (const kat::Case& c : cases) {
    wanted[std::stoi(c.at("iterations"))] = c.at("k");
  }
  Bytes32 k{9};
  Bytes32 u{9};
  for (int n = 1; n <= wanted.rbegin()->first; ++n) {
    const std::optional<Bytes32> r = x25519_via_edwards(k, u);
    ASSERT_TRUE(r.has_value()) << "iteration " << n;
    ASSERT_EQ(to_hex(*r), to_hex(x25519_sodium(k, u))) << "iteration " << n;
    u = k;
    k = *r;
    if (const auto it = wanted.find(n); it != wanted.end()) {
      EXPECT_EQ(to_hex(k), it->second) << "after " << n << " iterations";
    }
  }
}

// The four X25519 calls of the exchange, each through the Edwards form; the public keys also
// through mul_base (u = 9 is the Montgomery image of B).
TEST(KnownAnswers, Rfc7748DiffieHellman) {
  const std::vector<kat::Case> cases = load("rfc7748_x25519_dh.txt");
  ASSERT_EQ(cases.size(), 1u);
  const kat::Case& c = cases[0];
  const Bytes32 a = bytes32(c.at("alice_private"));
  const Bytes32 b = bytes32(c.at("bob_private"));
  const Bytes32 alice_public = bytes32(c.at("alice_public"));
  const Bytes32 bob_public = bytes32(c.at("bob_public"));
  const Bytes32 nine{9};
  struct Call {
    const char* what;
    const Bytes32& scalar;
    const Bytes32& u;
    const std::string& want;
  };
  const Call calls[] = {
      {"alice_public", a, nine, c.at("alice_public")},
      {"bob_public", b, nine, c.at("bob_public")},
      {"shared from Alice", a, bob_public, c.at("shared")},
      {"shared from Bob", b, alice_public, c.at("shared")},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.what);
    ASSERT_EQ(to_hex(x25519_sodium(call.scalar, call.u)), call.want) << "bad vector";
    const std::optional<Bytes32> got = x25519_via_edwards(call.scalar, call.u);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(to_hex(*got), call.want);
  }
  EXPECT_EQ(to_hex(montgomery_u(mul_base(clamped(a)))), c.at("alice_public"));
  EXPECT_EQ(to_hex(montgomery_u(mul_base(clamped(b)))), c.at("bob_public"));
}

// Each string decodes to its point, which re-encodes canonically and has the stated exact
// order (8·P is the identity for all). The points are the eight j·T of group_support (found
// from l·R, independently of the file), and the file lists every string that decodes to
// them: y + p where it stays below 2^255, and both sign bits where x = 0.
TEST(KnownAnswers, LowOrderPoints) {
  const std::vector<kat::Case> cases = load("edwards25519_low_order.txt");
  ASSERT_EQ(cases.size(), 14u);
  const Point id = identity_point();
  std::map<std::string, std::set<std::string>> listed;  // canonical -> encodings
  for (const kat::Case& c : cases) {
    const std::string& encoding = c.at("encoding");
    const std::string& canonical = c.at("canonical");
    SCOPED_TRACE(c.where() + " " + encoding + " " + c.at("form"));
    const std::optional<Point> p = decode_point(bytes32(encoding));
    const std::optional<Point> q = decode_point(bytes32(canonical));
    ASSERT_TRUE(p && q);
    EXPECT_EQ(hex_of(*p), canonical);
    EXPECT_TRUE(points_equal(*p, *q));
    const int order = std::stoi(c.at("order"));
    EXPECT_TRUE(points_equal(mul_point(*p, test::scalar_of_u64(8)), id));
    EXPECT_TRUE(points_equal(mul_point(*p, test::scalar_of_u64(order)), id));
    if (order > 1) {
      EXPECT_FALSE(points_equal(mul_point(*p, test::scalar_of_u64(order / 2)), id));
    }
    listed[canonical].insert(encoding);
  }

  std::set<std::string> torsion;
  for (const Point& t : test::torsion_points()) {
    torsion.insert(hex_of(t));
  }
  std::set<std::string> points;
  for (const auto& [canonical, encodings] : listed) {
    points.insert(canonical);
  }
  EXPECT_EQ(points, torsion);

  const Bytes32 p_bytes =
      bytes32("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  for (const auto& [canonical, encodings] : listed) {
    SCOPED_TRACE(canonical);
    Bytes32 y = bytes32(canonical);
    y[31] &= 0x7f;
    std::vector<Bytes32> ys{y};
    Bytes32 y_plus_p;
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      const unsigned v = y[i] + p_bytes[i] + carry;
      y_plus_p[i] = static_cast<std::uint8_t>(v);
      carry = v >> 8;
    }
    if ((y_plus_p[31] & 0x80) == 0) {  // y < p, so there is no carry out of bit 255
      ys.push_back(y_plus_p);
    }
    const Point point = *decode_point(bytes32(canonical));
    std::set<std::string> decoding;
    for (Bytes32 candidate : ys) {
      for (std::uint8_t sign : {0x00, 0x80}) {
        candidate[31] = static_cast<std::uint8_t>((candidate[31] & 0x7f) | sign);
        const std::optional<Point> d = decode_point(candidate);
        if (d && points_equal(*d, point)) {
          decoding.insert(to_hex(candidate));
        }
      }
    }
    EXPECT_EQ(decoding, encodings);
  }
}

}  // namespace
}  // namespace velmora
