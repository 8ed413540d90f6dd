/*
 * Builds message text in two ways: both fill overloads hand their own append step to one
 * template-scanning loop, while escape_controls walks UTF-8 bytes and holds its output to a limit
 * counted in characters.
 */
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
    // Once the values run out, a further {} is copied as it stands; values left over are ignored.
    // Inserted text is not scanned again, so a word containing {} stays whole.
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
    // A 64-bit value has at most 20 decimal digits, so to_chars always has room.
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
  });
}

std::string fill(std::string_view text, std::initializer_list<std::string_view> words) {
  return fill_with(text, words, [](std::string& out, std::string_view word) { out.append(word); });
}

Escaped escape_controls(std::string_view text, std::size_t max_characters) {
  static constexpr char kHex[] = "0123456789abcdef";
  Escaped out;
  out.text.reserve(text.size() < max_characters ? text.size() : max_characters);
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xc0) == 0x80) {
      out.text.push_back(text[i]);  // the rest of a character already counted
      continue;
    }
    char escape[4] = {'\\', 0, 0, 0};
    std::size_t escape_size = 0;
    if (byte < 0x20 || byte == 0x7f ||
        (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) < 0xa0)) {
      // For C2 85 the second byte is the code point itself, giving \x85. A newline gives \n: its
      // size of 2 leaves the hex digits out.
      unsigned control = byte == 0xc2 ? static_cast<unsigned char>(text[i + 1]) : byte;
      escape_size = control == '\n' || control == '\r' || control == '\t' ? 2 : 4;
      escape[1] = control == '\n' ? 'n' : control == '\r' ? 'r' : control == '\t' ? 't' : 'x';
      escape[2] = kHex[control >> 4];
      escape[3] = kHex[control & 0xf];
    }
    // An escape goes in whole or not at all: with 8 of 10 characters used, \x1b needs 4 more and
    // ends the text.
    if (characters + (escape_size == 0 ? 1 : escape_size) > max_characters) {
      out.cut = true;
      break;
    }
    if (escape_size == 0) {
      out.text.push_back(text[i]);
      ++characters;
    } else {
      out.text.append(escape, escape_size);
      characters += escape_size;
      i += byte == 0xc2 ? 1 : 0;  // C1 controls take two bytes in UTF-8: C2 80 to C2 9F
    }
  }
  return out;
}

std::string escape_controls(std::string_view text) {
  // npos is the largest size_t, so the text is never cut.
  return escape_controls(text, std::string_view::npos).text;
}

}  // namespace velmora::messages
