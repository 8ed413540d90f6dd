// The check of the check: a planted branch on a marked secret must be reported, and a result
// whose mark was dropped too early must be found out. scripts/ct-check runs these and fails
// unless the checker and the lost-mark check catch what is planted.
//
//   ct_selftest                 branch on a marked byte (valgrind and MemorySanitizer)
//   ct_selftest lost-mark       a value derived from a secret, declassified before it is
//                               published: the lost-mark check must say so (exit 1), and a
//                               value that kept its mark must pass it
//   ct_selftest vector-branch   branch on a lane of an AVX-512 IFMA product of a marked value
//   ct_selftest vector-clean    the same product stored without a branch: must not be reported
//
// The two vector modes need a CPU with AVX-512 IFMA and run under MemorySanitizer only. The
// pair shows that the checker carries the mark through the multiply-add instructions: the
// branch after them is caught, and the instructions themselves are not reported.

#include <immintrin.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/ct.hpp"

namespace {

volatile std::uint64_t sink[8];

// Stands for one step of the vector field arithmetic: low and high halves of 52-bit products
// accumulated onto a secret. With branch set it then branches on a lane mask of the result.
__attribute__((target("avx512f,avx512ifma"), noinline)) void vector_step(
    const std::uint64_t (&secret)[8], bool branch) {
  const __m512i x = _mm512_loadu_si512(secret);
  const __m512i factor = _mm512_set1_epi64(0x000f123456789abcLL);
  __m512i acc = _mm512_madd52lo_epu64(_mm512_setzero_si512(), x, factor);
  acc = _mm512_madd52hi_epu64(acc, x, factor);
  if (!branch) {
    alignas(64) std::uint64_t out[8];
    _mm512_store_si512(out, acc);
    for (int i = 0; i < 8; ++i) {
      sink[i] = out[i];
    }
    std::puts("vector product computed without a branch");
    return;
  }
  const __mmask8 odd = _mm512_test_epi64_mask(acc, _mm512_set1_epi64(1));
  // Deliberately secret-dependent: the run must be reported.
  if (odd & 8) {
    std::puts("odd lane");
  } else {
    std::printf("%s\n", "even lane");
  }
}

int planted_branch() {
  volatile unsigned char secret_storage = 0x5a;
  unsigned char secret = secret_storage;
  velmora::ct::mark_secret(&secret, sizeof secret);
  // Deliberately secret-dependent: the run must be reported. The two arms call different
  // functions, so that the compiler cannot turn the branch into a conditional move.
  if (secret & 1) {
    std::puts("odd");
  } else {
    std::printf("%s\n", "even");
  }
  return 0;
}

// A derived value that keeps its mark passes the check; one declassified on the way (as code
// the checker cannot see into, or a declassification too early, would do) fails it.
int lost_mark() {
  std::uint64_t secret = sink[0] + 0x0123456789abcdefULL;
  velmora::ct::mark_secret(&secret, sizeof secret);
  std::uint64_t kept = secret * 0x9e3779b97f4a7c15ULL;
  std::uint64_t dropped = secret ^ 0x5555;
  velmora::ct::declassify(&dropped, sizeof dropped);  // planted: published too early
  const velmora::ct::Mark kept_mark = velmora::ct::mark_of(&kept, sizeof kept);
  const velmora::ct::Mark dropped_mark = velmora::ct::mark_of(&dropped, sizeof dropped);
  sink[1] = kept ^ dropped;
  if (kept_mark != velmora::ct::Mark::Marked) {
    std::puts("lost-mark: a value that kept its mark was not seen as marked");
    return 3;
  }
  if (dropped_mark == velmora::ct::Mark::Unmarked) {
    std::puts("lost-mark: the value declassified too early is no longer marked secret");
    return 1;
  }
  return 0;
}

int vector_mode(bool branch) {
  std::uint64_t secret[8];
  for (int i = 0; i < 8; ++i) {
    secret[i] = sink[i] + 0x0123456789abcdefULL * static_cast<std::uint64_t>(i + 1);
  }
  velmora::ct::mark_secret(secret, sizeof secret);
  vector_step(secret, branch);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return planted_branch();
  }
  if (std::strcmp(argv[1], "lost-mark") == 0) {
    return lost_mark();
  }
  if (std::strcmp(argv[1], "vector-branch") == 0) {
    return vector_mode(true);
  }
  if (std::strcmp(argv[1], "vector-clean") == 0) {
    return vector_mode(false);
  }
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
