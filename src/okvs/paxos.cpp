#include "okvs/paxos.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "okvs/elimination.hpp"
#include "okvs/graph.hpp"
#include "platform/ct.hpp"
#include "platform/fault.hpp"
#include "platform/messages.hpp"
#include "platform/rng.hpp"
#include "platform/scratch.hpp"

namespace velmora::okvs {

std::uint64_t sparse_size(std::size_t n) {
  const double scaled = std::ceil(static_cast<double>(n) * kSparseExpansion);
  if (scaled >= 18446744073709551616.0) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return scaled > 0 ? static_cast<std::uint64_t>(scaled) : 0;
}

std::uint64_t store_bytes(std::size_t n) {
  if (n > kMaxEntries) {
    fail(messages::fill(messages::kTooManyEntries, {kMaxEntries, n}));
  }
  return kSeedBytes + (sparse_size(n) + kDenseWidth) * kCellBytes;
}

Okvs::Okvs(std::uint64_t m) : bytes_(kSeedBytes + (m + kDenseWidth) * kCellBytes), m_(m) {}

// ---------------------------------------------------------------------------------------------
// Equal keys. Two entries with equal key bytes land on the same cells under every seed triple,
// so no attempt could ever place them; they are found before the first attempt instead.

namespace {

struct HashedRow {
  std::uint64_t hash;
  std::uint32_t row;
};

bool same_key(const KeyTable& keys, std::size_t a, std::size_t b) {
  return std::ranges::equal(keys.key(a), keys.key(b));
}

}  // namespace

void require_distinct_keys(const KeyTable& keys, const Checkpoint& checkpoint) {
  const std::size_t n = keys.size();
  if (n < 2) {
    return;
  }
  if (n > kMaxEntries) {
    fail(messages::fill(messages::kTooManyEntries, {kMaxEntries, n}));
  }
  // Bucket the rows by the top bits of a hash (about eight rows per bucket), then sort each
  // bucket by (hash, row). Only rows of equal hash are compared byte for byte.
  const auto width = static_cast<unsigned>(std::bit_width(n));
  const unsigned bucket_bits = std::min(width > 3 ? width - 3 : 0u, 20u);
  const auto bucket_of = [bucket_bits](std::uint64_t hash) -> std::size_t {
    return bucket_bits == 0 ? 0 : static_cast<std::size_t>(hash >> (64 - bucket_bits));
  };
  mapped::Vector<std::uint64_t> hashes(n);
  mapped::Vector<std::uint32_t> starts((std::size_t{1} << bucket_bits) + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    checkpoint.every_entries(i, n);
    hashes[i] = key_hash(keys.key(i), 0);
    ++starts[bucket_of(hashes[i]) + 1];
  }
  for (std::size_t b = 1; b < starts.size(); ++b) {
    starts[b] += starts[b - 1];
  }
  mapped::Vector<HashedRow> sorted(n);
  {
    mapped::Vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
      sorted[next[bucket_of(hashes[i])]++] = HashedRow{hashes[i], static_cast<std::uint32_t>(i)};
    }
  }
  hashes = mapped::Vector<std::uint64_t>();

