// The formatter offered to Python: `FormatConfig`, `Formatter` and
// `format_code`.
#pragma once

#include <Python.h>

#include "engine/src/binding/class.hpp"
#include "tools/src/pretty/format.hpp"

namespace ombrel {

struct FormatConfigClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::FormatConfig);
  using Record = pretty::FormatConfig;
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};

struct FormatterClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::Formatter);
  struct Record {
    pretty::FormatConfig config;  // a copy taken at creation
  };
  static PyMethodDef* methods();
  static void slots(std::vector<PyType_Slot>& s);
};

int add_format_code(PyObject* module);

}  // namespace ombrel
