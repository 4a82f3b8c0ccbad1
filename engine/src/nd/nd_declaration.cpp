/*
 * Makes a callable Python object out of a function and a context. A call takes one seed and picks
 * the runner by the kind of function: the virtual machine's own frames, or the context's
 * scheduler.
 */
#include "engine/src/nd/nd_declaration.hpp"

#include "engine/src/semantics/nd.hpp"
#include "engine/src/nd/scheduler.hpp"
#include "engine/src/nd/vm_decl.hpp"
#include "engine/src/vm/state/py_classes.hpp"

namespace ombrel {

using py::Owned;

namespace {

PyObject* decl_repr(const NDDeclarationRecord&, PyObject*) { return py::new_str("NDDeclaration(~~)"); }

PyObject* decl_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 1 || (kwargs && PyDict_GET_SIZE(kwargs) > 0)) {
    PyErr_SetString(PyExc_TypeError, "NDDeclaration() takes exactly one argument (the seed)");
    return nullptr;
  }
  // Both references are copied out in the inner scope, so the borrow has ended before the
  // recursion runs code that may call this same declaration again.
  Owned fn, ctx;
  {
    auto g = NDDeclarationType::try_borrow(self);
    if (!g) return nullptr;
    fn = (*g)->function;
    ctx = (*g)->context;
  }
  // A lambda of the virtual machine recurses in its frames, without the
  // context's scheduler.
  auto r = is_vm_function(fn.get()) ? run_nd_vm_recursion(fn.get(), PyTuple_GET_ITEM(args, 0), true)
                                    : run_on_scheduler(ctx.get(), PyTuple_GET_ITEM(args, 0), fn.get());
  return r ? r->release() : nullptr;
}

}  // namespace

// The declaration takes its own references to both objects; the caller keeps its own.
py::Result<py::Owned> nd_declaration(PyObject* fn, PyObject* ctx) {
  auto o = NDDeclarationType::create(NDDeclarationRecord{Owned::borrow(fn), Owned::borrow(ctx)});
  if (!o) return py::err();
  return Owned::steal(*o);
}

void NDDeclarationClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot<Py_tp_repr, NDDeclarationClass, &decl_repr>());
  s.push_back(py::entry_slot<Py_tp_call, &decl_call>());
}

}  // namespace ombrel