  // The reported pair: the smallest row j equal to an earlier row, with that row i (unique,
  // since the rows before j are pairwise distinct).
  std::size_t first = 0;
  std::size_t second = n;
  std::vector<std::uint32_t> group;
  for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
    checkpoint.every_entries(b, starts.size() - 1);
    const auto begin = sorted.begin() + starts[b];
    const auto end = sorted.begin() + starts[b + 1];
    // Buckets hold a handful of rows, in ascending row order: an insertion sort by hash keeps
    // equal hashes in row order and allocates nothing. A crowded bucket (chosen hashes) is
    // sorted by (hash, row) instead, in n log n.
    if (end - begin > 32) {
      std::sort(begin, end, [](const HashedRow& x, const HashedRow& y) {
        return x.hash != y.hash ? x.hash < y.hash : x.row < y.row;
      });
    } else {
      for (auto it = begin; it != end; ++it) {
        const HashedRow row = *it;
        auto hole = it;
        while (hole != begin && (hole - 1)->hash > row.hash) {
          *hole = *(hole - 1);
          --hole;
        }
        *hole = row;
      }
    }
    for (auto run = begin; run != end;) {
      auto run_end = run + 1;
      while (run_end != end && run_end->hash == run->hash) {
        ++run_end;
      }
      if (run_end - run == 2) {
        if (same_key(keys, run[0].row, run[1].row) && run[1].row < second) {
          first = run[0].row;
          second = run[1].row;
        }
      } else if (run_end - run > 2) {
        // Many rows under one hash (chosen collisions, or plain repeats): order them by their
        // bytes, keeping row order among equals, and take the first two of each equal group.
        group.clear();
        for (auto it = run; it != run_end; ++it) {
          group.push_back(it->row);
        }
        std::stable_sort(group.begin(), group.end(), [&keys](std::uint32_t x, std::uint32_t y) {
          return std::ranges::lexicographical_compare(keys.key(x), keys.key(y));
        });
        for (std::size_t g = 1; g < group.size(); ++g) {
          if (same_key(keys, group[g - 1], group[g]) &&
              (g == 1 || !same_key(keys, group[g - 2], group[g - 1])) && group[g] < second) {
            first = group[g - 1];
            second = group[g];
          }
        }
      }
      run = run_end;
    }
  }
  if (second < n) {
    throw DuplicateKeyFault(first, second);
  }
}

// ---------------------------------------------------------------------------------------------
// Encoding.

namespace {

// XOR of the dense cells selected by a 32-bit mask, four table lookups instead of up to 32
// cell XORs: table b holds, for every byte value x, the XOR of dense cells 8b + k over the set
// bits k of x. 64 KiB, built once per encoding from the final dense part.
class DenseSelector {
 public:
  explicit DenseSelector(const std::uint8_t* dense) : table_(4 * 256) {
    for (std::size_t b = 0; b < 4; ++b) {
      Ciphertext* table = table_.data() + 256 * b;
      table[0].fill(0);
      for (unsigned x = 1; x < 256; ++x) {
        table[x] = table[x & (x - 1)];
        xor_into(table[x],
                 dense + (8 * b + static_cast<std::size_t>(std::countr_zero(x))) * kCellBytes);
      }
    }
  }

  void apply(Ciphertext& value, std::uint32_t mask) const {
    xor_into(value, table_[mask & 0xff].data());
    xor_into(value, table_[256 + ((mask >> 8) & 0xff)].data());
    xor_into(value, table_[512 + ((mask >> 16) & 0xff)].data());
    xor_into(value, table_[768 + (mask >> 24)].data());
  }

 private:
  std::vector<Ciphertext> table_;
};

// Fresh random cells, drawn from the generator 64 at a time rather than one by one, into the
// frame's scratch memory: the encryptions of the values run below the attempt's stack frame.
class RandomCells {
 public:
  explicit RandomCells(scratch::Frame& frame)
      : buffer_(frame.take<std::uint8_t>(kBatch * kCellBytes)) {}

  const std::uint8_t* next() {
    if (next_ == kBatch) {
      rng::fill(buffer_);
      next_ = 0;
    }
    return buffer_.data() + kCellBytes * next_++;
  }

 private:
  static constexpr std::size_t kBatch = 64;
  std::span<std::uint8_t> buffer_;
  std::size_t next_ = kBatch;
};

}  // namespace

