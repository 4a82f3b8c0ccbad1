#pragma once
// Python objects to frozen values and back, as a `FrozenValue` tree (for the
// VM's values) or straight to and from the compact encoding (`freeze`,
// `thaw`). Both roads walk objects by the same rules, so they agree on
// bytes, errors and results. The caller holds the interpreter lock.
#include <Python.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "engine/src/value/py_error.hpp"
#include "vm/src/freeze/frozen_value.hpp"

namespace ombrel {

// None, bool, int (64-bit), float, str, bytes, list, tuple, dict, set,
// frozenset and the program's own objects (below); anything else is a
// TypeError "cannot freeze type '{}'".
std::expected<FrozenValue, PyError> python_to_frozen(PyObject* object);
// A new reference, or null with a Python error set (an unhashable dict key
// or set member, say).
PyObject* frozen_to_python(const FrozenValue& frozen);

// The encoding of `object` appended to `out`; false with the Python error set.
bool freeze_to_bytes(PyObject* object, std::vector<std::uint8_t>& out);
// The object encoded at the start of the bytes (the rest is ignored); null
// with the error set: RuntimeError "serialization error: {}" for bytes that
// do not decode.
PyObject* thaw_from_bytes(const std::uint8_t* data, std::size_t size);

// `freeze(obj)` and `thaw(data)` of the module.
PyMethodDef* freeze_function_defs();

// The program's own objects (enum variants, struct instances and union
// variants) freeze and thaw through the object model, which lies above this
// layer and installs these when it is loaded.
struct ProgramObjectFreezing {
  // The frozen form of `object` when it is one of them; none for any other
  // object (no error set); an error for one that cannot be frozen.
  std::optional<std::expected<FrozenValue, PyError>> (*freeze)(PyObject* object) = nullptr;
  // A new object for an Enum or a Struct value; null with the error set.
  PyObject* (*thaw)(const FrozenValue& value) = nullptr;
};
void install_program_object_freezing(ProgramObjectFreezing hooks);

}  // namespace ombrel
