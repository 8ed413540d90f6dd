// The emulated IFMA multiply-adds against a model of vpmadd52luq/vpmadd52huq on 128-bit
// integers, in both vector widths, on edge and random inputs; and, where the CPU has IFMA,
// the instructions themselves against the same model.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "ed25519/backend/ifma/emulation.hpp"

namespace velmora::ed25519::ifma::emulated {
namespace {

// Runs one list of multiply-add cases through each implementation the CPU can execute and compares
// every lane with a model on 128-bit integers. The implementations share the Lanes signature: each
// gathers a vector's worth of cases, computes the low and high sums from the same accumulators and
// writes them out lane by lane. Their target attributes compile them for AVX-512, so the test has
// to ask the CPU before it calls one.
__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t kMask52 = (std::uint64_t{1} << 52) - 1;

struct Case {
  std::uint64_t acc, a, b;
};
struct Sums {
  std::uint64_t lo, hi;
};

// The instructions' definition: the low 52 bits of each factor, the 104-bit product, its low
// or high 52 bits added to the accumulator modulo 2^64.
Sums model(const Case& c) {
  // The widening to 128 bits must come before the multiplication. For a = b = 2^52 - 1 the product
  // is 2^104 - 2^53 + 1, so 1 is added for lo and 2^52 - 2 for hi.
  const u128 product = u128{c.a & kMask52} * (c.b & kMask52);
  return {c.acc + static_cast<std::uint64_t>(product & kMask52),
          c.acc + static_cast<std::uint64_t>(product >> 52)};
}

// Each runs one vector's worth of cases (8 or 4) through one implementation.
using Lanes = void (*)(const Case*, Sums*);

template <typename V>
__attribute__((target("avx512f,avx512vl"))) void emulated_lanes(const Case* in, Sums* out) {
  // Lanes in V: 64 / 8 = 8 for U64x8 and 32 / 8 = 4 for U64x4. Both in and out must hold that many
  // elements.
  constexpr int kWidth = sizeof(V) / sizeof(std::uint64_t);
  V acc, a, b;
  for (int i = 0; i < kWidth; ++i) {
    acc[i] = in[i].acc;
    a[i] = in[i].a;
    b[i] = in[i].b;
  }
  const V lo = madd52lo(acc, a, b);
  const V hi = madd52hi(acc, a, b);
  for (int i = 0; i < kWidth; ++i) {
    out[i] = {lo[i], hi[i]};
  }
}

// Needs a CPU with IFMA besides AVX-512 F and VL; the test lists it only after checking for that.
// The casts reinterpret the vector's bits and convert nothing.
__attribute__((target("avx512f,avx512vl,avx512ifma"))) void native_lanes8(const Case* in,
                                                                          Sums* out) {
  U64x8 acc, a, b;
  for (int i = 0; i < 8; ++i) {
    acc[i] = in[i].acc;
    a[i] = in[i].a;
    b[i] = in[i].b;
  }
  const auto lo = (U64x8)_mm512_madd52lo_epu64((__m512i)acc, (__m512i)a, (__m512i)b);
  const auto hi = (U64x8)_mm512_madd52hi_epu64((__m512i)acc, (__m512i)a, (__m512i)b);
  for (int i = 0; i < 8; ++i) {
    out[i] = {lo[i], hi[i]};
  }
}

__attribute__((target("avx512f,avx512vl,avx512ifma"))) void native_lanes4(const Case* in,
                                                                          Sums* out) {
  U64x4 acc, a, b;
  for (int i = 0; i < 4; ++i) {
    acc[i] = in[i].acc;
    a[i] = in[i].a;
    b[i] = in[i].b;
  }
  const auto lo = (U64x4)_mm256_madd52lo_epu64((__m256i)acc, (__m256i)a, (__m256i)b);
  const auto hi = (U64x4)_mm256_madd52hi_epu64((__m256i)acc, (__m256i)a, (__m256i)b);
  for (int i = 0; i < 4; ++i) {
    out[i] = {lo[i], hi[i]};
  }
}

// Every combination of edge factors (0, the 26-bit halves' edges, 2^52 - 1, bits above 52
// set) and accumulators (0, wrapping ones), then random full-width and 52-bit inputs; a
// multiple of eight.
std::vector<Case> test_cases() {
  const std::uint64_t factors[] = {0,
                                   1,
                                   (std::uint64_t{1} << 26) - 1,
                                   std::uint64_t{1} << 26,
                                   std::uint64_t{1} << 51,
                                   kMask52,
                                   std::uint64_t{1} << 52,
                                   (std::uint64_t{1} << 52) | 3,
                                   0xfff0000000000000,
                                   ~std::uint64_t{0}};
  // The last one is 2^64 - 2^52 + 1: adding the low half 2^52 - 1, as from 1 · (2^52 - 1), wraps
  // to exactly 0, while the largest high half, 2^52 - 2, stops at 2^64 - 1.
  const std::uint64_t accumulators[] = {0, 1, kMask52, ~std::uint64_t{0},
                                        ~std::uint64_t{0} - kMask52 + 1};
  std::vector<Case> cases;
  for (std::uint64_t acc : accumulators) {
    for (std::uint64_t a : factors) {
      for (std::uint64_t b : factors) {
        cases.push_back({acc, a, b});
      }
    }
  }
  std::mt19937_64 gen(52);
  // The edge cases number 5 · 10 · 10 = 500. The final 4000 is a multiple of both widths, so the
  // test's steps of 8 or 4 never read past the end.
  while (cases.size() < 4000) {
    const bool narrow = cases.size() % 2 == 0;
    // A braced list is evaluated left to right and each element draws one number, so the fixed
    // seed gives the same cases on every run.
    cases.push_back({gen(), narrow ? gen() & kMask52 : gen(), narrow ? gen() & kMask52 : gen()});
  }
  return cases;
}

TEST(IfmaEmulation, MultiplyAddsMatchTheInstructionsModel) {
  if (__builtin_cpu_supports("avx512f") == 0 || __builtin_cpu_supports("avx512vl") == 0) {
    GTEST_SKIP() << "this CPU has no AVX-512 F and VL";
  }
  struct Implementation {
    const char* name;
    std::size_t width;
    Lanes lanes;
  };
  std::vector<Implementation> implementations = {{"emulated x8", 8, emulated_lanes<U64x8>},
                                                 {"emulated x4", 4, emulated_lanes<U64x4>}};
  if (__builtin_cpu_supports("avx512ifma") != 0) {
    implementations.push_back({"vpmadd52 x8", 8, native_lanes8});
    implementations.push_back({"vpmadd52 x4", 4, native_lanes4});
  }
  const std::vector<Case> cases = test_cases();
  for (const Implementation& implementation : implementations) {
    for (std::size_t i = 0; i < cases.size(); i += implementation.width) {
      // Sized for the wider form; a four-lane implementation fills only the first half, and only
      // those lanes are compared.
      Sums got[8];
      implementation.lanes(&cases[i], got);
      for (std::size_t lane = 0; lane < implementation.width; ++lane) {
        const Case& c = cases[i + lane];
        const Sums expected = model(c);
        ASSERT_TRUE(got[lane].lo == expected.lo && got[lane].hi == expected.hi)
            << implementation.name << std::hex << ": acc " << c.acc << ", a " << c.a << ", b "
            << c.b << ": lo " << got[lane].lo << " (model " << expected.lo << "), hi "
            << got[lane].hi << " (model " << expected.hi << ")";
      }
    }
  }
}

}  // namespace
}  // namespace velmora::ed25519::ifma::emulated
