#pragma once

// The few C-API calls whose fast form is a macro that reads an object's layout, which the
// stable ABI hides. The abi3 build (Py_LIMITED_API, one module for CPython 3.11 and later)
// calls the exported functions instead; the build for one interpreter keeps the macros.
// Each caller has already checked the object's type, so the function forms cannot fail.

#include "module/py_ref.hpp"

namespace velmora::module::c_api {

inline const char* bytes_data(Borrowed bytes) {
#ifdef Py_LIMITED_API
  return PyBytes_AsString(bytes);
#else
  return PyBytes_AS_STRING(bytes);
#endif
}

inline Py_ssize_t bytes_size(Borrowed bytes) {
#ifdef Py_LIMITED_API
  return PyBytes_Size(bytes);
#else
  return PyBytes_GET_SIZE(bytes);
#endif
}

inline Py_ssize_t tuple_size(Borrowed tuple) {
#ifdef Py_LIMITED_API
  return PyTuple_Size(tuple);
#else
  return PyTuple_GET_SIZE(tuple);
#endif
}

inline Borrowed tuple_item(Borrowed tuple, Py_ssize_t index) {
#ifdef Py_LIMITED_API
  return PyTuple_GetItem(tuple, index);
#else
  return PyTuple_GET_ITEM(tuple, index);
#endif
}

// Both steal the item's reference, also should the call fail.
inline void tuple_fill(Borrowed tuple, Py_ssize_t index, PyObject* item) {
#ifdef Py_LIMITED_API
  PyTuple_SetItem(tuple, index, item);
#else
  PyTuple_SET_ITEM(tuple, index, item);
#endif
}

inline void list_fill(Borrowed list, Py_ssize_t index, PyObject* item) {
#ifdef Py_LIMITED_API
  PyList_SetItem(list, index, item);
#else
  PyList_SET_ITEM(list, index, item);
#endif
}

// A call with one positional argument (PyObject_CallOneArg is not in the stable ABI).
inline PyObject* call_one(Borrowed callable, Borrowed argument) {
#ifdef Py_LIMITED_API
  return PyObject_CallFunctionObjArgs(callable, argument, nullptr);
#else
  return PyObject_CallOneArg(callable, argument);
#endif
}

// What asking an object for its buffer found: no buffer protocol at all, a buffer that
// cannot be read now (a released memoryview, a closed mmap), or its size in bytes. Any error
// is cleared. The stable ABI of 3.10 has no Py_buffer, so there a memoryview asks instead.
struct BufferProbe {
  bool exporter;
  Py_ssize_t size;  // -1 when it cannot be read
};

inline BufferProbe probe_buffer(Borrowed object) {
#if defined(Py_LIMITED_API) && Py_LIMITED_API + 0 < 0x030B0000
  Ref view(PyMemoryView_FromObject(object));
  if (!view) {
    const bool exporter = !PyErr_ExceptionMatches(PyExc_TypeError);
    PyErr_Clear();
    return BufferProbe{exporter, -1};
  }
  Py_ssize_t size = -1;
  Ref nbytes(PyObject_GetAttrString(view.get(), "nbytes"));
  if (nbytes) {
    size = PyLong_AsSsize_t(nbytes.get());
  }
  Ref released(PyObject_CallMethod(view.get(), "release", nullptr));
  PyErr_Clear();
  return BufferProbe{true, size};
#else
  if (!PyObject_CheckBuffer(object)) {
    return BufferProbe{false, -1};
  }
  // Any request the exporter can serve will do (a strided NumPy view refuses a plain one).
  Py_buffer view;
  if (PyObject_GetBuffer(object, &view, PyBUF_FULL_RO) != 0) {
    PyErr_Clear();
    return BufferProbe{true, -1};
  }
  const Py_ssize_t size = view.len;
  PyBuffer_Release(&view);
  return BufferProbe{true, size};
#endif
}

}  // namespace velmora::module::c_api
