#pragma once

// The small GF(2) system of the core: one equation per core entry, whose unknowns are whole
// 64-byte cells. Rows are short sorted sets of column numbers (never bit vectors: there are
// about 2.4 n + 32 columns but at most a few dozen distinct ones in use), and a column that
// no row mentions is left open for the encoder to fill.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <vector>

#include "ciphertexts/record/ciphertext_record.hpp"
#include "okvs/bits.hpp"

namespace velmora::okvs {

// A set of distinct column numbers in ascending order.
class SparseRow {
 public:
  SparseRow() = default;
  SparseRow(std::initializer_list<std::uint32_t> columns);  // any order; repeats count once

  void insert(std::uint32_t column);
  // this = this Δ other (symmetric difference).
  void toggle(const SparseRow& other);

  bool empty() const { return columns_.empty(); }
  std::uint32_t first() const { return columns_.front(); }
  std::uint32_t last() const { return columns_.back(); }
  std::span<const std::uint32_t> columns() const { return columns_; }

  friend bool operator==(const SparseRow&, const SparseRow&) = default;

 private:
  std::vector<std::uint32_t> columns_;
};

// The slots of a solution: one 64-byte cell per column in memory owned by the caller (the
// encoder passes its store's own cells, so the table exists once), and a bit per column that
// says whether the slot is still open.
class Solution {
 public:
  // cells.size() / 64 columns, all open; the cells' present bytes do not matter.
  explicit Solution(std::span<std::uint8_t> cells);

  std::size_t columns() const { return open_.size(); }
  bool is_open(std::size_t column) const { return open_.test(column); }
  const std::uint8_t* cell(std::size_t column) const { return cells_ + column * kCellBytes; }
  std::uint8_t* cell(std::size_t column) { return cells_ + column * kCellBytes; }

  // Stores a value in the slot and closes it.
  void store(std::size_t column, const std::uint8_t* value) {
    std::memcpy(cell(column), value, kCellBytes);
    open_.reset(column);
  }
  // Stores a fresh random value in the slot and closes it.
  void store_random(std::size_t column);
  // Fills every open slot of [first, last) with fresh random values in ascending order.
  // Consecutive open slots take one draw; the generator's stream is the same as slot by slot.
  void fill_open_random(std::size_t first, std::size_t last);

 private:
  std::uint8_t* cells_;
  BitSet open_;
};

// Forward elimination to row-echelon form: for each column in ascending order, the first row
// from position r holding it becomes the pivot row at r and is XORed (set and value) into
// every later row holding it. Returns r, the number of pivot rows; rows from r on are empty.
// Columns that no remaining row holds are skipped without a scan.
std::size_t reduce_rows(std::vector<SparseRow>& rows, std::vector<Ciphertext>& values);

// Solves rows (row i paired with values[i]) into solution, consuming rows and values. Every
// column used by a row ends with a value, every other column stays open, and each row's
// columns XOR to its value. Returns false when the rows are linearly dependent; the solution
// is then partly written and of no use. Faults when the lengths differ or a column is out of
// range.
bool try_solve_rows(Solution& solution, std::vector<SparseRow>& rows,
                    std::vector<Ciphertext>& values);

// As try_solve_rows, but dependent rows are a Fault.
void solve_rows(Solution& solution, std::vector<SparseRow>& rows, std::vector<Ciphertext>& values);

}  // namespace velmora::okvs
