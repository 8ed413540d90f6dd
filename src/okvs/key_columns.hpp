#pragma once

// Row keys made from columns of text in the Arrow layout: per column, (rows + 1) offsets of
// 4 or 8 bytes (little-endian, non-decreasing) into one buffer of UTF-8, so that a table of
// millions of rows reaches the store without an object per cell. Two rules:
//
//   length-prefixed: for each cell in column order, its byte length as 4 bytes
//                    little-endian, then its bytes. Different lists of cells never give the
//                    same key: the prefixes say where every cell ends.
//   plain:           the cells' bytes joined with nothing between them, as the module's
//                    rows are (["NL1", "234567"] and ["NL", "1234567"] give one key).
//
// Normalising the text (NFC, trimming) and refusing missing cells is the caller's job; this
// only checks that the offsets stay inside the data.

#include <cstddef>
#include <cstdint>
#include <span>

#include "okvs/key_table.hpp"
#include "platform/checkpoint.hpp"

namespace velmora::okvs {

enum class KeyRule : std::uint8_t { length_prefixed = 1, plain = 2 };

struct TextColumn {
  // The offsets of the column's first row to its last row's end: (rows + 1) entries.
  std::span<const std::uint8_t> offsets;
  unsigned offset_width;  // 4 or 8
  std::span<const std::uint8_t> data;
};

// One key per row (rows of each column). Faults naming the column (its position) when its
// offsets are too few, decrease or point past its data, or, under length-prefixed, when a
// cell is 2^32 bytes or longer.
KeyTable keys_from_columns(std::span<const TextColumn> columns, std::size_t rows, KeyRule rule,
                           const Checkpoint& checkpoint = {});

}  // namespace velmora::okvs
