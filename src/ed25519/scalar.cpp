#include "ed25519/scalar.hpp"

#include "platform/ct.hpp"

namespace velmora::ed25519 {

Scalar::~Scalar() { ct::wipe(bytes.data(), bytes.size()); }

}  // namespace velmora::ed25519
