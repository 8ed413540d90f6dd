#include "okvs/paxos.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "okvs/graph.hpp"
#include "okvs_test_support.hpp"
#include "platform/rng.hpp"
#include "support/faults.hpp"

namespace velmora::okvs {
namespace {

using test::fault_message;
using testing::bytes_of;
using testing::random_keys;
using testing::random_values;
using testing::rows_of;
using testing::xor_ciphertexts;

using Seeds = std::array<std::uint64_t, 3>;

Ciphertext cell(const std::uint8_t* p) {
  Ciphertext out;
  std::memcpy(out.data(), p, kCellBytes);
  return out;
}

void expect_decodes(const OkvsView& store, const KeyTable& keys,
                    const std::vector<Ciphertext>& values) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(decode_okvs(store, keys.key(i)), values[i]) << "entry " << i << " of " << keys.size();
  }
}

// A serialized store of m sparse cells with the given seeds and pseudo-random cells.
std::vector<std::uint8_t> handmade_store(const Seeds& seeds, std::size_t m) {
  std::vector<std::uint8_t> bytes(kMinStoreBytes + m * kCellBytes);
  for (std::size_t i = 0; i < 3; ++i) {
    store_le64(bytes.data() + 8 * i, seeds[i]);
  }
  std::mt19937_64 gen(m);
  for (std::size_t i = kSeedBytes; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(gen());
  }
  return bytes;
}

// Serves fixed seed triples for the first attempts, then draws from the generator; counts
// the attempts.
struct ScriptedSeeds {
  std::vector<Seeds> first;
  std::size_t calls = 0;
  SeedSource source() {
    return [this](std::size_t attempt) {
      EXPECT_EQ(attempt, calls);
      ++calls;
      if (attempt < first.size()) {
        return first[attempt];
      }
      return Seeds{rng::next_u64(), rng::next_u64(), rng::next_u64()};
    };
  }
};

