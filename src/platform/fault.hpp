#pragma once

#include <cstddef>
#include <exception>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif
#include <string>

namespace velmora {

// Where a check failed. Built from the compiler's __builtin_FILE/__builtin_LINE, which gcc
// and clang both provide (std::source_location needs a newer clang than Debian's).
struct SourcePosition {
  const char* file;
  unsigned line;

  constexpr SourcePosition(const char* file_name, unsigned line_number) noexcept
      : file(file_name), line(line_number) {}
#if defined(__cpp_lib_source_location)
  // Lets code that holds a std::source_location pass it on unchanged.
  constexpr SourcePosition(std::source_location where) noexcept  // NOLINT: implicit on purpose
      : file(where.file_name()), line(static_cast<unsigned>(where.line())) {}
#endif

  static constexpr SourcePosition current(const char* file_name = __builtin_FILE(),
                                          unsigned line_number = __builtin_LINE()) noexcept {
    return SourcePosition(file_name, line_number);
  }
};

// The one error type of the core: a failed check inside an operation. It carries a
// fixed text (never a secret) and the source position of the check, for the one-line
// diagnostic that the module writes before raising the panic exception.
class Fault : public std::exception {
 public:
  explicit Fault(std::string message, SourcePosition where = SourcePosition::current());

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const char* file() const noexcept { return file_; }
  unsigned line() const noexcept { return line_; }

 private:
  std::string message_;
  const char* file_;
  unsigned line_;
};

// Two entries whose key bytes are equal can never share one store. It is a Fault so that
// nothing but Faults leaves the core, but the module reports it as a ValueError: it is a
// property of the caller's rows, found before any randomness is drawn.
class DuplicateKeyFault : public Fault {
 public:
  DuplicateKeyFault(std::size_t first, std::size_t second,
                    SourcePosition where = SourcePosition::current());

  std::size_t first() const noexcept { return first_; }
  std::size_t second() const noexcept { return second_; }

 private:
  std::size_t first_;
  std::size_t second_;
};

[[noreturn]] void fail(std::string message, SourcePosition where = SourcePosition::current());

}  // namespace velmora
