#pragma once

// Sample bank rows for the benchmarks: an account number and a holder column per row.
// Rows from offset on are distinct, so offsets pick overlapping or disjoint sets.

#include <cstddef>
#include <cstdio>
#include <string_view>

#include "okvs/key_table.hpp"

namespace velmora::bench {

inline okvs::KeyTable account_rows(std::size_t n, std::size_t offset) {
  okvs::KeyTable rows;
  rows.reserve_rows(n);
  char text[64];
  for (std::size_t i = 0; i < n; ++i) {
    const int len = std::snprintf(text, sizeof text, "DE%020zu", i + offset);
    rows.append(std::string_view(text, static_cast<std::size_t>(len)));
    rows.append("Account Holder");
    rows.finish_row();
  }
  return rows;
}

}  // namespace velmora::bench
