/*
 * Checks Gaussian elimination over XOR equations, where a row is a set of column numbers and the
 * cells in those columns must XOR to the row's value. The tests hand copies of rows and values to
 * the solver, because reduction rewrites both in place, and then check the cells against the
 * untouched input. Reduction is also checked alone, for its pivot order and rank. A column starts
 * open and closes once its cell is stored or filled, and solving closes just the columns that the
 * rows use. Dependent rows and mismatched input must fault with an exact message.
 */
#include "okvs/elimination.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "okvs_test_support.hpp"
#include "support/faults.hpp"

namespace velmora::okvs {
namespace {

using test::fault_message;
using testing::random_values;
using testing::xor_ciphertexts;

constexpr std::uint32_t kM = 10;  // sparse columns; dense column k is kM + k
// Valid columns run from 0 to 41: 10 sparse, then 32 dense.
constexpr std::size_t kColumns = kM + 32;

Ciphertext cell_value(const Solution& solution, std::size_t column) {
  Ciphertext out;
  std::copy_n(solution.cell(column), kCellBytes, out.begin());
  return out;
}

// Every equation holds: the XOR of the row's cells is its value.
void expect_solved(const Solution& solution, const std::vector<SparseRow>& rows,
                   const std::vector<Ciphertext>& values) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Ciphertext sum{};
    for (const std::uint32_t column : rows[i].columns()) {
      // An open cell has no settled value yet, so a later fill could break an equation that
      // happens to hold now.
      EXPECT_FALSE(solution.is_open(column));
      xor_into(sum, solution.cell(column));
    }
    EXPECT_EQ(sum, values[i]) << "row " << i;
  }
}

// Columns used by no row stay open; those used are closed.
void expect_open_exactly_unused(const Solution& solution, const std::vector<SparseRow>& rows) {
  std::vector<bool> used(solution.columns(), false);
  for (const SparseRow& row : rows) {
    for (const std::uint32_t column : row.columns()) {
      used[column] = true;
    }
  }
  for (std::size_t c = 0; c < solution.columns(); ++c) {
    EXPECT_EQ(solution.is_open(c), !used[c]) << "column " << c;
  }
}

struct System {
  // Must stay declared before solution, which is constructed over this buffer. The bytes start at
  // zero, and the fill test relies on that to recognise untouched cells.
  std::vector<std::uint8_t> cells = std::vector<std::uint8_t>(kColumns * kCellBytes);
  Solution solution{cells};
};

TEST(SparseRow, IsASortedSetAndTogglesBySymmetricDifference) {
  // The repeated 2 collapses to one entry.
  SparseRow row{9, 2, 5, 2};
  EXPECT_EQ(std::vector<std::uint32_t>(row.columns().begin(), row.columns().end()),
            (std::vector<std::uint32_t>{2, 5, 9}));
  // 5 is in both sets and cancels, while 7 is only in the argument and is added.
  row.toggle(SparseRow{5, 7});
  EXPECT_EQ(row, (SparseRow{2, 7, 9}));
  // The argument is the row itself, so toggle must cope with reading the set it is changing.
  row.toggle(row);
  EXPECT_TRUE(row.empty());
}

TEST(SolveRows, NoRowsLeavesEverySlotOpen) {
  System system;
  std::vector<SparseRow> rows;
  std::vector<Ciphertext> values;
  solve_rows(system.solution, rows, values);
  for (std::size_t c = 0; c < kColumns; ++c) {
    EXPECT_TRUE(system.solution.is_open(c));
  }
}

TEST(SolveRows, SingleRowKeepsARandomCellAndCorrectsTheOther) {
  System system;
  const std::vector<SparseRow> input = {SparseRow{5, kM + 3}};
  const std::vector<Ciphertext> y = random_values(1, 1);
  std::vector<SparseRow> rows = input;
  std::vector<Ciphertext> values = y;
  solve_rows(system.solution, rows, values);
  expect_solved(system.solution, input, y);
  expect_open_exactly_unused(system.solution, input);
  // A cell left at zero would still satisfy the equation, with y[0] in the other cell, so
  // expect_solved alone would not notice a missing random draw.
  EXPECT_NE(cell_value(system.solution, 5), Ciphertext{});
  EXPECT_EQ(cell_value(system.solution, kM + 3),
            xor_ciphertexts(y[0], cell_value(system.solution, 5)));
}

