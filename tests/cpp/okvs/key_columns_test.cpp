#include "okvs/key_columns.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/fault.hpp"
#include "support/faults.hpp"

namespace velmora {
namespace {

// A column in the Arrow layout: offsets of the given width, then the cells' bytes.
struct Column {
  std::vector<std::uint8_t> offsets;
  std::vector<std::uint8_t> data;
  unsigned width;

  Column(const std::vector<std::string>& cells, unsigned offset_width, std::size_t skew = 0)
      : width(offset_width) {
    data.resize(skew, 'x');  // bytes before the first row, as in a sliced array
    push(data.size());
    for (const std::string& cell : cells) {
      data.insert(data.end(), cell.begin(), cell.end());
      push(data.size());
    }
  }
  void push(std::uint64_t value) {
    std::uint8_t bytes[8];
    std::memcpy(bytes, &value, 8);
    offsets.insert(offsets.end(), bytes, bytes + width);
  }
  okvs::TextColumn view() const { return okvs::TextColumn{offsets, width, data}; }
};

std::vector<std::string> keys_of(const std::vector<Column>& columns, std::size_t rows,
                                 okvs::KeyRule rule) {
  std::vector<okvs::TextColumn> views;
  for (const Column& column : columns) {
    views.push_back(column.view());
  }
  const okvs::KeyTable table = okvs::keys_from_columns(views, rows, rule);
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < table.size(); ++i) {
    keys.emplace_back(table.key(i).begin(), table.key(i).end());
  }
  return keys;
}

TEST(KeyColumns, LengthPrefixedKeysHaveTheDocumentedBytes) {
  const std::vector<Column> columns = {Column({"NL1", "NL", "\xc3\xa9"}, 4),
                                       Column({"234567", "1234567", ""}, 8, 5)};
  using namespace std::string_literals;
  EXPECT_EQ(keys_of(columns, 3, okvs::KeyRule::length_prefixed),
            (std::vector<std::string>{"\x03\0\0\0NL1\x06\0\0\0"
                                      "234567"s,
                                      "\x02\0\0\0NL\x07\0\0\0"
                                      "1234567"s,
                                      "\x02\0\0\0\xc3\xa9\0\0\0\0"s}));
  // The plain join is the module's: the first two rows become one key.
  EXPECT_EQ(keys_of(columns, 3, okvs::KeyRule::plain),
            (std::vector<std::string>{"NL1234567", "NL1234567", "\xc3\xa9"}));
}

TEST(KeyColumns, BadOffsetsFaultNamingTheColumn) {
  struct Case {
    const char* what;
    Column column;
    std::size_t rows;
    std::string message;
  };
  Column decreasing({"ab", "c"}, 4);
  decreasing.offsets[4] = 3;  // row 0 ends at 3, row 1 at 3... then make row 1 end before
  decreasing.offsets[8] = 1;
  Column past({"ab", "c"}, 8);
  past.data.pop_back();
  std::vector<Case> cases = {
      {"decreasing", decreasing, 2, "column 1 has offsets that decrease or point past its data"},
      {"past the data", past, 2, "column 1 has offsets that decrease or point past its data"},
      {"too few offsets", Column({"a"}, 4), 2, "column 1 has 2 offsets where 2 rows need 3"},
  };
  for (const Case& c : cases) {
    const Column good({"x", "y", "z"}, 4);
    const std::vector<okvs::TextColumn> views = {good.view(), c.column.view()};
    EXPECT_EQ(test::fault_message([&] {
                (void)okvs::keys_from_columns(views, c.rows, okvs::KeyRule::length_prefixed);
              }),
              c.message)
        << c.what;
  }
}

}  // namespace
}  // namespace velmora
