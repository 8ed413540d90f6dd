#pragma once

// The schedule of the variable-base multiplication k·P, written once for every backend.
// Internal to src/ed25519.
//
// Fixed windows from the top: per signed radix-16 digit four doublings and one addition of the
// selected multiple 0..8 of P (negated for negative digits). All points pass through complete
// formulas, so small-order components need no care. The doubling chain keeps only (X:Y:Z); T
// is made for the last doubling before each addition.
//
// A backend gives its point forms and formulas with a policy B (forms may coincide, and the
// conversions between equal forms are then the identity):
//   B::Extended, B::Projective, B::Completed, B::Cached       (X:Y:Z:T), (X:Y:Z), ((X:Z),(Y:T)),
//                                                             (Y+X, Y-X, 2Z, 2d·T)
//   B::Digits, B::Digit       the recoded scalar(s), and one digit (per lane)
//   b.identity()              the identity as an Extended
//   b.to_cached(e), b.to_extended(c), b.to_projective(c or e), b.dbl(q), b.add(e, cached)
//   b.digit(digits, i)        digit i
//   b.lookup()                the lookup policy of B::Cached (lookup.hpp)
// and may ask for the window's addend to be selected before its doublings rather than after:
//   B::kSelectFirst = true    where the doublings leave the machine idle (steps that are
//                             out-of-line calls, one point's dependent chain): the table read,
//                             independent of them, fills it
//
// The digits, the selected multiple and the partial sums depend on k: they are wiped on the
// way out. The multiples and the working points are the caller's (VariableBaseWork): on the
// stack for one point, off it for the vector lanes, whose points are a kilobyte each. The
// steps build their results in them (build_in), never in temporaries of the caller's frame.

#include "ed25519/point.hpp"
#include "ed25519/scalar_mul/build_in.hpp"
#include "ed25519/scalar_mul/lookup.hpp"
#include "platform/ct.hpp"

namespace velmora::ed25519 {

template <typename B>
inline constexpr bool kSelectFirst = [] {
  if constexpr (requires { B::kSelectFirst; }) {
    return B::kSelectFirst;
  } else {
    return false;
  }
}();

// The multiples 1..8 of P, and the points of the loop: before it, q, sum and r build the
// multiples.
template <typename B>
struct VariableBaseWork {
  typename B::Cached multiples[kDigitEntries];
  typename B::Digit digit;
  typename B::Cached selected;
  typename B::Completed sum;
  typename B::Projective q;
  typename B::Extended r;
};

template <typename B>
[[gnu::always_inline]] inline typename B::Extended variable_base_schedule(
    const B& b, const typename B::Extended& p, const typename B::Digits& digits,
    VariableBaseWork<B>& work) {
  typename B::Cached(&multiples)[kDigitEntries] = work.multiples;
  typename B::Digit& digit = work.digit;
  typename B::Cached& selected = work.selected;
  typename B::Completed& sum = work.sum;
  typename B::Projective& q = work.q;
  typename B::Extended& r = work.r;
  const ct::WipeOnExit wiped(digit, selected, sum, q, r);
  build_in(multiples[0], [&] { return b.to_cached(p); });
  build_in(q, [&] { return b.to_projective(p); });
  build_in(sum, [&] { return b.dbl(q); });
  build_in(r, [&] { return b.to_extended(sum); });
  for (int j = 1; j < kDigitEntries; ++j) {
    if (j > 1) {
      build_in(sum, [&] { return b.add(r, multiples[0]); });
      build_in(r, [&] { return b.to_extended(sum); });
    }
    build_in(multiples[j], [&] { return b.to_cached(r); });
  }

  digit = b.digit(digits, kScalarDigits - 1);
  build_in(selected, [&] { return select(b.lookup(), multiples, digit); });
  build_in(r, [&] { return b.identity(); });
  build_in(sum, [&] { return b.add(r, selected); });
  // No step reads the variable it builds: sum holds each doubling's completed point.
  const auto select_addend = [&](int i) {
    digit = b.digit(digits, i);
    build_in(selected, [&] { return select(b.lookup(), multiples, digit); });
  };
  for (int i = kScalarDigits - 2; i >= 0; --i) {
    if constexpr (kSelectFirst<B>) {
      select_addend(i);
    }
    build_in(q, [&] { return b.to_projective(sum); });
    // Unrolled: a counter kept across the calls of a step is a register or a stack slot the
    // branch gate cannot tell from data.
#pragma GCC unroll 3
    for (int doubling = 0; doubling < 3; ++doubling) {
      build_in(sum, [&] { return b.dbl(q); });
      build_in(q, [&] { return b.to_projective(sum); });
    }
    build_in(sum, [&] { return b.dbl(q); });
    build_in(r, [&] { return b.to_extended(sum); });
    if constexpr (!kSelectFirst<B>) {
      select_addend(i);
    }
    build_in(sum, [&] { return b.add(r, selected); });
  }
  return b.to_extended(sum);
}

}  // namespace velmora::ed25519
