#pragma once
// Raising the engine's fault exception (outside the Exception hierarchy) for
// faults the code treats as impossible.
#include <string_view>

#include "vm/src/value/internal_fault.hpp"

namespace ombrel {

// Sets the fault exception with the message as the current Python error.
void raise_engine_fault(std::string_view message);

}  // namespace ombrel
