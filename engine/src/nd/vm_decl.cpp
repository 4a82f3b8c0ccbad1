#include "engine/src/nd/vm_decl.hpp"

#include "engine/src/binding/args.hpp"
#include "engine/src/binding/call.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/vm/classes/classes.hpp"
#include "engine/src/vm/host/hosts.hpp"

namespace ombrel {

using py::Owned;

namespace {

// A wrong call names the form the program wrote: the `~~` declaration, or
// the recur handle its function was given.
constexpr std::string_view seed_params[] = {"seed"};
constexpr py::Sig decl_sig{"~~", seed_params, 1};
constexpr std::string_view value_params[] = {"value"};
constexpr py::Sig recur_sig{"recur", value_params, 1};

py::Result<Owned> new_handle(PyObject* func, bool memoize) {
  NDVmRecurRecord r;
  r.func = Owned::borrow(func);
  r.memoize = memoize;
  if (VMFunctionType::check(func)) {
    auto g = VMFunctionType::try_borrow(func);
    if (!g) return py::err();
    r.code = code_of((*g)->code.get());
    r.closure = (*g)->closure;
  }
  auto o = NDVmRecurType::create(std::move(r));
  if (!o) return py::err();
  return Owned::steal(*o);
}

PyObject* decl_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return py::detail::guarded([&]() -> PyObject* {
    py::Args a;
    if (!py::match_args(decl_sig, args, kwargs, a)) return nullptr;
    Owned func;
    bool memoize;
    {
      auto g = NDVmDeclType::try_borrow(self);
      if (!g) return nullptr;
      func = (*g)->func;
      memoize = (*g)->memoize;
    }
    auto handle = new_handle(func.get(), memoize);
    if (!handle) return nullptr;
    PyObject* r = PyObject_CallFunctionObjArgs(func.get(), a[0], handle->get(), nullptr);
    // The flag has done its work once the error has left every VM boundary
    // of this recursion.
    nd_recursion_too_deep() = false;
    return r;
  });
}

PyObject* recur_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return py::detail::guarded([&]() -> PyObject* {
    py::Args a;
    if (!py::match_args(recur_sig, args, kwargs, a)) return nullptr;
    NDVmRecurType::check_thread(self);
    const NDVmRecurRecord& r = NDVmRecurType::record(self);
    if (nd_handle_refuses(r)) return PyErr_SetString(PyExc_RecursionError, ND_DEPTH_MESSAGE), nullptr;
    PyObject* value = a[0];
    std::optional<Py_hash_t> key;
    if (r.memoize) key = NdMemo::key_of(value);
    if (key)
      if (Owned hit = r.memo.find(*key, value)) return hit.release();
    Owned func = r.func;  // the call may drop every other reference
    ++r.depth;
    PyObject* result = PyObject_CallFunctionObjArgs(func.get(), value, self, nullptr);
    if (r.depth) --r.depth;
    if (result && key) r.memo.store(*key, value, result);
    return result;
  });
}

PyObject* decl_repr(const NDVmDeclRecord&, PyObject*) { return py::new_str("NDVmDecl(~~)"); }
PyObject* recur_repr(const NDVmRecurRecord&, PyObject* self) {
  NDVmRecurType::check_thread(self);
  return py::new_str("NDVmRecur(~~)");
}

}  // namespace

py::Result<Owned> nd_vm_decl(PyObject* func, bool memoize) {
  auto o = NDVmDeclType::create(NDVmDeclRecord{Owned::borrow(func), memoize});
  if (!o) return py::err();
  return Owned::steal(*o);
}

py::Result<Owned> run_nd_vm_recursion(PyObject* func, PyObject* seed, bool memoize) {
  auto decl = nd_vm_decl(func, memoize);
  if (!decl) return py::err();
  Owned r = Owned::steal(PyObject_CallOneArg(decl->get(), seed));
  if (!r) return py::err();
  return r;
}

void NDVmDeclClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_repr, &py::repr_slot<NDVmDeclClass, &decl_repr>));
  s.push_back(py::slot(Py_tp_call, &decl_call));
}

void NDVmRecurClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_repr, &py::repr_slot<NDVmRecurClass, &recur_repr>));
  s.push_back(py::slot(Py_tp_call, &recur_call));
}

}  // namespace ombrel
