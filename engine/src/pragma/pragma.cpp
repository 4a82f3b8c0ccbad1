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
  for (const auto& m : PragmaTypeClass::members)
    if (m.number == number) return m.alias;
  return {};
}

PyObject* type_all_variants(PyObject*, PyObject*) noexcept {
  return py::detail::guarded([]() -> PyObject* {
    Owned list = Owned::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& m : PragmaTypeClass::members) {
      Owned member = Owned::steal(PragmaTypeClass::member(m.number));
      if (!member || PyList_Append(list.get(), member.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

PyObject* type_value(PyObject* self, void*) noexcept {
  return py::detail::guarded([&]() -> PyObject* {
    auto n = PragmaTypeClass::number_of(self);
    return n ? PyLong_FromLong(*n) : nullptr;
  });
}

PyObject* type_int(PyObject* self) noexcept { return type_value(self, nullptr); }

PyObject* type_repr(const py::EnumRecord& r, PyObject*) {
  return py::new_str(fmt::format("PragmaType.{}", alias_of(r.value)));
}

// --- Pragma ---------------------------------------------------------------------

constexpr std::string_view pragma_params[] = {"type", "directive", "value", "options", "line"};
constexpr py::Sig pragma_sig{"Pragma.__new__", pragma_params, 4};

Result<PragmaRecord> make_pragma(const Args& a) {
  PragmaRecord r;
  auto type = py::noted(PragmaTypeClass::number_of(a[0]), "type");
  if (!type) return py::err();
  r.type = *type;
  auto directive = py::noted(py::to_string(a[1]), "directive");
  if (!directive) return py::err();
  r.directive = std::move(*directive);
  r.value = Owned::borrow(a[2]);
  r.options = Owned::borrow(a[3]);
  if (a[4] && a[4] != Py_None) {
    auto line = py::noted(py::to_i32(a[4]), "line");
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
  static PyMethodDef defs[] = {
      {"all_variants", &type_all_variants, METH_CLASS | METH_NOARGS,
       "all_variants($cls)\n--\n\nReturn all enum variants as a list."},
      {}};
  return defs;
}

PyGetSetDef* PragmaTypeClass::getset() {
  static PyGetSetDef defs[] = {
      {"value", &type_value, nullptr, "Get the integer value of this pragma type.", nullptr}, {}};
  return defs;
}

void PragmaTypeClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_repr, &py::repr_slot<PragmaTypeClass, &type_repr>));
  s.push_back(py::slot(Py_tp_str, &py::repr_slot<PragmaTypeClass, &type_repr>));
  s.push_back(py::slot(Py_tp_richcompare, &py::richcompare_slot<PragmaTypeClass, &PragmaTypeClass::compare_by_value>));
  s.push_back(py::slot(Py_tp_hash, &PyObject_HashNotImplemented));
  s.push_back(py::slot(Py_nb_int, &type_int));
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
    value = std::exchange(g->value, py::Owned::borrow(Py_None));
    options = std::exchange(g->options, py::Owned::borrow(Py_None));
  }
  return 0;
}

}  // namespace

void PragmaClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<PragmaClass, pragma_sig, &make_pragma>));
  s.push_back(py::slot(Py_tp_traverse, &pragma_traverse));
  s.push_back(py::slot(Py_tp_clear, &pragma_clear));
  s.push_back(py::slot(Py_tp_repr, &py::repr_slot<PragmaClass, &pragma_repr>));
  s.push_back(py::slot(Py_tp_str, &py::repr_slot<PragmaClass, &pragma_repr>));
}

int register_pragma_classes(PyObject* module) {
  if (PragmaTypeBinding::add_to_module(module) < 0) return -1;
  if (PragmaBinding::add_to_module(module) < 0) return -1;
  return PragmaContextBinding::add_to_module(module);
}

}  // namespace ombrel
