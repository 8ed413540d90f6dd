#include <string>

#include "ciphertexts/elgamal.hpp"
#include "platform/fault.hpp"
#include "platform/messages.hpp"
#include "platform/parallel.hpp"
#include "protocol/operations.hpp"
#include "protocol/pieces.hpp"

namespace velmora::protocol {

std::uint64_t store_size(std::size_t rows) { return okvs::store_bytes(rows); }

void build_store(const Point& public_key, const KeyTable& rows, StoredValueForm form,
                 std::span<std::uint8_t> out, const Checkpoint& checkpoint) {
  // Both checks come before any randomness is drawn: no multiple of such a key has a
  // representative, and equal keys can never share a store, so either would only retry.
  if (!can_encrypt_to(public_key)) {
    throw Fault(std::string(messages::kPublicKeyUnusable));
  }
  const std::size_t n = rows.size();
  // Progress: the duplicate check, the encryptions and the encoding weigh roughly as their
  // running times do.
  const std::size_t checking = n / 16;
  const std::size_t encoding = n / 4;
  const std::size_t total = checking + n + encoding;
  const PhaseCheckpoint check_phase{checkpoint, 0, checking, total};
  okvs::require_distinct_keys(rows, Checkpoint(check_phase));
  if (out.size() != okvs::store_bytes(n)) {
    fail(messages::fill(messages::kOutputLength, {out.size(), okvs::store_bytes(n)}));
  }

  const PointTable table = build_point_table(public_key);
  std::vector<Ciphertext> values(n);
  for_slices(n, Checkpoint::kRecordStride, [&](std::size_t first, std::size_t last) {
    parallel::for_ranges(last - first, kCurveGrain, [&](std::size_t begin, std::size_t end) {
      encrypt_identities(table, std::span<Ciphertext>(values).subspan(first + begin, end - begin),
                         form);
    });
    checkpoint(checking + last, total);
  });
  const PhaseCheckpoint encode_phase{checkpoint, checking + n, encoding, total};
  okvs::encode_okvs_into(rows, values, out, Checkpoint(encode_phase));
  checkpoint(total, total);
}

Bytes build_okvs(const Point& public_key, const KeyTable& rows, StoredValueForm form) {
  // The checks of build_store come before the store's memory is taken.
  if (!can_encrypt_to(public_key)) {
    throw Fault(std::string(messages::kPublicKeyUnusable));
  }
  okvs::require_distinct_keys(rows);
  const PointTable table = build_point_table(public_key);
  std::vector<Ciphertext> values(rows.size());
  parallel::for_ranges(values.size(), kCurveGrain, [&](std::size_t begin, std::size_t end) {
    encrypt_identities(table, std::span<Ciphertext>(values).subspan(begin, end - begin), form);
  });
  return okvs::serialize_okvs(okvs::encode_okvs_prechecked(rows, values));
}

}  // namespace velmora::protocol
