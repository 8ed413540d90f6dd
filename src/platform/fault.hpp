#pragma once

#include <cstddef>
#include <exception>
#include <source_location>
#include <string>

namespace velmora {

// The one error type of the core: a failed check inside an operation. It carries a
// fixed text (never a secret) and the source position of the check, for the one-line
// diagnostic that the module writes before raising the panic exception.
class Fault : public std::exception {
 public:
  explicit Fault(std::string message, std::source_location where = std::source_location::current());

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
                    std::source_location where = std::source_location::current());

  std::size_t first() const noexcept { return first_; }
  std::size_t second() const noexcept { return second_; }

 private:
  std::size_t first_;
  std::size_t second_;
};

[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

}  // namespace velmora
