#pragma once

// How a message shows an argument that failed a check. Messages go into exceptions, logs and
// the one-line diagnostic on stderr, so a rendering is short whatever the object, never holds
// the contents of an object that may be a key, and holds no control characters.

#include <string>

#include "module/py_ref.hpp"

namespace velmora::module {

// - Anything with the buffer protocol (bytearray, memoryview, array.array, mmap, NumPy
//   arrays): "<T object of N bytes>", type and size only.
// - list, tuple, dict, set, frozenset (subclasses included) and dict views: "<T object of N
//   items>"; their repr() would show the items, and an item may be a key.
// - Anything else: its repr(), of which at most the first 200 characters are shown,
//   followed by "... (N characters)" when it is longer; N is the length of the repr(), or
//   of the str itself for a str, whose repr() is made of its start only.
// Control characters are escaped. Never leaves a Python error set.
std::string argument_rendering(Borrowed object);

// The __qualname__ of the object's type, cut after 100 bytes and with control characters
// escaped, for messages.
std::string shown_type_name(Borrowed object);

}  // namespace velmora::module
