#pragma once
// The unified compiler: the same emitter core as the pure compiler, over
// operand items that are pure IR nodes or Python node objects (`Op`, `Ref`,
// `Call`, `Broadcast`, lists and plain values), with `Value` constants and
// Python exceptions. The fallback of the compile step, the engine of the
// Python class `Compiler` and of `VM.compile_and_run`.
#include <Python.h>

#include <memory>
#include <string>
#include <vector>

#include "core/src/ir/ir.hpp"
#include "engine/src/binding/py.hpp"
#include "engine/src/vm/code/code_object.hpp"

namespace ombrel {

class UnifiedCompiler {
 public:
  UnifiedCompiler();
  ~UnifiedCompiler();
  UnifiedCompiler(const UnifiedCompiler&) = delete;
  UnifiedCompiler& operator=(const UnifiedCompiler&) = delete;

  // A top-level unit (ending in Halt) from pure IR or a Python node object.
  py::Result<CodeRef> compile_module(const IR& tree);
  py::Result<CodeRef> compile_module(PyObject* node);
  // A function body with its parameters (`compile_function` of `Compiler`).
  py::Result<CodeRef> compile_function(const std::vector<std::string>& params, std::vector<Value> defaults,
                                       PyObject* body, const std::string& name);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ombrel
