#include "ciphertexts/elgamal.hpp"

#include <algorithm>
#include <span>

#include "platform/ct.hpp"
#include "platform/fault.hpp"
#include "platform/messages.hpp"
#include "platform/rng.hpp"
#include "platform/scratch.hpp"
#include "point_conversion/point_conversion.hpp"

namespace velmora {

// Rounds over the open slots of a group: fresh k and k·B for each (the multiplications and
// the Representatives each computed together); then the same for k·PK of those whose k·B
// had one. A slot closes when both exist. Which slots stay open is public (the retries are
// visible anyway). In the hardened form each attempt also draws the two small-order points,
// three bits each of one 32-bit draw, and adds them before the conversions.
void encrypt_identities(const PointTable& public_key_table, std::span<Ciphertext> out,
                        StoredValueForm form) {
  const bool hardened = form == StoredValueForm::hardened;
  // A loop of its own rather than for_batches, whose body would not be inlined: the branch gate
  // reads the form and the open slots as public only while they are this function's locals.
  for (std::size_t first = 0; first < out.size(); first += kMaxBatch) {
    const std::size_t count = std::min(kMaxBatch, out.size() - first);
    Scalar k[kMaxBatch];  // wiped when they leave scope
    std::uint32_t small_order[kMaxBatch] = {};
    unsigned attempts[kMaxBatch] = {};
    bool open[kMaxBatch] = {};
    std::fill(open, open + count, true);
    std::size_t remaining = count;
    while (remaining > 0) {
      std::size_t slots[kMaxBatch];
      const Scalar* scalars[kMaxBatch];
      std::size_t n = 0;
      for (std::size_t s = 0; s < count; ++s) {
        if (!open[s]) {
          continue;
        }
        if (attempts[s]++ == kEncryptAttemptBound) {
          fail(messages::fill(messages::kEncryptAttempts, {std::uint64_t{kEncryptAttemptBound}}));
        }
        k[s] = random_scalar();
        if (hardened) {
          small_order[s] = rng::next_u32();
        }
        scalars[n] = &k[s];
        slots[n++] = s;
      }
      scratch::Frame frame;  // wipes the points
      const std::span<Point> c1 = frame.take<Point>(n);
      const std::span<Point> c2 = frame.take<Point>(n);
      base_multiples(std::span<const Scalar* const>(scalars, n), c1);
      if (hardened) {
        for (std::size_t j = 0; j < n; ++j) {
          c1[j] = add_points(c1[j], small_order_point(small_order[slots[j]]));
        }
      }
      std::optional<Representative> r1[kMaxBatch];
      to_representatives(c1, std::span<std::optional<Representative>>(r1, n));
      std::size_t m = 0;
      for (std::size_t j = 0; j < n; ++j) {
        if (r1[j]) {
          scalars[m] = &k[slots[j]];
          slots[m] = slots[j];
          r1[m] = r1[j];
          ++m;
        }
      }
      table_multiples(public_key_table, std::span<const Scalar* const>(scalars, m), c2.first(m));
      if (hardened) {
        for (std::size_t j = 0; j < m; ++j) {
          c2[j] = add_points(c2[j], small_order_point(small_order[slots[j]] >> 3));
        }
      }
      std::optional<Representative> r2[kMaxBatch];
      to_representatives(c2.first(m), std::span<std::optional<Representative>>(r2, m));
      for (std::size_t j = 0; j < m; ++j) {
        if (r2[j]) {
          Ciphertext& record = out[first + slots[j]];
          std::copy(r1[j]->begin(), r1[j]->end(), record.begin());
          std::copy(r2[j]->begin(), r2[j]->end(), record.begin() + 32);
          open[slots[j]] = false;
          --remaining;
        }
      }
    }
    ct::wipe(small_order, sizeof small_order);
  }
}

bool can_encrypt_to(const Point& public_key) {
  // 2·P is the identity exactly for the identity and (0, -1), the only point of order 2.
  return !points_equal(add_points(public_key, public_key), identity_point());
}

}  // namespace velmora