class Encoder {
 public:
  Encoder(const KeyTable& keys, std::span<const Ciphertext> values, Checkpoint checkpoint = {})
      : keys_(keys), values_(values), checkpoint_(checkpoint) {}
  // Values drawn from a source as they are placed, instead of a value per entry up front.
  Encoder(const KeyTable& keys, const ValueSource& source, Checkpoint checkpoint)
      : keys_(keys), source_(&source), checkpoint_(checkpoint) {}
  // As above, freeing the keys once no attempt can read them again.
  Encoder(KeyTable&& keys, const ValueSource& source, Checkpoint checkpoint)
      : keys_(keys), spent_(&keys), source_(&source), checkpoint_(checkpoint) {}

  Okvs run(const SeedSource& seeds) {
    check_sizes();
    Okvs store(sparse_size(keys_.size()));
    run_into(seeds, store.bytes_);
    return store;
  }

  // Writes the serialized store into out, which holds exactly its size.
  void run_into(const SeedSource& seeds, std::span<std::uint8_t> out) {
    const std::size_t n = keys_.size();
    check_sizes();
    const std::uint64_t m = sparse_size(n);
    if (out.size() != store_bytes(n)) {
      fail(messages::fill(messages::kOutputLength, {out.size(), store_bytes(n)}));
    }
    ends_.resize(n);
    dense_.resize(n);
    for (std::size_t attempt = 0; attempt < kMaxAttempts; ++attempt) {
      values_wanted_ = n;
      const std::array<std::uint64_t, 3> seed = seeds(attempt);
      if (try_attempt(out, m, seed)) {
        for (std::size_t i = 0; i < 3; ++i) {
          store_le64(out.data() + 8 * i, seed[i]);
        }
        return;
      }
    }
    fail(messages::fill(messages::kEncodeAttempts, {kMaxAttempts}));
  }

 private:
  void check_sizes() const {
    const std::size_t n = keys_.size();
    if (source_ == nullptr && values_.size() != n) {
      fail(messages::fill(messages::kEntriesValuesLength, {n, values_.size()}));
    }
    if (n > kMaxEntries) {
      fail(messages::fill(messages::kTooManyEntries, {kMaxEntries, n}));
    }
  }

  // Progress within an attempt: the hashing pass (n), the peeling scan (m), the placement of
  // the peeled entries (n) and the random fill of the open cells (m).
  void report(std::size_t done, std::size_t n, std::uint64_t m) const {
    checkpoint_(done, 2 * n + 2 * static_cast<std::size_t>(m));
  }

  // What the graph of an attempt leaves for placing: the peeled edges (the one removed last
  // first) and the core in take_edge order.
  struct Peeling {
    mapped::Vector<PeeledEdge> peeled;
    std::vector<CoreEdge> core;
  };

  // Hashes every key under the seeds into ends_ and dense_ and peels the graph they make.
  // Nothing when the attempt is over already. The graph is gone on return, before the store
  // is written.
  std::optional<Peeling> peel_attempt(std::uint64_t m, const std::array<std::uint64_t, 3>& seed) {
    const std::size_t n = keys_.size();
    constexpr std::size_t kStride = Checkpoint::kEntryStride;

    // Entry i is edge i: every entry must be accepted, or the attempt is over. The edges go
    // in a few entries behind the hashing, so that their vertices are fetched meanwhile.
    CountingGraph graph(m);
    constexpr std::size_t kBehind = 8;
    const auto add = [&](std::size_t i) {
      // Self-loops never peel, so more of them than the core may hold settles the attempt.
      return graph.add_edge(ends_[i].u, ends_[i].v) && graph.self_loop_count() <= kCoreLimit;
    };
    for (std::size_t i = 0; i < n; ++i) {
      if (i % kStride == kStride - 1) {
        report(i, n, m);
      }
      const KeyPlaces places = key_places(keys_.key(i), seed[0], seed[1], seed[2], m);
      const auto u = static_cast<std::uint32_t>(places.position1);
      const auto v = static_cast<std::uint32_t>(places.position2);
      ends_[i] = EdgeEnds{u, v};
      dense_[i] = static_cast<std::uint32_t>(places.dense_word);
      graph.prefetch(u);
      graph.prefetch(v);
      if (i >= kBehind && !add(i - kBehind)) {
        return std::nullopt;
      }
    }
    for (std::size_t i = n > kBehind ? n - kBehind : 0; i < n; ++i) {
      if (!add(i)) {
        return std::nullopt;
      }
    }

    const PhaseCheckpoint peeling{checkpoint_, n, static_cast<std::size_t>(m),
                                  2 * n + 2 * static_cast<std::size_t>(m)};
    Peeling result{graph.peel(ends_, Checkpoint(peeling)), {}};
    if (graph.edge_count() + result.peeled.size() != n) {
      fail(std::string(messages::kEdgeCount));
    }
    if (graph.edge_count() > kCoreLimit) {
      return std::nullopt;
    }
    std::optional<std::vector<CoreEdge>> core = graph.take_core(ends_, result.peeled);
    if (!core) {
      return std::nullopt;
    }
    result.core = std::move(*core);
    return result;
  }

