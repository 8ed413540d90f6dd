#pragma once

// The oblivious key-value store: each key reads two sparse cells chosen by hashing and a
// hash-chosen subset of 32 dense cells, and its value is the XOR of what it reads. Encoding
// places the entries (peeling the cuckoo graph, solving the small core), decoding reads one
// key, and the serialized form is the store's own buffer:
//
//   seed1, seed2, seed3 (8 bytes each, little-endian) | m sparse cells | 32 dense cells
//
// with 64-byte cells and no header; m follows from the length.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "ciphertexts/record/ciphertext_record.hpp"
#include "okvs/bits.hpp"
#include "okvs/hashable.hpp"
#include "okvs/key_table.hpp"
#include "platform/checkpoint.hpp"

namespace velmora::okvs {

inline constexpr double kSparseExpansion = 2.4;
inline constexpr std::size_t kCoreLimit = 8;
inline constexpr std::size_t kSeedBytes = 24;
inline constexpr std::size_t kDenseBytes = kDenseWidth * kCellBytes;
inline constexpr std::size_t kMinStoreBytes = kSeedBytes + kDenseBytes;

// An attempt fails only by chance (two keys on the same pair of cells, a core above the limit,
// a dependent core): for distinct keys about one attempt in four or fewer, at any size. Input
// on which no attempt can succeed ends in a Fault after this many.
inline constexpr std::size_t kMaxAttempts = 256;

// Entry numbers, vertices and columns are 32-bit inside the encoder.
inline constexpr std::size_t kMaxEntries = std::size_t{1} << 30;

// m for n entries: ceil(n * 2.4) in double precision, saturated to the unsigned 64-bit range.
std::uint64_t sparse_size(std::size_t n);

// Bytes of the serialized store of n entries: 24 + 64·(m + 32). Faults (too many entries)
// beyond kMaxEntries, where it could overflow.
std::uint64_t store_bytes(std::size_t n);

// A store made by the encoder. It owns one buffer that is already the serialized form.
class Okvs {
 public:
  std::uint64_t m() const { return m_; }
  std::uint64_t seed1() const { return load_le64(bytes_.data()); }
  std::uint64_t seed2() const { return load_le64(bytes_.data() + 8); }
  std::uint64_t seed3() const { return load_le64(bytes_.data() + 16); }
  const std::uint8_t* sparse_cells() const { return bytes_.data() + kSeedBytes; }
  const std::uint8_t* dense_cells() const { return sparse_cells() + m_ * kCellBytes; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  friend class Encoder;
  friend std::vector<std::uint8_t> serialize_okvs(Okvs&& okvs);
  explicit Okvs(std::uint64_t m);

  std::vector<std::uint8_t> bytes_;
  std::uint64_t m_;
};

// A store read in place from bytes that the caller keeps alive: seeds decoded, cells
// referenced where they lie.
class OkvsView {
 public:
  std::uint64_t m() const { return m_; }
  std::uint64_t seed1() const { return seed1_; }
  std::uint64_t seed2() const { return seed2_; }
  std::uint64_t seed3() const { return seed3_; }
  const std::uint8_t* sparse_cells() const { return sparse_; }
  const std::uint8_t* dense_cells() const { return dense_; }
  const std::uint8_t* sparse_cell(std::uint64_t i) const { return sparse_ + i * kCellBytes; }
  const std::uint8_t* dense_cell(std::size_t k) const { return dense_ + k * kCellBytes; }

 private:
  friend OkvsView parse_okvs(std::span<const std::uint8_t> bytes);
  friend OkvsView view_of(const Okvs& okvs);
  OkvsView(std::uint64_t seed1, std::uint64_t seed2, std::uint64_t seed3, std::uint64_t m,
           const std::uint8_t* sparse, const std::uint8_t* dense)
      : seed1_(seed1), seed2_(seed2), seed3_(seed3), m_(m), sparse_(sparse), dense_(dense) {}

  std::uint64_t seed1_;
  std::uint64_t seed2_;
  std::uint64_t seed3_;
  std::uint64_t m_;
  const std::uint8_t* sparse_;
  const std::uint8_t* dense_;
};

// Throws DuplicateKeyFault(i, j) when two rows have equal key bytes: j is the smallest row
// equal to an earlier one and i that earlier row. Draws no randomness; expected linear time
// (the rows are bucketed by a 64-bit hash and only rows of equal hash are compared). Calls
// the checkpoint between stretches of rows.
void require_distinct_keys(const KeyTable& keys, const Checkpoint& checkpoint = {});

// Entry i is (key i, values[i]). Checks the keys with require_distinct_keys first.
Okvs encode_okvs(const KeyTable& keys, std::span<const Ciphertext> values);

// As encode_okvs, for keys that already passed require_distinct_keys (saves a second pass
// over them). Equal keys here are never placed and end in the attempts Fault.
Okvs encode_okvs_prechecked(const KeyTable& keys, std::span<const Ciphertext> values);

// As encode_okvs_prechecked, writing the serialized store into out, which must be exactly
// store_bytes(keys.size()) bytes (its present contents do not matter; every byte is
// written). The checkpoint is called between stretches of entries, with the progress of the
// current attempt; should it throw, out holds no store.
void encode_okvs_into(const KeyTable& keys, std::span<const Ciphertext> values,
                      std::span<std::uint8_t> out, const Checkpoint& checkpoint);

// As encode_okvs_into for values that are interchangeable (fresh encryptions of one
// plaintext): the source fills each block it is given with fresh values, which the encoder
// gives to the entries in the order it places them. No value per entry is held, so a store
// of n rows needs 64·n bytes less. Keys must have passed require_distinct_keys. A block
// holds at most kValueSourceBlock values, and never more than the encoder still takes.
inline constexpr std::size_t kValueSourceBlock = 4096;
using ValueSource = std::function<void(std::span<Ciphertext> block)>;
void encode_okvs_into(const KeyTable& keys, const ValueSource& values, std::span<std::uint8_t> out,
                      const Checkpoint& checkpoint);

// As above for keys the caller gives up: they are freed (keys is left empty) once no attempt
// can read them again, before most of the store is written, so that the two are never held
// together in full.
void encode_okvs_into(KeyTable&& keys, const ValueSource& values, std::span<std::uint8_t> out,
                      const Checkpoint& checkpoint);

// The seeds of attempt number `attempt` (0, 1, ...). The encoder draws them from the calling
// thread's generator; tests supply their own to steer an attempt.
using SeedSource = std::function<std::array<std::uint64_t, 3>(std::size_t attempt)>;
Okvs encode_okvs_with(const KeyTable& keys, std::span<const Ciphertext> values,
                      const SeedSource& seeds);

// The serialized form: the store's buffer, moved out or copied.
std::vector<std::uint8_t> serialize_okvs(Okvs&& okvs);
std::vector<std::uint8_t> serialize_okvs(const Okvs& okvs);

// Reads a serialized store without copying it. Any seeds and cell bytes are accepted; only
// lengths below 2072 bytes are a Fault. A sparse tail shorter than a cell is ignored.
OkvsView parse_okvs(std::span<const std::uint8_t> bytes);

OkvsView view_of(const Okvs& okvs);

// The XOR of the cells the key reads: sparse[p1] ^ sparse[p2] ^ dense[k] for each set bit k.
// Faults (remainder by zero) on a store without sparse cells.
Ciphertext decode_okvs(const OkvsView& store, std::span<const std::uint8_t> key_bytes);

}  // namespace velmora::okvs
