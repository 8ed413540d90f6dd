#include "ciphertexts/elgamal.hpp"

#include <algorithm>
#include <optional>
#include <span>

#include "platform/fault.hpp"
#include "platform/messages.hpp"
#include "platform/rng.hpp"
#include "platform/scratch.hpp"
#include "point_conversion/point_conversion.hpp"

namespace velmora {

namespace {

// The multiplications run in vector passes of this many lanes; a group left smaller runs one
// product at a time, at several times the cost of a lane.
constexpr std::size_t kLaneGroup = 8;
static_assert(kEncryptWindow % kLaneGroup == 0);
// Slots of the window drawing a fresh k, plus those whose k·PK waits for a full group.
constexpr std::size_t kSlots = kEncryptWindow + kLaneGroup - 1;
static_assert(kSlots <= 64);

}  // namespace

// Rounds over a window of open slots. Each round, every slot without a candidate draws a
// fresh k, and their k·B are computed together (the multiplications and the Representatives
// each batched); a k whose k·B has one waits for its k·PK, which are computed together in
// whole groups of lanes, the rest waiting for the next round's. A slot closes when both
// exist, and the next slot of out takes its place, so that every round but the last few
// draws a full window and multiplies full groups: the eight-lane multiplications and square
// roots run full rather than on the stragglers of a small group. Once out has no more slots
// to open, every waiting k·PK is computed each round. Each slot still takes the first of its
// own candidates that succeeds, as one slot at a time would. Which slots stay open is public
// (the retries are visible anyway). In the hardened form each attempt also draws the two
// small-order points, three bits each of one 32-bit draw, and adds them before the
// conversions.
void encrypt_identities(const PointTable& public_key_table, std::span<Ciphertext> out,
                        StoredValueForm form) {
  const bool hardened = form == StoredValueForm::hardened;
  // The slots' secrets in scratch memory, which the frame wipes: the store encoder calls for
  // the encryptions from deep in its own frames.
  scratch::Frame secrets;
  const std::span<Scalar> k = secrets.take<Scalar>(kSlots);
  const std::span<std::uint32_t> small_order = secrets.take<std::uint32_t>(kSlots);
  std::fill(small_order.begin(), small_order.end(), 0);
  // Of k·B, for the slots whose k waits for k·PK.
  const std::span<Representative> r1 = secrets.take<Representative>(kSlots);
  // The slots' bookkeeping is public and zeroed from the start, and found Representatives
  // land in a stack array: the constant-time check then follows them as public.
  std::size_t slot[kSlots] = {};  // the index in out of each open slot
  unsigned attempts[kSlots] = {};
  bool waiting[kSlots] = {};  // k·B has a Representative; k·PK is still to be made
  std::size_t open = 0;
  std::size_t drawing = 0;  // open slots that are not waiting
  std::size_t next = 0;
  while (open > 0 || next < out.size()) {
    for (; drawing < kEncryptWindow && next < out.size(); ++open, ++drawing, ++next) {
      slot[open] = next;
      attempts[open] = 0;
      waiting[open] = false;
    }
    std::size_t at[kSlots] = {};  // slot positions of this round's candidates
    const Scalar* scalars[kSlots] = {};
    std::size_t m = 0;
    for (std::size_t j = 0; j < open; ++j) {
      if (waiting[j]) {
        continue;
      }
      if (attempts[j]++ == kEncryptAttemptBound) {
        fail(messages::fill(messages::kEncryptAttempts, {std::uint64_t{kEncryptAttemptBound}}));
      }
      k[j] = random_scalar();
      if (hardened) {
        small_order[j] = rng::next_u32();
      }
      scalars[m] = &k[j];
      at[m++] = j;
    }
    scratch::Frame frame;  // wipes the points
    // Room for this round's k·B and k·PK: m and ready are at most open.
    const std::span<Point> points = frame.take<Point>(open);
    std::optional<Representative> representatives[kSlots];
    base_multiples(std::span<const Scalar* const>(scalars, m), points.first(m));
    if (hardened) {
      for (std::size_t i = 0; i < m; ++i) {
        points[i] = add_points(points[i], small_order_point(small_order[at[i]]));
      }
    }
    to_representatives(points.first(m), std::span(representatives, m));
    for (std::size_t i = 0; i < m; ++i) {
      if (representatives[i]) {
        r1[at[i]] = *representatives[i];
        waiting[at[i]] = true;
        --drawing;
      }
    }

    std::size_t ready = 0;
    for (std::size_t j = 0; j < open; ++j) {
      if (waiting[j]) {
        scalars[ready] = &k[j];
        at[ready++] = j;
      }
    }
    if (next < out.size()) {
      ready -= ready % kLaneGroup;
    }
    table_multiples(public_key_table, std::span<const Scalar* const>(scalars, ready),
                    points.first(ready));
    if (hardened) {
      for (std::size_t i = 0; i < ready; ++i) {
        points[i] = add_points(points[i], small_order_point(small_order[at[i]] >> 3));
      }
    }
    to_representatives(points.first(ready), std::span(representatives, ready));
    std::uint64_t closed = 0;  // bit j: slot j closed this round
    for (std::size_t i = 0; i < ready; ++i) {
      const std::size_t j = at[i];
      waiting[j] = false;
      if (representatives[i]) {
        Ciphertext& record = out[slot[j]];
        std::copy(r1[j].begin(), r1[j].end(), record.begin());
        std::copy(representatives[i]->begin(), representatives[i]->end(), record.begin() + 32);
        closed |= std::uint64_t{1} << j;
      } else {
        ++drawing;
      }
    }
    std::size_t kept = 0;
    for (std::size_t j = 0; j < open; ++j) {
      if ((closed >> j & 1) == 0) {
        k[kept] = k[j];
        small_order[kept] = small_order[j];
        r1[kept] = r1[j];
        slot[kept] = slot[j];
        attempts[kept] = attempts[j];
        waiting[kept++] = waiting[j];
      }
    }
    open = kept;
  }
}

bool can_encrypt_to(const Point& public_key) {
  // 2·P is the identity exactly for the identity and (0, -1), the only point of order 2.
  return !points_equal(add_points(public_key, public_key), identity_point());
}

}  // namespace velmora
