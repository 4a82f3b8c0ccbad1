// `Op`: one IR operation as a Python object (number, operands, tail flag,
// source range). The tree-walking executor runs them, the IR conversions read
// and build them, and the control-flow graph copies their records.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/binding/class.hpp"

namespace ombrel {

struct OpRecord {
  std::int32_t ident = 0;
  py::Owned args;    // as a rule a tuple or list of child nodes
  py::Owned kwargs;  // as a rule a dict
  bool tail = false;
  std::int64_t start_byte = -1;
  std::int64_t end_byte = -1;
};

// "Op { ident: 1, args: Py(0x...), kwargs: Py(0x...), tail: false, start_byte: -1, end_byte: -1 }"
std::string debug_text(const OpRecord& op);

// The number of an opcode name ("add", "BIT_XOR", "set_local") from the
// package's OpCode enum; Python's own error when the enum lacks it.
py::Result<std::int32_t> resolve_opcode_name(PyObject* name);
// The enum member's name for a number, or nothing (no error left set).
std::optional<std::string> opcode_member_name(std::int32_t ident);

struct OpClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::Op);
  using Record = OpRecord;
  // Borrowed only by attached threads (the evaluator, compilers, Python calls).
  static constexpr bool attached_only = true;
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using OpType = py::Class<OpClass>;

// A new `Op` of the engine's class.
py::Result<PyObject*> new_op(OpRecord&& rec);

}  // namespace ombrel
