#include "platform/cpu_features.hpp"

namespace velmora::cpu_features {

// The compiler's CPU check reads CPUID once per process and also requires the OS to save the
// vector state (XGETBV).
#if defined(__x86_64__)
bool avx2() { return __builtin_cpu_supports("avx2") != 0; }
bool avx512_vectors() {
  return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0;
}
bool avx512_ifma() { return avx512_vectors() && __builtin_cpu_supports("avx512ifma") != 0; }
#else
bool avx2() { return false; }
bool avx512_vectors() { return false; }
bool avx512_ifma() { return false; }
#endif

}  // namespace velmora::cpu_features
