#include "okvs/elimination.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "platform/fault.hpp"
#include "platform/messages.hpp"
#include "platform/rng.hpp"

namespace velmora::okvs {

SparseRow::SparseRow(std::initializer_list<std::uint32_t> columns) : columns_(columns) {
  std::sort(columns_.begin(), columns_.end());
  columns_.erase(std::unique(columns_.begin(), columns_.end()), columns_.end());
}

void SparseRow::insert(std::uint32_t column) {
  auto at = std::lower_bound(columns_.begin(), columns_.end(), column);
  if (at == columns_.end() || *at != column) {
    columns_.insert(at, column);
  }
}

void SparseRow::toggle(const SparseRow& other) {
  std::vector<std::uint32_t> merged;
  merged.reserve(columns_.size() + other.columns_.size());
  std::set_symmetric_difference(columns_.begin(), columns_.end(), other.columns_.begin(),
                                other.columns_.end(), std::back_inserter(merged));
  columns_ = std::move(merged);
}

Solution::Solution(std::span<std::uint8_t> cells)
    : cells_(cells.data()), open_(cells.size() / kCellBytes, true) {}

void Solution::store_random(std::size_t column) {
  rng::fill(std::span<std::uint8_t>(cell(column), kCellBytes));
  open_.reset(column);
}

void Solution::fill_open_random(std::size_t first, std::size_t last) {
  std::size_t begin = open_.find_next(first, true);
  while (begin < last) {
    const std::size_t end = std::min(open_.find_next(begin, false), last);
    rng::fill(std::span<std::uint8_t>(cell(begin), (end - begin) * kCellBytes));
    open_.reset_range(begin, end);
    begin = open_.find_next(end, true);
  }
}

std::size_t reduce_rows(std::vector<SparseRow>& rows, std::vector<Ciphertext>& values) {
  // Invariant: no row at position r or later holds a column below the current column c. So
  // "holds c" is "starts with c", and the next column worth visiting is the smallest first
  // column among those rows; the columns in between are held by none of them.
  std::size_t r = 0;
  while (r < rows.size()) {
    std::size_t pivot = rows.size();
    for (std::size_t i = r; i < rows.size(); ++i) {
      if (!rows[i].empty() && (pivot == rows.size() || rows[i].first() < rows[pivot].first())) {
        pivot = i;
      }
    }
    if (pivot == rows.size()) {
      break;
    }
    // The strict comparison above keeps the first row (from r) that starts with c.
    const std::uint32_t c = rows[pivot].first();
    std::swap(rows[pivot], rows[r]);
    std::swap(values[pivot], values[r]);
    for (std::size_t i = r + 1; i < rows.size(); ++i) {
      if (!rows[i].empty() && rows[i].first() == c) {
        rows[i].toggle(rows[r]);
        xor_into(values[i], values[r].data());
      }
    }
    ++r;
  }
  return r;
}

bool try_solve_rows(Solution& solution, std::vector<SparseRow>& rows,
                    std::vector<Ciphertext>& values) {
  if (rows.size() != values.size()) {
    fail(messages::fill(messages::kRowsValuesLength, {rows.size(), values.size()}));
  }
  for (const SparseRow& row : rows) {
    if (!row.empty() && row.last() >= solution.columns()) {
      fail(messages::fill(messages::kColumnRange,
                          {std::uint64_t{row.last()}, std::uint64_t{solution.columns()}}));
    }
  }
  reduce_rows(rows, values);

  // From the last row up, every row's pivot column is still open when it is reached. Open
  // columns take fresh random values; the last open one takes the correction instead.
  for (std::size_t i = rows.size(); i-- > 0;) {
    Ciphertext working = values[i];
    bool marked = false;
    std::uint32_t last_open = 0;
    for (const std::uint32_t column : rows[i].columns()) {
      if (solution.is_open(column)) {
        solution.store_random(column);
        marked = true;
        last_open = column;
      }
      xor_into(working, solution.cell(column));
    }
    if (!marked) {
      return false;
    }
    xor_cell(solution.cell(last_open), working.data());
  }
  return true;
}

void solve_rows(Solution& solution, std::vector<SparseRow>& rows, std::vector<Ciphertext>& values) {
  if (!try_solve_rows(solution, rows, values)) {
    fail(std::string(messages::kDependentRows));
  }
}

}  // namespace velmora::okvs
