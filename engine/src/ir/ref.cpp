/*
 * Gives RefRecord and TailCallRecord their Python behaviour: construction, attribute reads, repr,
 * and state saved to and restored from a dict. The free functions work on the C++ record and are
 * bound through the methods, getset and slots tables at the end. Each __getstate__ writes the same
 * keys its __setstate__ reads, so the two must change together. For Ref, equality and hash both
 * rest on the name alone and must stay in step.
 */
#include "engine/src/ir/ref.hpp"

#include <utility>

#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/property.hpp"
#include "engine/src/binding/slots.hpp"
#include "core/src/support/siphash.hpp"

namespace ombrel {

using py::Args;
using py::Owned;
using py::Result;

namespace {

// --- Ref -------------------------------------------------------------------------

Result<RefRecord> make_ref(const Args& a) {
  RefRecord r;
  auto ident = a.as<std::string>(0, std::move(r.ident));
  if (!ident) return py::err();
  r.ident = std::move(*ident);
  // Each field's initial -1 serves as the default for its argument, so a Ref made from a name
  // alone has the range -1, -1.
  for (auto [i, field] : {std::pair{1, &r.start_byte}, std::pair{2, &r.end_byte}}) {
    auto v = a.as<std::int64_t>(i, *field);
    if (!v) return py::err();
    *field = *v;
  }
  return r;
}

PyObject* ref_getstate(const RefRecord& r, PyObject*) {
  Owned ident = Owned::steal(py::new_str(r.ident));
  // If the string could not be made, ident is null here; Py_BuildValue then returns null and
  // leaves the error already set. The "O" format takes its own reference, so `ident` still drops
  // the one it holds.
  return Py_BuildValue("{s:O,s:L,s:L}", "ident", ident.get(), "start_byte", static_cast<long long>(r.start_byte),
                       "end_byte", static_cast<long long>(r.end_byte));
}

PyObject* ref_setstate(RefRecord& r, PyObject*, const Args& a) {
  if (!a.as<py::DictArg>(0)) return nullptr;
  if (!py::restore_field<py::kind::Str>(a[0], "ident", r.ident) || !py::restore_field<py::kind::I64>(a[0], "start_byte", r.start_byte) ||
      !py::restore_field<py::kind::I64>(a[0], "end_byte", r.end_byte))
    return nullptr;
  return py::none();
}

PyObject* ref_repr(const RefRecord& r, PyObject*) { return py::new_str("<Ref " + r.ident + ">"); }

// Leaves the byte range out because equality ignores it: Refs to `x` at bytes 0-1 and 40-41 are
// equal, so they must share a hash.
Result<Py_hash_t> ref_hash(const RefRecord& r, PyObject*) { return static_cast<Py_hash_t>(name_hash(r.ident)); }

// Equality with an object that is not a Ref is a plain False, not NotImplemented. A Ref that
// cannot be borrowed also counts as unequal, with the borrow error cleared. Ordering operators are
// left to Python.
PyObject* ref_richcompare(const RefRecord& r, PyObject* self, PyObject* other, int op) {
  if (op == Py_EQ) {
    bool same = false;
    if (RefType::check(other)) {
      if (RefType::acquire_shared(other)) {
        RefType::Guard<false, false> g(other);
        same = g->ident == r.ident;
      } else {
        PyErr_Clear();
      }
    }
    return PyBool_FromLong(same);
  }
  if (op == Py_NE) {
    // Inverts Python's own == so the two operators cannot disagree; the call answers at once when
    // both sides are the same object.
    int eq = PyObject_RichCompareBool(self, other, Py_EQ);
    if (eq < 0) return nullptr;
    return PyBool_FromLong(!eq);
  }
  return py::not_implemented();
}

// --- TailCall ---------------------------------------------------------------------

Result<TailCallRecord> make_tail(const Args& a) {
  // A null argument is stored as None, so getstate and repr can use the fields without a null
  // check.
  auto keep = [](PyObject* o) { return Owned::borrow(o ? o : Py_None); };
  return TailCallRecord{keep(a[0]), keep(a[1]), keep(a[2])};
}

PyObject* tail_getstate(const TailCallRecord& r, PyObject*) {
  return Py_BuildValue("{s:O,s:O,s:O}", "func", r.func.get(), "args", r.args.get(), "kwargs", r.kwargs.get());
}

PyObject* tail_setstate(TailCallRecord& r, PyObject*, const Args& a) {
  if (!a.as<py::DictArg>(0)) return nullptr;
  if (!py::restore_field<py::kind::Object>(a[0], "func", r.func) || !py::restore_field<py::kind::Object>(a[0], "args", r.args) ||
      !py::restore_field<py::kind::Object>(a[0], "kwargs", r.kwargs))
    return nullptr;
  return py::none();
}

PyObject* tail_repr(const TailCallRecord& r, PyObject*) {
  // Runs the callee's own repr, which may be Python code and may fail; its error is passed on.
  Owned func = Owned::steal(PyObject_Repr(r.func.get()));
  if (!func) return nullptr;
  return PyUnicode_FromFormat("<TailCall %U>", func.get());
}

}  // namespace

PyMethodDef* RefClass::methods() {
  // Static because Python keeps pointers into the table after the type is made; the empty entry
  // ends it. __setstate__ asks for an exclusive borrow because it writes the record.
  static PyMethodDef defs[] = {
      py::method<RefClass, "__getstate__()", &ref_getstate>(),
      py::method<RefClass, "__setstate__(state)", &ref_setstate, py::Borrow::Exclusive>(),
      {}};
  return defs;
}

PyGetSetDef* RefClass::getset() {
  using namespace py;
  static PyGetSetDef defs[] = {field<RefClass, &RefRecord::ident, kind::Str>("ident"),
                               field<RefClass, &RefRecord::start_byte, kind::I64>("start_byte"),
                               field<RefClass, &RefRecord::end_byte, kind::I64>("end_byte"),
                               {}};
  return defs;
}

void RefClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<RefClass, &make_ref>));
  s.push_back(py::slot<Py_tp_repr, RefClass, &ref_repr>());
  // Needed beside the comparison slot: a type that defines comparison without a hash does not
  // inherit one and becomes unhashable.
  s.push_back(py::slot<Py_tp_hash, RefClass, &ref_hash>());
  s.push_back(py::slot<Py_tp_richcompare, RefClass, &ref_richcompare>());
}

PyMethodDef* TailCallClass::methods() {
  static PyMethodDef defs[] = {
      py::method<TailCallClass, "__getstate__()", &tail_getstate>(),
      py::method<TailCallClass, "__setstate__(state)", &tail_setstate, py::Borrow::Exclusive>(),
      {}};
  return defs;
}

PyGetSetDef* TailCallClass::getset() {
  using namespace py;
  static PyGetSetDef defs[] = {field<TailCallClass, &TailCallRecord::func, kind::Object>("func"),
                               field<TailCallClass, &TailCallRecord::args, kind::Object>("args"),
                               field<TailCallClass, &TailCallRecord::kwargs, kind::Object>("kwargs"),
                               {}};
  return defs;
}

void TailCallClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<TailCallClass, &make_tail>));
  s.push_back(py::slot<Py_tp_repr, TailCallClass, &tail_repr>());
}

}  // namespace ombrel