TEST(SparseSize, CeilOfTwoPointFourTimesN) {
  EXPECT_EQ(std::bit_cast<std::uint64_t>(kSparseExpansion), 0x4003333333333333u);
  const std::pair<std::size_t, std::uint64_t> cases[] = {
      {0, 0},  {1, 3},   {2, 5},     {3, 8},       {5, 12},
      {6, 15}, {10, 24}, {100, 240}, {1000, 2400}, {1000000, 2400000},
  };
  for (const auto& [n, m] : cases) {
    EXPECT_EQ(sparse_size(n), m) << n;
  }
  EXPECT_EQ(sparse_size(std::numeric_limits<std::size_t>::max()),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(ParseOkvs, ShortFormsFailWithTheirMessages) {
  const std::pair<std::size_t, std::string> cases[] = {
      {0, "range end index 8 out of range for slice of length 0"},
      {5, "range end index 8 out of range for slice of length 5"},
      {10, "range end index 16 out of range for slice of length 10"},
      {20, "range end index 24 out of range for slice of length 20"},
      {24, "a serialized store needs at least 2072 bytes, but this one has 24"},
      {2047, "a serialized store needs at least 2072 bytes, but this one has 2047"},
      {2048, "slice index starts at 24 but ends at 0"},
      {2071, "slice index starts at 24 but ends at 23"},
  };
  for (const auto& [length, message] : cases) {
    const std::vector<std::uint8_t> bytes(length, 0xAB);
    EXPECT_EQ(fault_message([&] { parse_okvs(bytes); }), message);
  }
}

TEST(ParseOkvs, SparseCellsFollowFromTheLengthAndDenseIsTheTail) {
  struct Case {
    std::size_t length;
    std::uint64_t m;
  };
  const Case cases[] = {{2072, 0}, {2073, 0}, {2100, 0}, {2135, 0},
                        {2136, 1}, {2146, 1}, {3608, 24}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes(c.length);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<std::uint8_t>(i);
    }
    const OkvsView view = parse_okvs(bytes);
    EXPECT_EQ(view.m(), c.m) << c.length;
    EXPECT_EQ(view.sparse_cells(), bytes.data() + 24);
    EXPECT_EQ(view.dense_cells(), bytes.data() + c.length - 2048) << c.length;
    EXPECT_EQ(view.seed1(), 0x0706050403020100u);
    EXPECT_EQ(view.seed2(), 0x0F0E0D0C0B0A0908u);
    EXPECT_EQ(view.seed3(), 0x1716151413121110u);
  }
  std::vector<std::uint8_t> one(2072, 0);
  one[0] = 1;
  EXPECT_EQ(parse_okvs(one).seed1(), 1u);
}

TEST(DecodeOkvs, ReadsTheCellsItsKeyPlaces) {
  // ["ab", "c"] under seeds 1, 2, 3 with m = 24 reads sparse cells 16 and 12 and the dense
  // cells of mask 0x6BCCEFA0.
  const std::vector<std::uint8_t> bytes = handmade_store({1, 2, 3}, 24);
  const OkvsView store = parse_okvs(bytes);
  Ciphertext expected = xor_ciphertexts(cell(store.sparse_cell(16)), cell(store.sparse_cell(12)));
  for (const unsigned k : {5, 7, 8, 9, 10, 11, 13, 14, 15, 18, 19, 22, 23, 24, 25, 27, 29, 30}) {
    xor_into(expected, store.dense_cell(k));
  }
  const KeyTable rows = rows_of({{"ab", "c"}, {"a", "bc"}});
  EXPECT_EQ(decode_okvs(store, rows.key(0)), expected);
  EXPECT_EQ(decode_okvs(store, rows.key(1)), expected);

  // With one sparse cell both positions coincide and cancel: only the dense cells remain.
  const std::vector<std::uint8_t> single = handmade_store({7, 8, 3}, 1);
  const OkvsView one = parse_okvs(single);
  Ciphertext dense_only{};
  for (const unsigned k : {5, 7, 8, 9, 10, 11, 13, 14, 15, 18, 19, 22, 23, 24, 25, 27, 29, 30}) {
    xor_into(dense_only, one.dense_cell(k));
  }
  EXPECT_EQ(decode_okvs(one, rows.key(0)), dense_only);
}

TEST(DecodeOkvs, StoresWithoutSparseCellsFault) {
  const std::string expected = "attempt to calculate the remainder with a divisor of zero";
  const KeyTable none;
  const Okvs empty = encode_okvs(none, {});
  const std::vector<std::uint8_t> key = bytes_of("abc");
  EXPECT_EQ(fault_message([&] { decode_okvs(view_of(empty), key); }), expected);
  const std::vector<std::uint8_t> bytes(2100, 0);
  EXPECT_EQ(fault_message([&] { decode_okvs(parse_okvs(bytes), key); }), expected);
}

TEST(EncodeOkvs, RandomKeySetsDecodeToTheirValues) {
  for (const std::size_t n : {0, 1, 2, 10, 1000, 100000}) {
    const KeyTable keys = random_keys(n, n);
    const std::vector<Ciphertext> values = random_values(n, n + 1);
    const Okvs okvs = encode_okvs(keys, values);
    EXPECT_EQ(okvs.m(), sparse_size(n));
    EXPECT_EQ(okvs.bytes().size(), 24 + 64 * sparse_size(n) + 2048);
    expect_decodes(view_of(okvs), keys, values);
    const std::vector<std::uint8_t> bytes = serialize_okvs(okvs);
    expect_decodes(parse_okvs(bytes), keys, values);
    // Every cell was written: none is left as the zero bytes it started from.
    for (std::size_t c = 0; c < okvs.m() + 32; ++c) {
      ASSERT_NE(cell(okvs.sparse_cells() + c * kCellBytes), Ciphertext{}) << "cell " << c;
    }
  }
}

TEST(EncodeOkvs, SerializedSizes) {
  for (const auto& [n, size] :
       {std::pair<std::size_t, std::size_t>{0, 2072}, {1, 2264}, {10, 3608}}) {
    const KeyTable keys = random_keys(n, 3);
    EXPECT_EQ(serialize_okvs(encode_okvs(keys, random_values(n, 4))).size(), size);
  }
}

TEST(EncodeOkvs, SmallSetsWithCoresAndSelfLoopsDecode) {
  // Few entries over few cells often leave cycles and self-loops in the core. The graph is
  // rebuilt from the final seeds to make sure those cases were met.
  std::size_t cores = 0;
  std::size_t self_loops = 0;
  for (std::uint64_t round = 0; round < 400; ++round) {
    const std::size_t n = 1 + round % 24;
    const KeyTable keys = random_keys(n, 1000 + round);
    const std::vector<Ciphertext> values = random_values(n, 2000 + round);
    const Okvs okvs = encode_okvs(keys, values);
    expect_decodes(view_of(okvs), keys, values);

    CountingGraph graph(okvs.m());
    std::vector<EdgeEnds> ends;
    for (std::size_t i = 0; i < n; ++i) {
      const KeyPlaces p =
          key_places(keys.key(i), okvs.seed1(), okvs.seed2(), okvs.seed3(), okvs.m());
      ends.push_back(EdgeEnds{static_cast<std::uint32_t>(p.position1),
                              static_cast<std::uint32_t>(p.position2)});
      ASSERT_TRUE(graph.add_edge(ends.back().u, ends.back().v));
    }
    self_loops += graph.self_loop_count();
    graph.peel(ends);
    EXPECT_LE(graph.edge_count(), kCoreLimit);
    cores += graph.edge_count() > 0 ? 1 : 0;
  }
  EXPECT_GT(cores, 50u);
  EXPECT_GT(self_loops, 50u);
}

TEST(EncodeOkvs, SameEntriesTwiceGiveDifferentStoresThatBothDecode) {
  const KeyTable keys = random_keys(500, 5);
  const std::vector<Ciphertext> values = random_values(500, 6);
  const Okvs first = encode_okvs(keys, values);
  const Okvs second = encode_okvs(keys, values);
  EXPECT_NE(first.seed1(), second.seed1());
  EXPECT_NE(first.seed3(), second.seed3());
  EXPECT_FALSE(std::ranges::equal(first.bytes(), second.bytes()));
  expect_decodes(view_of(first), keys, values);
  expect_decodes(view_of(second), keys, values);
}

TEST(SerializeOkvs, ParseGivesBackTheSameStore) {
  const KeyTable keys = random_keys(300, 7);
  Okvs okvs = encode_okvs(keys, random_values(300, 8));
  const std::vector<std::uint8_t> copy = serialize_okvs(okvs);
  const OkvsView original = view_of(okvs);
  const OkvsView parsed = parse_okvs(copy);
  EXPECT_EQ(parsed.seed1(), original.seed1());
  EXPECT_EQ(parsed.seed2(), original.seed2());
  EXPECT_EQ(parsed.seed3(), original.seed3());
  EXPECT_EQ(parsed.m(), original.m());
  EXPECT_EQ(std::memcmp(parsed.sparse_cells(), original.sparse_cells(), original.m() * 64), 0);
  EXPECT_EQ(std::memcmp(parsed.dense_cells(), original.dense_cells(), 2048), 0);
  EXPECT_EQ(load_le64(copy.data()), original.seed1());
  EXPECT_EQ(load_le64(copy.data() + 16), original.seed3());
  // Moving out gives the same bytes without a copy of the buffer.
  const std::uint8_t* buffer = okvs.bytes().data();
  const std::vector<std::uint8_t> moved = serialize_okvs(std::move(okvs));
  EXPECT_EQ(moved, copy);
  EXPECT_EQ(moved.data(), buffer);
}

TEST(RequireDistinctKeys, NamesTheFirstRepeatedRowAndItsEarlierTwin) {
  struct Case {
    KeyTable rows;
    std::size_t first;
    std::size_t second;
  };
  const Case cases[] = {
      {rows_of({{"ab", "c"}, {"x"}, {"a", "bc"}}), 0, 2},
      {rows_of({{"a"}, {"b"}, {"b"}, {"a"}}), 1, 2},
      {rows_of({{"k"}, {"k"}, {"k"}}), 0, 1},
      {rows_of({{"x"}, {"y"}, {"y"}, {"x"}, {"x"}}), 1, 2},
      {rows_of({{"p"}, {"q"}, {"p"}, {"q"}}), 0, 2},
      {rows_of({{}, {"z"}, {"", ""}}), 0, 2},
  };
  for (const Case& c : cases) {
    try {
      require_distinct_keys(c.rows);
      ADD_FAILURE() << "no fault";
    } catch (const DuplicateKeyFault& fault) {
      EXPECT_EQ(fault.first(), c.first);
      EXPECT_EQ(fault.second(), c.second);
    }
  }
  EXPECT_NO_THROW(require_distinct_keys(rows_of({{"ab"}, {"ba"}, {"a", "b", "c"}, {}})));
}

TEST(RequireDistinctKeys, FindsATwinAmongManyRows) {
  KeyTable keys = random_keys(20000, 9);
  for (const std::size_t row : {12345, 777}) {
    keys.append(keys.key(row));
    keys.finish_row();
  }
  try {
    require_distinct_keys(keys);
    ADD_FAILURE() << "no fault";
  } catch (const DuplicateKeyFault& fault) {
    EXPECT_EQ(fault.first(), 12345u);
    EXPECT_EQ(fault.second(), 20000u);
    EXPECT_EQ(fault.message(),
              "rows 12345 and 20000 have the same key bytes (their cells joined give the same "
              "text); a store holds each key once");
  }
}

TEST(EncodeOkvs, EqualKeysAreRejectedBeforeAnyAttempt) {
  const KeyTable rows = rows_of({{"ab", "c"}, {"a", "bc"}});
  const std::vector<Ciphertext> values = random_values(2, 10);
  try {
    encode_okvs(rows, values);
    ADD_FAILURE() << "no fault";
  } catch (const DuplicateKeyFault& fault) {
    EXPECT_EQ(fault.first(), 0u);
    EXPECT_EQ(fault.second(), 1u);
  }
  // Without the check no attempt can place them, and the attempts are bounded.
  EXPECT_EQ(fault_message([&] { encode_okvs_prechecked(rows, values); }),
            "no placement of the entries was found in 256 attempts");
}

TEST(EncodeOkvs, KeysAndValuesMustPair) {
  const KeyTable keys = random_keys(2, 11);
  const std::vector<Ciphertext> values = random_values(1, 12);
  EXPECT_EQ(fault_message([&] { encode_okvs(keys, values); }),
            "a store was given 2 keys but 1 values");
}

// Under seeds (s, s, t) every key is a self-loop: position 1 equals position 2.
constexpr std::uint64_t kLoopSeed = 0x5eed;
constexpr std::uint64_t kDenseSeed = 0xd0d0;

// Keys "key <i>" whose self-loops fall on distinct vertices of an m-cell store.
KeyTable loops_on_distinct_vertices(std::size_t n, std::uint64_t m) {
  KeyTable keys;
  std::vector<bool> used(m, false);
  for (std::size_t i = 0; keys.size() < n; ++i) {
    const std::string key = "key " + std::to_string(i);
    const std::uint64_t p = key_position(bytes_of(key), kLoopSeed, m);
    if (!used[p]) {
      used[p] = true;
      keys.append(key);
      keys.finish_row();
    }
  }
  return keys;
}

TEST(EncodeOkvs, ACoreOfEightIsSolvedAndNineStartsOver) {
  for (const std::size_t n : {8, 9}) {
    const KeyTable keys = loops_on_distinct_vertices(n, sparse_size(n));
    const std::vector<Ciphertext> values = random_values(n, 13);
    ScriptedSeeds seeds{{{kLoopSeed, kLoopSeed, kDenseSeed}}};
    const Okvs okvs = encode_okvs_with(keys, values, seeds.source());
    expect_decodes(view_of(okvs), keys, values);
    if (n == 8) {
      EXPECT_EQ(seeds.calls, 1u);
      EXPECT_EQ(okvs.seed1(), kLoopSeed);
      EXPECT_EQ(okvs.seed3(), kDenseSeed);
    } else {
      EXPECT_GE(seeds.calls, 2u);
      EXPECT_NE(okvs.seed3(), kDenseSeed);
    }
  }
}

TEST(EncodeOkvs, TwoKeysOnOnePairOfCellsStartOver) {
  // Two self-loops on the same vertex: the second edge is refused.
  KeyTable keys;
  std::vector<std::uint64_t> vertex_of;
  const std::uint64_t m = sparse_size(2);
  std::unordered_map<std::uint64_t, std::string> by_vertex;
  for (std::size_t i = 0; keys.size() < 2; ++i) {
    const std::string key = "key " + std::to_string(i);
    const std::uint64_t p = key_position(bytes_of(key), kLoopSeed, m);
    if (const auto found = by_vertex.find(p); found != by_vertex.end()) {
      keys.append(found->second);
      keys.finish_row();
      keys.append(key);
      keys.finish_row();
    }
    by_vertex.emplace(p, key);
  }
  const std::vector<Ciphertext> values = random_values(2, 14);
  ScriptedSeeds seeds{{{kLoopSeed, kLoopSeed, kDenseSeed}}};
  const Okvs okvs = encode_okvs_with(keys, values, seeds.source());
  EXPECT_GE(seeds.calls, 2u);
  EXPECT_NE(okvs.seed3(), kDenseSeed);
  expect_decodes(view_of(okvs), keys, values);
}

TEST(EncodeOkvs, ADependentCoreStartsOverAndOnlyHopelessInputEnds) {
  // Two keys whose self-loops sit on different vertices but whose dense words agree in their
  // low 32 bits: the two equations are the same, with different values. Found by a birthday
  // search over the dense word.
  const std::uint64_t m = sparse_size(2);
  KeyTable keys;
  std::unordered_map<std::uint32_t, std::string> by_word;
  by_word.reserve(1 << 18);
  for (std::size_t i = 0; keys.empty(); ++i) {
    const std::string key = "key " + std::to_string(i);
    const auto word = static_cast<std::uint32_t>(key_hash(bytes_of(key), kDenseSeed));
    const auto found = by_word.find(word);
    if (found != by_word.end() && key_position(bytes_of(found->second), kLoopSeed, m) !=
                                      key_position(bytes_of(key), kLoopSeed, m)) {
      keys.append(found->second);
      keys.finish_row();
      keys.append(key);
      keys.finish_row();
    }
    by_word.emplace(word, key);
  }
  const std::vector<Ciphertext> values = random_values(2, 15);

  ScriptedSeeds once{{{kLoopSeed, kLoopSeed, kDenseSeed}}};
  const Okvs okvs = encode_okvs_with(keys, values, once.source());
  EXPECT_GE(once.calls, 2u);
  EXPECT_NE(okvs.seed3(), kDenseSeed);
  expect_decodes(view_of(okvs), keys, values);

  std::size_t calls = 0;
  const SeedSource always = [&calls](std::size_t) {
    ++calls;
    return Seeds{kLoopSeed, kLoopSeed, kDenseSeed};
  };
  EXPECT_EQ(fault_message([&] { encode_okvs_with(keys, values, always); }),
            "no placement of the entries was found in 256 attempts");
  EXPECT_EQ(calls, kMaxAttempts);
}

}  // namespace
}  // namespace velmora::okvs