TEST(SolveRows, TriangleReducesToTheDenseSumThenSolves) {
  const std::uint32_t a = 1, b = 4, c = 7;
  const std::vector<SparseRow> input = {SparseRow{a, b, kM + 0, kM + 5},
                                        SparseRow{b, c, kM + 5, kM + 9}, SparseRow{a, c, kM + 1}};
  const std::vector<Ciphertext> v = random_values(3, 2);

  std::vector<SparseRow> rows = input;
  std::vector<Ciphertext> values = v;
  // Column 1 turns the third row into {4, 7, 10, 11, 15}; column 4 then cancels 4, 7 and 15 and
  // brings in 19, leaving {10, 11, 19}. The first two rows stay as given because elimination only
  // changes rows below the pivot, although row 0 still holds column 4.
  EXPECT_EQ(reduce_rows(rows, values), 3u);
  EXPECT_EQ(rows[0], input[0]);
  EXPECT_EQ(rows[1], input[1]);
  EXPECT_EQ(rows[2], (SparseRow{kM + 0, kM + 1, kM + 9}));  // D1 Δ D2 Δ D3
  EXPECT_EQ(values[0], v[0]);
  EXPECT_EQ(values[1], v[1]);
  EXPECT_EQ(values[2], xor_ciphertexts(xor_ciphertexts(v[0], v[1]), v[2]));

  System system;
  // The reduction above overwrote both vectors, so the full solve needs them restored.
  rows = input;
  values = v;
  solve_rows(system.solution, rows, values);
  expect_solved(system.solution, input, v);
  expect_open_exactly_unused(system.solution, input);
}

TEST(SolveRows, PivotIsTheFirstRowFromTheCurrentPositionHoldingTheColumn) {
  std::vector<SparseRow> rows = {SparseRow{3, 6}, SparseRow{4}, SparseRow{2, 3}, SparseRow{2, 4}};
  std::vector<Ciphertext> values = random_values(4, 3);
  const std::vector<Ciphertext> v = values;
  // Column 2: the third row moves to position 0 and the fourth becomes {3, 4}. Column 3: the
  // first search from position 1 finds {3, 6} at position 2, and {3, 4} becomes {4, 6}.
  // Column 4: {4} is already at position 2, and {4, 6} becomes {6}. Column 6: {6} at 3.
  EXPECT_EQ(reduce_rows(rows, values), 4u);
  EXPECT_EQ(rows,
            (std::vector<SparseRow>{SparseRow{2, 3}, SparseRow{3, 6}, SparseRow{4}, SparseRow{6}}));
  EXPECT_EQ(values[0], v[2]);
  EXPECT_EQ(values[1], v[0]);
  EXPECT_EQ(values[2], v[1]);
  // The last row began as {2, 4} and absorbed the pivots of columns 2, 3 and 4, so its value
  // gathers v[2], v[0] and v[1] in turn. Values have to follow their rows through swaps as well as
  // XORs.
  EXPECT_EQ(values[3], xor_ciphertexts(xor_ciphertexts(v[0], v[1]), xor_ciphertexts(v[2], v[3])));
}

