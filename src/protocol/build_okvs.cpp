#include <string>

#include "ciphertexts/elgamal.hpp"
#include "platform/fault.hpp"
#include "platform/messages.hpp"
#include "platform/parallel.hpp"
#include "protocol/operations.hpp"
#include "protocol/pieces.hpp"

namespace velmora::protocol {

Bytes build_okvs(const Point& public_key, const KeyTable& rows, StoredValueForm form) {
  // Both checks come before any randomness is drawn: no multiple of such a key has a
  // representative, and equal keys can never share a store, so either would only retry.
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
