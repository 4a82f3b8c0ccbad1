// `ContextBase`: the execution context of the tree-walking mode. Everything
// else reaches it by attribute name, so its fields are its interface; the
// package's `Context` subclasses it.
#pragma once

#include <Python.h>

#include <memory>
#include <string>

#include "engine/src/binding/class.hpp"
#include "engine/src/treewalk/scope.hpp"

namespace ombrel {

struct ContextRecord {
  py::Owned globals;         // dict
  py::Owned locals;          // Scope
  py::Owned result;          // optional
  py::Owned pure_functions;  // set
  bool tco_enabled = true;
  bool jit_enabled = false;
  bool jit_all = false;
  py::Owned jit_detector, jit_executor, jit_matcher, jit_codegen, nd_scheduler;
  std::int32_t nd_workers = 0;
  std::string nd_mode = "sequential";
  py::Owned sourcemap;
  py::Owned call_stack;  // list
  py::Owned logger;      // None by default, never empty
  py::Owned memoization;
  py::Owned module_policy;
  py::Owned extensions;  // dict, `_extensions`
};

struct ContextBaseClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::ContextBase);
  using Record = ContextRecord;
  // Borrowed only by attached threads (the evaluator, compilers, Python calls).
  static constexpr bool attached_only = true;
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using ContextBaseType = py::Class<ContextBaseClass>;

// A call's entry into and exit from its captured scope on a `Scope` object:
// the operations behind `push_scope_with_capture` and `pop_scope_with_sync`,
// shared with the callables that reach an exact ContextBase natively.
// `own`: the names the called function binds as its own (see own_names).
py::Result<void> scope_push_with_capture(PyObject* scope, PyObject* captured,
                                         std::shared_ptr<const NameSet> own = nullptr);
py::Result<void> scope_pop_with_sync(PyObject* scope, PyObject* captured);

// The context's `_pending_super`, read on every call and written around
// method calls. The read gives an empty Owned when the attribute is missing
// or cannot be read.
py::Owned pending_super(PyObject* ctx);
py::Result<void> set_pending_super(PyObject* ctx, PyObject* value);

}  // namespace ombrel
