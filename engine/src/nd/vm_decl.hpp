// ND recursion on the thread that runs the virtual machine: the declaration a
// seedless `~~` makes without a context (`NDVmDecl`) and the recur handle its
// calls hand to the lambda (`NDVmRecur`), with a memo table and a depth guard.
// The hosts' ND recursion and the VM's own calls of a handle share them.
#pragma once

#include <Python.h>

#include <cstdint>

#include "engine/src/binding/class.hpp"
#include "engine/src/nd/memo.hpp"
#include "engine/src/vm/code/code_object.hpp"
#include "engine/src/vm/code/host.hpp"
#include "engine/src/vm/host/hosts.hpp"

namespace ombrel {

struct NDVmDeclRecord {
  py::Owned func;
  bool memoize = true;
};

struct NDVmRecurRecord {
  py::Owned func;
  CodeRef code;            // the lambda's code when `func` is a VMFunction
  NativeScopeRef closure;  // and its captured variables
  bool memoize = true;
  // Changed by nested calls while the handle is in use; the handle is bound
  // to its creating thread, so no lock guards them.
  mutable uint64_t depth = 0;
  mutable NdMemo memo;
};

struct NDVmDeclClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::NDVmDecl);
  using Record = NDVmDeclRecord;
  static void slots(std::vector<PyType_Slot>& s);
};
using NDVmDeclType = py::Class<NDVmDeclClass>;

struct NDVmRecurClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::NDVmRecur);
  // Only its calls are bound to the thread (the depth and the memo change
  // unguarded): what it holds is a function's and Python's, released on any
  // thread as a function's is. A debugger's pause hands it, among the
  // locals, to the front end's thread, which may drop it last.
  static constexpr bool released_anywhere = true;
  using Record = NDVmRecurRecord;
  static void slots(std::vector<PyType_Slot>& s);
};
using NDVmRecurType = py::Class<NDVmRecurClass>;

// A declaration of `func`; calling it with a seed starts a recursion with a
// fresh handle (its own memo table and depth).
py::Result<py::Owned> nd_vm_decl(PyObject* func, bool memoize);
// `func(seed, handle)` through a fresh declaration: the whole ND recursion of
// one seed on this thread.
py::Result<py::Owned> run_nd_vm_recursion(PyObject* func, PyObject* seed, bool memoize);

// The depth refusal both call paths of a handle share: sets the thread's
// too-deep flag.
inline constexpr const char* ND_DEPTH_MESSAGE = "maximum ND recursion depth exceeded";
inline bool nd_handle_refuses(const NDVmRecurRecord& r) {
  if (r.depth < uint64_t(ND_DEPTH_LIMIT)) return false;
  nd_recursion_too_deep() = true;
  return true;
}

}  // namespace ombrel
