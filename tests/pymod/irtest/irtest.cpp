// A test-only module over engine internals without a Python surface of their
// own: IRNode objects from JSON text, the OpCode table, the continue signal.
#include <Python.h>

#include "core/src/ir/ir_json.hpp"
#include "core/src/lower/lower.hpp"
#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/ir/op.hpp"
#include "engine/src/treewalk/opcode_table.hpp"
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

constexpr char node_from_json_doc[] = "node_from_json(text)\n--\n\n";
PyObject* node_from_json(PyObject*, const Args& a) {
  auto text = py::to_string(a[0]);
  return text ? node_or_error(decode_ir_json(*text)) : nullptr;
}

// The lowered IR of a whole source text, as one node.
constexpr char lower_doc[] = "lower(text)\n--\n\n";
PyObject* lower(PyObject*, const Args& a) {
  auto text = py::to_string(a[0]);
  return text ? node_or_error(lower_source(*text)) : nullptr;
}

// The table as a dict of member name to number.
constexpr char opcode_table_doc[] = "opcode_table()\n--\n\n";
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
constexpr char ir_opcodes_doc[] = "ir_opcodes()\n--\n\n";
PyObject* ir_opcodes(PyObject*) {
  PyObject* d = PyDict_New();
  for (int n = 1; d && n <= kIROpCodeCount; ++n) {
    PyObject* v = PyLong_FromLong(n);
    PyDict_SetItemString(d, IR_OP_INFO[n].package_name.data(), v);
    Py_DECREF(v);
  }
  return d;
}

constexpr char raise_continue_doc[] = "raise_continue()\n--\n\n";
PyObject* raise_continue(PyObject*) {
  continue_loop_class();
  return nullptr;
}

constexpr char op_debug_text_doc[] = "op_debug_text(op)\n--\n\n";
PyObject* op_debug_text(PyObject*, const Args& a) {
  auto g = OpType::try_borrow(a[0]);
  if (!g) return nullptr;
  return py::new_str(debug_text(**g));
}

PyMethodDef functions[] = {py::function<node_from_json_doc, &node_from_json>(),
                           py::function<lower_doc, &lower>(),
                           py::function<opcode_table_doc, &opcode_table>(),
                           py::function<ir_opcodes_doc, &ir_opcodes>(),
                           py::function<raise_continue_doc, &raise_continue>(),
                           py::function<op_debug_text_doc, &op_debug_text>(),
                           {}};

PyModuleDef_Slot slots[] = {{Py_mod_gil, Py_MOD_GIL_NOT_USED}, {0, nullptr}};
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_ombrel_irtest", nullptr, 0, functions, slots, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__ombrel_irtest() { return PyModuleDef_Init(&module_def); }
