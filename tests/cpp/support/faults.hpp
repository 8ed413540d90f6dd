#pragma once

// The one way the tests read a Fault: the message of the Fault an action throws.

#include <string>

#include "platform/fault.hpp"

namespace velmora::test {

// The message of the Fault that action throws, or "no fault" when it returns.
template <typename Action>
std::string fault_message(Action&& action) {
  try {
    action();
  } catch (const Fault& fault) {
    return fault.message();
  }
  return "no fault";
}

}  // namespace velmora::test
