/*
 * Gives Python the VM's enum, enum variant and union objects: how they are made, read by
 * attribute, printed, compared and hashed. An enum stores just the names of its variants and makes
 * a new variant object for each attribute read, so variants compare and hash by name and not by
 * identity. A union has its variants built once by make_union_type and hands out those stored
 * objects. Attribute reads on both go through getattr_after_class, which lets the class's own
 * attributes win over variants. The slot, method and getset functions at the end connect these
 * helpers to the Python types.
 */
#include "engine/src/vm/enums/enum_objects.hpp"

#include <fmt/format.h>

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/property.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/core/siphash.hpp"
#include "engine/src/vm/structs/struct_objects.hpp"
#include "vm/src/value/internal_fault.hpp"

namespace ombrel {

using py::Owned;

py::Result<PyObject*> make_enum_variant(std::string enum_name, std::string variant_name) {
  // Joined before the return below moves both names away.
  std::string qualified = enum_name + "." + variant_name;
  return OmbrelEnumVariantType::create({std::move(enum_name), std::move(variant_name), std::move(qualified)});
}

// Splits at the first dot: "Color.Red" becomes variant Red of enum Color, and "a.b.c" becomes
// variant "b.c" of "a". A name with no dot becomes a plain str.
PyObject* symbol_name_to_py(std::string_view name) {
  size_t dot = name.find('.');
  if (dot == std::string_view::npos) return PyUnicode_FromStringAndSize(name.data(), Py_ssize_t(name.size()));
  auto v = make_enum_variant(std::string(name.substr(0, dot)), std::string(name.substr(dot + 1)));
  if (!v) {
    // The failure is reported through internal_fault and not as a Python exception, so the pending
    // one is dropped first.
    PyErr_Clear();
    internal_fault("OmbrelEnumVariant: could not create '" + std::string(name) + "'");
  }
  return *v;
}

bool OmbrelEnumVariantRecord::eq(const OmbrelEnumVariantRecord& v, PyObject* other) {
  if (&OmbrelEnumVariantType::record(other) == &v) return true;
  if (!OmbrelEnumVariantType::check(other)) return false;
  // qualified_name is left out because make_enum_variant derives it from these two names.
  const auto& o = OmbrelEnumVariantType::record(other);
  return o.enum_name == v.enum_name && o.variant_name == v.variant_name;
}

namespace {

// Generic lookup first only for names the class itself has, so that reading
// a variant raises and drops no AttributeError.
template <class C, class F>
PyObject* getattr_after_class(PyObject* self, PyObject* name, F&& own) {
  return py::detail::guarded([&]() -> PyObject* {
    // A name that is not a str also goes to the generic lookup, which raises the usual TypeError.
    // As class attributes win, a variant that shares a name with a method cannot be read as an
    // attribute.
    if (!PyUnicode_Check(name) || _PyType_Lookup(Py_TYPE(self), name)) return PyObject_GenericGetAttr(self, name);
    return py::detail::with_borrow<C, py::Borrow::Shared>(self, [&](const auto& r) -> PyObject* {
      const char* s = PyUnicode_AsUTF8(name);
      // The UTF-8 form can fail, for example on a lone surrogate; the Python error is then already
      // set and null passes it on.
      return s ? own(r, std::string_view(s)) : nullptr;
    });
  });
}

PyObject* enum_getattr(PyObject* self, PyObject* name) noexcept {
  return getattr_after_class<OmbrelEnumTypeClass>(self, name, [](const OmbrelEnumTypeRecord& r, std::string_view n) -> PyObject* {
    for (const auto& v : r.variant_names)
      if (v == n) {
        // A new object per read: two reads of the same variant are equal but not identical.
        auto o = make_enum_variant(r.enum_name, v);
        return o ? *o : nullptr;
      }
    // PyErr_Format returns null, so this both raises and ends the lookup. The view is copied
    // because %s needs a terminated string.
    return PyErr_Format(PyExc_AttributeError, "enum '%s' has no variant '%s'", r.enum_name.c_str(),
                        std::string(n).c_str());
  });
}

PyObject* enum_repr(const OmbrelEnumTypeRecord& r, PyObject*) { return py::new_str("<enum '" + r.enum_name + "'>"); }
PyObject* enum_str(const OmbrelEnumTypeRecord& r, PyObject*) { return py::new_str(r.enum_name); }

PyObject* variant_text(const OmbrelEnumVariantRecord& r, PyObject*) { return py::new_str(r.qualified_name); }

PyObject* variant_compare(const OmbrelEnumVariantRecord& r, PyObject*, PyObject* other, int op) {
  if (op == Py_EQ) return PyBool_FromLong(OmbrelEnumVariantRecord::eq(r, other));
  if (op == Py_NE) return PyBool_FromLong(!OmbrelEnumVariantRecord::eq(r, other));
  // For an ordering such as `<`, Python then asks the other operand and raises TypeError if that
  // declines too.
  return py::not_implemented();
}

// Must agree with eq: it hashes exactly the two names that eq compares, so equal variants made by
// separate reads find the same dict entry.
py::Result<Py_hash_t> variant_hash(const OmbrelEnumVariantRecord& r, PyObject*) {
  std::string buf;
  buf.reserve(r.enum_name.size() + r.variant_name.size() + 2);
  // The end mark keeps the split between the names in the hash: without it "ab" + "c" and "a" +
  // "bc" would give the same bytes. 0xff does not occur in UTF-8 text.
  buf.append(r.enum_name).push_back('\xff');
  buf.append(r.variant_name).push_back('\xff');
  return Py_hash_t(siphash13_zero_key(buf));
}

PyObject* union_getattr(PyObject* self, PyObject* name) noexcept {
  return getattr_after_class<OmbrelUnionTypeClass>(self, name, [](const OmbrelUnionTypeRecord& r, std::string_view n) -> PyObject* {
    auto it = r.variant_map->find(std::string(n));
    // The stored object with one more reference, so repeated reads give the same object, unlike an
    // enum's.
    if (it != r.variant_map->end()) return it->second.object.new_ref();
    return PyErr_Format(PyExc_AttributeError, "union '%s' has no variant '%s'", r.union_name.c_str(),
                        std::string(n).c_str());
  });
}

PyObject* union_repr(const OmbrelUnionTypeRecord& r, PyObject*) {
  // Prints "<union 'Option'>" without type parameters and "<union 'Result[T, E]'>" with T and E.
  if (r.type_params.empty()) return py::new_str("<union '" + r.union_name + "'>");
  return py::new_str(fmt::format("<union '{}[{}]'>", r.union_name, fmt::join(r.type_params, ", ")));
}
PyObject* union_str(const OmbrelUnionTypeRecord& r, PyObject*) { return py::new_str(r.union_name); }

PyObject* union_variants(const OmbrelUnionTypeRecord& r, PyObject*) {
  Owned list = Owned::steal(PyList_New(0));
  if (!list) return nullptr;
  // Goes through the name vector, not the map, to keep declaration order. The list is new on each
  // call, so a caller may change it.
  for (const auto& v : r.variant_names) {
    Owned s = Owned::steal(py::new_str(v));
    if (PyList_Append(list.get(), s.get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace

// Builds each variant's object first, then the union around them. For a union Shape with Circle(r)
// and Empty, Circle becomes a struct type named "Shape.Circle" and Empty a finished enum variant
// that prints as "Shape.Empty". Any error returns early, and the map releases what was already
// built.
py::Result<PyObject*> make_union_type(const std::string& name, std::vector<std::string> type_params,
                                      const std::vector<UnionVariantSpec>& variants) {
  auto map = std::make_shared<UnionVariantMap>();
  std::vector<std::string> names;
  for (const auto& v : variants) {
    if (map->contains(v.name))
      return py::raise(PyExc_ValueError, fmt::format("union '{}': duplicate variant '{}'", name, v.name));
    std::string qualified = name + "." + v.name;
    py::Result<PyObject*> o = py::err();
    if (!v.fields.empty()) {
      OmbrelStructTypeRecord t;
      t.type_name = qualified;
      t.field_names = share_names(v.fields);
      // One entry per field, so that defaults and field_names have the same length.
      t.defaults.resize(v.fields.size());
      t.methods = share_methods({});
      t.static_methods = share_methods({});
      // The struct type is its own sole ancestor; the union is not listed as a base.
      t.mro = {qualified};
      o = OmbrelStructTypeType::create(std::move(t));
    } else {
      o = make_enum_variant(name, v.name);
    }
    if (!o) return py::err();
    // The flag is true for a variant without fields, which is a value already and not a type to
    // construct. The map takes over the reference that create returned.
    map->insert({v.name, UnionVariant{v.fields.empty(), Owned::steal(*o)}});
    names.push_back(v.name);
  }
  return OmbrelUnionTypeType::create({name, std::move(names), std::move(type_params), std::move(map)});
}

void OmbrelEnumTypeClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_getattro, &enum_getattr));
  s.push_back(py::slot(Py_tp_repr, &py::repr_slot<OmbrelEnumTypeClass, &enum_repr>));
  s.push_back(py::slot(Py_tp_str, &py::repr_slot<OmbrelEnumTypeClass, &enum_str>));
}

PyGetSetDef* OmbrelEnumVariantClass::getset() {
  using namespace py;
  // Static because the Python type keeps pointing into this table; the empty entry ends it.
  static PyGetSetDef defs[] = {
      field<OmbrelEnumVariantClass, &OmbrelEnumVariantRecord::enum_name, kind::Str>("enum_name"),
      field<OmbrelEnumVariantClass, &OmbrelEnumVariantRecord::variant_name, kind::Str>("variant_name"),
      {}};
  return defs;
}

void OmbrelEnumVariantClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_repr, &py::repr_slot<OmbrelEnumVariantClass, &variant_text>));
  s.push_back(py::slot(Py_tp_str, &py::repr_slot<OmbrelEnumVariantClass, &variant_text>));
  // Hash and comparison are set together: a type that defines comparison without a hash becomes
  // unhashable in Python.
  s.push_back(py::slot(Py_tp_hash, &py::hash_slot<OmbrelEnumVariantClass, &variant_hash>));
  s.push_back(py::slot(Py_tp_richcompare, &py::richcompare_slot<OmbrelEnumVariantClass, &variant_compare>));
}

PyMethodDef* OmbrelUnionTypeClass::methods() {
  static PyMethodDef defs[] = {
      py::def_noargs<OmbrelUnionTypeClass, &union_variants>(
          "variants", "variants($self)\n--\n\nReturn variant names in declaration order. Used by the linter\nexhaustiveness check."),
      {}};
  return defs;
}

void OmbrelUnionTypeClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_getattro, &union_getattr));
  s.push_back(py::slot(Py_tp_repr, &py::repr_slot<OmbrelUnionTypeClass, &union_repr>));
  s.push_back(py::slot(Py_tp_str, &py::repr_slot<OmbrelUnionTypeClass, &union_str>));
}

}  // namespace ombrel
