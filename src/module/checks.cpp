/*
 * Turns Python bytes arguments into borrowed views, or ends the operation with a Fault. Both bytes
 * checks test the type before they reach the shared accessor, and differ only in what a failure
 * message shows. The scalar check builds on the secret one and adds the length.
 */
#include "module/checks.hpp"

#include <string>

#include "module/rendering.hpp"
#include "platform/fault.hpp"
#include "platform/messages.hpp"

namespace velmora::module {

namespace {

// The type must be checked first, as these macros read the object's layout unchecked. The span
// holds no reference, so the object must outlive it.
std::span<const std::uint8_t> contents(Borrowed bytes) {
  return std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes)),
      static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
}

}  // namespace

std::span<const std::uint8_t> require_bytes(Borrowed object, std::string_view message,
                                            SourcePosition where) {
  if (!PyBytes_Check(object)) {
    std::string failure =
        messages::fill(messages::kFailedBytesConversion, {argument_rendering(object)});
    fail(messages::fill(messages::kFailedCheck, {message, failure}), where);
  }
  return contents(object);
}

std::span<const std::uint8_t> require_secret_bytes(Borrowed object, std::string_view message,
                                                   SourcePosition where) {
  if (!PyBytes_Check(object)) {
    std::string failure =
        messages::fill(messages::kFailedSecretConversion, {shown_type_name(object)});
    fail(messages::fill(messages::kFailedCheck, {message, failure}), where);
  }
  return contents(object);
}

Scalar require_key_scalar(Borrowed object, std::string_view message, SourcePosition where) {
  // Passing where on makes a type fault name the caller's position, not this line.
  std::span<const std::uint8_t> key = require_secret_bytes(object, message, where);
  // Must precede first(), which requires that many bytes; a key of 31 or 33 bytes faults, showing
  // only the lengths.
  if (key.size() != kScalarBytes) {
    fail(messages::fill(messages::kSliceLength, {key.size(), kScalarBytes}), where);
  }
  return key_scalar(key.first<kScalarBytes>());
}

}  // namespace velmora::module
