// `ControlFlowGraph`: a graph of `Op` lists for Python. The graph itself is
// Python-free (core/src/semantic/cfg); this record adds the pool of operation
// values its blocks refer to by slot.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "core/src/semantic/cfg/graph.hpp"
#include "engine/src/binding/class.hpp"
#include "engine/src/ir/op.hpp"

namespace ombrel {

struct CfgRecord {
  cfg::Graph graph;
  std::vector<OpRecord> pool;  // instructions and conditions, by slot
  // Per slot: a condition that was no `Op` node (a name, a constant), kept
  // as the only argument of a `Nop` so that a rebuilt branch tests it rather
  // than a default.
  std::vector<bool> bare;

  const OpRecord& op(cfg::Slot s) const { return pool[s]; }
  cfg::Slot store(OpRecord&& op, bool is_bare = false) {
    pool.push_back(std::move(op));
    bare.push_back(is_bare);
    return static_cast<cfg::Slot>(pool.size() - 1);
  }
  // Drops the values no block refers to any more (needs the interpreter lock).
  void release_unused() {
    for (cfg::Slot s : graph.take_released()) pool[s] = OpRecord{};
  }
};

struct ControlFlowGraphClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::ControlFlowGraph);
  using Record = CfgRecord;
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using ControlFlowGraphType = py::Class<ControlFlowGraphClass>;

// The graph of a list of `Op` nodes; nullptr with a Python error set.
PyObject* build_cfg(PyObject* ops, std::string name);

// The text forms.
std::string cfg_listing(const CfgRecord& r);
std::string cfg_dot(const CfgRecord& r);

// Creates the submodule "cfg" and adds it to `module`.
int register_cfg_module(PyObject* module);

}  // namespace ombrel
