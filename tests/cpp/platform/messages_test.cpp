#include "platform/messages.hpp"

#include <gtest/gtest.h>

#include "platform/fault.hpp"

namespace velmora {
namespace {

TEST(Messages, FillReplacesPlaceholdersInOrder) {
  EXPECT_EQ(messages::fill(messages::kRangeEnd, {32, 2}),
            "range end index 32 out of range for slice of length 2");
  EXPECT_EQ(messages::fill(messages::kSliceLength, {31, 32}),
            "source slice length (31) does not match destination slice length (32)");
  EXPECT_EQ(messages::fill("{} and {}", {std::string_view("a"), std::string_view("b")}), "a and b");
  // Surplus placeholders stay as they are; surplus values are ignored.
  EXPECT_EQ(messages::fill("{} {}", {std::uint64_t{18446744073709551615u}}),
            "18446744073709551615 {}");
}

TEST(Messages, EscapeControlsWritesEveryControlCharacterAsAnEscape) {
  using namespace std::string_view_literals;
  static const struct {
    std::string_view text;
    std::string_view escaped;
  } kCases[] = {
      {"plain text, \xc3\xbcml\xc3\xa4ut \xe2\x82\xac",
       "plain text, \xc3\xbcml\xc3\xa4ut \xe2\x82\xac"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"nul \0 end"sv, "nul \\x00 end"},
      {"C1 \xc2\x85 \xc2\x9f, not \xc2\xa0", "C1 \\x85 \\x9f, not \xc2\xa0"},  // U+00A0 is a space
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(messages::escape_controls(c.text), c.escaped) << c.text;
  }
}

TEST(Messages, EscapeControlsStopsBeforeWhatDoesNotFit) {
  static const struct {
    std::string_view text;
    std::size_t max;
    std::string_view shown;
    bool cut;
  } kCases[] = {
      {"abcdef", 6, "abcdef", false},
      {"abcdef", 4, "abcd", true},
      {"ab\001c", 7, "ab\\x01c", false},
      {"ab\001c", 5, "ab", true},                 // never half an escape
      {"\xc3\xa9\xc3\xa9", 1, "\xc3\xa9", true},  // characters, not bytes
  };
  for (const auto& c : kCases) {
    messages::Escaped escaped = messages::escape_controls(c.text, c.max);
    EXPECT_EQ(escaped.text, c.shown) << c.text << " " << c.max;
    EXPECT_EQ(escaped.cut, c.cut) << c.text << " " << c.max;
  }
}

TEST(Fault, CarriesMessageAndPosition) {
  try {
    fail("boom");
  } catch (const Fault& fault) {
    EXPECT_STREQ(fault.what(), "boom");
    EXPECT_GT(fault.line(), 0u);
    EXPECT_NE(std::string(fault.file()).find("messages_test.cpp"), std::string::npos);
  }
  DuplicateKeyFault dup(3, 7);
  EXPECT_EQ(dup.first(), 3u);
  EXPECT_EQ(dup.second(), 7u);
  EXPECT_NE(dup.message().find("rows 3 and 7"), std::string::npos);
}

}  // namespace
}  // namespace velmora
