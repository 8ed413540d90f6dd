// Wycheproof's X25519 cases replayed through the Edwards form: the Montgomery u of the
// public value becomes y = (u - 1)/(u + 1), which must decode exactly when the public value
// lies on the curve (not the twist); the clamped private scalar times that point, mapped
// back by u = (1 + y)/(1 - y) = (Z + Y)/(Z - Y), must give the shared value. Low-order
// inputs and non-canonical u are among the cases, so this exercises decoding and mul_point
// on small-order components.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ed25519/field.hpp"
#include "ed25519/model.hpp"
#include "group/group.hpp"
#include "support/json_lite.hpp"

namespace velmora {
namespace {

namespace ed = ed25519;

bool has_flag(const test::json::Value& tc, std::string_view flag) {
  const std::vector<test::json::Value>& flags = tc.at("flags").items();
  return std::any_of(flags.begin(), flags.end(),
                     [&](const test::json::Value& f) { return f.str() == flag; });
}

TEST(X25519Vectors, WycheproofThroughTheEdwardsForm) {
  const std::string path = std::string(VELMORA_TEST_VECTORS) + "/wycheproof/x25519_test.json";
  const std::optional<test::json::Value> doc = test::json::read_file(path);
  if (!doc) {
    FAIL() << "vector file missing: " << path;
  }
  int cases = 0;
  int on_curve = 0;
  for (const test::json::Value& group : doc->at("testGroups").items()) {
    if (group.at("curve").str() != "curve25519") {
      continue;
    }
    for (const test::json::Value& tc : group.at("tests").items()) {
      ++cases;
      SCOPED_TRACE("tcId " + tc.at("tcId").str());
      const ed::Fe u = ed::fe_from_bytes(test::bytes32(tc.at("public").str()));
      std::array<std::uint8_t, 32> k = test::bytes32(tc.at("private").str());
      k[0] &= 248;
      k[31] = static_cast<std::uint8_t>((k[31] & 127) | 64);

      // u = -1 has no Edwards image; it lies on the twist.
      const ed::Fe u_plus_1 = ed::fe_add(u, ed::fe_one());
      std::optional<Point> p;
      if (!ed::fe_is_zero(u_plus_1)) {
        const ed::Fe y = ed::fe_mul(ed::fe_sub(u, ed::fe_one()), ed::fe_invert(u_plus_1));
        p = decode_point(ed::fe_to_bytes(y));
      }
      const bool twist = has_flag(tc, "Twist");
      ASSERT_EQ(p.has_value(), !twist);
      if (twist) {
        continue;
      }
      ++on_curve;
      const Point q = mul_point(*p, key_scalar(k));
      // The identity maps to u = 0 (the inverse of 0 is taken as 0), as X25519 gives.
      const ed::Fe u_out = ed::fe_mul(ed::fe_add(q.Z, q.Y), ed::fe_invert(ed::fe_sub(q.Z, q.Y)));
      EXPECT_EQ(test::to_hex(ed::fe_to_bytes(u_out)), tc.at("shared").str());
    }
  }
  EXPECT_EQ(cases, 518);
  EXPECT_GT(on_curve, 250);
}

}  // namespace
}  // namespace velmora
