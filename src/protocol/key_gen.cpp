/*
 * Makes a protocol key pair by forwarding to the group layer's generator.
 */
#include "protocol/operations.hpp"

namespace velmora::protocol {

KeyPair key_gen() { return generate_key_pair(); }

}  // namespace velmora::protocol
