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

constexpr std::string_view state_params[] = {"state"};



// --- Ref -------------------------------------------------------------------------

constexpr std::string_view ref_params[] = {"ident", "start_byte", "end_byte"};
constexpr py::Sig ref_sig{"Ref.__new__", ref_params, 0};

Result<RefRecord> make_ref(const Args& a) {
  RefRecord r;
  if (a[0]) {
    auto s = py::noted(py::to_string(a[0]), "ident");
    if (!s) return py::err();
    r.ident = std::move(*s);
  }
  for (int i : {1, 2}) {
    if (!a[i]) continue;
    auto v = py::noted(py::to_i64(a[i]), ref_params[i]);
    if (!v) return py::err();
    (i == 1 ? r.start_byte : r.end_byte) = *v;
  }
  return r;
}

PyObject* ref_getstate(const RefRecord& r, PyObject*) {
  Owned ident = Owned::steal(py::new_str(r.ident));
  return Py_BuildValue("{s:O,s:L,s:L}", "ident", ident.get(), "start_byte", static_cast<long long>(r.start_byte),
                       "end_byte", static_cast<long long>(r.end_byte));
}

constexpr py::Sig ref_setstate_sig{"Ref.__setstate__", state_params, 1};
PyObject* ref_setstate(RefRecord& r, PyObject*, const Args& a) {
  if (!py::require_state_dict(a[0])) return nullptr;
  if (!py::restore_field<py::kind::Str>(a[0], "ident", r.ident) || !py::restore_field<py::kind::I64>(a[0], "start_byte", r.start_byte) ||
      !py::restore_field<py::kind::I64>(a[0], "end_byte", r.end_byte))
    return nullptr;
  return py::none();
}

PyObject* ref_repr(const RefRecord& r, PyObject*) { return py::new_str("<Ref " + r.ident + ">"); }

Result<Py_hash_t> ref_hash(const RefRecord& r, PyObject*) { return static_cast<Py_hash_t>(name_hash(r.ident)); }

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
    int eq = PyObject_RichCompareBool(self, other, Py_EQ);
    if (eq < 0) return nullptr;
    return PyBool_FromLong(!eq);
  }
  return py::not_implemented();
}

// --- TailCall ---------------------------------------------------------------------

constexpr std::string_view tail_params[] = {"func", "args", "kwargs"};
constexpr py::Sig tail_sig{"TailCall.__new__", tail_params, 0};

Result<TailCallRecord> make_tail(const Args& a) {
  auto keep = [](PyObject* o) { return Owned::borrow(o ? o : Py_None); };
  return TailCallRecord{keep(a[0]), keep(a[1]), keep(a[2])};
}

PyObject* tail_getstate(const TailCallRecord& r, PyObject*) {
  return Py_BuildValue("{s:O,s:O,s:O}", "func", r.func.get(), "args", r.args.get(), "kwargs", r.kwargs.get());
}

constexpr py::Sig tail_setstate_sig{"TailCall.__setstate__", state_params, 1};
PyObject* tail_setstate(TailCallRecord& r, PyObject*, const Args& a) {
  if (!py::require_state_dict(a[0])) return nullptr;
  if (!py::restore_field<py::kind::Object>(a[0], "func", r.func) || !py::restore_field<py::kind::Object>(a[0], "args", r.args) ||
      !py::restore_field<py::kind::Object>(a[0], "kwargs", r.kwargs))
    return nullptr;
  return py::none();
}

PyObject* tail_repr(const TailCallRecord& r, PyObject*) {
  Owned func = Owned::steal(PyObject_Repr(r.func.get()));
  if (!func) return nullptr;
  return PyUnicode_FromFormat("<TailCall %U>", func.get());
}

}  // namespace

PyMethodDef* RefClass::methods() {
  static PyMethodDef defs[] = {
      py::def_noargs<RefClass, &ref_getstate>("__getstate__", "__getstate__($self)\n--\n\n"),
      py::def<RefClass, ref_setstate_sig, &ref_setstate, py::Borrow::Exclusive>(
          "__setstate__", "__setstate__($self, state)\n--\n\n"),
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
  s.push_back(py::slot(Py_tp_new, &py::constructor<RefClass, ref_sig, &make_ref>));
  s.push_back(py::slot(Py_tp_repr, &py::repr_slot<RefClass, &ref_repr>));
  s.push_back(py::slot(Py_tp_hash, &py::hash_slot<RefClass, &ref_hash>));
  s.push_back(py::slot(Py_tp_richcompare, &py::richcompare_slot<RefClass, &ref_richcompare>));
}

PyMethodDef* TailCallClass::methods() {
  static PyMethodDef defs[] = {
      py::def_noargs<TailCallClass, &tail_getstate>("__getstate__", "__getstate__($self)\n--\n\n"),
      py::def<TailCallClass, tail_setstate_sig, &tail_setstate, py::Borrow::Exclusive>(
          "__setstate__", "__setstate__($self, state)\n--\n\n"),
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
  s.push_back(py::slot(Py_tp_new, &py::constructor<TailCallClass, tail_sig, &make_tail>));
  s.push_back(py::slot(Py_tp_repr, &py::repr_slot<TailCallClass, &tail_repr>));
}

}  // namespace ombrel
