#pragma once

// A table of rows in its converted form: the key bytes of every row (its cells' UTF-8
// concatenated, which is all the store ever hashes) in one flat buffer, with an offset per
// row. Millions of rows cost two allocations, not millions, both mapped on their own so that
// freeing the table gives its memory back at once.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/mapped.hpp"

namespace velmora::okvs {

class KeyTable {
 public:
  KeyTable() : offsets_{0} {}

  // Appends bytes to the row being built; finish_row() closes it.
  void append(std::span<const std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  void append(std::string_view text) {
    append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                         text.size()));
  }
  void finish_row() { offsets_.push_back(bytes_.size()); }

  void reserve_rows(std::size_t rows) { offsets_.reserve(rows + 1); }
  void reserve_bytes(std::size_t bytes) { bytes_.reserve(bytes); }

  std::size_t size() const { return offsets_.size() - 1; }
  bool empty() const { return size() == 0; }

  std::span<const std::uint8_t> key(std::size_t row) const {
    return std::span<const std::uint8_t>(bytes_.data() + offsets_[row],
                                         offsets_[row + 1] - offsets_[row]);
  }

  // Convenience for tests and benchmarks: one row per key, each given whole.
  template <typename Keys>
  static KeyTable from_keys(const Keys& keys) {
    KeyTable table;
    for (const auto& key : keys) {
      table.append(key);
      table.finish_row();
    }
    return table;
  }

 private:
  mapped::Vector<std::uint8_t> bytes_;
  mapped::Vector<std::size_t> offsets_;
};

}  // namespace velmora::okvs
