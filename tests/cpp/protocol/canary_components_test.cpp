// Canary records: what finish says of them with honest and with wrong shares, and what a bank
// could tell them apart by (subgroup membership by libsodium, repeated points).

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "group/group_support.hpp"
#include "platform/messages.hpp"
#include "protocol/operations.hpp"
#include "support/faults.hpp"
#include "support/parties.hpp"

namespace velmora {
namespace {

using protocol::Bytes;
using test::Parties;

std::array<Bytes, 4> canaries(const Point& sender, const Point& receiver, const Point& tessara,
                              std::size_t k) {
  std::array<Bytes, 4> c;
  for (Bytes& blob : c) {
    blob.resize(32 * k);
  }
  protocol::canary_components(sender, receiver, tessara, {c[0], c[1], c[2], c[3]});
  return c;
}

std::vector<std::uint8_t> flags_of(const std::array<Bytes, 4>& c, const Scalar& sender_key,
                                   const Scalar& receiver_key, const Scalar& tessara_key) {
  const std::size_t n = c[0].size() / 32;
  Bytes s(32 * n), r(32 * n);
  protocol::decrypt_into(c[0], sender_key, s, {});
  protocol::decrypt_into(c[1], receiver_key, r, {});
  std::vector<std::uint8_t> flags(n);
  protocol::finish_into(s, r, c[2], c[3], tessara_key, flags, {});
  return flags;
}

// 37 canaries (a chunk of 16, 16 and 5) under the parties' public keys, and under the same
// keys with a small-order part added, which decrypt ignores: every canary is True with the
// parties' shares, False when one share comes from a wrong key, and every component is a
// distinct point of prime order.
TEST(CanaryComponents, HonestSharesSayTrueAndWrongKeysFalse) {
  constexpr std::size_t kCanaries = 37;
  const Parties p;
  const KeyPair stranger = protocol::key_gen();
  const std::array<Point, 8> torsion = test::torsion_points();
  const Point s = parse_public_key(p.sender.public_key);
  const Point r = parse_public_key(p.receiver.public_key);
  const Point t = parse_public_key(p.tessara.public_key);
  const struct {
    const char* keys;
    Point sender, receiver, tessara;
  } cases[] = {
      {"the parties' keys", s, r, t},
      {"keys with small-order parts", add_points(s, torsion[3]), add_points(r, torsion[4]),
       add_points(t, torsion[1])},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const std::array<Bytes, 4> blobs = canaries(c.sender, c.receiver, c.tessara, kCanaries);
    for (std::size_t component = 0; component < 4; ++component) {
      std::set<std::string> seen;
      for (std::size_t at = 0; at < blobs[component].size(); at += 32) {
        EXPECT_EQ(crypto_core_ed25519_is_valid_point(&blobs[component][at]), 1)
            << "canary " << at / 32 << " component " << component;
        seen.insert(test::to_hex(std::span<const std::uint8_t>(&blobs[component][at], 32)));
      }
      EXPECT_EQ(seen.size(), kCanaries) << "component " << component;
    }
    const Scalar& x_s = p.sender.secret_key;
    const Scalar& x_r = p.receiver.secret_key;
    const Scalar& x_t = p.tessara.secret_key;
    const Scalar& wrong = stranger.secret_key;
    EXPECT_EQ(flags_of(blobs, x_s, x_r, x_t), std::vector<std::uint8_t>(kCanaries, 1));
    for (const auto& [sk, rk, tk] :
         {std::tuple{&wrong, &x_r, &x_t}, std::tuple{&x_s, &wrong, &x_t},
          std::tuple{&x_r, &x_s, &x_t}, std::tuple{&x_s, &x_r, &wrong}}) {
      EXPECT_EQ(flags_of(blobs, *sk, *rk, *tk), std::vector<std::uint8_t>(kCanaries, 0));
    }
  }
}

TEST(CanaryComponents, OutputsOfUnequalSizesFault) {
  const Point key = parse_public_key(protocol::key_gen().public_key);
  Bytes a(64), b(64), c(64), d(64), short_d(32), odd(65);
  EXPECT_EQ(test::fault_message([&] {
              protocol::canary_components(key, key, key, {a, b, c, short_d});
            }),
            messages::fill(messages::kOutputLength, {32, 64}));
  EXPECT_EQ(test::fault_message([&] {
              protocol::canary_components(key, key, key, {odd, b, c, d});
            }),
            messages::fill(messages::kOutputLength, {65, 64}));
  Bytes empty;
  EXPECT_EQ(test::fault_message([&] {
              protocol::canary_components(key, key, key, {empty, empty, empty, empty});
            }),
            "no fault");
}

}  // namespace
}  // namespace velmora
