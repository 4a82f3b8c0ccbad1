// A test-only module over engine internals without a Python surface of their
// own: IRNode objects from JSON text, the OpCode table, the continue signal.
#include <Python.h>

#include "core/src/ir/ir_json.hpp"
#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/core/op.hpp"
#include "engine/src/core/opcode_table.hpp"
#include "engine/src/ir/ir_node.hpp"

namespace {

using namespace ombrel;
using py::Args;

constexpr std::string_view text_params[] = {"text"};
constexpr py::Sig node_sig{"node_from_json", text_params, 1};
PyObject* node_from_json(PyObject*, const Args& a) {
  auto text = py::to_string(a[0]);
  if (!text) return nullptr;
  auto tree = decode_ir_json(*text);
  if (!tree) {
    PyErr_SetString(PyExc_ValueError, tree.error().c_str());
    return nullptr;
  }
  auto o = new_ir_node(std::move(*tree));
  return o ? *o : nullptr;
}

// The table as a dict of member name to number.
PyObject* opcode_table(PyObject*) {
  auto t = load_opcode_table();
  if (!t) return nullptr;
  PyObject* d = PyDict_New();
#define OMBREL_OPCODE_PUT(field, name)                       \
  {                                                          \
    PyObject* v = PyLong_FromLong(t->field);                 \
    PyDict_SetItemString(d, name, v);                        \
    Py_DECREF(v);                                            \
  }
  OMBREL_OPCODE_TABLE(OMBREL_OPCODE_PUT)
#undef OMBREL_OPCODE_PUT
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
    py::def_function_noargs<&opcode_table>("opcode_table", nullptr),
    py::def_function_noargs<&raise_continue>("raise_continue", nullptr),
    py::def_function<debug_sig, &op_debug_text>("op_debug_text", nullptr),
    {}};

PyModuleDef_Slot slots[] = {{Py_mod_gil, Py_MOD_GIL_NOT_USED}, {0, nullptr}};
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_ombrel_irtest", nullptr, 0, functions, slots, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__ombrel_irtest() { return PyModuleDef_Init(&module_def); }
