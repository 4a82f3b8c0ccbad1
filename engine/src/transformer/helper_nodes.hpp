// Small syntax-piece classes for the package's Python code: calls, their
// parameters, attribute and method members, assignment names, identifiers and
// attribute-assignment targets. They hold Python objects and interpret none.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "engine/src/binding/class.hpp"

namespace ombrel {

struct ParamsClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::Params);
  struct Record {
    py::Owned args;
    py::Owned kwargs;
  };
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};

// The text wrappers: equal to their own class and to a str with the same text.
struct LvalueClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::Lvalue);
  struct Record {
    std::string value;
  };
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};

struct IdentifierClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::Identifier);
  using Record = LvalueClass::Record;
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};

struct MemberClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::Member);
  struct Record {
    py::Owned ident;
  };
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};

struct CallMemberClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::CallMember);
  using Base = MemberClass;
  struct Record {
    py::Owned params;  // a Params object
  };
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};

struct CallClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::Call);
  struct Record {
    py::Owned func;
    py::Owned args;
    py::Owned kwargs;
    std::int64_t start_byte = -1;
    std::int64_t end_byte = -1;
  };
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};

struct SetAttrTargetClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::SetAttrTarget);
  struct Record {
    py::Owned base;
    py::Owned members;
  };
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};

// A new reference to `o` when it is a Params object, else the downcast error.
py::Result<py::Owned> params_downcast(PyObject* o);

}  // namespace ombrel
