/*
 * Helpers that make message texts and move the interpreter's pending error about. Those returning
 * a std::string for a Python object clear their own failures and give a substitute text, while
 * those that make a Python str leave the failure pending. Clearing would also wipe an earlier
 * error, so a caller that still needs one takes it off the thread first.
 */
#include "module/support.hpp"

#include <array>
#include <charconv>

#include "module/c_api.hpp"
#include "platform/messages.hpp"

namespace velmora::module {

std::string decimal(std::uint64_t value) {
  // The largest value, 18446744073709551615, has 20 digits, so to_chars cannot run out of room.
  std::array<char, 24> digits{};
  auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  return std::string(digits.data(), end);
}

void set_error(Borrowed type, std::string_view text) {
  Ref message(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  // If the text is not valid UTF-8, the decoder's error stays pending instead of the requested
  // one.
  if (!message) {
    return;
  }
  PyErr_SetObject(type, message.get());
}

Ref compose(std::string_view text, std::initializer_list<std::string_view> words, Borrowed last) {
  // Splits at the last "{}", which the template must have: "a {} b {}!" gives at = 7, the head "a
  // {} b " for the words and the tail "!".
  auto at = text.rfind("{}");
  std::string head = messages::fill(text.substr(0, at), words);
  std::string tail(text.substr(at + 2));
  // %s copies its argument verbatim (as UTF-8), so a '%' in the words would be harmless.
  return Ref(PyUnicode_FromFormat("%s%U%s", head.c_str(), last, tail.c_str()));
}

Borrowed interned(AttributeName name) {
  static constexpr std::array<const char*, 3> kTexts = {"__name__", "__all__", "__qualname__"};
  // Process-wide: created under the interpreter lock on first use, kept until exit.
  static std::array<PyObject*, 3> strings{};
  // The enumerator's value is the index, so kTexts must keep the order of AttributeName.
  auto index = static_cast<std::size_t>(name);
  // A failed creation leaves the slot null, so the next call tries again.
  if (strings[index] == nullptr) {
    strings[index] = PyUnicode_InternFromString(kTexts[index]);
  }
  return strings[index];
}

std::string type_name(Borrowed object) {
  Borrowed attribute = interned(AttributeName::kQualname);
  if (attribute == nullptr) {
    PyErr_Clear();
    return std::string(messages::kTypeNameFailed);
  }
  Ref name(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(object)), attribute));
  if (!name) {
    PyErr_Clear();
    return std::string(messages::kTypeNameFailed);
  }
  Py_ssize_t size = 0;
  // A metaclass may supply a __qualname__ that is no str, or one with lone surrogates; both fail
  // here.
  const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return std::string(messages::kTypeNameFailed);
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::string utf8_text(Borrowed text, std::string_view fallback) {
  if (text == nullptr) {
    return std::string(fallback);
  }
  Ref encoded(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
  if (!encoded) {
    PyErr_Clear();
    return std::string(fallback);
  }
  return std::string(c_api::bytes_data(encoded.get()),
                     static_cast<std::size_t>(c_api::bytes_size(encoded.get())));
}

PendingError take_error() {
  PendingError error;
#if PY_VERSION_HEX >= 0x030C0000 && (!defined(Py_LIMITED_API) || Py_LIMITED_API >= 0x030C0000)
  error.value.reset(PyErr_GetRaisedException());
  if (error.value) {
    error.type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(error.value.get())));
    error.traceback.reset(PyException_GetTraceback(error.value.get()));
  }
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // A fetched value may still be null or a bare argument; normalising makes it an exception
  // instance, whose type and cause can be read.
  PyErr_NormalizeException(&type, &value, &traceback);
  error.type.reset(type);
  error.value.reset(value);
  error.traceback.reset(traceback);
#endif
  return error;
}

void restore_error(PendingError error) {
  // PyErr_Restore steals all three references, hence release(); three nulls clear the error
  // indicator.
  PyErr_Restore(error.type.release(), error.value.release(), error.traceback.release());
}

}  // namespace velmora::module
