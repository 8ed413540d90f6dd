#include "module/rendering.hpp"

#include <optional>
#include <string_view>

#include "module/support.hpp"
#include "platform/messages.hpp"

namespace velmora::module {

namespace {

constexpr Py_ssize_t kShownCharacters = 200;
constexpr std::size_t kShownNameBytes = 100;

std::string sized(Borrowed object, Py_ssize_t count, std::string_view one, std::string_view many) {
  return messages::fill(messages::kShownSized,
                        {shown_type_name(object), decimal(static_cast<std::uint64_t>(count)),
                         count == 1 ? one : many});
}

std::string opaque(Borrowed object) {
  return messages::fill(messages::kShownOpaque, {shown_type_name(object)});
}

// The size in bytes of what the object exports, without reading it. Any request the
// exporter can serve will do (a strided NumPy view refuses a plain one).
std::string buffer_rendering(Borrowed object) {
  Py_buffer view;
  if (PyObject_GetBuffer(object, &view, PyBUF_FULL_RO) != 0) {
    PyErr_Clear();  // a released memoryview, a closed mmap
    return opaque(object);
  }
  Py_ssize_t size = view.len;
  PyBuffer_Release(&view);
  return sized(object, size, messages::kByte, messages::kBytes);
}

// The number of items of a built-in container, read from the object itself (a subclass
// cannot make it run Python code), or none for other objects.
std::optional<Py_ssize_t> container_items(Borrowed object) {
  if (PyList_Check(object)) {
    return PyList_GET_SIZE(object);
  }
  if (PyTuple_Check(object)) {
    return PyTuple_GET_SIZE(object);
  }
  if (PyDict_Check(object)) {
    return PyDict_Size(object);
  }
  if (PyAnySet_Check(object)) {
    return PySet_GET_SIZE(object);
  }
  if (PyDictViewSet_Check(object) || PyDictValues_Check(object)) {
    Py_ssize_t size = PyObject_Size(object);
    if (size < 0) {
      PyErr_Clear();
      return 0;
    }
    return size;
  }
  return std::nullopt;
}

std::string repr_rendering(Borrowed object) {
  // A long str is cut before repr(), so that no copy of the whole of it is made.
  Py_ssize_t length = -1;
  Ref repr;
  if (PyUnicode_Check(object) && PyUnicode_GetLength(object) > kShownCharacters) {
    length = PyUnicode_GetLength(object);
    Ref start(PyUnicode_Substring(object, 0, kShownCharacters));
    if (start) {
      repr.reset(PyObject_Repr(start.get()));
    }
  } else {
    repr.reset(PyObject_Repr(object));
    length = repr ? PyUnicode_GetLength(repr.get()) : -1;
  }
  if (!repr || length < 0) {
    PyErr_Clear();
    return opaque(object);
  }
  // Cut to the characters that can show, then to what fits of their escaped form.
  bool whole = PyUnicode_GetLength(repr.get()) <= kShownCharacters;
  Ref start =
      whole ? Ref::borrow(repr.get()) : Ref(PyUnicode_Substring(repr.get(), 0, kShownCharacters));
  if (!start) {
    PyErr_Clear();
    return opaque(object);
  }
  messages::Escaped shown = messages::escape_controls(utf8_text(start.get(), opaque(object)),
                                                      static_cast<std::size_t>(kShownCharacters));
  if (whole && !shown.cut) {
    return shown.text;
  }
  return messages::fill(messages::kShownCut,
                        {shown.text, decimal(static_cast<std::uint64_t>(length))});
}

}  // namespace

std::string argument_rendering(Borrowed object) {
  if (PyObject_CheckBuffer(object)) {
    return buffer_rendering(object);
  }
  if (std::optional<Py_ssize_t> items = container_items(object)) {
    return sized(object, *items, messages::kItem, messages::kItems);
  }
  return repr_rendering(object);
}

std::string shown_type_name(Borrowed object) {
  std::string name = type_name(object);
  if (name.size() > kShownNameBytes) {
    std::size_t cut = kShownNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) {
      --cut;  // not inside a character
    }
    name.resize(cut);
    name += "...";
  }
  return messages::escape_controls(name);
}

}  // namespace velmora::module
