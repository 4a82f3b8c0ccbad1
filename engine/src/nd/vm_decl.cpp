#include "engine/src/nd/vm_decl.hpp"

#include "engine/src/binding/args.hpp"
#include "engine/src/binding/call.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/vm/classes/classes.hpp"
#include "engine/src/vm/host/hosts.hpp"

namespace ombrel {

using py::Owned;

namespace {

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

// The record is read under a borrow that ends before the function runs:
// the recursion calls back in.
PyObject* decl_call(const NDVmDeclRecord&, PyObject* self, const py::Args& a) {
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
}

PyObject* recur_call(const NDVmRecurRecord& r, PyObject* self, const py::Args& a) {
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
  s.push_back(py::slot<Py_tp_repr, NDVmDeclClass, &decl_repr>());
  // A wrong call names the form the program wrote: the `~~` declaration, or
  // the recur handle its function was given.
  s.push_back(py::call_slot<NDVmDeclClass, py::free_sig<"~~(seed)">, &decl_call, py::Borrow::None>());
}

void NDVmRecurClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot<Py_tp_repr, NDVmRecurClass, &recur_repr>());
  s.push_back(py::call_slot<NDVmRecurClass, py::free_sig<"recur(value)">, &recur_call, py::Borrow::None>());
}

}  // namespace ombrel
