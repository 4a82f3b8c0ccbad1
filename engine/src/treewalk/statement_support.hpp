#pragma once
// Helpers of the tree-walker's statements: target names, star entries,
// iterables collected, and stores into the locals. Inline, as assignment
// and every loop iteration use them.
#include <Python.h>

#include <string>
#include <vector>

#include "engine/src/ir/ref.hpp"
#include "engine/src/semantics/support.hpp"
#include "engine/src/treewalk/registry.hpp"

namespace ombrel::reg {

// A ("*", name) entry of a target or pattern tuple.
inline bool is_star(PyObject* o) {
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2) return false;
  PyObject* a = PyTuple_GET_ITEM(o, 0);
  PyObject* b = PyTuple_GET_ITEM(o, 1);
  return PyUnicode_Check(a) && PyUnicode_Check(b) && PyUnicode_CompareWithASCIIString(a, "*") == 0;
}

inline Result<std::string> text_of(PyObject* s) {
  auto t = utf8(s);
  if (!t) return py::err();
  return std::string(*t);
}

// The name a simple target binds: a `Ref`'s ident or an `Lvalue`'s value.
inline Result<Owned> simple_target_name(const RegistryRecord& r, PyObject* target) {
  NodeKind k = r.kind_of(target);
  Owned name;
  if (k == NodeKind::Ref && Py_TYPE(target) == RefType::type_object_raw()) {
    if (!RefType::acquire_shared(target)) return py::err();
    RefType::Guard<false, false> g(target);
    PyObject* s = r.name_str(g->ident);
    if (!s) return py::err();
    return Owned::borrow(s);
  }
  name = Owned::steal(PyObject_GetAttr(target, k == NodeKind::Ref ? names().ident : names().value));
  if (!name) return py::err();
  if (!PyUnicode_Check(name.get())) return not_instance(name.get(), "str");
  return name;
}

inline Result<std::vector<Owned>> collect(PyObject* iterable) {
  Owned it = Owned::steal(PyObject_GetIter(iterable));
  if (!it) return py::err();
  std::vector<Owned> items;
  while (Owned x = Owned::steal(PyIter_Next(it.get()))) items.push_back(std::move(x));
  if (PyErr_Occurred()) return py::err();
  return items;
}

inline Owned list_of(const std::vector<Owned>& items, std::size_t from, std::size_t to) {
  Owned list = Owned::steal(PyList_New(static_cast<Py_ssize_t>(to - from)));
  if (!list) return list;
  for (std::size_t i = from; i < to; ++i) PyList_SET_ITEM(list.get(), i - from, items[i].new_ref());
  return list;
}

// How a name is stored on the locals: declared in the current frame,
// assigned where it lives, or bound as the function's own (ScopeRecord::bind_own).
enum class Store : uint8_t { Assign, Declare, Own };

// Stores a name on the locals: natively on an exact `Scope`; another object
// takes `set` for a declaration and `_set` otherwise.
inline Result<void> scope_store(PyObject* locals, PyObject* name, PyObject* value, Store how) {
  if (Py_TYPE(locals) == ScopeType::type_object_raw()) {
    auto text = utf8(name);
    if (!text) return py::err();
    if (!ScopeType::acquire_exclusive(locals)) return py::err();
    ScopeType::Guard<true, false> g(locals);
    switch (how) {
      case Store::Declare: g->set(*text, value); break;
      case Store::Assign: g->assign(*text, value); break;
      case Store::Own: g->bind_own(*text, value); break;
    }
    return {};
  }
  static PyObject* declare_name = nullptr;
  if (!py::interned(declare_name, "set")) return py::err();
  Owned r = Owned::steal(PyObject_CallMethodObjArgs(locals, how == Store::Declare ? declare_name : names().set_, name,
                                                    value, nullptr));
  if (!r) return py::err();
  return {};
}

// Whether a binding of `name` made now would reach the module's variable
// from inside a function (ScopeRecord::function_meets_module_name); false
// for locals that are not an exact `Scope`.
inline Result<bool> meets_module_name(PyObject* locals, PyObject* name) {
  if (Py_TYPE(locals) != ScopeType::type_object_raw()) return false;
  auto text = utf8(name);
  if (!text) return py::err();
  if (!ScopeType::acquire_shared(locals)) return py::err();
  ScopeType::Guard<false, false> g(locals);
  return g->function_meets_module_name(*text);
}

inline Result<void> scope_store(PyObject* locals, PyObject* name, PyObject* value, bool declare) {
  return scope_store(locals, name, value, declare ? Store::Declare : Store::Assign);
}

}  // namespace ombrel::reg
