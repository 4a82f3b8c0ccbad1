#include "engine/src/parser/tree_sitter_parser.hpp"

#include <fmt/format.h>

#include "core/src/lower/lower.hpp"
#include "core/src/parser/statement_runs.hpp"
#include "engine/src/binding/call.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/ir/python_ir.hpp"
#include "engine/src/parser/tree_node.hpp"
#include "tools/src/errors/friendly_syntax_error.hpp"

namespace ombrel {

using py::Args;
using py::Owned;
using py::Result;
using Record = TreeSitterParserClass::Record;

namespace {

Result<Record> make(const Args&) {
  if (auto refused = language_version_error())
    return py::raise(PyExc_RuntimeError, "Failed to set language: " + *refused);
  return Record{make_parser()};
}

PyObject* syntax_error(const std::string& msg) {
  PyErr_SetString(PyExc_SyntaxError, msg.c_str());
  return nullptr;
}

// One lowered statement (or the whole root), as Python node objects. A
// statement is lowered one level down, as within its file, so that its
// nesting is refused (and placed) here as in a run of the file.
PyObject* lower_to_python(TSNode node, std::string_view source, unsigned depth) {
  Lowering cx{source, depth};
  LowerResult ir = transform_node(node, cx);
  if (!ir) {
    PyErr_SetString(PyExc_ValueError, ir.error().c_str());
    return nullptr;
  }
  return ir_to_python_nodes(std::move(*ir));
}

// Appends the lowered statements under `root` to `out`; false with the
// error set on failure.
bool append_statements(PyObject* out, TSNode root, std::string_view source) {
  // One cursor walk: indexing children one by one costs a scan each.
  std::vector<TSNode> named;
  TSTreeCursor c = ts_tree_cursor_new(root);
  for (bool more = ts_tree_cursor_goto_first_child(&c); more; more = ts_tree_cursor_goto_next_sibling(&c)) {
    TSNode child = ts_tree_cursor_current_node(&c);
    if (ts_node_is_named(child)) named.push_back(child);
  }
  ts_tree_cursor_delete(&c);
  for (TSNode child : named) {
    Owned value = Owned::steal(lower_to_python(child, source, 1));
    if (!value) return false;
    // Comments lower to None too; only a written None stays.
    if (value.get() == Py_None && !contains_none(child)) continue;
    if (PyList_Append(out, value.get()) < 0) return false;
  }
  return true;
}

PyObject* statements(TSNode root, std::string_view source) {
  Owned out = Owned::steal(PyList_New(0));
  if (!out || !append_statements(out.get(), root, source)) return nullptr;
  return out.release();
}

// Above this size a text is parsed a run of top-level statements at a time,
// so that only one run's syntax tree is held, never the whole text's.
constexpr std::size_t kRunBytes = std::size_t{64} << 10;

// The result of `parse` from runs; null with no error set when a run does
// not parse without error (the whole text then decides, and names it).
PyObject* parse_in_runs(TSParser* parser, std::string_view source, std::int32_t level) {
  if (level == 0) return TreeNodeClass::from_runs(parser, source, kRunBytes);
  Owned out = Owned::steal(PyList_New(0));
  if (!out) return nullptr;
  // After a lowering error the rest is only parsed: a syntax error anywhere
  // is reported before any lowering error.
  Owned lowering_error;
  bool parsed = parse_statement_runs(parser, source, kRunBytes, [&](TSNode root) {
    if (!lowering_error && !append_statements(out.get(), root, source))
      lowering_error = Owned::steal(PyErr_GetRaisedException());
    return true;
  });
  if (!parsed) return nullptr;
  if (lowering_error) {
    PyErr_SetRaisedException(lowering_error.release());
    return nullptr;
  }
  return out.release();
}

PyObject* parse_method(Record& r, PyObject*, const Args& a) {
  auto source = a.as<std::string>(0);
  if (!source) return nullptr;
  std::int32_t level = 3;
  if (a[1]) {
    auto l = a.as<std::int32_t>(1);
    if (!l) return nullptr;
    level = *l;
  }
  if (source->size() > kRunBytes) {
    if (PyObject* done = parse_in_runs(r.parser.get(), *source, level)) return done;
    if (PyErr_Occurred()) return nullptr;
  }
  auto parsed = parse_text(r.parser.get(), *source);
  if (!parsed) return syntax_error(parsed.error().message);
  TSNode root = ts_tree_root_node(parsed->tree.get());
  if (auto msg = friendly_syntax_error(*parsed, *source)) return syntax_error(*msg);
  if (level == 0) return TreeNodeClass::from_node(root, *source);
  if (std::string_view(ts_node_type(root)) == "source_file") return statements(root, *source);
  return lower_to_python(root, *source, 0);
}

}  // namespace

PyMethodDef* TreeSitterParserClass::methods() {
  static PyMethodDef defs[] = {
      py::method<TreeSitterParserClass, "parse(source, level=3)", &parse_method, py::Borrow::Exclusive>(),
      {}};
  return defs;
}

void TreeSitterParserClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<TreeSitterParserClass, &make>));
}

}  // namespace ombrel
