#include "wide_ciphertexts/wide_ciphertext.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/messages.hpp"
#include "platform/rng.hpp"
#include "support/faults.hpp"

namespace velmora {
namespace {

using test::fault_message;

PointBytes random_point_bytes() {
  for (;;) {
    PointBytes bytes;
    rng::fill(bytes);
    if (std::optional<Point> point = decode_point(bytes)) {
      return encode_point(*point);
    }
  }
}

WideCiphertext random_record() {
  return {random_point_bytes(), random_point_bytes(), random_point_bytes(), random_point_bytes()};
}

// Pointers to the four components in order, const or not as the record is.
template <typename Wide>
auto parts_of(Wide& w) {
  return std::array{&w.alpha, &w.beta, &w.gamma, &w.delta};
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
    const WideCiphertext w = parse_wide(bytes);
    std::size_t at = 0;
    for (const PointBytes* part : parts_of(w)) {
      EXPECT_TRUE(std::equal(part->begin(), part->end(), bytes.begin() + at)) << at;
      at += kPointBytes;
    }
  }
}

// An undecodable component anywhere, in either operand, is the absent-value fault; the records
// before it in a batch of more than one group decode.
TEST(DecodeWideCiphertexts, UndecodableComponentFaults) {
  std::vector<WideCiphertext> good(11);
  for (WideCiphertext& w : good) {
    w = random_record();
  }
  std::vector<Point> points(kWideParts * good.size());
  decode_wide_ciphertexts(good, points);
  for (std::size_t k = 0; k < points.size(); ++k) {
    EXPECT_EQ(encode_point(points[k]), *parts_of(good[k / kWideParts])[k % kWideParts]) << k;
  }
  for (std::size_t part = 0; part < kWideParts; ++part) {
    std::vector<WideCiphertext> bad = good;
    *parts_of(bad[9])[part] = PointBytes{2};  // y = 2 is no point's
    EXPECT_EQ(fault_message([&] { decode_wide_ciphertexts(bad, points); }), messages::kAbsentValue)
        << part;
    EXPECT_EQ(fault_message([&] { add_wide_ciphertexts(good, bad, points); }),
              messages::kAbsentValue);
    EXPECT_EQ(fault_message([&] { add_wide_ciphertexts(bad, good, points); }),
              messages::kAbsentValue);
  }
}

// Componentwise sums against libsodium, over a full group of eight and a partial one; a record
// added to itself is its double.
TEST(AddWideCiphertexts, ComponentwiseSumsMatchLibsodium) {
  std::vector<WideCiphertext> a(10), b(10);
  for (std::size_t j = 0; j < a.size(); ++j) {
    a[j] = random_record();
    b[j] = j == 3 ? a[j] : random_record();
  }
  std::vector<Point> sums(kWideParts * a.size());
  add_wide_ciphertexts(a, b, sums);
  for (std::size_t k = 0; k < sums.size(); ++k) {
    PointBytes expected;
    const std::size_t j = k / kWideParts;
    const std::size_t part = k % kWideParts;
    ASSERT_EQ(crypto_core_ed25519_add(expected.data(), parts_of(a[j])[part]->data(),
                                      parts_of(b[j])[part]->data()),
              0);
    EXPECT_EQ(encode_point(sums[k]), expected) << k;
  }
}

}  // namespace
}  // namespace velmora
