// ND recursion on the threads of the ND pool: a declaration (`NDParallelDecl`)
// any thread may call, and the recur handle each of its calls starts
// (`NDParallelRecur`), whose memo table sits behind a lock and whose depth
// counter is atomic, so the handle may be shared between threads.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/src/binding/class.hpp"
#include "engine/src/vm/code_object.hpp"
#include "engine/src/vm/host.hpp"
#include "engine/src/vm/nd/memo.hpp"

namespace ombrel {

struct NDParallelDeclRecord {
  py::Owned func;
  bool memoize = true;
};

struct LockedNdMemo {
  std::mutex lock;
  NdMemo memo;
};

struct NDParallelRecurRecord {
  py::Owned func;
  // The lambda's code and captured variables when `func` is a VMFunction:
  // the VM then runs its calls of the handle as frames.
  CodeRef code;
  NativeScopeRef closure;
  std::shared_ptr<LockedNdMemo> memo;
  std::shared_ptr<std::atomic<uint64_t>> depth;
  bool memoize = true;
};

struct NDParallelDeclClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::NDParallelDecl);
  using Record = NDParallelDeclRecord;
  static void slots(std::vector<PyType_Slot>& s);
};
using NDParallelDeclType = py::Class<NDParallelDeclClass>;

struct NDParallelRecurClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::NDParallelRecur);
  using Record = NDParallelRecurRecord;
  static void slots(std::vector<PyType_Slot>& s);
};
using NDParallelRecurType = py::Class<NDParallelRecurClass>;

// A declaration of `func` for a pool thread; each call with a seed starts a
// recursion with its own locked memo table and depth counter.
py::Result<py::Owned> nd_parallel_decl(PyObject* func, bool memoize);

}  // namespace ombrel
