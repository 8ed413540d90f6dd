#include "wide_ciphertexts/wide_ciphertext.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ciphertexts/elgamal.hpp"
#include "platform/fault.hpp"
#include "platform/messages.hpp"
#include "platform/rng.hpp"

namespace velmora {
namespace {

std::string fault_message(const auto& action) {
  try {
    action();
  } catch (const Fault& fault) {
    return fault.message();
  }
  return "(no fault)";
}

PointBytes random_point_bytes() {
  for (;;) {
    PointBytes bytes;
    rng::fill(bytes);
    if (std::optional<Point> point = decode_point(bytes)) {
      return encode_point(*point);
    }
  }
}

// A party's key pair as libsodium sees it, and the table that its bank encrypts under.
struct Party {
  KeyPair keys = generate_key_pair();
  Point public_key() const { return decode_point(keys.public_key).value(); }
};

// delta == xs·alpha + xr·beta + t·gamma, by libsodium, which multiplies only points of the
// prime-order subgroup: those that come from encryptions of the identity.
bool relation_holds(const WideCiphertext& w, const Party& sender, const Party& receiver,
                    const Party& tessara) {
  PointBytes a, b, g, sum;
  EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(a.data(), sender.keys.secret_key.bytes.data(),
                                              w.alpha.data()),
            0);
  EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(b.data(), receiver.keys.secret_key.bytes.data(),
                                              w.beta.data()),
            0);
  EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(g.data(), tessara.keys.secret_key.bytes.data(),
                                              w.gamma.data()),
            0);
  EXPECT_EQ(crypto_core_ed25519_add(sum.data(), a.data(), b.data()), 0);
  EXPECT_EQ(crypto_core_ed25519_add(sum.data(), sum.data(), g.data()), 0);
  return sum == w.delta;
}

// The same with the group's own operations, for components with small-order parts (from
// random records), which libsodium refuses to multiply.
bool relation_holds_any_order(const WideCiphertext& w, const Party& sender, const Party& receiver,
                              const Party& tessara) {
  const auto term = [](const PointBytes& component, const Party& party) {
    return mul_point(decode_point(component).value(), party.keys.secret_key);
  };
  const Point sum =
      add_points(add_points(term(w.alpha, sender), term(w.beta, receiver)), term(w.gamma, tessara));
  return points_equal(sum, decode_point(w.delta).value());
}

TEST(ParseWide, ChecksEachSliceEndInTurn) {
  const struct {
    std::size_t length;
    std::uint64_t failing_end;  // 0: parses
  } cases[] = {{0, 32},  {20, 32},   {31, 32},   {32, 64}, {63, 64},
               {95, 96}, {100, 128}, {127, 128}, {128, 0}, {131, 0}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes(c.length);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<std::uint8_t>(i);
    }
    if (c.failing_end != 0) {
      EXPECT_EQ(fault_message([&] { parse_wide(bytes); }),
                messages::fill(messages::kRangeEnd, {c.failing_end, std::uint64_t{c.length}}));
      continue;
    }
    const auto encoded = encode_wide(parse_wide(bytes));
    EXPECT_TRUE(std::equal(encoded.begin(), encoded.end(), bytes.begin()));
  }
}

TEST(Rerandomize, UndecodableComponentFaults) {
  WideCiphertext w{random_point_bytes(), {2}, random_point_bytes(), random_point_bytes()};
  EXPECT_EQ(fault_message([&] { rerandomize(w); }), messages::kAbsentValue);
  WideCiphertext good{random_point_bytes(), random_point_bytes(), random_point_bytes(),
                      random_point_bytes()};
  WideCiphertext bad = good;
  bad.gamma = {2};
  EXPECT_EQ(fault_message([&] { add_wide(good, bad); }), messages::kAbsentValue);
  EXPECT_EQ(fault_message([&] { add_wide(bad, good); }), messages::kAbsentValue);
}

TEST(Rerandomize, IdentityStaysIdentity) {
  const PointBytes identity = encode_point(identity_point());
  const WideCiphertext w{identity, identity, identity, identity};
  EXPECT_EQ(encode_wide(rerandomize(w)), encode_wide(w));
}

TEST(AddWide, SumWithItselfIsTheDouble) {
  const WideCiphertext w{random_point_bytes(), random_point_bytes(), random_point_bytes(),
                         random_point_bytes()};
  const WideCiphertext sum = add_wide(w, w);
  const PointBytes* in[] = {&w.alpha, &w.beta, &w.gamma, &w.delta};
  const PointBytes* out[] = {&sum.alpha, &sum.beta, &sum.gamma, &sum.delta};
  for (int i = 0; i < 4; ++i) {
    PointBytes doubled;
    ASSERT_EQ(crypto_core_ed25519_add(doubled.data(), in[i]->data(), in[i]->data()), 0);
    EXPECT_EQ(*out[i], doubled) << i;
  }
}

TEST(BuildQuery, RelationHoldsThroughRerandomizeAndAdd) {
  const Party sender, receiver, tessara;
  const PointTable sender_table = build_point_table(sender.public_key());
  const PointTable receiver_table = build_point_table(receiver.public_key());
  const Ciphertext s = encrypt_identity(sender_table);
  const Ciphertext r = encrypt_identity(receiver_table);
  const Point t = tessara.public_key();

  const WideCiphertext w = build_query(s, r, t);
  EXPECT_TRUE(relation_holds(w, sender, receiver, tessara));
  EXPECT_NE(encode_wide(build_query(s, r, t)), encode_wide(w));  // fresh rho

  WideCiphertext again = w;
  for (int i = 0; i < 3; ++i) {
    again = rerandomize(again);
    EXPECT_TRUE(relation_holds(again, sender, receiver, tessara));
  }
  EXPECT_NE(encode_wide(again), encode_wide(w));

  const WideCiphertext other =
      build_query(encrypt_identity(sender_table), encrypt_identity(receiver_table), t);
  EXPECT_TRUE(relation_holds(add_wide(w, other), sender, receiver, tessara));

  // A record that is no encryption under the bank's key breaks the relation, also in sums.
  const WideCiphertext stray_sender = build_query(random_ciphertext(), r, t);
  const WideCiphertext stray_receiver = build_query(s, random_ciphertext(), t);
  EXPECT_TRUE(relation_holds_any_order(w, sender, receiver, tessara));
  EXPECT_FALSE(relation_holds_any_order(stray_sender, sender, receiver, tessara));
  EXPECT_FALSE(relation_holds_any_order(stray_receiver, sender, receiver, tessara));
  EXPECT_FALSE(relation_holds_any_order(rerandomize(stray_receiver), sender, receiver, tessara));
  EXPECT_FALSE(relation_holds_any_order(add_wide(w, stray_sender), sender, receiver, tessara));
}

}  // namespace
}  // namespace velmora
