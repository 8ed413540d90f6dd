#pragma once

// Shared by the fuzz targets: a Fault is an accepted outcome for hostile bytes, anything
// else that escapes (or a broken invariant) aborts so that libFuzzer records the input.

#include <cstdio>
#include <cstdlib>

#include "platform/fault.hpp"

#define FUZZ_CHECK(condition)                                                                \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)

namespace velmora::fuzz {

// Runs body; a Fault is a normal answer to invalid input.
template <typename Body>
bool faults(Body&& body) {
  try {
    body();
    return false;
  } catch (const Fault&) {
    return true;
  }
}

}  // namespace velmora::fuzz
