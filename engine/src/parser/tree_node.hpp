// `TreeNode`: a snapshot of one parse-tree node and all its children, which
// outlives the tree-sitter tree it was copied from.
#pragma once

#include <Python.h>
#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/binding/class.hpp"

namespace ombrel {

struct TreeNodeRecord {
  TreeNodeRecord() = default;
  TreeNodeRecord(TreeNodeRecord&&) = default;
  TreeNodeRecord& operator=(TreeNodeRecord&&) = default;
  // Releases the children without recursing once per level of the tree.
  ~TreeNodeRecord();

  // A snapshot has a node for every token and rule of the text, so each
  // holds little: its kind is the language's own text, which lives as long
  // as the process, and its text is read out of the source the tree was
  // parsed from (a bytes object shared by every node of the snapshot).
  const char* kind = "";
  py::Owned source;
  std::vector<py::Owned> children;  // TreeNode objects, named and anonymous
  std::uint32_t start_byte = 0, end_byte = 0;
  std::uint32_t start_row = 0, start_col = 0;
  std::uint32_t end_row = 0, end_col = 0;

  // The source text from `start_byte` to `end_byte`; empty when that range is
  // not valid UTF-8.
  std::string_view text() const;
};

struct TreeNodeClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::TreeNode);
  using Record = TreeNodeRecord;
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);

  // The snapshot of `node` and its subtree; `source` is the text it was parsed from.
  static PyObject* from_node(TSNode node, std::string_view source);

  // The snapshot of the root of `source`'s tree, parsed a run of top-level
  // statements of about `run_bytes` at a time so that only one run's tree is
  // held: the same snapshot as from_node's. Null with no error set when a run
  // does not parse without error (the whole tree then decides).
  static PyObject* from_runs(TSParser* parser, std::string_view source, std::size_t run_bytes);
};
using TreeNodeType = py::Class<TreeNodeClass>;

// The S-expression text of a snapshot's subtree.
std::string pretty_text(const TreeNodeRecord& root);

// Whether `node` or any node below it is the literal None.
bool contains_none(TSNode node);

}  // namespace ombrel
