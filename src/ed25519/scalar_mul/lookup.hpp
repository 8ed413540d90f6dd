#pragma once

// The constant-time read of a table of multiples, written once for every backend. Internal to
// src/ed25519.
//
// A table holds entries[j] = (j + 1)·P for j < kDigitEntries. A signed digit d in [-8, 8]
// selects d·P: the identity for 0, entries[|d| - 1] for d > 0 and its negation for d < 0. Every
// entry is read whole whatever the digit and the one that matches is kept by masks, then the
// result is negated under a mask: no branch and no memory index depends on the digit.
//
// A backend says how its registers do each step with a lookup policy L (one digit per lane
// when the backend holds several points):
//   L::Digit                      the digit in the backend's form
//   parts = l.split(digit)        parts.magnitude and parts.negative, in the backend's form
//   acc = l.identity()            an accumulator holding the identity
//   l.matches(magnitude, j)       the mask of the lanes whose magnitude is j
//   l.take(acc, entry, mask)      acc = entry in the lanes of mask
//   l.finish(acc, negative)       the selected addend, negated in the lanes of negative
// A policy whose accumulator does not fit the registers gives instead of identity, matches and
// take one call that reads the whole table, all entries for each register's worth in turn:
//   acc = l.take_matching(entries, parts.magnitude)     acc as the loop below leaves it
// Policies take and return vectors inside structs or by reference, never bare: the template is
// compiled for the baseline CPU and inlines into the backends' own functions.

#include "ed25519/point.hpp"

namespace velmora::ed25519 {

template <typename Lookup, typename Entries>
[[gnu::always_inline]] inline auto select(const Lookup& lookup, const Entries& entries,
                                          const typename Lookup::Digit& digit) {
  const auto parts = lookup.split(digit);
  if constexpr (requires { lookup.take_matching(entries, parts.magnitude); }) {
    return lookup.finish(lookup.take_matching(entries, parts.magnitude), parts.negative);
  } else {
    auto acc = lookup.identity();
    for (int j = 0; j < kDigitEntries; ++j) {
      lookup.take(acc, entries[j], lookup.matches(parts.magnitude, j + 1));
    }
    return lookup.finish(acc, parts.negative);
  }
}

}  // namespace velmora::ed25519
