// `IRNode`: a read-only Python view of one IR tree. Properties that return
// nodes wrap copies of the children, made anew on every read.
#pragma once

#include <Python.h>

#include <vector>

#include "core/src/ir/ir.hpp"
#include "engine/src/binding/class.hpp"

namespace ombrel {

struct IRNodeClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::IRNode);
  using Record = IR;
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using IRNodeType = py::Class<IRNodeClass>;

// A new IRNode owning `tree`.
py::Result<PyObject*> new_ir_node(IR tree);
// A Python list of IRNode objects, one per tree, in order.
PyObject* ir_node_list(std::vector<IR> trees);

// The repr summary of a node: "IRNode(5)", "IRNode(Add, 2 args)", ...
std::string ir_node_summary(const IR& node);

}  // namespace ombrel
