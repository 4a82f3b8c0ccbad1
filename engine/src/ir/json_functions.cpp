/*
 * Converts between Python node objects and JSON text by way of an IR tree. The exporters read the
 * object with python_to_ir and hand the tree to one of four writers; the importer decodes text
 * into a tree and builds node objects from it.
 */
#include "engine/src/ir/json_functions.hpp"

#include <string>

#include "core/src/ir/ir_compact_json.hpp"
#include "core/src/ir/ir_json.hpp"
#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/ir/python_ir.hpp"
#include "engine/src/binding/function_docs.hpp"

namespace ombrel {

namespace {

using py::Args;

PyObject* text_result(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// The writer is a template argument, so each instance is a plain function that fits a method table
// entry. A failed conversion returns with the Python error already set.
template <std::string (*Write)(const IR&)>
PyObject* export_json(PyObject*, const Args& a) {
  auto tree = python_to_ir(a[0]);
  if (!tree) return nullptr;
  return text_result(Write(*tree));
}

PyObject* import_json(PyObject*, const Args& a) {
  auto text = a.as<std::string>(0);
  if (!text) return nullptr;
  // The writer nests up to this budget, so every text it produced reads back.
  auto tree = decode_ir_json(*text, kIrJsonMaxOpen);
  if (!tree) {
    PyErr_Format(PyExc_ValueError, "JSON deserialization error: %s", tree.error().c_str());
    return nullptr;
  }
  return ir_to_python_nodes(std::move(*tree));
}

// The adders below pick entries by index, so a change of order here must be repeated there.
PyMethodDef defs[] = {
    py::function<docs::ir_to_json, &export_json<&encode_ir_json>>(),
    py::function<docs::ir_to_json_pretty, &export_json<&encode_ir_json_pretty>>(),
    py::function<docs::ir_to_json_compact, &export_json<&ir_to_compact_json>>(),
    py::function<docs::ir_to_json_compact_pretty, &export_json<&ir_to_compact_json_pretty>>(),
    py::function<docs::ir_from_json, &import_json>(),
};

}  // namespace

int add_ir_to_json(PyObject* m) { return py::add_function(m, &defs[0]); }
int add_ir_to_json_pretty(PyObject* m) { return py::add_function(m, &defs[1]); }
int add_ir_to_json_compact(PyObject* m) { return py::add_function(m, &defs[2]); }
int add_ir_to_json_compact_pretty(PyObject* m) { return py::add_function(m, &defs[3]); }
int add_ir_from_json(PyObject* m) { return py::add_function(m, &defs[4]); }

}  // namespace ombrel
