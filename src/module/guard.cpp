#include "module/guard.hpp"

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "module/support.hpp"
#include "platform/fault.hpp"
#include "platform/messages.hpp"

namespace velmora::module {

namespace {

// The panic exception class: made on the first fault, kept for the life of the process and
// deliberately not a module attribute. Null with an error set if it cannot be made.
Borrowed panic_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(c_text(messages::kPanicName), c_text(messages::kPanicDoc),
                                     PyExc_BaseException, nullptr);
  }
  return type;
}

// The fault's file from src/ on (the build's absolute paths say nothing to a reader).
std::string_view source_path(std::string_view file) {
  if (auto at = file.rfind("/src/"); at != std::string_view::npos) {
    return file.substr(at + 1);
  }
  if (auto slash = file.find_last_of("/\\"); slash != std::string_view::npos) {
    return file.substr(slash + 1);
  }
  return file;
}

// One line, with every control character escaped: a message may carry text of the caller's
// (a rendering of an argument), and nothing of it may break the line or reach a terminal raw.
void write_diagnostic(const Fault& fault) {
  std::string line = messages::escape_controls(messages::fill(
      messages::kDiagnostic, {source_path(fault.file()), decimal(fault.line()), fault.message()}));
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void raise_panic(std::string_view message) {
  Borrowed type = panic_type();
  if (type == nullptr) {
    return;
  }
  Ref text(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) {
    return;
  }
  Ref instance(PyObject_CallOneArg(type, text.get()));
  if (!instance) {
    return;
  }
  PyErr_SetObject(type, instance.get());
}

}  // namespace

void raise_current_exception() noexcept {
  try {
    try {
      throw;
    } catch (const DuplicateKeyFault& fault) {
      set_error(PyExc_ValueError, fault.message());
    } catch (const Fault& fault) {
      write_diagnostic(fault);
      raise_panic(fault.message());
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (...) {
      // The core throws nothing but Fault; anything else is a defect, still not allowed to
      // unwind into the interpreter.
      raise_panic(messages::kPanicFallback);
    }
  } catch (...) {
    // Reporting the exception failed itself, which only running out of memory can do.
    PyErr_NoMemory();
  }
}

void raise_missing_error() noexcept { set_error(PyExc_SystemError, messages::kNoErrorSet); }

}  // namespace velmora::module
