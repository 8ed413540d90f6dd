#pragma once

// What this CPU and its OS can run, for the choice of a curve backend; the one place that asks
// the CPU. The vector backends use x86-64 instructions and are compiled on x86-64 alone
// (kX86_64, CMakeLists.txt): elsewhere every answer is false and the portable code runs.

namespace velmora::cpu_features {

#if defined(__x86_64__)
inline constexpr bool kX86_64 = true;
#else
inline constexpr bool kX86_64 = false;
#endif

// Each is true only where the OS also saves the registers of those instructions.
bool avx2();
// AVX-512 F and VL: the vectors of the IFMA backends (and of their emulation).
bool avx512_vectors();
// AVX-512 IFMA (vpmadd52luq, vpmadd52huq).
bool avx512_ifma();

}  // namespace velmora::cpu_features
