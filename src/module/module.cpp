// The module's entry point: single-phase initialisation that attaches the seven functions
// and records them in __all__.

#include <atomic>
#include <string>

#include "module/functions.hpp"
#include "module/guard.hpp"
#include "module/py_ref.hpp"
#include "module/support.hpp"
#include "platform/fault.hpp"
#include "platform/messages.hpp"

namespace velmora::module {

namespace {

// Set by the first initialisation and never reset: the core keeps process-wide state (the
// worker pool, the panic class), so a second module object in the same process is refused.
std::atomic<bool> initialised{false};

PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "velmora",
    .m_doc = c_text(messages::kModuleDoc),
    .m_size = 0,           // no per-module state
    .m_methods = nullptr,  // functions are attached one by one during initialisation
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

// The module's __all__, made an empty list if it has none yet.
Ref all_list(Borrowed module) {
  Borrowed all_name = interned(AttributeName::kAll);
  if (all_name == nullptr) {
    return {};
  }
  Ref all(PyObject_GetAttr(module, all_name));
  if (!all) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError) == 0) {
      return {};
    }
    PyErr_Clear();
    all.reset(PyList_New(0));
    if (!all || PyObject_SetAttr(module, all_name, all.get()) < 0) {
      return {};
    }
  }
  if (!PyList_Check(all.get())) {
    set_error(PyExc_TypeError, messages::kAllNotList);
    return {};
  }
  return all;
}

// Makes the function object, adds its name to __all__ and sets it as a module attribute.
bool attach(Borrowed module, Borrowed module_name, PyMethodDef& method) {
  Ref function(PyCFunction_NewEx(&method, module, module_name));
  if (!function) {
    return false;
  }
  Borrowed name_attribute = interned(AttributeName::kName);
  if (name_attribute == nullptr) {
    return false;
  }
  Ref name(PyObject_GetAttr(function.get(), name_attribute));
  if (!name) {
    return false;
  }
  Ref all = all_list(module);
  if (!all) {
    return false;
  }
  if (PyList_Append(all.get(), name.get()) < 0) {
    PendingError error = take_error();
    Ref repr(error.value ? PyObject_Repr(error.value.get()) : nullptr);
    if (!repr) {
      PyErr_Clear();
    }
    fail(messages::fill(messages::kAppendAllFailed,
                        {utf8_text(repr.get(), messages::kTypeNameFailed)}));
  }
  return PyObject_SetAttr(module, name.get(), function.get()) == 0;
}

Ref initialise() {
  // PyModule_Create passes PYTHON_API_VERSION in a build for one interpreter and
  // PYTHON_ABI_VERSION in the abi3 build (Py_LIMITED_API), so the interpreter can tell which.
  Ref module(PyModule_Create(&definition));
  if (!module) {
    return {};
  }
  if (initialised.exchange(true)) {
    set_error(PyExc_ImportError, messages::kReinitialised);
    return {};
  }
  Ref module_name(PyModule_GetNameObject(module.get()));
  if (!module_name) {
    return {};
  }
  for (PyMethodDef& method : function_table()) {
    if (!attach(module.get(), module_name.get(), method)) {
      return {};
    }
  }
  return module;
}

}  // namespace

}  // namespace velmora::module

PyMODINIT_FUNC PyInit_velmora() {
  return velmora::module::guarded([] { return velmora::module::initialise(); });
}
