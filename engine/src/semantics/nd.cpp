// ND recursion and ND map over Python callables: the arity check and the
// element-wise map kernel.
#include <fmt/format.h>

#include "engine/src/semantics/nd.hpp"

#include "engine/src/semantics/support.hpp"

namespace ombrel {

using py::Owned;
using py::Result;
using namespace reg;

// An arity that can't be read is accepted: success is returned whenever discard() returns true for
// the lookup error, and failure otherwise. With `count` 2 and one parameter found, the message
// ends in "(value, recur), got 1".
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
    // Fallback for a function without `params`. A failed `vm_code` lookup leaves `nargs` empty
    // too, so one check handles both failures.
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

Evaluated nd_map_apply(PyObject* data, PyObject* fn, size_t* failed_item) {
  std::string_view t = type_name(data);
  // str and bytes are iterable, so without this test they would be mapped character by character
  // or byte by byte.
  if (t == "int" || t == "float" || t == "bool" || t == "str" || t == "bytes") return steal(PyObject_CallOneArg(fn, data));
  Owned it = Owned::steal(PyObject_GetIter(data));
  if (!it) {
    if (!discard()) return py::err();
    return steal(PyObject_CallOneArg(fn, data));
  }
  Owned list = Owned::steal(PyList_New(0));
  if (!list) return py::err();
  for (size_t index = 0;; ++index) {
    Owned x = Owned::steal(PyIter_Next(it.get()));
    if (!x) break;
    Owned r = Owned::steal(PyObject_CallOneArg(fn, x.get()));
    // Set for a failed call, not for a failed append or a failing iterator, so the caller's
    // initial value survives those.
    if (!r && failed_item) *failed_item = index;
    if (!r || PyList_Append(list.get(), r.get()) < 0) return py::err();
  }
  // PyIter_Next returns null both at the end and on failure; without this check a failing iterator
  // would pass off a truncated list as the result.
  if (PyErr_Occurred()) return py::err();
  if (t == "tuple") return steal(PyList_AsTuple(list.get()));
  return list;
}

}  // namespace ombrel
