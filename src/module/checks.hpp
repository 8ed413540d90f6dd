#pragma once

// The checks that the operations make on the Python objects they receive. A failed check
// is an internal fault (a Fault), reported as the panic exception, not a Python error.

#include <cstdint>
#include <span>
#include <string_view>

#include "group/group.hpp"
#include "module/py_ref.hpp"
#include "platform/fault.hpp"

namespace velmora::module {

// The contents of a bytes object (subclasses included), borrowed from it. Otherwise a Fault
// whose message is the argument's message, ": " and a short rendering of the object
// (argument_rendering: no contents of a bytes-like object or a container).
std::span<const std::uint8_t> require_bytes(Borrowed object, std::string_view message,
                                            SourcePosition where = SourcePosition::current());

// The same for a secret key, except that the fault names only the object's type: a key
// handed over as a bytearray must not end up in a log.
std::span<const std::uint8_t> require_secret_bytes(
    Borrowed object, std::string_view message, SourcePosition where = SourcePosition::current());

// A secret key of exactly 32 bytes, read by key_scalar. Nothing of the key is copied
// outside the Scalar, which wipes itself.
Scalar require_key_scalar(Borrowed object, std::string_view message,
                          SourcePosition where = SourcePosition::current());

}  // namespace velmora::module
