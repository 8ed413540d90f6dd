#include "platform/fault.hpp"

#include <utility>

#include "platform/messages.hpp"

namespace velmora {

Fault::Fault(std::string message, std::source_location where)
    : message_(std::move(message)), file_(where.file_name()), line_(where.line()) {}

DuplicateKeyFault::DuplicateKeyFault(std::size_t first, std::size_t second,
                                     std::source_location where)
    : Fault(messages::fill(messages::kDuplicateKeys, {first, second}), where),
      first_(first),
      second_(second) {}

void fail(std::string message, std::source_location where) {
  throw Fault(std::move(message), where);
}

}  // namespace velmora
