// `Function` and `Lambda`: the callable objects of the tree-walking mode, with
// argument binding, the tail-call loop and pickling through a process-wide
// registry.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>

#include "engine/src/binding/class.hpp"
#include "engine/src/treewalk/scope.hpp"

namespace ombrel {

class RegistryRecord;

struct FunctionRecord {
  std::string name;
  std::string jit_func_id;
  py::Owned params;
  py::Owned body;
  py::Owned registry;
  py::Owned closure_scope;
  py::Owned compiled;
  std::shared_ptr<const NameSet> own;  // the names the body binds as its own (own_names)
};

struct FunctionClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::Function);
  using Record = FunctionRecord;
  // Borrowed only by attached threads (the evaluator, compilers, Python calls).
  static constexpr bool attached_only = true;
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using FunctionType = py::Class<FunctionClass>;

struct LambdaRecord {
  std::string jit_func_id;
  py::Owned body;
  py::Owned registry;
  py::Owned params;
  py::Owned closure_scope;
  py::Owned closure_values;  // dict, or empty
  uint64_t frame_token = 0;
  py::Owned compiled;
  std::shared_ptr<const NameSet> own;  // the names the body binds as its own (own_names)
};

struct LambdaClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::Lambda);
  using Record = LambdaRecord;
  // Borrowed only by attached threads (the evaluator, compilers, Python calls).
  static constexpr bool attached_only = true;
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using LambdaType = py::Class<LambdaClass>;

py::Result<FunctionRecord> function_new(std::string name, PyObject* params, PyObject* body, PyObject* registry);
py::Result<LambdaRecord> lambda_new(PyObject* body, PyObject* registry, PyObject* params);

// The call of a `Function` or `Lambda` object (exactly those classes) as
// its Python call does it, for callers inside the engine.
PyObject* call_tree_function(PyObject* callee, PyObject* args, PyObject* kwargs);

// Positional arguments as the evaluator holds them: borrowed items, and the
// tuple they sit in when there is one (made only where a tuple is needed).
struct ArgList {
  PyObject* const* items = nullptr;
  Py_ssize_t size = 0;
  PyObject* tuple = nullptr;

  static ArgList of_tuple(PyObject* t) { return {PySequence_Fast_ITEMS(t), PyTuple_GET_SIZE(t), t}; }
  // The tuple of the items: the one they sit in, or a new one (empty with
  // the error set when it cannot be made).
  py::Owned as_tuple() const;
};

// As above, with the arguments evaluated in place: no tuple unless the call
// needs one. `running` is the registry whose evaluation makes the call, if
// any: its thread was checked when the evaluation began.
PyObject* call_tree_function(PyObject* callee, ArgList args, PyObject* kwargs,
                             const RegistryRecord* running = nullptr);

// Registration slots of the four module functions.
int add_set_global_registry(PyObject* module);
int add_get_global_registry(PyObject* module);
int add_reconstruct_function(PyObject* module);
int add_reconstruct_lambda(PyObject* module);

}  // namespace ombrel
