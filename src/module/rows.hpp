#pragma once

// Conversion of a rows parameter (a sequence of rows, each a sequence of str) into a table
// of rows. Only the key bytes of each row are kept, since nothing downstream looks at the
// cells apart.

#include "module/py_ref.hpp"
#include "okvs/key_table.hpp"

namespace velmora::module {

// Appends the rows of object to table. False with a Python error set when the object is
// not a sequence of sequences of str, or reading it raised; a TypeError then names the
// parameter, other errors pass unchanged.
bool convert_rows(const char* parameter, Borrowed object, okvs::KeyTable& table);

}  // namespace velmora::module