  // Once an attempt cannot fail any more: the keys (when the encoder was given them) and the
  // edges' ends are never read again, and their memory goes before the store is written.
  void release_hashing() {
    if (spent_ != nullptr) {
      *spent_ = KeyTable();
      spent_ = nullptr;
    }
    ends_ = mapped::Vector<EdgeEnds>();
  }

  // One attempt with one seed triple. False means: start over with new seeds (two keys on the
  // same pair of cells, a core above the limit, or a dependent core). Every cell of the store
  // is written when it returns true.
  bool try_attempt(std::span<std::uint8_t> out, std::uint64_t m,
                   const std::array<std::uint64_t, 3>& seed) {
    const std::size_t n = keys_.size();
    const std::size_t columns = m + kDenseWidth;
    constexpr std::size_t kStride = Checkpoint::kEntryStride;
    std::optional<Peeling> peeling = peel_attempt(m, seed);
    if (!peeling) {
      return false;
    }
    const mapped::Vector<PeeledEdge>& peeled = peeling->peeled;

    // One equation per core entry: its two sparse columns (none for a self-loop, whose two
    // reads of one cell cancel) and its dense columns.
    std::vector<SparseRow> rows;
    std::vector<Ciphertext> row_values;
    for (const CoreEdge& edge : peeling->core) {
      SparseRow row;
      if (edge.other != edge.at) {
        row.insert(edge.at);
        row.insert(edge.other);
      }
      for (unsigned k = 0; k < kDenseWidth; ++k) {
        if (dense_bit(dense_[edge.edge], k)) {
          row.insert(static_cast<std::uint32_t>(m + k));
        }
      }
      rows.push_back(std::move(row));
      row_values.push_back(value_of(edge.edge));
    }

    Solution solution(out.subspan(kSeedBytes, columns * kCellBytes));
    if (!try_solve_rows(solution, rows, row_values)) {
      return false;
    }
    release_hashing();
    solution.fill_open_random(m, columns);

    // From the edge removed last to the one removed first: each leaf takes its value XOR
    // everything else its key reads, all of which is final by then. The leaf is open: its
    // only edge at removal was this one and everything placed before it was removed later.
    // The reads are scattered over the whole table, so they are fetched a few edges ahead.
    const DenseSelector dense(solution.cell(m));
    scratch::Frame frame;
    RandomCells fillers(frame);
    constexpr std::size_t kAhead = 8;
    for (std::size_t k = 0; k < peeled.size(); ++k) {
      if (k % kStride == kStride - 1) {
        report(n + static_cast<std::size_t>(m) + k, n, m);
      }
      if (k + kAhead < peeled.size()) {
        const PeeledEdge& ahead = peeled[k + kAhead];
        if (source_ == nullptr) {
          __builtin_prefetch(values_[ahead.edge].data());
          __builtin_prefetch(values_[ahead.edge].data() + kCellBytes - 1);
        }
        __builtin_prefetch(&dense_[ahead.edge]);
        __builtin_prefetch(solution.cell(ahead.other));
        __builtin_prefetch(solution.cell(ahead.other) + kCellBytes - 1);
        __builtin_prefetch(solution.cell(ahead.leaf), 1);
        __builtin_prefetch(solution.cell(ahead.leaf) + kCellBytes - 1, 1);
      }
      const PeeledEdge& edge = peeled[k];
      Ciphertext value = value_of(edge.edge);
      dense.apply(value, dense_[edge.edge]);
      if (solution.is_open(edge.other)) {
        solution.store(edge.other, fillers.next());
      }
      xor_into(value, solution.cell(edge.other));
      solution.store(edge.leaf, value.data());
    }
    // In stretches, so that a cancel is seen: the generator's stream is the same.
    for (std::uint64_t first = 0; first < m; first += kStride) {
      report(2 * n + static_cast<std::size_t>(m + first), n, m);
      solution.fill_open_random(first, std::min<std::uint64_t>(first + kStride, m));
    }
    return true;
  }

