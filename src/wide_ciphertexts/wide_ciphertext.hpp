#pragma once

// The 128-byte query record: an ElGamal ciphertext under the sum of three keys with one
// decryption component per key holder, kept as four point encodings (alpha, beta, gamma,
// delta). Components stay as bytes until an operation needs the Point.
//
// Batches of records as Points are flat: component c of record j at 4·j + c, so that the
// group's batched multiplications and encodings take them as they are.

#include <cstddef>
#include <cstdint>
#include <span>

#include "group/group.hpp"

namespace velmora {

inline constexpr std::size_t kWideCiphertextBytes = 128;
// Components per record, in the order alpha, beta, gamma, delta.
inline constexpr std::size_t kWideParts = 4;

struct WideCiphertext {
  PointBytes alpha;
  PointBytes beta;
  PointBytes gamma;
  PointBytes delta;
};

// The four 32-byte slices from byte 0; later bytes are ignored. Each slice's end is checked
// against the length in turn, failing with the range-end message at the first that is
// past it. Nothing is decoded.
WideCiphertext parse_wide(std::span<const std::uint8_t> bytes);

// The components of every record decoded, alpha to delta, into out (4 per record), their
// square roots computed together (decode_points); the absent-value fault when any component
// does not decode.
void decode_wide_ciphertexts(std::span<const WideCiphertext> records, std::span<Point> out);

// Componentwise a[j] + b[j] into out (4 per record); the absent-value fault when any
// component of either record does not decode. a and b have the same size.
void add_wide_ciphertexts(std::span<const WideCiphertext> a, std::span<const WideCiphertext> b,
                          std::span<Point> out);

}  // namespace velmora