TEST(SolveRows, RandomSmallSystemsHold) {
  std::mt19937_64 gen(11);
  for (int round = 0; round < 200; ++round) {
    std::vector<SparseRow> input;
    const std::size_t count = 1 + gen() % 8;
    for (std::size_t i = 0; i < count; ++i) {
      SparseRow row;
      // The two sparse draws may coincide, so a row can have fewer than two distinct sparse
      // columns.
      row.insert(static_cast<std::uint32_t>(gen() % kM));
      row.insert(static_cast<std::uint32_t>(gen() % kM));
      for (unsigned k = 0; k < 32; ++k) {
        if (gen() & 1) {
          row.insert(kM + k);
        }
      }
      input.push_back(row);
    }
    const std::vector<Ciphertext> v = random_values(count, round);
    System system;
    std::vector<SparseRow> rows = input;
    std::vector<Ciphertext> values = v;
    // Solvability rests on the random dense bits: 8 rows have 255 nonempty subsets, and each
    // cancels on the dense columns with chance 2^-32. The fixed seed also repeats the same systems
    // on every run.
    ASSERT_TRUE(try_solve_rows(system.solution, rows, values));
    expect_solved(system.solution, input, v);
    expect_open_exactly_unused(system.solution, input);
  }
}

TEST(SolveRows, DependentRowsFault) {
  const std::string dependent = "the dense system is linearly dependent";
  const std::vector<Ciphertext> v = random_values(2, 4);
  struct Case {
    std::vector<SparseRow> rows;
    std::vector<Ciphertext> values;
    bool solvable;
  };
  // Rank decides, not consistency: two equal rows with equal values reduce to an empty row with
  // value zero, which contradicts nothing, yet they must still fault. The first case shares column
  // 14 but stays independent, so it solves.
  const Case cases[] = {
      // Two self-loop entries: dense columns only.
      {{SparseRow{kM + 1, kM + 4}, SparseRow{kM + 4, kM + 30}}, v, true},
      {{SparseRow{kM + 1, kM + 4}, SparseRow{kM + 1, kM + 4}}, v, false},
      // The same single column twice, with different or equal values.
      {{SparseRow{6}, SparseRow{6}}, v, false},
      {{SparseRow{6}, SparseRow{6}}, {v[0], v[0]}, false},
      // A self-loop whose dense word selects nothing.
      {{SparseRow{}}, {v[0]}, false},
  };
  for (const Case& c : cases) {
    System system;
    std::vector<SparseRow> rows = c.rows;
    std::vector<Ciphertext> values = c.values;
    if (c.solvable) {
      solve_rows(system.solution, rows, values);
      expect_solved(system.solution, c.rows, c.values);
    } else {
      EXPECT_EQ(fault_message([&] { solve_rows(system.solution, rows, values); }), dependent);
    }
  }
}

TEST(SolveRows, MismatchedInputFaults) {
  System system;
  std::vector<SparseRow> rows = {SparseRow{1}, SparseRow{2}};
  std::vector<Ciphertext> values = random_values(1, 5);
  EXPECT_EQ(fault_message([&] { solve_rows(system.solution, rows, values); }),
            "the dense system has 2 rows but 1 values");
  // One row now matches the one value, so the count check passes and the column check is reached.
  // kColumns is 42, the first number past the end.
  rows = {SparseRow{1, kColumns}};
  EXPECT_EQ(fault_message([&] { solve_rows(system.solution, rows, values); }),
            "column 42 is outside a system of 42 columns");
}

TEST(Solution, FillsOnlyOpenSlotsAndClosesThem) {
  System system;
  const Ciphertext kept = random_values(1, 6)[0];
  system.solution.store(3, kept.data());
  // The range is half-open: 2, 4 and 5 get random cells, 3 keeps its stored value, and 6 stays
  // open.
  system.solution.fill_open_random(2, 6);
  EXPECT_EQ(cell_value(system.solution, 3), kept);
  for (std::size_t c = 0; c < kColumns; ++c) {
    // Column 3 counts as filled here too, since store closed it and its value is not zero.
    const bool filled = c >= 2 && c < 6;
    EXPECT_EQ(system.solution.is_open(c), !filled) << c;
    EXPECT_EQ(cell_value(system.solution, c) == Ciphertext{}, !filled) << c;
  }
}

}  // namespace
}  // namespace velmora::okvs
