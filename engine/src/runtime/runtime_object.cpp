#include "engine/src/runtime/runtime_object.hpp"

#include <algorithm>

#include "core/src/semantic/pragma_check.hpp"
#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/binding/function_docs.hpp"
#include "engine/src/pragma/pragma.hpp"

namespace ombrel {

using py::Args;
using py::Owned;
using py::Result;

namespace {

constexpr const char* LANGUAGE_VERSION = "0.1.1";

Result<Owned> pragma_context_arg(PyObject* o, std::string_view name) {
  auto checked = py::noted(PragmaContextBinding::downcast(o), name);
  if (!checked) return py::err();
  return Owned::borrow(o);
}

constexpr std::string_view new_params[] = {"pragma_context"};
constexpr py::Sig new_sig{"OmbrelRuntime.__new__", new_params, 0};
Result<RuntimeRecord> make(const Args& a) {
  RuntimeRecord r;
  if (a[0] && a[0] != Py_None) {
    auto pc = pragma_context_arg(a[0], "pragma_context");
    if (!pc) return py::err();
    r.pragma_context = std::move(*pc);
  }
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

template <class T, T PragmaSettings::*Field, auto Fallback>
PyObject* switch_getter(PyObject* self, void*) {
  return py::detail::guarded([&]() -> PyObject* {
    return py::detail::with_borrow<OmbrelRuntimeClass, py::Borrow::Shared>(
        self, [](const RuntimeRecord& r) -> PyObject* {
          auto v = pragma_field<T>(r, Field, T(Fallback));
          if (!v) return nullptr;
          if constexpr (std::is_same_v<T, bool>) return PyBool_FromLong(*v);
          else return PyLong_FromLong(*v);
        });
  });
}

PyObject* version(PyObject*, void*) { return py::new_str(LANGUAGE_VERSION); }

PyObject* modules(PyObject* self, void*) {
  return py::detail::guarded([&]() -> PyObject* {
    return py::detail::with_borrow<OmbrelRuntimeClass, py::Borrow::Shared>(
        self, [](const RuntimeRecord& r) -> PyObject* {
          Owned list = Owned::steal(PyList_New(Py_ssize_t(r.modules.size())));
          if (!list) return nullptr;
          for (std::size_t i = 0; i < r.modules.size(); ++i)
            PyList_SET_ITEM(list.get(), Py_ssize_t(i), py::new_str(r.modules[i]));
          return list.release();
        });
  });
}

PyObject* extensions(PyObject* self, void*) {
  return py::detail::guarded([&]() -> PyObject* {
    return py::detail::with_borrow<OmbrelRuntimeClass, py::Borrow::Shared>(
        self, [](const RuntimeRecord& r) -> PyObject* {
          Owned out = Owned::steal(PyList_New(0));
          if (!out || !r.context_set) return out.release();
          Owned exts = Owned::steal(PyObject_GetAttrString(r.context.get(), "_extensions"));
          if (!exts) return nullptr;
          Owned values = Owned::steal(PyObject_CallMethod(exts.get(), "values", nullptr));
          if (!values) return nullptr;
          Owned it = Owned::steal(PyObject_GetIter(values.get()));
          if (!it) return nullptr;
          while (Owned item = Owned::steal(PyIter_Next(it.get()))) {
            Owned d = Owned::steal(PyObject_CallMethod(item.get(), "to_dict", nullptr));
            if (!d || PyList_Append(out.get(), d.get()) < 0) return nullptr;
          }
          if (PyErr_Occurred()) return nullptr;
          return out.release();
        });
  });
}

constexpr std::string_view pc_params[] = {"pc"};
constexpr py::Sig set_pc_sig{"OmbrelRuntime._set_pragma_context", pc_params, 1};
PyObject* set_pragma_context(RuntimeRecord& r, PyObject*, const Args& a) {
  auto pc = pragma_context_arg(a[0], "pc");
  if (!pc) return nullptr;
  std::swap(r.pragma_context, *pc);
  return py::none();
}

constexpr std::string_view ctx_params[] = {"ctx"};
constexpr py::Sig set_ctx_sig{"OmbrelRuntime._set_context", ctx_params, 1};
PyObject* set_context(RuntimeRecord& r, PyObject*, const Args& a) {
  Owned incoming = Owned::borrow(a[0]);
  std::swap(r.context, incoming);
  r.context_set = true;
  return py::none();
}

constexpr std::string_view name_params[] = {"name"};
constexpr py::Sig add_module_sig{"OmbrelRuntime._add_module", name_params, 1};
PyObject* add_module(RuntimeRecord& r, PyObject*, const Args& a) {
  auto name = py::noted(py::to_string(a[0]), "name");
  if (!name) return nullptr;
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

PyMethodDef directives_def = py::def_function_noargs<&pragma_directives>("pragma_directives", docs::pragma_directives);

}  // namespace

int add_pragma_directives(PyObject* module) { return py::add_function(module, &directives_def); }

PyMethodDef* OmbrelRuntimeClass::methods() {
  using C = OmbrelRuntimeClass;
  constexpr auto X = py::Borrow::Exclusive;
  static PyMethodDef defs[] = {
      py::def<C, set_pc_sig, &set_pragma_context, X>("_set_pragma_context", "_set_pragma_context($self, pc)\n--\n\n"),
      py::def<C, set_ctx_sig, &set_context, X>("_set_context", "_set_context($self, ctx)\n--\n\n"),
      py::def<C, add_module_sig, &add_module, X>("_add_module", "_add_module($self, name)\n--\n\n"),
      {}};
  return defs;
}

PyGetSetDef* OmbrelRuntimeClass::getset() {
  static PyGetSetDef defs[] = {
      {"version", &version, nullptr, nullptr, nullptr},
      {"tco", &switch_getter<bool, &PragmaSettings::tco_enabled, true>, nullptr, nullptr, nullptr},
      {"optimize", &switch_getter<std::int32_t, &PragmaSettings::optimize_level, 3>, nullptr, nullptr, nullptr},
      {"debug", &switch_getter<bool, &PragmaSettings::debug_mode, false>, nullptr, nullptr, nullptr},
      {"jit", &switch_getter<bool, &PragmaSettings::jit_enabled, true>, nullptr, nullptr, nullptr},
      {"cache", &switch_getter<bool, &PragmaSettings::cache_enabled, true>, nullptr, nullptr, nullptr},
      {"modules", &modules, nullptr, nullptr, nullptr},
      {"extensions", &extensions, nullptr, nullptr, nullptr},
      {}};
  return defs;
}

void OmbrelRuntimeClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back({Py_tp_new, reinterpret_cast<void*>(&py::constructor<OmbrelRuntimeClass, new_sig, &make>)});
  s.push_back({Py_tp_repr, reinterpret_cast<void*>(&py::repr_slot<OmbrelRuntimeClass, &repr>)});
}

}  // namespace ombrel
