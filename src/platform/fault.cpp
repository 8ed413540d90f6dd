#include "platform/fault.hpp"

#include <utility>

#include "platform/messages.hpp"

namespace velmora {

Fault::Fault(std::string message, SourcePosition where)
    : message_(std::move(message)), file_(where.file), line_(where.line) {}

DuplicateKeyFault::DuplicateKeyFault(std::size_t first, std::size_t second, SourcePosition where)
    : Fault(messages::fill(messages::kDuplicateKeys, {first, second}), where),
      first_(first),
      second_(second) {}

void fail(std::string message, SourcePosition where) { throw Fault(std::move(message), where); }

}  // namespace velmora
