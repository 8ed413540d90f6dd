#pragma once

// Helpers of the constant-time paths: steps, marked keys, and publishing results with a check
// that the secret's mark reached them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "group/group.hpp"
#include "platform/ct.hpp"

namespace velmora::ct_check {

struct Tally {
  int paths = 0;
  std::size_t checked = 0;  // pieces of results whose mark was checked
  std::size_t unknown = 0;  // pieces that could not be checked (no checker running)
  int lost = 0;             // pieces derived from a secret that were no longer marked
  int failed = 0;           // other failures (a wrong result, a mark where none belongs)
};

inline Tally& tally() {
  static Tally t;
  return t;
}

inline void step(const char* name) {
  ++tally().paths;
  std::printf("ct path: %s\n", name);
}

// Declassifies a result that a caller publishes. Each piece of `unit` bytes is derived from a
// secret and must still carry its mark: a mark dropped on the way (by code the checker cannot
// see into, or by a declassification too early) would let a leak after that point go
// unreported.
inline void publish(std::span<const std::uint8_t> bytes, std::size_t unit, const char* what) {
  for (std::size_t at = 0; at < bytes.size(); at += unit) {
    const std::size_t n = bytes.size() - at < unit ? bytes.size() - at : unit;
    switch (ct::mark_of(bytes.data() + at, n)) {
      case ct::Mark::Marked:
        ++tally().checked;
        break;
      case ct::Mark::Unknown:
        ++tally().unknown;
        break;
      case ct::Mark::Unmarked:
        ++tally().checked;
        ++tally().lost;
        std::printf("ct_paths: %s, bytes %zu..%zu, is no longer marked secret\n", what, at,
                    at + n - 1);
        break;
    }
  }
  ct::declassify(bytes.data(), bytes.size());
}

template <typename T>
void publish(const T& value, const char* what) {
  publish(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&value), sizeof value),
      sizeof value, what);
}

// Bytes that the code under test publishes itself (declassified where they are made public)
// must reach the caller unmarked.
inline void expect_public(std::span<const std::uint8_t> bytes, const char* what) {
  if (ct::mark_of(bytes.data(), bytes.size()) == ct::Mark::Marked) {
    ++tally().failed;
    std::printf("ct_paths: %s is still marked secret where it is published\n", what);
  }
}

// A key scalar from 32 marked bytes, as the module makes one from a caller's key.
inline Scalar marked_key(std::span<const std::uint8_t, kScalarBytes> key) {
  std::array<std::uint8_t, kScalarBytes> bytes;
  std::copy(key.begin(), key.end(), bytes.begin());
  ct::mark_secret(bytes.data(), bytes.size());
  Scalar scalar = key_scalar(bytes);
  ct::wipe(bytes.data(), bytes.size());
  return scalar;
}

inline Scalar marked_key(std::uint8_t fill) {
  std::array<std::uint8_t, kScalarBytes> bytes;
  bytes.fill(fill);
  return marked_key(bytes);
}

void run_protocol_paths();

}  // namespace velmora::ct_check
