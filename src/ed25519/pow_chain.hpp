#pragma once

// The addition chain to z^(2^250 - 1) and z^11, the common start of the inversion
// (z^(p-2) = (z^(2^250 - 1))^(2^5) · z^11) and of z^((p-5)/8) = (z^(2^250 - 1))^4 · z, written
// once for every backend over a policy F on its elements E: F::sq(x), F::mul(x, y), and
// F::sq_times<N>(x), N squarings in a row. Internal to src/ed25519.

namespace velmora::ed25519 {

template <typename E>
struct PowPrefix {
  E p250;
  E p11;
};

// Two working elements and z^11, reassigned as the chain goes: an element of the AVX2 backend
// is 640 bytes in memory, and a name per step kept all twelve on the stack at once.
template <typename F, typename E>
constexpr PowPrefix<E> pow_prefix_chain(const E& z) {
  E a = F::sq(z);                                                    // 2
  E b = F::mul(F::template sq_times<2>(a), z);                       // 9
  const E z11 = F::mul(b, a);                                        // 11
  a = F::mul(F::sq(z11), b);                                         // 2^5 - 1
  b = F::mul(F::template sq_times<5>(a), a);                         // 2^10 - 1
  a = F::mul(F::template sq_times<10>(b), b);                        // 2^20 - 1
  a = F::mul(F::template sq_times<20>(a), a);                        // 2^40 - 1
  a = F::mul(F::template sq_times<10>(a), b);                        // 2^50 - 1
  b = F::mul(F::template sq_times<50>(a), a);                        // 2^100 - 1
  b = F::mul(F::template sq_times<100>(b), b);                       // 2^200 - 1
  return PowPrefix<E>{F::mul(F::template sq_times<50>(b), a), z11};  // 2^250 - 1
}

}  // namespace velmora::ed25519
