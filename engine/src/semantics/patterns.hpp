// The seven pattern classes of `match`: records the IR conversion builds, the
// tree-walker matches and the unified compiler reads. Records are plain; a
// reader takes the object's shared borrow only to copy a field out.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/binding/class.hpp"

namespace ombrel {

// Kind numbers of the pattern classes (not the IR's order of pattern kinds).
enum class PatternKind : std::uint8_t { Wildcard = 0, Literal = 1, Var = 2, Or = 3, Tuple = 4, Struct = 5, Enum = 6 };

struct PatternWildcardRecord {};
struct PatternLiteralRecord {
  py::Owned value;  // never empty: None when not given
};
struct PatternVarRecord {
  std::string name;
};
// PatternOr and PatternTuple: alternatives, or elements with at most one
// ("*", name) star entry.
struct PatternListRecord {
  py::Owned patterns;
};
struct PatternStructRecord {
  std::string name;
  py::Owned fields;
  std::optional<std::string> variant;  // set for a union variant: "{name}.{variant}"
};
struct PatternEnumRecord {
  std::string enum_name;
  std::string variant_name;
};

#define OMBREL_PATTERN_CLASS(Name, Rec)                                        \
  struct Name##Class {                                                         \
    static constexpr const py::ClassInfo& info = py::info(py::ClassId::Name);  \
    using Record = Rec;                                                        \
    static PyMethodDef* methods();                                             \
    static PyGetSetDef* getset();                                              \
    static void slots(std::vector<PyType_Slot>& s);                            \
  };                                                                           \
  using Name##Type = py::Class<Name##Class>;

OMBREL_PATTERN_CLASS(PatternWildcard, PatternWildcardRecord)
OMBREL_PATTERN_CLASS(PatternLiteral, PatternLiteralRecord)
OMBREL_PATTERN_CLASS(PatternVar, PatternVarRecord)
OMBREL_PATTERN_CLASS(PatternOr, PatternListRecord)
OMBREL_PATTERN_CLASS(PatternTuple, PatternListRecord)
OMBREL_PATTERN_CLASS(PatternStruct, PatternStructRecord)
OMBREL_PATTERN_CLASS(PatternEnum, PatternEnumRecord)
#undef OMBREL_PATTERN_CLASS

// The kind of a pattern object (a subclass instance counts as its class), or
// nothing for any other object. Reads no field and takes no borrow.
std::optional<PatternKind> pattern_kind(PyObject* obj);

}  // namespace ombrel
