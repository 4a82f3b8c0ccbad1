// `TreeNode`: a snapshot of one parse-tree node and all its children, which
// outlives the tree-sitter tree it was copied from.
#pragma once

#include <Python.h>
#include <tree_sitter/api.h>

#include <cstddef>
#include <memory>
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

  std::string_view kind;              // the language's own text, which lives as long as the process
  // The text the tree was parsed from, one copy shared by every node of a
  // snapshot: a node's text is read out of it, so that nested nodes do not
  // each hold a copy of what they cover.
  std::shared_ptr<const std::string> source;
  std::vector<py::Owned> children;    // TreeNode objects, named and anonymous
  std::size_t start_byte = 0, end_byte = 0;
  std::size_t start_row = 0, start_col = 0;
  std::size_t end_row = 0, end_col = 0;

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
};
using TreeNodeType = py::Class<TreeNodeClass>;

// The S-expression text of a snapshot's subtree.
std::string pretty_text(const TreeNodeRecord& root);

// Whether `node` or any node below it is the literal None.
bool contains_none(TSNode node);

}  // namespace ombrel
