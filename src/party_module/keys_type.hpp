#pragma once

// The Keys type: the row keys of one table, made once from its text columns and kept in
// native memory, so that a store build or a query reads them without Python objects.

#include "module/py_ref.hpp"
#include "okvs/key_table.hpp"

namespace velmora::party {

// Creates the type; null with an error set on failure.
PyObject* make_keys_type();

// A new Keys object that takes over the table; empty with an error set on failure.
module::Ref new_keys(PyObject* type, okvs::KeyTable&& table);

// The table of a Keys object, or null with a TypeError set when object is not one.
const okvs::KeyTable* keys_of(PyObject* type, module::Borrowed object);

}  // namespace velmora::party
