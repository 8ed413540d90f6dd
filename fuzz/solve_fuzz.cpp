// Small dense systems: either every equation holds afterwards, or the rows were linearly
// dependent over GF(2), which an independent rank computation on bit masks confirms.

#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "okvs/elimination.hpp"

namespace {

// Rank over GF(2) of rows given as 64-bit column masks.
std::size_t rank_of(std::vector<std::uint64_t> rows) {
  std::size_t rank = 0;
  for (int bit = 0; bit < 64; ++bit) {
    std::size_t pivot = rank;
    while (pivot < rows.size() && !(rows[pivot] >> bit & 1)) {
      ++pivot;
    }
    if (pivot == rows.size()) {
      continue;
    }
    std::swap(rows[pivot], rows[rank]);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i != rank && (rows[i] >> bit & 1)) {
        rows[i] ^= rows[rank];
      }
    }
    ++rank;
  }
  return rank;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  using namespace velmora::okvs;
  if (size < 1) {
    return 0;
  }
  const std::size_t columns = 1 + data[0] % 64;
  std::vector<SparseRow> rows;
  std::vector<Ciphertext> values;
  std::vector<std::uint64_t> masks;
  // Each further 9 bytes make one row: 8 bytes of column mask, 1 byte of value seed.
  for (std::size_t at = 1; at + 9 <= size && rows.size() < 8; at += 9) {
    std::uint64_t mask = 0;
    for (int i = 7; i >= 0; --i) {
      mask = mask << 8 | data[at + static_cast<std::size_t>(i)];
    }
    if (columns < 64) {
      mask &= (std::uint64_t{1} << columns) - 1;
    }
    SparseRow row;
    for (std::uint32_t c = 0; c < columns; ++c) {
      if (mask >> c & 1) {
        row.insert(c);
      }
    }
    Ciphertext value;
    value.fill(data[at + 8]);
    value[0] = static_cast<std::uint8_t>(rows.size());
    rows.push_back(row);
    values.push_back(value);
    masks.push_back(mask);
  }
  const std::vector<SparseRow> original_rows = rows;
  const std::vector<Ciphertext> original_values = values;

  std::vector<std::uint8_t> cells(columns * 64);
  Solution solution(cells);
  const bool solved = try_solve_rows(solution, rows, values);
  FUZZ_CHECK(solved == (rank_of(masks) == masks.size()));
  if (!solved) {
    return 0;
  }
  for (std::size_t r = 0; r < original_rows.size(); ++r) {
    Ciphertext sum{};
    for (std::uint32_t c : original_rows[r].columns()) {
      FUZZ_CHECK(!solution.is_open(c));
      xor_into(sum, solution.cell(c));
    }
    FUZZ_CHECK(sum == original_values[r]);
  }
  for (std::uint32_t c = 0; c < columns; ++c) {
    bool used = false;
    for (std::uint64_t mask : masks) {
      used = used || (mask >> c & 1);
    }
    FUZZ_CHECK(solution.is_open(c) == !used);
  }
  return 0;
}
