#include "ciphertexts/elgamal.hpp"

#include <algorithm>
#include <span>

#include "platform/fault.hpp"
#include "platform/messages.hpp"
#include "point_conversion/point_conversion.hpp"

namespace velmora {

Ciphertext encrypt_identity(const PointTable& public_key_table) {
  for (unsigned attempt = 0; attempt < kEncryptAttemptBound; ++attempt) {
    // Scalar wipes itself when it leaves scope, on every path out of this block.
    const Scalar k = random_scalar();
    const std::optional<Representative> r1 = to_representative(mul_base(k));
    if (!r1) {
      continue;
    }
    const std::optional<Representative> r2 = to_representative(mul_table(public_key_table, k));
    if (!r2) {
      continue;
    }
    Ciphertext record;
    std::copy(r1->begin(), r1->end(), record.begin());
    std::copy(r2->begin(), r2->end(), record.begin() + 32);
    return record;
  }
  fail(messages::fill(messages::kEncryptAttempts, {std::uint64_t{kEncryptAttemptBound}}));
}

std::pair<Point, Point> ciphertext_points(const Ciphertext& record) {
  const std::span<const std::uint8_t, kCiphertextBytes> bytes(record);
  Point c1 = from_representative(bytes.first<32>());
  Point c2 = from_representative(bytes.last<32>());
  return {c1, c2};
}

bool can_encrypt_to(const Point& public_key) {
  // 2·P is the identity exactly for the identity and (0, -1), the only point of order 2.
  return !points_equal(add_points(public_key, public_key), identity_point());
}

}  // namespace velmora
