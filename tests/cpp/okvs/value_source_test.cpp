// The encoder drawing interchangeable values from a source as it places them: every key
// decodes to one of the values the source made, no value twice.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "okvs/paxos.hpp"

namespace velmora::okvs {
namespace {

TEST(ValueSource, EveryKeyGetsItsOwnValueFromTheSource) {
  std::vector<std::string> keys;
  for (int i = 0; i < 5000; ++i) {
    keys.push_back("key " + std::to_string(i));
  }
  const KeyTable table = KeyTable::from_keys(keys);
  std::uint64_t counter = 0;
  std::set<std::uint64_t> made;
  const ValueSource source = [&](std::span<Ciphertext> block) {
    for (Ciphertext& value : block) {
      value.fill(0xa5);
      ++counter;
      std::memcpy(value.data(), &counter, sizeof counter);
      made.insert(counter);
    }
  };
  std::vector<std::uint8_t> out(store_bytes(table.size()));
  encode_okvs_into(table, source, out, {});
  const OkvsView view = parse_okvs(out);
  std::set<std::uint64_t> seen;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Ciphertext value = decode_okvs(view, table.key(i));
    std::uint64_t tag = 0;
    std::memcpy(&tag, value.data(), sizeof tag);
    EXPECT_TRUE(made.count(tag) == 1) << i;
    EXPECT_TRUE(seen.insert(tag).second) << i;
    EXPECT_EQ(value[63], 0xa5);
  }
  EXPECT_EQ(seen.size(), table.size());
}

}  // namespace
}  // namespace velmora::okvs
