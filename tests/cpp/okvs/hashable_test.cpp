/*
 * Pins the hash of a key and the places derived from it: two sparse positions, each a seeded hash
 * reduced modulo the number of sparse cells, and a dense word that is a third seeded hash kept
 * whole. Known hash values anchor the placement tests, which reuse the "abc" results for seeds 1,
 * 2 and 3.
 */
#include "okvs/hashable.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "okvs/bits.hpp"
#include "okvs_test_support.hpp"
#include "support/faults.hpp"

namespace velmora::okvs {
namespace {

using test::fault_message;
using testing::bytes_of;
using testing::rows_of;

// Byte i of the long test keys.
std::vector<std::uint8_t> long_key(std::size_t length) {
  std::vector<std::uint8_t> key(length);
  for (std::size_t i = 0; i < length; ++i) {
    // The cast wraps modulo 256: byte 36 is 255 and byte 37 is 6.
    key[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  return key;
}

TEST(KeyHash, MatchesPublishedXxh3) {
  struct Case {
    std::vector<std::uint8_t> key;
    std::uint64_t seed;
    std::uint64_t hash;
  };
  // The first four are the published vectors for these inputs. The long keys (241 bytes and
  // more take the seeded long-input path) were computed with the Python package xxhash 4.1.0
  // (xxh3_64_intdigest), which wraps the reference C library, not this code.
  const Case cases[] = {
      {{}, 0, 0x2D06800538D394C2},
      {bytes_of("abc"), 1, 0x6B4467B443C76228},
      {bytes_of("abc"), 2, 0xE2AF69BADA306FEC},
      {bytes_of("abc"), 3, 0xC098C3086BCCEFA0},
      {long_key(241), 0x0123456789abcdef, 0x7c89685cf1ecb411},
      {long_key(300), 0, 0xfd9aa0f0d62e0227},
      {long_key(300), 1, 0xe64fbdc9e9bd684d},
      {long_key(300), 0x0123456789abcdef, 0x40e0fcab3551df34},
      {long_key(1000), 0x0123456789abcdef, 0xdc23779751d183b1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key_hash(c.key, c.seed), c.hash) << "length " << c.key.size();
  }
}

TEST(KeyPlaces, RowsWithTheSameConcatenationPlaceAlike) {
  // Column boundaries and empty columns leave no trace in the hashed bytes, so these four rows are
  // one key, "abc".
  const KeyTable rows = rows_of({{"ab", "c"}, {"a", "bc"}, {"abc"}, {"", "abc", ""}});
  const std::vector<unsigned> dense_cells = {5,  7,  8,  9,  10, 11, 13, 14, 15,
                                             18, 19, 22, 23, 24, 25, 27, 29, 30};
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const KeyPlaces places = key_places(rows.key(r), 1, 2, 3, 24);
    // The seed 1 hash of "abc" leaves 16 modulo 24, and the seed 2 hash leaves 12.
    EXPECT_EQ(places.position1, 16u);
    EXPECT_EQ(places.position2, 12u);
    EXPECT_EQ(places.dense_word, 0xC098C3086BCCEFA0u);
    EXPECT_EQ(key_position(rows.key(r), 1, 24), 16u);
    EXPECT_EQ(key_position(rows.key(r), 2, 24), 12u);
    std::vector<unsigned> selected;
    for (unsigned k = 0; k < kDenseWidth; ++k) {
      // Bit 0 is the lowest: the low byte A0 selects 5 and 7, and the next byte EF selects 8 to 11
      // and 13 to 15. Bits set in the upper half of the word select nothing.
      if (dense_bit(places.dense_word, k)) {
        selected.push_back(k);
      }
    }
    EXPECT_EQ(selected, dense_cells);
  }
}

TEST(KeyPlaces, OneCellPutsBothPositionsAtZero) {
  const KeyTable rows = rows_of({{}, {"x"}, {"account 17"}, {"ab", "c"}});
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // Any hash modulo 1 is 0, so the two positions coincide, while the dense word does not depend
    // on the cell count.
    const KeyPlaces places = key_places(rows.key(r), 11, 12, 13, 1);
    EXPECT_EQ(places.position1, 0u);
    EXPECT_EQ(places.position2, 0u);
    EXPECT_EQ(places.dense_word, key_hash(rows.key(r), 13));
  }
}

TEST(KeyPlaces, NoSparseCellsIsRemainderByZero) {
  const std::vector<std::uint8_t> key = bytes_of("abc");
  const std::string expected = "attempt to calculate the remainder with a divisor of zero";
  // Both entry points must report the zero divisor as a fault with this text, since an integer
  // remainder by zero is undefined in C++.
  EXPECT_EQ(fault_message([&] { key_position(key, 1, 0); }), expected);
  EXPECT_EQ(fault_message([&] { key_places(key, 1, 2, 3, 0); }), expected);
}

}  // namespace
}  // namespace velmora::okvs