  // Entry e's value, or the source's next one: every value is a fresh encryption, so which
  // entry takes which does not matter, and none is kept beyond its block. A block is never
  // larger than what the attempt still takes, so a small store makes no spare encryptions;
  // those left over by an abandoned attempt were never written out and serve the next.
  Ciphertext value_of(std::size_t entry) {
    if (source_ == nullptr) {
      return values_[entry];
    }
    if (next_ == block_.size()) {
      block_.resize(std::min(kValueSourceBlock, std::max<std::size_t>(values_wanted_, 1)));
      (*source_)(block_);
      next_ = 0;
    }
    values_wanted_ -= values_wanted_ > 0 ? 1 : 0;
    return block_[next_++];
  }

  const KeyTable& keys_;
  KeyTable* spent_ = nullptr;  // keys_ itself, when the encoder may free it
  std::span<const Ciphertext> values_;
  const ValueSource* source_ = nullptr;
  std::vector<Ciphertext> block_;
  std::size_t next_ = 0;
  std::size_t values_wanted_ = 0;  // values the current attempt has yet to take
  Checkpoint checkpoint_;
  // Per entry, kept across attempts: its positions and its dense mask.
  mapped::Vector<EdgeEnds> ends_;
  mapped::Vector<std::uint32_t> dense_;
};

Okvs encode_okvs_with(const KeyTable& keys, std::span<const Ciphertext> values,
                      const SeedSource& seeds) {
  return Encoder(keys, values).run(seeds);
}

namespace {

std::array<std::uint64_t, 3> random_seeds(std::size_t /*attempt*/) {
  std::array<std::uint64_t, 3> seed;
  seed[0] = rng::next_u64();
  seed[1] = rng::next_u64();
  seed[2] = rng::next_u64();
  // The seeds choose the cells every key reads, and the store publishes them in its first
  // bytes: they are public from here (the cells' contents stay secret until then).
  ct::declassify(seed.data(), sizeof seed);
  return seed;
}

}  // namespace

Okvs encode_okvs_prechecked(const KeyTable& keys, std::span<const Ciphertext> values) {
  return encode_okvs_with(keys, values, random_seeds);
}

void encode_okvs_into(const KeyTable& keys, std::span<const Ciphertext> values,
                      std::span<std::uint8_t> out, const Checkpoint& checkpoint) {
  Encoder(keys, values, checkpoint).run_into(random_seeds, out);
}

void encode_okvs_into(const KeyTable& keys, const ValueSource& values, std::span<std::uint8_t> out,
                      const Checkpoint& checkpoint) {
  Encoder(keys, values, checkpoint).run_into(random_seeds, out);
}

void encode_okvs_into(KeyTable&& keys, const ValueSource& values, std::span<std::uint8_t> out,
                      const Checkpoint& checkpoint) {
  Encoder(std::move(keys), values, checkpoint).run_into(random_seeds, out);
}

