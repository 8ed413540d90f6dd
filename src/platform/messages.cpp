#include "platform/messages.hpp"

#include <charconv>

namespace velmora::messages {

namespace {

template <typename Value, typename Append>
std::string fill_with(std::string_view text, std::initializer_list<Value> values, Append append) {
  std::string out;
  out.reserve(text.size() + 16 * values.size());
  auto next = values.begin();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '}' && next != values.end()) {
      append(out, *next++);
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::string fill(std::string_view text, std::initializer_list<std::uint64_t> numbers) {
  return fill_with(text, numbers, [](std::string& out, std::uint64_t value) {
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
  });
}

std::string fill(std::string_view text, std::initializer_list<std::string_view> words) {
  return fill_with(text, words, [](std::string& out, std::string_view word) { out.append(word); });
}

}  // namespace velmora::messages
