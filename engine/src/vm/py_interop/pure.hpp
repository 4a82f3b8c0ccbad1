#pragma once
// Values of the Python-free model (the pure compiler's constants, plugin
// values) as main-VM values.
#include <cstdint>
#include <functional>

#include "engine/src/binding/py.hpp"
#include "engine/src/value/value.hpp"
#include "engine/src/vm/code/code_object.hpp"
#include "vm/src/value/pure_value.hpp"

namespace ombrel {

// The code record of nested function `index` of the same compilation.
using NestedCode = std::function<py::Result<CodeRef>(uint32_t index)>;

// A new `Value` (one count) for a borrowed pure value: numbers, booleans and
// nil stay immediate; strings, bytes and containers become Python objects;
// a function index below `nested_count` becomes a CodeObject made by
// `nested`, any other index a function handle. Enum symbols, structs, types
// and other extended objects fail with TypeError.
py::Result<Value> vm_value_to_py(PureValue v, size_t nested_count, const NestedCode& nested);
// A new Python object for a pure value (no function indices allowed).
py::Result<PyObject*> pure_to_object(PureValue v, size_t nested_count, const NestedCode& nested);

}  // namespace ombrel
