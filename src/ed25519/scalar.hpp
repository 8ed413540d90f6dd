#pragma once

// The one scalar type of every layer: the curve's multiplications take it, and the group
// (velmora::Scalar) and everything above use it as it is.

#include <array>
#include <cstdint>

#include "platform/scratch.hpp"

namespace velmora::ed25519 {

// An integer 0 <= k < 2^255, 32 bytes little-endian. Secret unless a caller says otherwise:
// wiped when it goes out of scope.
struct Scalar {
  std::array<std::uint8_t, 32> bytes{};
  Scalar() = default;
  Scalar(const Scalar&) = default;
  Scalar& operator=(const Scalar&) = default;
  ~Scalar();
};

}  // namespace velmora::ed25519

// Its destructor only wipes it: a scratch frame, which wipes what it gave out, may hold Scalars.
template <>
inline constexpr bool velmora::scratch::kFrameWipes<velmora::ed25519::Scalar> = true;
