#include "engine/src/vm/nd/parallel_decl.hpp"

#include "engine/src/binding/args.hpp"
#include "engine/src/binding/call.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/vm/frame/classes.hpp"
#include "engine/src/vm/nd/vm_decl.hpp"

namespace ombrel {

using py::Owned;

namespace {

constexpr std::string_view seed_params[] = {"seed"};
constexpr py::Sig decl_sig{"NDParallelDecl.__call__", seed_params, 1};
constexpr std::string_view value_params[] = {"value"};
constexpr py::Sig recur_sig{"NDParallelRecur.__call__", value_params, 1};

PyObject* decl_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return py::detail::guarded([&]() -> PyObject* {
    py::Args a;
    if (!py::match_args(decl_sig, args, kwargs, a)) return nullptr;
    NDParallelRecurRecord r;
    {
      auto g = NDParallelDeclType::try_borrow(self);
      if (!g) return nullptr;
      r.func = (*g)->func;
      r.memoize = (*g)->memoize;
    }
    if (auto callee = vm_callee_of(r.func.get())) {
      r.code = std::move(callee->code);
      r.closure = std::move(callee->closure);
    }
    r.memo = std::make_shared<LockedNdMemo>();
    r.depth = std::make_shared<std::atomic<uint64_t>>(0);
    Owned func = r.func;
    auto handle = NDParallelRecurType::create(std::move(r));
    if (!handle) return nullptr;
    Owned h = Owned::steal(*handle);
    PyObject* result = PyObject_CallFunctionObjArgs(func.get(), a[0], h.get(), nullptr);
    // Unlike the VM's declaration this one runs on pool threads, which go on
    // to unrelated items: a refusal's flag must not outlive the recursion,
    // or a later error of another VM function there reads as too deep.
    nd_recursion_too_deep() = false;
    return result;
  });
}

PyObject* recur_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return py::detail::guarded([&]() -> PyObject* {
    py::Args a;
    if (!py::match_args(recur_sig, args, kwargs, a)) return nullptr;
    Owned func;
    std::shared_ptr<LockedNdMemo> memo;
    std::shared_ptr<std::atomic<uint64_t>> depth;
    bool memoize;
    {
      auto g = NDParallelRecurType::try_borrow(self);
      if (!g) return nullptr;
      func = (*g)->func;
      memo = (*g)->memo;
      depth = (*g)->depth;
      memoize = (*g)->memoize;
    }
    // The refusal comes before the memo: at the limit even a stored value is
    // refused, as for the VM's handle.
    if (depth->fetch_add(1, std::memory_order_relaxed) >= uint64_t(ND_DEPTH_LIMIT)) {
      depth->fetch_sub(1, std::memory_order_relaxed);
      nd_recursion_too_deep() = true;
      PyErr_SetString(PyExc_RecursionError, ND_DEPTH_MESSAGE);
      return nullptr;
    }
    PyObject* value = a[0];
    std::optional<Py_hash_t> key;
    if (memoize) key = NdMemo::key_of(value);
    if (key) {
      std::optional<std::pair<Owned, Owned>> entry;
      {
        std::lock_guard lock(memo->lock);
        entry = memo->memo.entry(*key);
      }
      // Compared outside the lock: the comparison may run code that reaches
      // this table again.
      if (entry)
        if (Owned hit = NdMemo::result_if_same(*entry, value)) {
          depth->fetch_sub(1, std::memory_order_relaxed);
          return hit.release();
        }
    }
    PyObject* result = PyObject_CallFunctionObjArgs(func.get(), value, self, nullptr);
    depth->fetch_sub(1, std::memory_order_relaxed);
    if (result && key) {
      std::pair<Owned, Owned> replaced;
      {
        std::lock_guard lock(memo->lock);
        replaced = memo->memo.store(*key, value, result);
      }
      // `replaced` is released here, outside the lock: its finalizer may run code.
    }
    return result;
  });
}

PyObject* decl_repr(const NDParallelDeclRecord&, PyObject*) { return py::new_str("NDParallelDecl(~~)"); }
PyObject* recur_repr(const NDParallelRecurRecord&, PyObject*) { return py::new_str("NDParallelRecur(~~)"); }

}  // namespace

py::Result<Owned> nd_parallel_decl(PyObject* func, bool memoize) {
  auto o = NDParallelDeclType::create(NDParallelDeclRecord{Owned::borrow(func), memoize});
  if (!o) return py::err();
  return Owned::steal(*o);
}

void NDParallelDeclClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_repr, &py::repr_slot<NDParallelDeclClass, &decl_repr>));
  s.push_back(py::slot(Py_tp_call, &decl_call));
}

void NDParallelRecurClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_repr, &py::repr_slot<NDParallelRecurClass, &recur_repr>));
  s.push_back(py::slot(Py_tp_call, &recur_call));
}

}  // namespace ombrel
