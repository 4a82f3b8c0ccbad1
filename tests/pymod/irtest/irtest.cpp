// A test-only module over engine internals without a Python surface of their
// own: IRNode objects from JSON text, the OpCode table, the continue signal.
#include <Python.h>

#include "core/src/ir/ir_json.hpp"
#include "core/src/lower/lower.hpp"
#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/core/op.hpp"
#include "engine/src/core/opcode_table.hpp"
#include "engine/src/ir/ir_node.hpp"

namespace {

using namespace ombrel;
using py::Args;

// This module holds its own copy of the engine's classes: make the node in
// the class that ombrel._engine offers, whose layout is the same.
PyObject* engine_node(IR tree) {
  py::Owned module = py::Owned::steal(PyImport_ImportModule("ombrel._engine"));
  py::Owned type = module ? py::Owned::steal(PyObject_GetAttrString(module.get(), "IRNode")) : py::Owned();
  if (!type) return nullptr;
  auto o = IRNodeType::create_in(reinterpret_cast<PyTypeObject*>(type.get()), std::move(tree));
  return o ? *o : nullptr;
}

template <class R>
PyObject* node_or_error(R tree) {
  if (!tree) {
    PyErr_SetString(PyExc_ValueError, tree.error().c_str());
    return nullptr;
  }
  return engine_node(std::move(*tree));
}

constexpr std::string_view text_params[] = {"text"};
constexpr py::Sig node_sig{"node_from_json", text_params, 1};
PyObject* node_from_json(PyObject*, const Args& a) {
  auto text = py::to_string(a[0]);
  return text ? node_or_error(decode_ir_json(*text)) : nullptr;
}

// The lowered IR of a whole source text, as one node.
constexpr py::Sig lower_sig{"lower", text_params, 1};
PyObject* lower(PyObject*, const Args& a) {
  auto text = py::to_string(a[0]);
  return text ? node_or_error(lower_source(*text)) : nullptr;
}

// The table as a dict of member name to number.
PyObject* opcode_table(PyObject*) {
  auto t = load_opcode_table();
  if (!t) return nullptr;
  PyObject* d = PyDict_New();
  for (int n = 1; n <= kIROpCodeCount; ++n) {
    if (!tree_walker_reads(IROpCode(n))) continue;
    PyObject* v = PyLong_FromLong((*t)[IROpCode(n)]);
    PyDict_SetItemString(d, IR_OP_INFO[n].package_name.data(), v);
    Py_DECREF(v);
  }
  return d;
}

// The engine's own IR opcode table as a dict of package name to number.
PyObject* ir_opcodes(PyObject*) {
  PyObject* d = PyDict_New();
  for (int n = 1; d && n <= kIROpCodeCount; ++n) {
    PyObject* v = PyLong_FromLong(n);
    PyDict_SetItemString(d, IR_OP_INFO[n].package_name.data(), v);
    Py_DECREF(v);
  }
  return d;
}

PyObject* raise_continue(PyObject*) {
  continue_loop_class();
  return nullptr;
}

constexpr std::string_view op_params[] = {"op"};
constexpr py::Sig debug_sig{"op_debug_text", op_params, 1};
PyObject* op_debug_text(PyObject*, const Args& a) {
  auto g = OpType::try_borrow(a[0]);
  if (!g) return nullptr;
  return py::new_str(debug_text(**g));
}

PyMethodDef functions[] = {
    py::def_function<node_sig, &node_from_json>("node_from_json", nullptr),
    py::def_function<lower_sig, &lower>("lower", nullptr),
    py::def_function_noargs<&opcode_table>("opcode_table", nullptr),
    py::def_function_noargs<&ir_opcodes>("ir_opcodes", nullptr),
    py::def_function_noargs<&raise_continue>("raise_continue", nullptr),
    py::def_function<debug_sig, &op_debug_text>("op_debug_text", nullptr),
    {}};

PyModuleDef_Slot slots[] = {{Py_mod_gil, Py_MOD_GIL_NOT_USED}, {0, nullptr}};
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_ombrel_irtest", nullptr, 0, functions, slots, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__ombrel_irtest() { return PyModuleDef_Init(&module_def); }
