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

// Rounds over a window of open slots: a fresh k and k·B for each (the multiplications and
// the Representatives each computed together); then the same for k·PK of those whose k·B
// had one. A slot closes when both exist, and the next slot of out takes its place, so every
// round but the last few works on a full window: the eight-lane multiplications and square
// roots run full rather than on the stragglers of a small group. Each slot still takes the
// first of its own candidates that succeeds, as one slot at a time would. Which slots stay
// open is public (the retries are visible anyway). In the hardened form each attempt also
// draws the two small-order points, three bits each of one 32-bit draw, and adds them before
// the conversions.
void encrypt_identities(const PointTable& public_key_table, std::span<Ciphertext> out,
                        StoredValueForm form) {
  constexpr std::size_t kWindow = kEncryptWindow;
  const bool hardened = form == StoredValueForm::hardened;
  Scalar k[kWindow];  // wiped when they leave scope
  std::uint32_t small_order[kWindow] = {};
  std::size_t slot[kWindow];  // the index in out of each open slot
  unsigned attempts[kWindow];
  std::size_t open = 0;
  std::size_t next = 0;
  while (open > 0 || next < out.size()) {
    for (; open < kWindow && next < out.size(); ++open, ++next) {
      slot[open] = next;
      attempts[open] = 0;
    }
    std::size_t at[kWindow];  // window positions of this round's candidates
    const Scalar* scalars[kWindow];
    for (std::size_t j = 0; j < open; ++j) {
      if (attempts[j]++ == kEncryptAttemptBound) {
        fail(messages::fill(messages::kEncryptAttempts, {std::uint64_t{kEncryptAttemptBound}}));
      }
      k[j] = random_scalar();
      if (hardened) {
        small_order[j] = rng::next_u32();
      }
      scalars[j] = &k[j];
      at[j] = j;
    }
    scratch::Frame frame;  // wipes the points
    const std::span<Point> c1 = frame.take<Point>(open);
    const std::span<Point> c2 = frame.take<Point>(open);
    base_multiples(std::span<const Scalar* const>(scalars, open), c1);
    if (hardened) {
      for (std::size_t j = 0; j < open; ++j) {
        c1[j] = add_points(c1[j], small_order_point(small_order[j]));
      }
    }
    std::optional<Representative> r1[kWindow];
    to_representatives(c1, std::span<std::optional<Representative>>(r1, open));
    std::size_t m = 0;
    for (std::size_t j = 0; j < open; ++j) {
      if (r1[j]) {
        scalars[m] = &k[at[j]];
        at[m] = at[j];
        r1[m] = r1[j];
        ++m;
      }
    }
    table_multiples(public_key_table, std::span<const Scalar* const>(scalars, m), c2.first(m));
    if (hardened) {
      for (std::size_t j = 0; j < m; ++j) {
        c2[j] = add_points(c2[j], small_order_point(small_order[at[j]] >> 3));
      }
    }
    std::optional<Representative> r2[kWindow];
    to_representatives(c2.first(m), std::span<std::optional<Representative>>(r2, m));
    bool closed[kWindow] = {};
    for (std::size_t j = 0; j < m; ++j) {
      if (r2[j]) {
        Ciphertext& record = out[slot[at[j]]];
        std::copy(r1[j]->begin(), r1[j]->end(), record.begin());
        std::copy(r2[j]->begin(), r2[j]->end(), record.begin() + 32);
        closed[at[j]] = true;
      }
    }
    std::size_t kept = 0;
    for (std::size_t j = 0; j < open; ++j) {
      if (!closed[j]) {
        slot[kept] = slot[j];
        attempts[kept++] = attempts[j];
      }
    }
    open = kept;
  }
  ct::wipe(small_order, sizeof small_order);
}

bool can_encrypt_to(const Point& public_key) {
  // 2·P is the identity exactly for the identity and (0, -1), the only point of order 2.
  return !points_equal(add_points(public_key, public_key), identity_point());
}

}  // namespace velmora
