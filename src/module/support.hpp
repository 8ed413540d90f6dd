#pragma once

// Small pieces shared by the module's files: C strings from the message texts, interned
// attribute names, type names for messages, and moving a pending Python error around.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "module/py_ref.hpp"

namespace velmora::module {

// The C-API wants NUL-terminated texts; the message constants are views of literals, and
// this proves at compile time that the NUL is there.
consteval const char* c_text(std::string_view text) {
  if (text.data()[text.size()] != '\0') {
    throw "text is not NUL-terminated";
  }
  return text.data();
}

std::string decimal(std::uint64_t value);

// Sets a Python error of the given type with the text as its message.
void set_error(Borrowed type, std::string_view text);

// A Python str made from a template whose earlier "{}" take the words and whose last "{}"
// takes a Python str as it is: keyword names and exception texts may hold lone surrogates,
// which have no UTF-8 form. Empty with an error set on failure.
Ref compose(std::string_view text, std::initializer_list<std::string_view> words, Borrowed last);

enum class AttributeName { kName, kAll, kQualname };
// Interned once per process and never released. Null with an error set on failure.
Borrowed interned(AttributeName name);

// The __qualname__ of the object's type, or a fixed stand-in when that cannot be read.
// Never leaves an error set.
std::string type_name(Borrowed object);

// The UTF-8 form of a str, with unencodable characters escaped. Never leaves an error set;
// gives the fallback when the object cannot be rendered.
std::string utf8_text(Borrowed text, std::string_view fallback);

// A pending Python error, taken off the thread and normalised, so it can be inspected and
// put back unchanged.
struct PendingError {
  Ref type;
  Ref value;
  Ref traceback;
};
PendingError take_error();
void restore_error(PendingError error);

}  // namespace velmora::module
