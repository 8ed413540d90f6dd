#pragma once

// Results of the operations as new Python objects. Should the interpreter fail to make one,
// its error is printed and the call ends with a Fault.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "module/py_ref.hpp"

namespace velmora::module {

Ref new_bytes(std::span<const std::uint8_t> data);
// A new bytes object of size bytes, not yet written, for a result made in place: the caller
// fills all of its memory before the object is handed to anyone, or drops it.
struct UnwrittenBytes {
  Ref object;
  std::span<std::uint8_t> memory;
};
UnwrittenBytes new_unwritten_bytes(std::size_t size);
// A tuple of the items, in order; they are moved into it.
Ref new_tuple(std::span<Ref> items);
// A list of the True and False singletons.
Ref new_bool_list(const std::vector<bool>& flags);

}  // namespace velmora::module
