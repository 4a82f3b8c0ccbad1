#include "engine/src/runtime/runtime_object.hpp"

#include <algorithm>

#include "core/src/semantic/pragma_check.hpp"
#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/function_docs.hpp"
#include "engine/src/binding/property.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/pragma/pragma.hpp"

namespace ombrel {

using py::Args;
using py::Owned;
using py::Result;

namespace {

constexpr const char* LANGUAGE_VERSION = "0.1.1";

using PragmaContextArg = py::Of<PragmaContextClass>;

Result<RuntimeRecord> make(const Args& a) {
  RuntimeRecord r;
  auto pc = a.opt<PragmaContextArg>(0);
  if (!pc) return py::err();
  if (*pc) r.pragma_context = Owned::borrow(**pc);
  return r;
}

// One switch of the attached pragma context, or the fallback without one.
// A pragma context under mutation here is a fault: nothing of the
// runtime's own calls can be writing it.
template <class T>
Result<T> pragma_field(const RuntimeRecord& r, T PragmaSettings::*field, T fallback) {
  if (!r.pragma_context) return fallback;
  PyObject* pc = r.pragma_context.get();
  if (!PragmaContextBinding::acquire_shared(pc)) {
    PyErr_Clear();
    py::fault("Already mutably borrowed");
  }
  T v = PragmaContextBinding::record(pc).*field;
  PragmaContextBinding::release_shared(pc);
  return v;
}

// One template serves both kinds of switch: T selects bool or int for the Python result, and
// Fallback is cast to T so that a plain literal can be given in the table.
template <class T, T PragmaSettings::*Field, auto Fallback>
PyObject* switch_value(const RuntimeRecord& r, PyObject*) {
  auto v = pragma_field<T>(r, Field, T(Fallback));
  if (!v) return nullptr;
  if constexpr (std::is_same_v<T, bool>)
    return PyBool_FromLong(*v);
  else
    return PyLong_FromLong(*v);
}

// A constant: read without entering or borrowing.
PyObject* version(PyObject*, void*) { return py::new_str(LANGUAGE_VERSION); }

PyObject* modules(const RuntimeRecord& r, PyObject*) {
  Owned list = Owned::steal(PyList_New(Py_ssize_t(r.modules.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < r.modules.size(); ++i)
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), py::new_str(r.modules[i]));
  return list.release();
}

PyObject* extensions(const RuntimeRecord& r, PyObject*) {
  Owned out = Owned::steal(PyList_New(0));
  // Until _set_context has run the answer is an empty list. None passed to _set_context counts as
  // set, so the attribute lookup below then raises AttributeError.
  if (!out || !r.context_set) return out.release();
  Owned exts = Owned::steal(PyObject_GetAttrString(r.context.get(), "_extensions"));
  if (!exts) return nullptr;
  Owned values = Owned::steal(PyObject_CallMethod(exts.get(), "values", nullptr));
  if (!values) return nullptr;
  Owned it = Owned::steal(PyObject_GetIter(values.get()));
  if (!it) return nullptr;
  // Each extension is converted with its own to_dict(), and the first failure abandons the whole
  // list.
  while (Owned item = Owned::steal(PyIter_Next(it.get()))) {
    Owned d = Owned::steal(PyObject_CallMethod(item.get(), "to_dict", nullptr));
    if (!d || PyList_Append(out.get(), d.get()) < 0) return nullptr;
  }
  // PyIter_Next returns null both at the end and on an error, so only the error indicator tells a
  // finished list from a broken iteration.
  if (PyErr_Occurred()) return nullptr;
  return out.release();
}

PyObject* set_pragma_context(RuntimeRecord& r, PyObject*, const Args& a) {
  auto pc = a.as<PragmaContextArg>(0);
  if (!pc) return nullptr;
  Owned incoming = Owned::borrow(*pc);
  // After the swap incoming holds the previous object, which is released on return, when the
  // record already points to the new one.
  std::swap(r.pragma_context, incoming);
  return py::none();
}

PyObject* set_context(RuntimeRecord& r, PyObject*, const Args& a) {
  Owned incoming = Owned::borrow(a[0]);
  std::swap(r.context, incoming);
  r.context_set = true;
  return py::none();
}

PyObject* add_module(RuntimeRecord& r, PyObject*, const Args& a) {
  auto name = a.as<std::string>(0);
  if (!name) return nullptr;
  // The linear search keeps first-recorded order without duplicates: adding a, b, a leaves a, b.
  if (std::find(r.modules.begin(), r.modules.end(), *name) == r.modules.end()) r.modules.push_back(std::move(*name));
  return py::none();
}

PyObject* repr(const RuntimeRecord&, PyObject*) { return py::new_str("<OmbrelRuntime>"); }

PyObject* pragma_directives(PyObject*) {
  Owned list = Owned::steal(PyList_New(Py_ssize_t(kPragmaDirectives.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < kPragmaDirectives.size(); ++i)
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), py::new_str(kPragmaDirectives[i]));
  return list.release();
}

// CPython keeps a pointer to the definition rather than a copy, so it must have static storage.
PyMethodDef directives_def = py::function<docs::pragma_directives, &pragma_directives>();

}  // namespace

int add_pragma_directives(PyObject* module) { return py::add_function(module, &directives_def); }

PyMethodDef* OmbrelRuntimeClass::methods() {
  using C = OmbrelRuntimeClass;
  // These methods write to the record, so each asks for the exclusive borrow.
  constexpr auto X = py::Borrow::Exclusive;
  static PyMethodDef defs[] = {py::method<C, "_set_pragma_context(pc)", &set_pragma_context, X>(),
                               py::method<C, "_set_context(ctx)", &set_context, X>(),
                               py::method<C, "_add_module(name)", &add_module, X>(),
                               {}};
  return defs;
}

PyGetSetDef* OmbrelRuntimeClass::getset() {
  using C = OmbrelRuntimeClass;
  // The version entry is a plain getter because it needs no record. The other entries go through
  // py::computed, which supplies the record, and the empty entry ends the table.
  static PyGetSetDef defs[] = {
      {"version", &version, nullptr, nullptr, nullptr},
      py::computed<C, &switch_value<bool, &PragmaSettings::tco_enabled, true>>("tco"),
      py::computed<C, &switch_value<std::int32_t, &PragmaSettings::optimize_level, 3>>("optimize"),
      py::computed<C, &switch_value<bool, &PragmaSettings::debug_mode, false>>("debug"),
      py::computed<C, &switch_value<bool, &PragmaSettings::jit_enabled, true>>("jit"),
      py::computed<C, &switch_value<bool, &PragmaSettings::cache_enabled, true>>("cache"),
      py::computed<C, &modules>("modules"),
      py::computed<C, &extensions>("extensions"),
      {}};
  return defs;
}

void OmbrelRuntimeClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<OmbrelRuntimeClass, &make>));
  s.push_back(py::slot<Py_tp_repr, OmbrelRuntimeClass, &repr>());
}

}  // namespace ombrel
