#include "module/binding.hpp"

#include <cstring>
#include <string>
#include <string_view>

#include "module/c_api.hpp"
#include "module/support.hpp"
#include "platform/messages.hpp"

namespace velmora::module {

namespace {

// The slot of the parameter with this UTF-8 name, or parameters.size() when there is none.
// A name that has no UTF-8 form matches no parameter.
std::size_t find_parameter(const Signature& signature, Borrowed keyword) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(keyword, &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return signature.parameters.size();
  }
  std::string_view name(utf8, static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
    if (name == signature.parameters[i]) {
      return i;
    }
  }
  return signature.parameters.size();
}

// A TypeError whose message ends in the str() of the keyword name.
void keyword_error(std::string_view text, const Signature& signature, Borrowed keyword) {
  Ref name(PyObject_Str(keyword));
  if (!name) {
    return;
  }
  Ref message = compose(text, {signature.name}, name.get());
  if (!message) {
    return;
  }
  PyErr_SetObject(PyExc_TypeError, message.get());
}

void too_many_positional(const Signature& signature, Py_ssize_t positional) {
  std::string given = decimal(static_cast<std::uint64_t>(positional));
  std::string_view verb = positional == 1 ? messages::kWas : messages::kWere;
  std::string most = decimal(signature.parameters.size());
  if (signature.required == signature.parameters.size()) {
    set_error(PyExc_TypeError,
              messages::fill(messages::kTooManyPositional, {signature.name, most, given, verb}));
  } else {
    std::string least = decimal(signature.required);
    set_error(PyExc_TypeError, messages::fill(messages::kTooManyPositionalRange,
                                              {signature.name, least, most, given, verb}));
  }
}

// Names every empty required slot, quoted, joined with an Oxford comma from three on.
void missing_arguments(const Signature& signature, std::span<Borrowed> slots) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < signature.required; ++i) {
    count += slots[i] == nullptr ? 1 : 0;
  }
  std::string list;
  std::size_t listed = 0;
  for (std::size_t i = 0; i < signature.required; ++i) {
    if (slots[i] != nullptr) {
      continue;
    }
    if (listed > 0) {
      list += count == 2            ? messages::kListPair
              : listed == count - 1 ? messages::kListLast
                                    : messages::kListComma;
    }
    list += messages::fill(messages::kQuotedName, {std::string_view(signature.parameters[i])});
    ++listed;
  }
  std::string_view noun = count == 1 ? messages::kArgument : messages::kArguments;
  set_error(PyExc_TypeError,
            messages::fill(messages::kMissingArguments,
                           {signature.name, decimal(count), messages::kPositional, noun, list}));
}

}  // namespace

bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t positional,
                    Borrowed keyword_names, std::span<Borrowed> slots) {
  std::size_t parameters = signature.parameters.size();
  if (static_cast<std::size_t>(positional) > parameters) {
    too_many_positional(signature, positional);
    return false;
  }
  for (Py_ssize_t i = 0; i < positional; ++i) {
    slots[static_cast<std::size_t>(i)] = args[i];
  }

  Py_ssize_t keywords = keyword_names == nullptr ? 0 : c_api::tuple_size(keyword_names);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    Borrowed keyword = c_api::tuple_item(keyword_names, k);
    std::size_t slot = find_parameter(signature, keyword);
    if (slot == parameters) {
      keyword_error(messages::kUnexpectedKeyword, signature, keyword);
      return false;
    }
    if (slots[slot] != nullptr) {
      keyword_error(messages::kMultipleValues, signature, keyword);
      return false;
    }
    slots[slot] = args[positional + k];
  }

  if (static_cast<std::size_t>(positional) < signature.required) {
    for (std::size_t i = 0; i < signature.required; ++i) {
      if (slots[i] == nullptr) {
        missing_arguments(signature, slots);
        return false;
      }
    }
  }
  return true;
}

}  // namespace velmora::module
