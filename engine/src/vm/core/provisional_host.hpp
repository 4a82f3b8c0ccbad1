#pragma once
// A small Python-backed host for the `VM` class and `VMFunction` calls until
// the object model's hosts take over: globals in a Python dict (falling back
// to builtins), Python's operators, attributes, items and iteration.
#include <memory>

#include "engine/src/vm/host.hpp"

namespace ombrel {

std::unique_ptr<VMHost> make_provisional_host(PyObject* globals, PyObject* context);

}  // namespace ombrel
