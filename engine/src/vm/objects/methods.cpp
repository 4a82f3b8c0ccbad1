/*
 * Lets a Python function act as a method: reading the wrapper through an object makes a fresh
 * bound object that pairs the two, and calling that object forwards to the function. Python code
 * can construct the wrapper through its `Py_tp_new` slot, while bound objects come from
 * `make_bound_method`, which other native code can call too.
 */
#include "engine/src/vm/objects/methods.hpp"

#include "engine/src/binding/property.hpp"
#include "engine/src/binding/slots.hpp"

namespace ombrel {

using py::Owned;

PyObject* make_bound_method(std::optional<std::string> source, std::optional<uint32_t> handle, PyObject* func,
                            PyObject* instance) {
  // The record takes its own counts on both objects, so the caller's references stay the caller's.
  auto o = BoundOmbrelMethodType::create(
      {std::move(source), handle, Owned::borrow(func), Owned::borrow(instance)});
  return o ? *o : nullptr;
}

namespace {

py::Result<OmbrelMethodRecord> make_method(const py::Args& a) { return OmbrelMethodRecord{Owned::borrow(a[0])}; }

PyObject* method_get(const OmbrelMethodRecord& r, PyObject*, PyObject* instance, PyObject*) {
  // Python passes a null instance when the attribute is read on the class itself, so that read
  // gives the plain function, unbound.
  if (!instance || instance == Py_None) return r.func.new_ref();
  return make_bound_method(std::nullopt, std::nullopt, r.func.get(), instance);
}

PyObject* method_repr(const OmbrelMethodRecord&, PyObject*) { return py::new_str("<OmbrelMethod>"); }
PyObject* bound_repr(const BoundOmbrelMethodRecord&, PyObject*) { return py::new_str("<BoundOmbrelMethod>"); }

PyObject* bound_call(const BoundOmbrelMethodRecord& r, PyObject*, PyObject* args, PyObject* kwargs) {
  Py_ssize_t n = PyTuple_GET_SIZE(args);
  Owned full = Owned::steal(PyTuple_New(n + 1));
  if (!full) return nullptr;
  // `PyTuple_SET_ITEM` steals a reference, so each item put in needs a new one.
  PyTuple_SET_ITEM(full.get(), 0, r.instance.new_ref());
  // Arguments move up one place: with n = 2, (x, y) becomes (instance, x, y).
  for (Py_ssize_t i = 0; i < n; ++i)
    PyTuple_SET_ITEM(full.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
  return PyObject_Call(r.func.get(), full.get(), kwargs);
}

}  // namespace

PyGetSetDef* OmbrelMethodClass::getset() {
  using namespace py;
  // Static because the type's descriptors keep pointing into this table; the empty entry ends it.
  static PyGetSetDef defs[] = {field<OmbrelMethodClass, &OmbrelMethodRecord::func, kind::Object>("func"), {}};
  return defs;
}

void OmbrelMethodClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<OmbrelMethodClass, &make_method>));
  s.push_back(py::slot<Py_tp_descr_get, OmbrelMethodClass, &method_get>());
  s.push_back(py::slot<Py_tp_repr, OmbrelMethodClass, &method_repr>());
}

PyGetSetDef* BoundOmbrelMethodClass::getset() {
  using namespace py;
  static PyGetSetDef defs[] = {field<BoundOmbrelMethodClass, &BoundOmbrelMethodRecord::func, kind::Object>("func"),
                               field<BoundOmbrelMethodClass, &BoundOmbrelMethodRecord::instance, kind::Object>("instance"),
                               {}};
  return defs;
}

void BoundOmbrelMethodClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot<Py_tp_call, BoundOmbrelMethodClass, &bound_call>());
  s.push_back(py::slot<Py_tp_repr, BoundOmbrelMethodClass, &bound_repr>());
}

}  // namespace ombrel
