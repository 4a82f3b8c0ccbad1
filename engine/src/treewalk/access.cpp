// The value stack, attribute and item access, literals and type names.
#include <fmt/format.h>

#include "core/src/support/stack.hpp"
#include "engine/src/ir/op.hpp"
#include "engine/src/ir/ref.hpp"
#include "engine/src/treewalk/registry.hpp"
#include "engine/src/semantics/support.hpp"
#include "engine/src/treewalk/context.hpp"

namespace ombrel {

using py::Owned;
using py::Result;
using namespace reg;

// --- stack and access ------------------------------------------------------------------------

Evaluated RegistryRecord::push(PyObject* stmt, bool peek) const {
  // A failed evaluation returns before the stack is touched.
  auto v = exec(stmt);
  if (!v) return v;
  // Stores a second reference, leaving v intact so that it can still be moved out as the result
  // when peek is set.
  value_stack_.push_back(*v);
  return peek ? std::move(*v) : none_value();
}

Evaluated RegistryRecord::pop() const {
  if (value_stack_.empty()) return py::raise(PyExc_IndexError, "Stack is empty");
  // The reference is moved out before the slot is removed, so pop_back releases no Python object
  // and cannot run a finaliser while the vector changes.
  Owned top = std::move(value_stack_.back());
  value_stack_.pop_back();
  return top;
}

namespace {
// The first N operands (the caller checked there are N), evaluated in order, without a heap allocation.
template <std::size_t N>
Result<std::array<Owned, N>> eval_n(const RegistryRecord& r, PyObject* a) {
  std::array<Owned, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    auto v = r.exec(PyTuple_GET_ITEM(a, static_cast<Py_ssize_t>(i)));
    // Operands already evaluated are released with the array, and later ones are not evaluated.
    if (!v) return py::err();
    out[i] = std::move(*v);
  }
  return out;
}
}  // namespace

// The operand count is tested before anything is evaluated, and operands past the second are
// ignored. The str test needs the evaluated name, so both operands have run by the time it can
// fail.
Evaluated RegistryRecord::op_getattr(PyObject* a) const {
  if (PyTuple_GET_SIZE(a) < 2) return type_error("getattr requires 2 arguments: parent, ident");
  auto v = eval_n<2>(*this, a);
  if (!v) return py::err();
  if (!PyUnicode_Check((*v)[1].get())) return not_instance((*v)[1].get(), "str");
  return steal(PyObject_GetAttr((*v)[0].get(), (*v)[1].get()));
}

// Unlike the attribute name in op_getattr, the index may have any type; the object itself accepts
// or refuses it.
Evaluated RegistryRecord::op_getitem(PyObject* a) const {
  if (PyTuple_GET_SIZE(a) < 2) return type_error("getitem requires 2 arguments: obj, index");
  auto v = eval_n<2>(*this, a);
  if (!v) return py::err();
  return steal(PyObject_GetItem((*v)[0].get(), (*v)[1].get()));
}

Evaluated RegistryRecord::op_setattr(PyObject* a) const {
  if (PyTuple_GET_SIZE(a) < 3) return type_error("setattr requires 3 arguments: obj, attr, value");
  auto v = eval_n<3>(*this, a);
  if (!v) return py::err();
  if (!PyUnicode_Check((*v)[1].get())) return not_instance((*v)[1].get(), "str");
  if (PyObject_SetAttr((*v)[0].get(), (*v)[1].get(), (*v)[2].get()) < 0) return py::err();
  // The assigned value is the result, so an assignment can serve as an expression. It is the
  // operand's own value, not one read back from the object.
  return std::move((*v)[2]);
}

Evaluated RegistryRecord::op_setitem(PyObject* a) const {
  if (PyTuple_GET_SIZE(a) < 3) return type_error("setitem requires 3 arguments: obj, index, value");
  auto v = eval_n<3>(*this, a);
  if (!v) return py::err();
  // Object, index and value are evaluated in that order before the container is changed, so a
  // failing value leaves it untouched by this step.
  if (PyObject_SetItem((*v)[0].get(), (*v)[1].get(), (*v)[2].get()) < 0) return py::err();
  return std::move((*v)[2]);
}

// All three parts are required as operands; an open bound has to be an operand that evaluates to
// None, as in slice(None, 5, None).
Evaluated RegistryRecord::op_slice(PyObject* a) const {
  if (PyTuple_GET_SIZE(a) < 3) return type_error("slice requires 3 arguments: start, stop, step");
  auto v = eval_n<3>(*this, a);
  if (!v) return py::err();
  return steal(PySlice_New((*v)[0].get(), (*v)[1].get(), (*v)[2].get()));
}

// --- literals ----------------------------------------------------------------------------------

Evaluated RegistryRecord::list_literal(PyObject* a) const {
  Owned list = Owned::steal(PyList_New(0));
  if (!list) return py::err();
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a); ++i) {
    auto v = exec(PyTuple_GET_ITEM(a, i));
    // PyList_Append takes its own reference, so v releases its own as usual; compare
    // tuple_literal.
    if (!v || PyList_Append(list.get(), v->get()) < 0) return py::err();
  }
  return list;
}

Evaluated RegistryRecord::tuple_literal(PyObject* a) const {
  Py_ssize_t n = PyTuple_GET_SIZE(a);
  // Filled in order; a tuple with empty slots left by a failure is released safely.
  Owned t = Owned::steal(PyTuple_New(n));
  if (!t) return py::err();
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto v = exec(PyTuple_GET_ITEM(a, i));
    if (!v) return py::err();
    // PyTuple_SET_ITEM steals the reference, so v must give it up; keeping it would release the
    // item twice.
    PyTuple_SET_ITEM(t.get(), i, v->release());
  }
  return t;
}

