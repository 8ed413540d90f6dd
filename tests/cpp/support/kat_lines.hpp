#pragma once

// A reader for the line-based known-answer files in tests/vectors: lines starting with '#'
// and blank lines are skipped; every other line is one case made of space-separated
// key=value fields (a value may be empty). Throws std::runtime_error on a field without '='.
//
//   std::optional<std::vector<kat::Case>> cases = kat::read_file(path);  // none when absent
//   for (const kat::Case& c : *cases) { c.at("public"); c.has("signature"); c.where(); }

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::test::kat {

struct Case {
  int line = 0;
  std::vector<std::pair<std::string, std::string>> fields;

  const std::string* find(std::string_view key) const {
    for (const auto& [name, value] : fields) {
      if (name == key) {
        return &value;
      }
    }
    return nullptr;
  }
  bool has(std::string_view key) const { return find(key) != nullptr; }
  const std::string& at(std::string_view key) const {
    const std::string* value = find(key);
    if (value == nullptr) {
      throw std::runtime_error(where() + ": no field " + std::string(key));
    }
    return *value;
  }
  // "line N" plus the name field when there is one, for test traces.
  std::string where() const {
    const std::string* name = find("name");
    return "line " + std::to_string(line) + (name != nullptr ? " (" + *name + ")" : "");
  }
};

inline std::optional<std::vector<Case>> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return std::nullopt;
  }
  std::vector<Case> cases;
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    if (text.empty() || text[0] == '#' || text.find_first_not_of(" \t\r") == std::string::npos) {
      continue;
    }
    Case c;
    c.line = line;
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
      const std::size_t eq = word.find('=');
      if (eq == std::string::npos) {
        throw std::runtime_error(path + ":" + std::to_string(line) + ": field without '='");
      }
      c.fields.emplace_back(word.substr(0, eq), word.substr(eq + 1));
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

}  // namespace velmora::test::kat
