/*
 * Turns columns of text into one key per row in two passes. The first checks the offsets of every
 * column and adds up the bytes needed, so a bad column faults before the table is built. The
 * second goes row by row, and column by column within a row, appending cells to one flat table; it
 * reads offsets and slices data unchecked, relying on the first.
 */
#include "okvs/key_columns.hpp"

#include <cstring>
#include <limits>

#include "platform/fault.hpp"
#include "platform/messages.hpp"

namespace velmora::okvs {

namespace {

// A negative offset comes back as the largest 64-bit value, so the bound check in check_column
// rejects it. memcpy reads at any alignment, which a byte span does not promise.
std::uint64_t offset_at(const TextColumn& column, std::size_t row) {
  if (column.offset_width == 4) {
    std::int32_t value = 0;
    std::memcpy(&value, column.offsets.data() + 4 * row, 4);
    return value < 0 ? std::numeric_limits<std::uint64_t>::max()
                     : static_cast<std::uint64_t>(value);
  }
  std::int64_t value = 0;
  std::memcpy(&value, column.offsets.data() + 8 * row, 8);
  return value < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(value);
}

// Checks the whole column once, so that the key pass reads only valid ranges. Gives the
// number of data bytes its rows span.
std::uint64_t check_column(const TextColumn& column, std::size_t index, std::size_t rows,
                           KeyRule rule) {
  // Any width but 8 divides as 4, so a width of 0 reaches the fault below instead of a division by
  // zero.
  const std::size_t width = column.offset_width == 8 ? 8 : 4;
  if (column.offset_width != width || column.offsets.size() / width < rows + 1) {
    fail(messages::fill(messages::kColumnRows,
                        {index, column.offsets.size() / width, rows, rows + 1}));
  }
  std::uint64_t previous = offset_at(column, 0);
  const std::uint64_t first = previous;
  for (std::size_t row = 0; row < rows; ++row) {
    const std::uint64_t next = offset_at(column, row + 1);
    if (next < previous || next > column.data.size()) {
      fail(messages::fill(messages::kColumnOffsets, {index}));
    }
    if (rule == KeyRule::length_prefixed && next - previous > 0xffffffffu) {
      fail(messages::fill(messages::kCellTooLong, {row, index, next - previous}));
    }
    previous = next;
  }
  // Matters only for zero rows, when the loop has not compared the one offset with the data.
  if (first > column.data.size()) {
    fail(messages::fill(messages::kColumnOffsets, {index}));
  }
  // Offsets need not start at 0: 5, 8, 12 span 7 bytes.
  return previous - first;
}

}  // namespace

KeyTable keys_from_columns(std::span<const TextColumn> columns, std::size_t rows, KeyRule rule,
                           const Checkpoint& checkpoint) {
  std::uint64_t bytes = 0;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    bytes += check_column(columns[c], c, rows, rule);
  }
  if (rule == KeyRule::length_prefixed) {
    bytes += 4 * static_cast<std::uint64_t>(rows) * columns.size();
  }
  KeyTable table;
  table.reserve_rows(rows);
  table.reserve_bytes(static_cast<std::size_t>(bytes));
  for (std::size_t row = 0; row < rows; ++row) {
    checkpoint.every_entries(row, rows);
    for (const TextColumn& column : columns) {
      const std::uint64_t begin = offset_at(column, row);
      const std::uint64_t end = offset_at(column, row + 1);
      if (rule == KeyRule::length_prefixed) {
        // The cast loses nothing, since check_column refused longer cells under this rule; a
        // length of 300 is written as 2c 01 00 00.
        const auto length = static_cast<std::uint32_t>(end - begin);
        const std::uint8_t prefix[4] = {
            static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
        table.append(std::span<const std::uint8_t>(prefix, 4));
      }
      table.append(column.data.subspan(begin, end - begin));
    }
    table.finish_row();
  }
  return table;
}

}  // namespace velmora::okvs
