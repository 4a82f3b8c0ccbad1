// `TreeSitterParser`: the language's parser offered to Python; `parse` gives
// the parse tree as TreeNode snapshots (level 0) or the lowered statements as
// Python node objects.
#pragma once

#include <Python.h>

#include "core/src/parser/grammar.hpp"
#include "engine/src/binding/class.hpp"

namespace ombrel {

struct TreeSitterParserClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::TreeSitterParser);
  struct Record {
    ParserPtr parser;
  };
  static PyMethodDef* methods();
  static void slots(std::vector<PyType_Slot>& s);
};

}  // namespace ombrel
