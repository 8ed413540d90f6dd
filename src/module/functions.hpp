#pragma once

// The module's seven functions, as method definitions in the order they are attached.

#include <span>

#include "module/py_ref.hpp"

namespace velmora::module {

std::span<PyMethodDef> function_table();

}  // namespace velmora::module
