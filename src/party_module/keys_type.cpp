#include "party_module/keys_type.hpp"

#include <new>
#include <utility>

namespace velmora::party {

namespace {

struct KeysObject {
  PyObject_HEAD okvs::KeyTable* table;  // null only before new_keys sets it
};

constexpr const char* kMadeByMakeKeys = "Keys objects are made by make_keys";

// Only new_keys makes Keys objects, with their table: object's tp_new, which a type from a
// spec inherits, would make one without it (Keys(), type(keys)()).
PyObject* keys_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, kMadeByMakeKeys);
  return nullptr;
}

void keys_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<KeysObject*>(self)->table;
  PyObject_Free(self);
  Py_DECREF(type);
}

// The table, or null with a TypeError set: every method asks here rather than trusting that
// the object was made by new_keys.
const okvs::KeyTable* table_of(PyObject* self) {
  const okvs::KeyTable* table = reinterpret_cast<KeysObject*>(self)->table;
  if (table == nullptr) {
    PyErr_SetString(PyExc_TypeError, kMadeByMakeKeys);
  }
  return table;
}

Py_ssize_t keys_length(PyObject* self) {
  const okvs::KeyTable* table = table_of(self);
  return table == nullptr ? -1 : static_cast<Py_ssize_t>(table->size());
}

PyType_Slot keys_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&keys_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&keys_dealloc)},
    {Py_mp_length, reinterpret_cast<void*>(&keys_length)},
    {Py_tp_doc, const_cast<char*>("The row keys of one table, held in native memory.")},
    {0, nullptr},
};

PyType_Spec keys_spec = {"velmora_party._native.Keys", sizeof(KeysObject), 0, Py_TPFLAGS_DEFAULT,
                         keys_slots};

}  // namespace

PyObject* make_keys_type() { return PyType_FromSpec(&keys_spec); }

module::Ref new_keys(PyObject* type, okvs::KeyTable&& table) {
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  module::Ref object(PyType_GenericAlloc(tp, 0));
  if (!object) {
    return {};
  }
  reinterpret_cast<KeysObject*>(object.get())->table = new okvs::KeyTable(std::move(table));
  return object;
}

const okvs::KeyTable* keys_of(PyObject* type, module::Borrowed object) {
  if (PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type)) == 0) {
    PyErr_SetString(PyExc_TypeError, "expected the row keys of a table (a Keys object)");
    return nullptr;
  }
  return table_of(object);
}

}  // namespace velmora::party
