// The encoder drawing interchangeable values from a source as it places them: every key
// decodes to one of the values the source made, no value twice.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "okvs/paxos.hpp"

namespace velmora::okvs {
namespace {

// Each size once; blocks never exceed what the encoder still takes, so a small store makes
// no spare encryptions.
TEST(ValueSource, EveryKeyGetsItsOwnValueFromTheSource) {
  for (const int size : {7, 5000}) {
    std::vector<std::string> keys;
    for (int i = 0; i < size; ++i) {
      keys.push_back("key " + std::to_string(i));
    }
    const KeyTable table = KeyTable::from_keys(keys);
    std::uint64_t counter = 0;
    std::set<std::uint64_t> made;
    std::size_t largest_block = 0;
    const ValueSource source = [&](std::span<Ciphertext> block) {
      largest_block = std::max(largest_block, block.size());
      for (Ciphertext& value : block) {
        value.fill(0xa5);
        ++counter;
        std::memcpy(value.data(), &counter, sizeof counter);
        made.insert(counter);
      }
    };
    std::vector<std::uint8_t> out(store_bytes(table.size()));
    encode_okvs_into(table, source, out, {});
    EXPECT_LE(largest_block, std::min(table.size(), kValueSourceBlock)) << size;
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
}

// Given up keys are read by every attempt that needs them (small tables fail an attempt
// often, so the repeats take retries) and are gone once the store is made.
TEST(ValueSource, KeysGivenUpServeEveryAttemptAndAreFreedAfter) {
  std::size_t counter = 0;
  const ValueSource source = [&counter](std::span<Ciphertext> block) {
    for (Ciphertext& value : block) {
      value.fill(0);
      ++counter;
      std::memcpy(value.data(), &counter, sizeof counter);
    }
  };
  for (const int size : {1, 2, 7, 300}) {
    for (int repeat = 0; repeat < 20; ++repeat) {
      std::vector<std::string> keys;
      for (int i = 0; i < size; ++i) {
        keys.push_back(std::to_string(repeat) + "/" + std::to_string(i));
      }
      KeyTable given = KeyTable::from_keys(keys);
      const std::size_t first = counter;
      std::vector<std::uint8_t> out(store_bytes(keys.size()));
      encode_okvs_into(std::move(given), source, out, {});
      EXPECT_TRUE(given.empty()) << size;
      const OkvsView view = parse_okvs(out);
      std::set<std::size_t> seen;
      for (const std::string& key : keys) {
        const Ciphertext value = decode_okvs(
            view, std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
        std::size_t tag = 0;
        std::memcpy(&tag, value.data(), sizeof tag);
        EXPECT_TRUE(tag > first && tag <= counter && seen.insert(tag).second) << size << " " << key;
      }
    }
  }
}

}  // namespace
}  // namespace velmora::okvs
