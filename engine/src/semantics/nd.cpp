// ND recursion and ND map on the tree-walking side, and the declaration a
// seedless `~~` makes.
#include <fmt/format.h>

#include "engine/src/semantics/nd.hpp"

#include "engine/src/vm/nd/vm_decl.hpp"
#include "engine/src/treewalk/registry.hpp"
#include "engine/src/semantics/support.hpp"

namespace ombrel {

using py::Owned;
using py::Result;
using namespace reg;

namespace {

// The parameter count an ND function declares, when it can be found.
Result<void> check_nd_arity(PyObject* fn, long count, const char* symbol) {
  long found = -1;
  Owned params = Owned::steal(PyObject_GetAttr(fn, names().params));
  if (params) {
    Py_ssize_t n = PyObject_Length(params.get());
    if (n < 0) {
      if (!discard()) return py::err();
      return {};
    }
    found = static_cast<long>(n);
  } else {
    if (!discard()) return py::err();
    Owned code = Owned::steal(PyObject_GetAttr(fn, names().vm_code));
    Owned nargs = code ? Owned::steal(PyObject_GetAttr(code.get(), names().nargs)) : Owned();
    if (!nargs) return discard() ? Result<void>() : Result<void>(py::err());
    auto n = py::to_size(nargs.get());
    if (!n) return discard() ? Result<void>() : Result<void>(py::err());
    found = static_cast<long>(*n);
  }
  if (found == count) return {};
  auto e = raise_package_error("ombrel.exc", "OmbrelTypeError",
                               fmt::format("{} expects a function with {} parameters {}, got {}", symbol, count,
                                           count == 2 ? "(value, recur)" : "(value)", found));
  return py::err();
}

Evaluated empty_topos() {
  Owned m = Owned::steal(import_module("ombrel.nd"));
  Owned topos = m ? Owned::steal(PyObject_GetAttrString(m.get(), "NDTopos")) : Owned();
  return topos ? steal(PyObject_CallMethod(topos.get(), "instance", nullptr)) : py::err();
}

}  // namespace

Evaluated nd_scheduler_of(PyObject* ctx) {
  Owned s = Owned::steal(PyObject_GetAttr(ctx, names().nd_scheduler));
  if (s && s.get() != Py_None) return s;
  if (!s && !PyErr_ExceptionMatches(PyExc_AttributeError)) return py::err();
  PyErr_Clear();
  auto read = [&](PyObject* name, PyObject* fallback) -> Evaluated {
    Owned v = Owned::steal(PyObject_GetAttr(ctx, name));
    if (v) return v;
    if (!discard()) return py::err();
    return Owned::steal(fallback);
  };
  auto workers = read(names().nd_workers, PyLong_FromLong(0));
  if (!workers) return py::err();
  auto mode = read(names().nd_mode, py::new_str("sequential"));
  if (!mode) return py::err();
  auto memo = read(names().nd_memoize, Py_NewRef(Py_False));
  if (!memo) return py::err();
  Owned m = Owned::steal(import_module("ombrel.nd"));
  Owned cls = m ? Owned::steal(PyObject_GetAttrString(m.get(), "NDScheduler")) : Owned();
  if (!cls) return py::err();
  Owned sched =
      Owned::steal(PyObject_CallFunctionObjArgs(cls.get(), workers->get(), mode->get(), memo->get(), nullptr));
  if (!sched || PyObject_SetAttr(ctx, names().nd_scheduler, sched.get()) < 0) return py::err();
  return sched;
}

Evaluated run_on_scheduler(PyObject* ctx, PyObject* seed, PyObject* fn) {
  auto sched = nd_scheduler_of(ctx);
  if (!sched) return py::err();
  Owned mode = Owned::steal(PyObject_GetAttr(sched->get(), names().mode));
  if (!mode) return py::err();
  if (!PyUnicode_Check(mode.get())) return not_instance(mode.get(), "str");
  auto text = utf8(mode.get());
  if (!text) return py::err();
  const char* method = *text == "process" ? "execute_process" : *text == "thread" ? "execute_thread" : "execute_sync";
  return steal(PyObject_CallMethod(sched->get(), method, "OO", seed, fn));
}

Evaluated nd_map_apply(PyObject* data, PyObject* fn) {
  std::string_view t = type_name(data);
  if (t == "int" || t == "float" || t == "bool" || t == "str" || t == "bytes") return steal(PyObject_CallOneArg(fn, data));
  Owned it = Owned::steal(PyObject_GetIter(data));
  if (!it) {
    if (!discard()) return py::err();
    return steal(PyObject_CallOneArg(fn, data));
  }
  Owned list = Owned::steal(PyList_New(0));
  if (!list) return py::err();
  while (Owned x = Owned::steal(PyIter_Next(it.get()))) {
    Owned r = Owned::steal(PyObject_CallOneArg(fn, x.get()));
    if (!r || PyList_Append(list.get(), r.get()) < 0) return py::err();
  }
  if (PyErr_Occurred()) return py::err();
  if (t == "tuple") return steal(PyList_AsTuple(list.get()));
  return list;
}

Evaluated RegistryRecord::run_nd_recursion(PyObject* seed, PyObject* fn) const {
  if (!check_nd_arity(fn, 2, "~~")) return py::err();
  return run_on_scheduler(ctx_.get(), seed, fn);
}

Evaluated RegistryRecord::nd_map_checked(PyObject* data, PyObject* fn) const {
  if (!check_nd_arity(fn, 1, "~>")) return py::err();
  return nd_map_apply(data, fn);
}

Evaluated RegistryRecord::nd_recursion(PyObject* a) const {
  if (PyTuple_GET_SIZE(a) < 2) return type_error("nd_recursion requires 2 arguments: data_or_seed, lambda_node");
  PyObject* data = PyTuple_GET_ITEM(a, 0);
  PyObject* lambda = PyTuple_GET_ITEM(a, 1);
  if (lambda == Py_None) {
    if (data == Py_None) return empty_topos();
    auto fn = exec(data);
    if (!fn) return fn;
    return nd_declaration(fn->get(), ctx_.get());
  }
  auto fn = exec(lambda);
  if (!fn) return fn;
  if (data == Py_None) return nd_declaration(fn->get(), ctx_.get());
  auto seed = exec(data);
  if (!seed) return seed;
  return run_nd_recursion(seed->get(), fn->get());
}

Evaluated RegistryRecord::nd_map(PyObject* a) const {
  if (PyTuple_GET_SIZE(a) < 2) return type_error("nd_map requires 2 arguments: data_or_func, func_node");
  PyObject* data = PyTuple_GET_ITEM(a, 0);
  PyObject* func = PyTuple_GET_ITEM(a, 1);
  if (func == Py_None) {
    if (data == Py_None) return empty_topos();
    return exec(data);
  }
  auto fn = exec(func);
  if (!fn || data == Py_None) return fn;
  auto value = exec(data);
  if (!value) return value;
  return nd_map_checked(value->get(), fn->get());
}

// --- NDDeclaration ----------------------------------------------------------------------

namespace {

PyObject* decl_repr(const NDDeclarationRecord&, PyObject*) { return py::new_str("NDDeclaration(~~)"); }

PyObject* decl_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return py::detail::guarded([&]() -> PyObject* {
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 1 || (kwargs && PyDict_GET_SIZE(kwargs) > 0)) {
      PyErr_SetString(PyExc_TypeError, "NDDeclaration() takes exactly one argument (the seed)");
      return nullptr;
    }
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
  });
}

}  // namespace

Evaluated nd_declaration(PyObject* fn, PyObject* ctx) {
  auto o = NDDeclarationType::create(NDDeclarationRecord{Owned::borrow(fn), Owned::borrow(ctx)});
  if (!o) return py::err();
  return Owned::steal(*o);
}

void NDDeclarationClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_repr, &py::repr_slot<NDDeclarationClass, &decl_repr>));
  s.push_back(py::slot(Py_tp_call, &decl_call));
}

}  // namespace ombrel