Okvs encode_okvs(const KeyTable& keys, std::span<const Ciphertext> values) {
  require_distinct_keys(keys);
  return encode_okvs_prechecked(keys, values);
}

// ---------------------------------------------------------------------------------------------
// Serialized form and decoding.

namespace {

// A 64-byte XOR accumulator as four 128-bit lanes.
class Lanes {
 public:
  void add(const std::uint8_t* cell) {
    for (int i = 0; i < 4; ++i) {
      Lane part;
      std::memcpy(&part, cell + 16 * i, sizeof part);
      lane_[i] ^= part;
    }
  }
  void store(std::uint8_t* out) const { std::memcpy(out, lane_, kCellBytes); }

 private:
  typedef std::uint64_t Lane __attribute__((vector_size(16)));
  Lane lane_[4] = {};
};

}  // namespace

std::vector<std::uint8_t> serialize_okvs(Okvs&& okvs) {
  std::vector<std::uint8_t> bytes = std::move(okvs.bytes_);
  okvs.m_ = 0;
  return bytes;
}

std::vector<std::uint8_t> serialize_okvs(const Okvs& okvs) {
  return std::vector<std::uint8_t>(okvs.bytes().begin(), okvs.bytes().end());
}

OkvsView parse_okvs(std::span<const std::uint8_t> bytes) {
  const std::uint64_t length = bytes.size();
  for (const std::uint64_t end : {8, 16, 24}) {
    if (length < end) {
      fail(messages::fill(messages::kRangeEnd, {end, length}));
    }
  }
  const std::uint64_t seed1 = load_le64(bytes.data());
  const std::uint64_t seed2 = load_le64(bytes.data() + 8);
  const std::uint64_t seed3 = load_le64(bytes.data() + 16);
  if (length < kDenseBytes) {
    fail(messages::fill(messages::kStoreTooShort, {length}));
  }
  if (length < kMinStoreBytes) {
    fail(messages::fill(messages::kSliceOrder, {kSeedBytes, length - kDenseBytes}));
  }
  const std::uint64_t m = (length - kMinStoreBytes) / kCellBytes;
  return OkvsView(seed1, seed2, seed3, m, bytes.data() + kSeedBytes,
                  bytes.data() + (length - kDenseBytes));
}

OkvsView view_of(const Okvs& okvs) {
  return OkvsView(okvs.seed1(), okvs.seed2(), okvs.seed3(), okvs.m(), okvs.sparse_cells(),
                  okvs.dense_cells());
}

Ciphertext decode_okvs(const OkvsView& store, std::span<const std::uint8_t> key_bytes) {
  // The two sparse cells are usually cache misses: they are requested as soon as their
  // positions are known, and the dense hash and dense XORs run while they arrive.
  const std::uint8_t* sparse1 =
      store.sparse_cell(key_position(key_bytes, store.seed1(), store.m()));
  __builtin_prefetch(sparse1);
  __builtin_prefetch(sparse1 + kCellBytes - 1);
  const std::uint8_t* sparse2 =
      store.sparse_cell(key_position(key_bytes, store.seed2(), store.m()));
  __builtin_prefetch(sparse2);
  __builtin_prefetch(sparse2 + kCellBytes - 1);
  const std::uint64_t dense_word = key_hash(key_bytes, store.seed3());

  // Four 16-byte lanes stay in registers across the loop.
  Lanes sum{};
  for (auto mask = static_cast<std::uint32_t>(dense_word); mask != 0; mask &= mask - 1) {
    sum.add(store.dense_cell(static_cast<std::size_t>(std::countr_zero(mask))));
  }
  sum.add(sparse1);
  sum.add(sparse2);
  Ciphertext value;
  sum.store(value.data());
  return value;
}

}  // namespace velmora::okvs
