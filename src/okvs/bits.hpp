#pragma once

// Bit and little-endian helpers of the store: the byte order of its seeds, the bit that
// selects a dense cell, a plain bit set for open slots and visited vertices, and the
// 64-byte cell XOR that every encode and decode step comes down to.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora::okvs {

inline std::uint64_t load_le64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = value << 8 | bytes[i];
  }
  return value;
}

inline void store_le64(std::uint8_t* bytes, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// Bit k of a dense word says whether the key reads dense cell k.
inline bool dense_bit(std::uint64_t word, unsigned k) { return ((word >> k) & 1) != 0; }

inline constexpr std::size_t kCellBytes = 64;

// dst ^= src over one 64-byte cell. The two may be the same cell.
inline void xor_cell(std::uint8_t* dst, const std::uint8_t* src) {
  std::uint64_t a[8];
  std::uint64_t b[8];
  std::memcpy(a, dst, kCellBytes);
  std::memcpy(b, src, kCellBytes);
  for (int i = 0; i < 8; ++i) {
    a[i] ^= b[i];
  }
  std::memcpy(dst, a, kCellBytes);
}

// A fixed-size set of bits in 64-bit words.
class BitSet {
 public:
  BitSet() = default;
  BitSet(std::size_t size, bool value)
      : words_((size + 63) / 64, value ? ~std::uint64_t{0} : 0), size_(size) {
    if (value && size % 64 != 0) {
      words_.back() = (std::uint64_t{1} << (size % 64)) - 1;
    }
  }

  std::size_t size() const { return size_; }
  bool test(std::size_t i) const { return ((words_[i / 64] >> (i % 64)) & 1) != 0; }
  void set(std::size_t i) { words_[i / 64] |= std::uint64_t{1} << (i % 64); }
  void reset(std::size_t i) { words_[i / 64] &= ~(std::uint64_t{1} << (i % 64)); }

  // The first index in [from, size()) whose bit equals value, or size() if none.
  std::size_t find_next(std::size_t from, bool value) const {
    if (from >= size_) {
      return size_;
    }
    const std::uint64_t flip = value ? 0 : ~std::uint64_t{0};
    std::size_t w = from / 64;
    std::uint64_t bits = (words_[w] ^ flip) & (~std::uint64_t{0} << (from % 64));
    while (bits == 0) {
      if (++w == words_.size()) {
        return size_;
      }
      bits = words_[w] ^ flip;
    }
    const std::size_t found = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
    return found < size_ ? found : size_;
  }

  // Clears the bits of [first, last).
  void reset_range(std::size_t first, std::size_t last) {
    while (first < last && first % 64 != 0) {
      reset(first++);
    }
    while (last - first >= 64) {
      words_[first / 64] = 0;
      first += 64;
    }
    while (first < last) {
      reset(first++);
    }
  }

 private:
  std::vector<std::uint64_t> words_;
  std::size_t size_ = 0;
};

}  // namespace velmora::okvs
