/*
 * Builds the Python bytes, tuples and lists that carry C++ results, testing each allocation before
 * filling it and leaving through one helper that never returns, so a returned Ref is never empty.
 */
#include "module/results.hpp"

#include <string>
#include <utility>

#include "module/c_api.hpp"
#include "platform/fault.hpp"
#include "platform/messages.hpp"

namespace velmora::module {

namespace {

[[noreturn]] void api_failed(SourcePosition where = SourcePosition::current()) {
  // Printing also clears the pending error, so none is left set when the Fault is raised.
  PyErr_Print();
  fail(std::string(messages::kPythonApiFailed), where);
}

}  // namespace

Ref new_bytes(std::span<const std::uint8_t> data) {
  Ref bytes(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                      static_cast<Py_ssize_t>(data.size())));
  if (!bytes) {
    api_failed();
  }
  return bytes;
}

UnwrittenBytes new_unwritten_bytes(std::size_t size) {
  Ref bytes(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (!bytes) {
    api_failed();
  }
  // Writable: a new object that nobody else holds yet, and whose hash is not computed.
  auto* data = reinterpret_cast<std::uint8_t*>(const_cast<char*>(c_api::bytes_data(bytes.get())));
  // For size 0 the interpreter may give a shared empty object; the span is then empty too, so
  // nothing is written.
  return {std::move(bytes), std::span<std::uint8_t>(data, size)};
}

Ref new_tuple(std::span<Ref> items) {
  Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!tuple) {
    api_failed();
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    // release() hands the reference over to the tuple, leaving the caller's span with empty Refs.
    c_api::tuple_fill(tuple.get(), static_cast<Py_ssize_t>(i), items[i].release());
  }
  return tuple;
}

Ref new_bool_list(const std::vector<bool>& flags) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(flags.size())));
  if (!list) {
    api_failed();
  }
  for (std::size_t i = 0; i < flags.size(); ++i) {
    PyObject* flag = flags[i] ? Py_True : Py_False;
    // The list slot takes over a reference, even to a singleton.
    Py_INCREF(flag);
    c_api::list_fill(list.get(), static_cast<Py_ssize_t>(i), flag);
  }
  return list;
}

}  // namespace velmora::module
