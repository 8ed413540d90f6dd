#include "module/rows.hpp"

#include <string_view>
#include <utility>

#include "module/c_api.hpp"
#include "module/support.hpp"
#include "platform/messages.hpp"

namespace velmora::module {

namespace {

void cannot_convert(Borrowed object, std::string_view target) {
  set_error(PyExc_TypeError, messages::fill(messages::kCannotConvert, {type_name(object), target}));
}

// The checks shared by the outer object and each row. A str is refused although it is a
// sequence: its items would be its characters, which is never what a caller means. Gives
// the length as a size hint (0 when asking for it raised), or -1 with an error set.
Py_ssize_t open_sequence(Borrowed object) {
  int is_str = PyObject_IsInstance(object, reinterpret_cast<PyObject*>(&PyUnicode_Type));
  if (is_str < 0) {
    PyErr_Clear();
    is_str = 0;
  }
  if (is_str == 1) {
    set_error(PyExc_ValueError, messages::kStrIsNotRows);
    return -1;
  }
  if (PySequence_Check(object) == 0) {
    cannot_convert(object, messages::kSequenceTypeName);
    return -1;
  }
  Py_ssize_t size = PySequence_Size(object);
  if (size < 0) {
    PyErr_Clear();
    size = 0;
  }
  return size;
}

// One row: its cells' UTF-8 appended in iteration order, then the row closed.
bool append_row(Borrowed row, okvs::KeyTable& table) {
  // The cell count says nothing about the bytes to come; the length is asked for only to
  // treat rows exactly like the outer object.
  if (open_sequence(row) < 0) {
    return false;
  }
  Ref cells(PyObject_GetIter(row));
  if (!cells) {
    return false;
  }
  while (Ref cell{PyIter_Next(cells.get())}) {
    if (!PyUnicode_Check(cell.get())) {
      cannot_convert(cell.get(), messages::kStringTypeName);
      return false;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(cell.get(), &size);
    if (utf8 == nullptr) {
      return false;
    }
    table.append(std::string_view(utf8, static_cast<std::size_t>(size)));
  }
  if (PyErr_Occurred() != nullptr) {
    return false;
  }
  table.finish_row();
  return true;
}

bool append_rows(Borrowed object, okvs::KeyTable& table) {
  Py_ssize_t size = open_sequence(object);
  if (size < 0) {
    return false;
  }
  // The length is only a hint (an object may report any length and then yield fewer
  // rows), so the room reserved up front is capped; the table grows past it as needed.
  constexpr Py_ssize_t kMaxReservedRows = Py_ssize_t{1} << 20;
  table.reserve_rows(static_cast<std::size_t>(size < kMaxReservedRows ? size : kMaxReservedRows));
  Ref rows(PyObject_GetIter(object));
  if (!rows) {
    return false;
  }
  while (Ref row{PyIter_Next(rows.get())}) {
    if (!append_row(row.get(), table)) {
      return false;
    }
  }
  return PyErr_Occurred() == nullptr;
}

// An error of exactly TypeError is raised again as a new TypeError that names the
// parameter and keeps the original's cause; any other error stays as it was.
void relabel(const char* parameter) {
  PendingError error = take_error();
  if (!error.value ||
      Py_TYPE(error.value.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    restore_error(std::move(error));
    return;
  }
  Ref text(PyObject_Str(error.value.get()));
  if (!text) {
    return;
  }
  Ref message = compose(messages::kArgumentPrefix, {parameter}, text.get());
  if (!message) {
    return;
  }
  Ref relabelled(c_api::call_one(PyExc_TypeError, message.get()));
  if (!relabelled) {
    return;
  }
  if (PyObject* cause = PyException_GetCause(error.value.get()); cause != nullptr) {
    PyException_SetCause(relabelled.get(), cause);  // steals the new reference
  }
  PyErr_SetObject(PyExc_TypeError, relabelled.get());
}

}  // namespace

bool convert_rows(const char* parameter, Borrowed object, okvs::KeyTable& table) {
  if (append_rows(object, table)) {
    return true;
  }
  relabel(parameter);
  return false;
}

}  // namespace velmora::module
