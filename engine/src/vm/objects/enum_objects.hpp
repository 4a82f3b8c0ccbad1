#pragma once
// The Python faces of enums and unions: `OmbrelEnumType` (reading a variant
// name gives the variant), `OmbrelEnumVariant` (equal by enum and variant
// name) and `OmbrelUnionType` (its variants by name).
#include <Python.h>

#include <memory>
#include <string>
#include <vector>

#include "core/src/mro/traits.hpp"
#include "engine/src/binding/class.hpp"

namespace ombrel {

// The names of one variant, made once and shared by every variant object of
// it: reading `Color.Red` then copies no text.
struct VariantNames {
  std::string enum_name;
  std::string variant_name;
  std::string qualified_name;  // "{enum}.{variant}"
  // SipHash-1-3 (zero key) of "{enum}\xff{variant}\xff", made on the first
  // hash (-1: not yet).
  mutable Py_hash_t hash = -1;
  // The class of the variant objects: a subclass of `OmbrelEnumVariant`
  // named after the enum (null: the base class, when it could not be made).
  py::Owned cls = {};
};
using SharedVariantNames = std::shared_ptr<const VariantNames>;
SharedVariantNames make_variant_names(std::string enum_name, std::string variant_name);

struct OmbrelEnumTypeRecord {
  std::string enum_name;
  std::vector<std::string> variant_names;
  uint32_t id = 0;  // the VM's enum id
  // variant_names[i]'s shared names, made on first read.
  mutable std::vector<SharedVariantNames> variants = {};
};

struct OmbrelEnumTypeClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::OmbrelEnumType);
  using Record = OmbrelEnumTypeRecord;
  static void slots(std::vector<PyType_Slot>& s);
};
using OmbrelEnumTypeType = py::Class<OmbrelEnumTypeClass>;

struct OmbrelEnumVariantRecord {
  SharedVariantNames names;
  // The variant's symbol id in the symbol table with uid `symbols_uid`
  // (0: none yet), so that converting the object back to a symbol word need
  // not look its name up each time.
  mutable uint64_t symbols_uid = 0;
  mutable uint32_t symbol_id = 0;
  const std::string& enum_name() const { return names->enum_name; }
  const std::string& variant_name() const { return names->variant_name; }
  const std::string& qualified_name() const { return names->qualified_name; }
  static bool eq(const OmbrelEnumVariantRecord& v, PyObject* other);
};

struct OmbrelEnumVariantClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::OmbrelEnumVariant);
  using Record = OmbrelEnumVariantRecord;
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using OmbrelEnumVariantType = py::Class<OmbrelEnumVariantClass>;
// Whether `t` is the class of enum variants or one of its enums' classes.
inline bool is_variant_class(PyTypeObject* t) { return OmbrelEnumVariantType::is_own_type(t); }

struct UnionVariant {
  bool is_unit;
  py::Owned object;  // OmbrelEnumVariant or OmbrelStructType
};
using UnionVariantMap = MethodMap<UnionVariant>;

struct OmbrelUnionTypeRecord {
  std::string union_name;
  std::vector<std::string> variant_names;
  std::vector<std::string> type_params;
  std::shared_ptr<const UnionVariantMap> variant_map;
};

struct OmbrelUnionTypeClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::OmbrelUnionType);
  using Record = OmbrelUnionTypeRecord;
  static PyMethodDef* methods();
  static void slots(std::vector<PyType_Slot>& s);
};
using OmbrelUnionTypeType = py::Class<OmbrelUnionTypeClass>;

// A new variant object; the qualified name is "{enum}.{variant}".
py::Result<PyObject*> make_enum_variant(std::string enum_name, std::string variant_name);
py::Result<PyObject*> make_enum_variant(SharedVariantNames names);

struct UnionVariantSpec {
  std::string name;
  std::vector<std::string> fields;
};
// ValueError "union '{}': duplicate variant '{}'" for a repeated name.
py::Result<PyObject*> make_union_type(const std::string& name, std::vector<std::string> type_params,
                                      const std::vector<UnionVariantSpec>& variants);

// A symbol's Python face: an enum variant for a dotted name.
PyObject* symbol_name_to_py(std::string_view name);

}  // namespace ombrel
