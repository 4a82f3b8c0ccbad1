#pragma once
// The globals of a standalone run: the builtins, the language's own helper
// functions, META, ND, RUNTIME and import.
#include <Python.h>

#include <memory>

#include "engine/src/vm/host/hosts.hpp"

namespace ombrel {

// A host over fresh globals filled with the builtins; `context` may be null.
std::expected<std::unique_ptr<StandaloneHost>, PyError> build_standalone_globals(PyObject* context);

}  // namespace ombrel
