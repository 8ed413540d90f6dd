/*
 * Turns the C++ exception being handled into a pending Python exception. A Python error kept in
 * the HeldError is restored first and settles the matter; otherwise the exception is rethrown to
 * find its type, and raise_with builds an instance of the class that error_class looks up by name.
 * If the lookup or the construction fails, the Python error from that step stays set instead.
 */
#include "party_module/errors.hpp"

#include <new>

#include "platform/fault.hpp"

namespace velmora::party {

namespace {

// The class of that name in velmora_party._errors, a new reference; null with an error set.
module::Ref error_class(const char* name) {
  module::Ref errors(PyImport_ImportModule("velmora_party._errors"));
  if (!errors) {
    return {};
  }
  return module::Ref(PyObject_GetAttrString(errors.get(), name));
}

void raise_with(const char* class_name, const char* format, const std::string& message,
                Py_ssize_t first = -1, Py_ssize_t second = -1) {
  module::Ref type = error_class(class_name);
  if (!type) {
    return;
  }
  // A first below 0 means there are no row numbers, and the format takes the message alone. Rows
  // count from 0, so a duplicate of row 0 still takes the three-argument form.
  module::Ref instance(
      first < 0 ? PyObject_CallFunction(type.get(), format, message.c_str())
                : PyObject_CallFunction(type.get(), format, message.c_str(), first, second));
  if (instance) {
    PyErr_SetObject(type.get(), instance.get());
  }
}

}  // namespace

void raise_current_exception(HeldError& held) noexcept {
  try {
    if (held.held()) {
      held.restore();
      return;
    }
    try {
      throw;
    } catch (const DuplicateKeyFault& fault) {
      raise_with("DuplicateRowsError", "snn", fault.message(),
                 static_cast<Py_ssize_t>(fault.first()), static_cast<Py_ssize_t>(fault.second()));
    } catch (const Fault& fault) {
      raise_with("CorruptInputError", "s", fault.message());
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (...) {
      raise_with("CorruptInputError", "s", std::string("the native code failed unexpectedly"));
    }
  } catch (...) {
    // Reached when the handling itself throws, for instance while building a std::string; nothing
    // may leave a noexcept function.
    PyErr_NoMemory();
  }
}

}  // namespace velmora::party