Evaluated RegistryRecord::set_literal(PyObject* a) const {
  Owned set = Owned::steal(PySet_New(nullptr));
  if (!set) return py::err();
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a); ++i) {
    auto v = exec(PyTuple_GET_ITEM(a, i));
    // Adding an unhashable item fails with TypeError. Of equal items the first stays: 1 followed
    // by 1.0 leaves {1}, though both are evaluated.
    if (!v || PySet_Add(set.get(), v->get()) < 0) return py::err();
  }
  return set;
}

Evaluated RegistryRecord::dict_literal(PyObject* a) const {
  Owned dict = Owned::steal(PyDict_New());
  if (!dict) return py::err();
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a); ++i) {
    PyObject* pair = PyTuple_GET_ITEM(a, i);
    // An entry that is not a two-element tuple is skipped without an error, and nothing in it is
    // evaluated.
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) continue;
    auto k = exec(PyTuple_GET_ITEM(pair, 0));
    if (!k) return k;
    auto v = exec(PyTuple_GET_ITEM(pair, 1));
    // The key runs before its value. For equal keys the first key object stays with the last
    // value: 1: 'a' followed by 1.0: 'b' gives {1: 'b'}.
    if (!v || PyDict_SetItem(dict.get(), k->get(), v->get()) < 0) return py::err();
  }
  return dict;
}

// Joins literal str parts and replacement fields, which are tuples of expression, conversion code
// and format spec. With x = 'a', the field (x, 2, ">5") becomes the repr 'a' with its quotes,
// three characters, and is padded to five with two leading spaces.
Evaluated RegistryRecord::fstring(PyObject* a) const {
  std::string buf;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a); ++i) {
    PyObject* part = PyTuple_GET_ITEM(a, i);
    if (PyUnicode_Check(part)) {
      auto t = utf8(part);
      if (!t) return py::err();
      buf.append(*t);
      continue;
    }
    if (!PyTuple_Check(part)) continue;
    if (PyTuple_GET_SIZE(part) < 3) return py::raise(PyExc_IndexError, "tuple index out of range");
    long code = PyLong_AsLong(PyTuple_GET_ITEM(part, 1));
    // -1 is both a possible value and the error mark of PyLong_AsLong, so the pending error
    // decides.
    if (code == -1 && PyErr_Occurred()) return py::err();
    auto v = exec(PyTuple_GET_ITEM(part, 0));
    if (!v) return v;
    Owned value = std::move(*v);
    // 1 applies str, 2 repr and 3 ascii; another code formats the value unconverted.
    if (code == 1) value = Owned::steal(PyObject_Str(value.get()));
    else if (code == 2) value = Owned::steal(PyObject_Repr(value.get()));
    else if (code == 3) value = Owned::steal(PyObject_ASCII(value.get()));
    if (!value) return py::err();
    PyObject* spec = PyTuple_GET_ITEM(part, 2);
    if (spec != Py_None && !PyUnicode_Check(spec)) return not_instance(spec, "str");
    // Declared outside the branch because spec only borrows from it and is still used by
    // PyObject_Format below.
    Owned empty;
    if (spec == Py_None) {
      empty = Owned::steal(PyUnicode_New(0, 0));
      spec = empty.get();
    }
    Owned text = Owned::steal(PyObject_Format(value.get(), spec));
    if (!text) return py::err();
    auto t = utf8(text.get());
    if (!t) return py::err();
    buf.append(*t);
  }
  return steal(PyUnicode_FromStringAndSize(buf.data(), static_cast<Py_ssize_t>(buf.size())));
}

// --- type names ------------------------------------------------------------------------------

Evaluated RegistryRecord::type_of(PyObject* a) const {
  // The tuple is read without a size check, so the caller must supply at least one operand.
  auto v = exec(PyTuple_GET_ITEM(a, 0));
  if (!v) return v;
  PyObject* o = v->get();
  const char* name = nullptr;
  // bool is tested before int because it is a subclass: True would otherwise be "int". The checks
  // other than the one for None accept subclasses, so an OrderedDict is "dict".
  if (o == Py_None) name = "nil";
  else if (PyBool_Check(o)) name = "bool";
  else if (PyLong_Check(o)) name = "int";
  else if (PyFloat_Check(o)) name = "float";
  else if (PyUnicode_Check(o)) name = "string";
  else if (PyList_Check(o)) name = "list";
  else if (PyTuple_Check(o)) name = "tuple";
  else if (PyDict_Check(o)) name = "dict";
  else if (PyAnySet_Check(o)) name = "set";
  if (name) return steal(py::new_str(name));
  // Comes before the callable test, so a value that has a struct type name reports it even if it
  // can be called.
  if (auto n = struct_type_name(o)) return steal(py::new_str(*n));
  if (PyCallable_Check(o)) return steal(py::new_str("function"));
  Owned qual = Owned::steal(PyType_GetQualName(Py_TYPE(o)));
  std::string text = "object";
  if (qual && PyUnicode_Check(qual.get())) {
    if (auto t = utf8(qual.get())) text = std::string(*t);
  }
  // If the type's name cannot be read, an ordinary error is dropped and "object" stays; one such
  // as KeyboardInterrupt is passed on.
  if (!discard()) return py::err();
  // Lowers ASCII letters only, so a Decimal gives "decimal". The qualified name keeps its dots:
  // Outer.Inner becomes "outer.inner".
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return steal(py::new_str(text));
}

}  // namespace ombrel
