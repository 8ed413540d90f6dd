#pragma once

// The 128-byte query record: an ElGamal ciphertext under the sum of three keys with one
// decryption component per key holder, kept as four point encodings (alpha, beta, gamma,
// delta). Components stay as bytes until an operation needs the Point.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ciphertexts/record/ciphertext_record.hpp"
#include "group/group.hpp"

namespace velmora {

inline constexpr std::size_t kWideCiphertextBytes = 128;

struct WideCiphertext {
  PointBytes alpha;
  PointBytes beta;
  PointBytes gamma;
  PointBytes delta;
};

// The four components as Points, before encoding: the operations below also come in this
// form so that callers can encode many records with one shared inversion
// (encode_wide_many).
struct WidePoints {
  Point alpha;
  Point beta;
  Point gamma;
  Point delta;
};

// For a fresh rho and the points S1, S2, R1, R2 of the two records:
// (rho·8·S1, rho·8·R1, rho·8·B, rho·8·((S2 + R2) + T)), every component of prime order (see
// mul_by_cofactor). Never fails.
WideCiphertext build_query(const Ciphertext& sender, const Ciphertext& receiver,
                           const Point& tessara_pk);
WidePoints build_query_points(const Ciphertext& sender, const Ciphertext& receiver,
                              const Point& tessara_pk);

// The four 32-byte slices from byte 0; later bytes are ignored. Each slice's end is checked
// against the length in turn, failing with the range-end message at the first that is
// past it. Nothing is decoded.
WideCiphertext parse_wide(std::span<const std::uint8_t> bytes);

void encode_wide(const WideCiphertext& wide, std::span<std::uint8_t, kWideCiphertextBytes> out);
std::array<std::uint8_t, kWideCiphertextBytes> encode_wide(const WideCiphertext& wide);

// Every component times one fresh random sigma (drawn first), alpha to delta in order; a
// component that does not decode faults with the absent-value message.
WideCiphertext rerandomize(const WideCiphertext& wide);
// The four components decoded, alpha to delta in order, as rerandomize reads them: the
// first that does not decode faults with the absent-value message. For callers that
// multiply many records together (mul_points).
WidePoints decode_wide(const WideCiphertext& wide);
// decode_wide of many records, their square roots computed together (decode_points); the
// absent-value fault when any component does not decode. Sizes must match.
void decode_wide_many(std::span<const WideCiphertext> records, std::span<WidePoints> out);
WidePoints rerandomize_points(const WideCiphertext& wide);

// Componentwise a + b, alpha to delta in order, decoding a's component before b's; a
// component that does not decode faults with the absent-value message.
WideCiphertext add_wide(const WideCiphertext& a, const WideCiphertext& b);
WidePoints add_wide_points(const WideCiphertext& a, const WideCiphertext& b);
// add_wide_points of many pairs, decoded together as in decode_wide_many. Sizes must match.
void add_wide_points_many(std::span<const WideCiphertext> a, std::span<const WideCiphertext> b,
                          std::span<WidePoints> out);

// The encodings of many records, one inversion shared by all their components:
// out[i] = the encoded records[i]. out.size() must equal records.size().
void encode_wide_many(std::span<const WidePoints> records, std::span<WideCiphertext> out);

}  // namespace velmora
