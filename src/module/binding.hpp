#pragma once

// Binding of a call's arguments to the parameters of one function, by a static description
// of its parameters: one routine for all functions, so all of them word their TypeErrors
// alike.

#include <cstddef>
#include <span>

#include "module/py_ref.hpp"

namespace velmora::module {

// The parameters of one function, all positional-or-keyword, in declaration order; the
// first `required` of them must be given.
struct Signature {
  const char* name;
  std::span<const char* const> parameters;
  std::size_t required;
};

// Fills slots (one per parameter, borrowed from the call) from the fast-call arguments:
// args[0, positional) positionally, then one value per name in keyword_names (a tuple or
// null), whose values follow the positional ones in args. Unfilled optional slots stay null.
// False with a TypeError set when the arguments do not fit the signature.
bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t positional,
                    Borrowed keyword_names, std::span<Borrowed> slots);

}  // namespace velmora::module
