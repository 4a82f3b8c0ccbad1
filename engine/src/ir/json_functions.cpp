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

template <std::string (*Write)(const IR&)>
PyObject* export_json(PyObject*, const Args& a) {
  auto tree = python_to_ir(a[0]);
  if (!tree) return nullptr;
  return text_result(Write(*tree));
}

PyObject* import_json(PyObject*, const Args& a) {
  auto text = py::noted(py::to_string(a[0]), "json");
  if (!text) return nullptr;
  // The writer nests up to this budget, so every text it produced reads back.
  auto tree = decode_ir_json(*text, kIrJsonMaxOpen);
  if (!tree) {
    PyErr_Format(PyExc_ValueError, "JSON deserialization error: %s", tree.error().c_str());
    return nullptr;
  }
  return ir_to_python_nodes(std::move(*tree));
}

constexpr std::string_view obj_params[] = {"obj"};
constexpr py::Sig to_json_sig{"ir_to_json", obj_params, 1};
constexpr py::Sig to_json_pretty_sig{"ir_to_json_pretty", obj_params, 1};
constexpr py::Sig to_compact_sig{"ir_to_json_compact", obj_params, 1};
constexpr py::Sig to_compact_pretty_sig{"ir_to_json_compact_pretty", obj_params, 1};
constexpr std::string_view json_params[] = {"json"};
constexpr py::Sig from_json_sig{"ir_from_json", json_params, 1};

PyMethodDef defs[] = {
    py::def_function<to_json_sig, &export_json<&encode_ir_json>>("ir_to_json", docs::ir_to_json),
    py::def_function<to_json_pretty_sig, &export_json<&encode_ir_json_pretty>>("ir_to_json_pretty",
                                                                               docs::ir_to_json_pretty),
    py::def_function<to_compact_sig, &export_json<&ir_to_compact_json>>("ir_to_json_compact",
                                                                        docs::ir_to_json_compact),
    py::def_function<to_compact_pretty_sig, &export_json<&ir_to_compact_json_pretty>>(
        "ir_to_json_compact_pretty", docs::ir_to_json_compact_pretty),
    py::def_function<from_json_sig, &import_json>("ir_from_json", docs::ir_from_json),
};

}  // namespace

int add_ir_to_json(PyObject* m) { return py::add_function(m, &defs[0]); }
int add_ir_to_json_pretty(PyObject* m) { return py::add_function(m, &defs[1]); }
int add_ir_to_json_compact(PyObject* m) { return py::add_function(m, &defs[2]); }
int add_ir_to_json_compact_pretty(PyObject* m) { return py::add_function(m, &defs[3]); }
int add_ir_from_json(PyObject* m) { return py::add_function(m, &defs[4]); }

}  // namespace ombrel
