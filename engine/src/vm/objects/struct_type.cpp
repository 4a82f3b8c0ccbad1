// `OmbrelStructType`: a struct type as a callable Python object.
#include <fmt/format.h>

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"
#include "tools/src/suggest/suggest.hpp"

namespace ombrel {

using py::Owned;
using TypeObj = OmbrelStructTypeType;

namespace {

// Arguments are bound in three passes over `places`, one cell per field: positional by position,
// keywords by name, then defaults for cells still empty. With fields x and y, where y defaults to
// 0, a call with just 5 gives places [5, empty] and then [5, 0]. Each error path returns null with
// the Python error set.
PyObject* type_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!TypeObj::acquire_shared(self)) py::fault("Already mutably borrowed");
  TypeObj::Guard<false, false> g(self);
  const OmbrelStructTypeRecord& t = *g;
  if (!t.abstract_methods.empty()) {
    std::string names;
    for (const auto& m : t.abstract_methods) names += (names.empty() ? "" : ", ") + m.name;
    return PyErr_Format(PyExc_TypeError, "Cannot instantiate '%s': unresolved abstract method(s): %s",
                        t.type_name.c_str(), names.c_str());
  }
  // Field order is the order of positional arguments, and an index into `names` is the same index
  // into `places` and `t.defaults`.
  const auto& names = *t.field_names;
  size_t n = names.size();
  auto k = size_t(PyTuple_GET_SIZE(args));
  // The texts are the VM's own for the same call: one text per error,
  // whichever executor made the struct.
  if (k > n)
    return PyErr_Format(PyExc_TypeError, "%s() takes %zu argument(s) but %zu were given", t.type_name.c_str(), n, k);
  // An empty cell means "not given yet". The duplicate check, the filling of defaults and the
  // final missing check all read it that way, so a cell must stay empty until its field really has
  // a value.
  std::vector<Owned> places(n);
  for (size_t i = 0; i < k; ++i) places[i] = Owned::borrow(PyTuple_GET_ITEM(args, Py_ssize_t(i)));
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      auto name = py::to_string(key);
      if (!name) return nullptr;
      auto it = std::find(names.begin(), names.end(), *name);
      if (it == names.end())
        return PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", t.type_name.c_str(),
                            name->c_str());
      // The field's cell may already be filled by a positional argument: with fields x and y, the
      // call (1, x=2) finds places[0] taken and is refused.
      Owned& place = places[size_t(it - names.begin())];
      if (place)
        return PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", t.type_name.c_str(),
                            name->c_str());
      place = Owned::borrow(value);
    }
  }
  const bool keywords = kwargs && PyDict_GET_SIZE(kwargs) > 0;
  // `defaults` may be shorter than the field list; a field past its end counts as required.
  auto has_default = [&](size_t i) { return i < t.defaults.size() && t.defaults[i]; };
  if (!keywords) {
    // A positional call short of the fields without a default says how
    // many it lacks.
    size_t required = 0;
    // Three fields of which one has a default give required = 2, so a call with one argument
    // reports 1 missing. The count ignores where the defaults stand, so a call can pass here and
    // still lack a field, which the last check catches.
    for (size_t i = 0; i < n; ++i) required += has_default(i) ? 0 : 1;
    if (k < required)
      return PyErr_Format(PyExc_TypeError, "%s() missing %zu required argument(s)", t.type_name.c_str(),
                          required - k);
  }
  for (size_t i = 0; i < n && i < t.defaults.size(); ++i)
    if (!places[i] && t.defaults[i]) {
      // Instances never share a list, dict or set default.
      places[i] = fresh_default(t.defaults[i].get());
      if (!places[i]) return nullptr;
    }
  // Names the first field still empty. Calls with keywords get here without the count above, and
  // so do positional ones where a default stands before a required field: for x = 1 and then y,
  // one argument fills x and satisfies the count, yet y is empty.
  for (size_t i = 0; i < n; ++i)
    if (!places[i])
      return PyErr_Format(PyExc_TypeError, "%s() missing required argument: '%s'", t.type_name.c_str(),
                          names[i].c_str());
  // No registry handle is set, so the new proxy holds its values itself, and it keeps this type
  // object alive through `struct_type`.
  OmbrelStructRecord r;
  r.shape = instance_shape_of(t);
  r.field_values = std::move(places);
  r.struct_type = Owned::borrow(self);
  // On failure `r` still owns the values and gives them back as it goes out of scope.
  auto cls = instance_class_of(t);
  if (!cls) return nullptr;
  auto o = OmbrelStructType::create_in(*cls, std::move(r));
  return o ? *o : nullptr;
}

// A static method of the struct, by name.
PyObject* type_static(const OmbrelStructTypeRecord& t, PyObject*, std::string_view name) {
  // Other names are gathered on a miss, and only to suggest a close one in the error message.
  std::string s(name);
  std::vector<std::string> keys;
  if (t.static_methods) {
    auto it = t.static_methods->find(s);
    if (it != t.static_methods->end()) return it->second.new_ref();
    for (const auto& [k, v] : *t.static_methods) keys.push_back(k);
  }
  auto hint = format_suggestions(suggest_names(s, std::span<const std::string>(keys), 1, 0.6));
  std::string msg = fmt::format("<struct '{}'> has no attribute '{}'", t.type_name, s);
  if (hint) msg += ". " + *hint;
  PyErr_SetString(PyExc_AttributeError, msg.c_str());
  return nullptr;
}

PyObject* type_repr(const OmbrelStructTypeRecord& t, PyObject*) { return py::new_str("<struct '" + t.type_name + "'>"); }

// Lists the names `type_static` would find, in the map's own order; a type without a static method
// map gives an empty list.
PyObject* type_dir(const OmbrelStructTypeRecord& t, PyObject*) {
  Owned list = Owned::steal(PyList_New(0));
  if (!list) return nullptr;
  if (t.static_methods)
    for (const auto& [k, v] : *t.static_methods) {
      Owned n = Owned::steal(py::new_str(k));
      if (PyList_Append(list.get(), n.get()) < 0) return nullptr;
    }
  return list.release();
}

PyObject* type_name_get(const OmbrelStructTypeRecord& t, PyObject*) { return py::new_str(t.type_name); }

}  // namespace

PyMethodDef* OmbrelStructTypeClass::methods() {
  static PyMethodDef defs[] = {py::method<OmbrelStructTypeClass, "__dir__()", &type_dir>(), {}};
  return defs;
}

PyGetSetDef* OmbrelStructTypeClass::getset() {
  static PyGetSetDef defs[] = {py::computed<OmbrelStructTypeClass, &type_name_get>(
                                   "__name__", "Expose name as a Python attribute for introspection"),
                               {}};
  return defs;
}

// Calling the type builds an instance, and reading an attribute that is not one of the class's own
// names goes to the struct's static methods.
void OmbrelStructTypeClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::entry_slot<Py_tp_call, &type_call>());
  s.push_back(py::own_names_getattr_slot<OmbrelStructTypeClass, &type_static>());
  s.push_back(py::slot<Py_tp_repr, OmbrelStructTypeClass, &type_repr>());
}

}  // namespace ombrel
