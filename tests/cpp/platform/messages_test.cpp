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
