/*
 * Parses JSON text in one forward pass by recursive descent and builds a tree of nodes that own
 * their text and children. The parser keeps a single offset into a view of the text and, as a
 * friend, fills the private fields of each node directly. Callers then read the tree through
 * accessors that check the node's kind first and throw on a mismatch.
 */
#pragma once

// A small JSON reader for known-answer files in the tests: objects, arrays, strings
// (with the usual escapes; \u escapes below 0x80 only), numbers kept as their text, true,
// false, null. Throws std::runtime_error on malformed input. Not for untrusted data.
//
//   std::optional<json::Value> doc = json::read_file(path);   // none when the file is absent
//   for (const json::Value& group : doc->at("testGroups").items()) { ... }
//   const std::string& hex = test.at("public").str();  test.at("tcId").integer();

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test::json {

// One node type serves all kinds: kind_ decides which of text_, items_ and members_ carries the
// content, and the others stay empty.
class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }

  // A string's text, or a number's text as written.
  const std::string& str() const {
    expect(kind_ == Kind::kString || kind_ == Kind::kNumber, "a string");
    return text_;
  }
  std::int64_t integer() const {
    expect(kind_ == Kind::kNumber, "a number");
    return std::stoll(text_);
  }
  bool boolean() const {
    expect(kind_ == Kind::kBool, "a boolean");
    return text_ == "true";
  }
  const std::vector<Value>& items() const {
    expect(kind_ == Kind::kArray, "an array");
    return items_;
  }
  // Members of an object, in file order.
  const std::vector<std::pair<std::string, Value>>& members() const {
    expect(kind_ == Kind::kObject, "an object");
    return members_;
  }
  // Scans in file order, so the first of two members with the same name wins, though members()
  // still lists both. The pointer refers into this Value and must not outlive it.
  const Value* find(std::string_view key) const {
    expect(kind_ == Kind::kObject, "an object");
    for (const auto& [name, value] : members_) {
      if (name == key) {
        return &value;
      }
    }
    return nullptr;
  }
  const Value& at(std::string_view key) const {
    const Value* value = find(key);
    if (value == nullptr) {
      throw std::runtime_error("json: no member \"" + std::string(key) + "\"");
    }
    return *value;
  }

 private:
  friend class Parser;
  void expect(bool ok, const char* what) const {
    if (!ok) {
      throw std::runtime_error(std::string("json: value is not ") + what);
    }
  }

  // The parser relies on this default: for the word null it returns the Value untouched.
  Kind kind_ = Kind::kNull;
  std::string text_;
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Value parse_document() {
    Value value = parse_value();
    // peek() would not do here, because it fails at the end of the text, which is the good case.
    skip_space();
    if (pos_ != text_.size()) {
      fail("trailing characters");
    }
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("json: " + what + " at offset " + std::to_string(pos_));
  }

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\t')) {
      ++pos_;
    }
  }

  // Skips white space first and leaves pos_ on the character it returns, so callers can compare it
  // at once and step over it themselves.
  char peek() {
    skip_space();
    if (pos_ >= text_.size()) {
      fail("unexpected end");
    }
    return text_[pos_];
  }

  void take(char c) {
    if (peek() != c) {
      fail(std::string("expected '") + c + "'");
    }
    ++pos_;
  }

  // substr shortens the piece near the end of the text, so a cut-off word simply does not match.
  // Only a prefix is compared: in "truex" the x is left for the caller's next check to reject.
  bool take_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  // Calls itself for each nested array element or member value, so stack depth grows with the
  // nesting of the input.
  Value parse_value() {
    Value value;
    const char c = peek();
    if (c == '{') {
      value.kind_ = Value::Kind::kObject;
      ++pos_;
      if (peek() == '}') {
        ++pos_;
        return value;
      }
      while (true) {
        // A key must open with a quote, which also rejects a trailing comma: in {"a":1,} the
        // closing brace arrives where a key is expected.
        std::string key = parse_string();
        take(':');
        value.members_.emplace_back(std::move(key), parse_value());
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        take('}');
        return value;
      }
    }
    if (c == '[') {
      value.kind_ = Value::Kind::kArray;
      ++pos_;
      if (peek() == ']') {
        ++pos_;
        return value;
      }
      while (true) {
        // After a comma another value is required, so [1,] fails on the bracket as an unexpected
        // character.
        value.items_.push_back(parse_value());
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        take(']');
        return value;
      }
    }
    if (c == '"') {
      value.kind_ = Value::Kind::kString;
      value.text_ = parse_string();
      return value;
    }
    for (const std::string_view word : {std::string_view("true"), std::string_view("false")}) {
      if (take_word(word)) {
        value.kind_ = Value::Kind::kBool;
        value.text_ = std::string(word);
        return value;
      }
    }
    if (take_word("null")) {
      return value;
    }
    // The longest run of number characters is taken as it stands; conversion waits until integer()
    // is called.
    const std::size_t start = pos_;
    while (pos_ < text_.size() &&
           std::string_view("+-0123456789.eE").find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
    }
    if (pos_ == start) {
      fail("unexpected character");
    }
    value.kind_ = Value::Kind::kNumber;
    value.text_ = std::string(text_.substr(start, pos_ - start));
    return value;
  }

  std::string parse_string() {
    take('"');
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) {
        fail("unterminated string");
      }
      // Reads text_ directly instead of through peek(), since white space inside a string belongs
      // to it.
      const char c = text_[pos_++];
      if (c == '"') {
        return out;
      }
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) {
        fail("unterminated escape");
      }
      const char e = text_[pos_++];
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'u': {
          // Checked beforehand because substr would quietly return fewer than four digits at the
          // end of the text.
          if (pos_ + 4 > text_.size()) {
            fail("short \\u escape");
          }
          const unsigned code = std::stoul(std::string(text_.substr(pos_, 4)), nullptr, 16);
          if (code >= 0x80) {
            fail("\\u escape beyond ASCII");
          }
          out.push_back(static_cast<char>(code));
          pos_ += 4;
          break;
        }
        default:
          out.push_back(e);  // \" \\ \/
      }
    }
  }

  // Only a view, so the text must stay alive while parsing runs; finished Values hold copies and
  // do not need it.
  std::string_view text_;
  std::size_t pos_ = 0;
};

inline Value parse(std::string_view text) { return Parser(text).parse_document(); }

// None when the file cannot be opened; throws when it is not valid JSON.
inline std::optional<Value> read_file(const std::string& path) {
  // Binary mode avoids newline translation, so offsets in error messages count the file's real
  // bytes.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return parse(buffer.str());
}

}  // namespace velmora::test::json
