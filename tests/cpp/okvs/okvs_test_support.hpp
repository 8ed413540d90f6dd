#pragma once

// Helpers shared by the store's tests: key tables from rows of cells and deterministic inputs.

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ciphertexts/record/ciphertext_record.hpp"
#include "okvs/key_table.hpp"

namespace velmora::okvs::testing {

// One row per inner list; each row's cells are appended in order, as the module converts them.
inline KeyTable rows_of(std::initializer_list<std::initializer_list<std::string_view>> rows) {
  KeyTable table;
  for (const auto& row : rows) {
    for (const std::string_view cell : row) {
      table.append(cell);
    }
    table.finish_row();
  }
  return table;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// n distinct keys of 8 to 40 pseudo-random bytes (distinct by a row-number prefix).
inline KeyTable random_keys(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  KeyTable table;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::uint8_t> key(8 + gen() % 33);
    for (std::size_t b = 0; b < key.size(); ++b) {
      key[b] = static_cast<std::uint8_t>(b < 8 ? i >> (8 * b) : gen());
    }
    table.append(key);
    table.finish_row();
  }
  return table;
}

inline std::vector<Ciphertext> random_values(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<Ciphertext> values(n);
  for (Ciphertext& value : values) {
    for (std::uint8_t& byte : value) {
      byte = static_cast<std::uint8_t>(gen());
    }
  }
  return values;
}

// Bytewise XOR of two records.
inline Ciphertext xor_ciphertexts(const Ciphertext& a, const Ciphertext& b) {
  Ciphertext out = a;
  xor_into(out, b.data());
  return out;
}

}  // namespace velmora::okvs::testing
