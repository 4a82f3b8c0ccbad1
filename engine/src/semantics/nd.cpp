// ND recursion and ND map over Python callables: the arity check, the
// element-wise map kernel and the scheduler a context runs recursion on.
#include <fmt/format.h>

#include "engine/src/semantics/nd.hpp"

#include "engine/src/semantics/support.hpp"

namespace ombrel {

using py::Owned;
using py::Result;
using namespace reg;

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

}  // namespace ombrel
