#pragma once
// Frozen values to and from Python objects. The caller holds the
// interpreter lock.
#include <expected>

#include "engine/src/value/py_error.hpp"
#include "vm/src/freeze/frozen_value.hpp"

namespace ombrel {

// None, bool, int (64-bit), float, str, bytes, list, tuple, dict, set and
// frozenset; anything else is a TypeError.
std::expected<FrozenValue, PyError> python_to_frozen(PyObject* object);
// A new reference, or null with a Python error set (an unhashable dict key
// or set member, say).
PyObject* frozen_to_python(const FrozenValue& frozen);

}  // namespace ombrel
