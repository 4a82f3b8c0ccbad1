#include "engine/src/pragma/pragma.hpp"

#include <fmt/format.h>
#include <utility>

#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/property.hpp"
#include "engine/src/binding/slots.hpp"

namespace ombrel {

using py::Args;
using py::Owned;
using py::Result;

namespace {

// --- PragmaType ------------------------------------------------------------------

std::string_view alias_of(std::uint8_t number) {
  // The numbers have a gap (8 is followed by 10), so a number cannot serve as an index and the
  // table is searched: 10 gives "NdMode", while 9 gives an empty view.
  for (const auto& m : PragmaTypeClass::members)
    if (m.number == number) return m.alias;
  return {};
}

PyObject* type_all_variants(PyTypeObject*) {
  Owned list = Owned::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& m : PragmaTypeClass::members) {
    Owned member = Owned::steal(PragmaTypeClass::member(m.number));
    // PyList_Append takes its own reference, so `member` still releases the one it owns; on
    // failure the partly filled list goes with `list`.
    if (!member || PyList_Append(list.get(), member.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* type_repr(const py::EnumRecord& r, PyObject*) {
  return py::new_str(fmt::format("PragmaType.{}", alias_of(r.value)));
}

// --- Pragma ---------------------------------------------------------------------

Result<PragmaRecord> make_pragma(const Args& a) {
  PragmaRecord r;
  auto type = a.as<py::MemberOf<PragmaTypeClass>>(0);
  if (!type) return py::err();
  r.type = *type;
  auto directive = a.as<std::string>(1);
  if (!directive) return py::err();
  r.directive = std::move(*directive);
  r.value = Owned::borrow(a[2]);
  r.options = Owned::borrow(a[3]);
  // A null or None line leaves the optional empty; anything else must convert to a 32-bit integer
  // or the construction fails.
  if (a[4] && a[4] != Py_None) {
    auto line = a.as<std::int32_t>(4);
    if (!line) return py::err();
    r.line = *line;
  }
  return r;
}

PyObject* pragma_repr(const PragmaRecord& r, PyObject*) {
  Owned value = Owned::steal(PyObject_Repr(r.value.get()));
  if (!value) return nullptr;
  Owned directive = Owned::steal(py::new_str(r.directive));
  return PyUnicode_FromFormat("<Pragma %U=%U>", directive.get(), value.get());
}

}  // namespace

PyMethodDef* PragmaTypeClass::methods() {
  static PyMethodDef defs[] = {py::class_method<PragmaTypeClass, "all_variants()", &type_all_variants>(
                                   "Return all enum variants as a list."),
                               {}};
  return defs;
}

PyGetSetDef* PragmaTypeClass::getset() {
  static PyGetSetDef defs[] = {py::computed<PragmaTypeClass, &PragmaTypeClass::as_int>(
                                   "value", "Get the integer value of this pragma type."),
                               {}};
  return defs;
}

void PragmaTypeClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot<Py_tp_repr, PragmaTypeClass, &type_repr>());
  s.push_back(py::slot<Py_tp_str, PragmaTypeClass, &type_repr>());
  s.push_back(py::slot<Py_tp_richcompare, PragmaTypeClass, &PragmaTypeClass::compare_by_value>());
  // Members compare by value but refuse hashing, so using one as a dict key or set element raises
  // TypeError.
  s.push_back(py::slot(Py_tp_hash, &PyObject_HashNotImplemented));
  s.push_back(py::slot<Py_nb_int, PragmaTypeClass, &PragmaTypeClass::as_int>());
}

PyGetSetDef* PragmaClass::getset() {
  using namespace py;
  static PyGetSetDef defs[] = {
      field<PragmaClass, &PragmaRecord::type, kind::Member<PragmaTypeClass>, Writable>("type"),
      field<PragmaClass, &PragmaRecord::directive, kind::Str, Writable>("directive"),
      field<PragmaClass, &PragmaRecord::value, kind::Object, Writable>("value"),
      field<PragmaClass, &PragmaRecord::options, kind::Object, Writable>("options"),
      field<PragmaClass, &PragmaRecord::line, kind::OptI32, Writable>("line"),
      {}};
  return defs;
}

namespace {

// A pragma's value and options are any Python objects, so a cycle may run
// through them.
int pragma_traverse(PyObject* self, visitproc visit, void* arg) {
  // A record held exclusively may be in the middle of a change. Visiting nothing is allowed: the
  // collector then sees references it cannot account for and keeps their targets alive in this
  // pass.
  if (PragmaBinding::flag(self).load() == py::EXCLUSIVE) return 0;
  const auto& r = PragmaBinding::record(self);
  Py_VISIT(r.value.get());
  Py_VISIT(r.options.get());
  return 0;
}

int pragma_clear(PyObject* self) {
  if (!PragmaBinding::acquire_exclusive(self)) return -1;
  py::Owned value, options;  // released after the guard
  {
    PragmaBinding::Guard<true, false> g(self);
    // None takes the place of the old value rather than null, because the repr and later reads
    // expect an object there.
    value = std::exchange(g->value, py::Owned::borrow(Py_None));
    options = std::exchange(g->options, py::Owned::borrow(Py_None));
  }
  return 0;
}

}  // namespace

void PragmaClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<PragmaClass, &make_pragma>));
  s.push_back(py::slot(Py_tp_traverse, &pragma_traverse));
  s.push_back(py::slot(Py_tp_clear, &pragma_clear));
  s.push_back(py::slot<Py_tp_repr, PragmaClass, &pragma_repr>());
  s.push_back(py::slot<Py_tp_str, PragmaClass, &pragma_repr>());
}

int register_pragma_classes(PyObject* module) {
  if (PragmaTypeBinding::add_to_module(module) < 0) return -1;
  if (PragmaBinding::add_to_module(module) < 0) return -1;
  return PragmaContextBinding::add_to_module(module);
}

}  // namespace ombrel
