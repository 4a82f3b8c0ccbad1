#pragma once
// The Python class `Compiler`: one unified compiler state per object, reused
// by every call under the object's exclusive borrow.
#include <Python.h>

#include <memory>

#include "engine/src/binding/class.hpp"
#include "engine/src/vm/compile/unified_compiler.hpp"

namespace ombrel {

struct CompilerRecord {
  std::unique_ptr<UnifiedCompiler> compiler = std::make_unique<UnifiedCompiler>();
};
struct CompilerClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::Compiler);
  using Record = CompilerRecord;
  static PyMethodDef* methods();
  static void slots(std::vector<PyType_Slot>& s);
};
using CompilerType = py::Class<CompilerClass>;

}  // namespace ombrel
