/*
 * Copies tree-sitter parse trees into Python TreeNode objects, and prints or searches such trees.
 * Both builders first copy the text into one bytes object; `snapshot` then walks a subtree and has
 * `finish` turn each node into an object once its children are done. `from_runs` does this for the
 * top-level nodes of each run and gathers them under one root. Building, printing, searching and
 * releasing all keep their own stack, list or depth count instead of recursing, so a change here
 * must not bring recursion back.
 */
#include "engine/src/parser/tree_node.hpp"

#include "core/src/support/utf8.hpp"

#include <fmt/format.h>

#include "core/src/ir/ir.hpp"
#include "core/src/parser/statement_runs.hpp"
#include "engine/src/binding/property.hpp"
#include "engine/src/binding/slots.hpp"

namespace ombrel {

using py::Owned;

namespace {

// A tree cursor freed with its owner.
class Cursor {
 public:
  explicit Cursor(TSNode node) : c_(ts_tree_cursor_new(node)) {}
  ~Cursor() { ts_tree_cursor_delete(&c_); }
  // A copy would hold the same cursor storage, and both destructors would free it.
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  TSTreeCursor* operator->() { return &c_; }
  TSTreeCursor* get() { return &c_; }

 private:
  TSTreeCursor c_;
};

// A node entered but not yet built, with its finished children gathered in source order.
struct Pending {
  TSNode node;
  std::vector<Owned> children;
};

// Moves the children out of `p`, so it may run only once per entry, after the last child is in.
PyObject* finish(Pending& p, const Owned& source) {
  TreeNodeRecord r;
  r.start_byte = ts_node_start_byte(p.node);
  r.end_byte = ts_node_end_byte(p.node);
  r.source = source;
  r.children = std::move(p.children);
  r.kind = ts_node_type(p.node);
  TSPoint start = ts_node_start_point(p.node), end = ts_node_end_point(p.node);
  r.start_row = start.row;
  r.start_col = start.column;
  r.end_row = end.row;
  r.end_col = end.column;
  auto o = TreeNodeType::create(std::move(r));
  return o ? *o : nullptr;
}

PyObject* children(const TreeNodeRecord& r, PyObject*) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(r.children.size()));
  if (!list) return nullptr;
  // PyList_SET_ITEM takes over a reference, so each child gives a new one and the record keeps its
  // own.
  for (std::size_t i = 0; i < r.children.size(); ++i)
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), r.children[i].new_ref());
  return list;
}
PyObject* text(const TreeNodeRecord& r, PyObject*) { return py::new_str(r.text()); }
PyObject* kind(const TreeNodeRecord& r, PyObject*) { return py::new_str(r.kind); }

PyObject* pretty(const TreeNodeRecord& r, PyObject*) { return py::new_str(pretty_text(r)); }

PyObject* repr(const TreeNodeRecord& r, PyObject*) {
  return py::new_str(fmt::format("<TreeNode {} {}..{}>", r.kind, r.start_byte, r.end_byte));
}

// Children whose release was put off by an outer release on this thread.
thread_local std::vector<Owned>* deferred_children = nullptr;

}  // namespace

// A snapshot of a deeply nested text is a chain as deep as the text: releasing
// it level by level would take one native frame per level. The outermost
// release drains a list instead, into which inner releases hand their children.
TreeNodeRecord::~TreeNodeRecord() {
  // Leaves end here, and so do records whose children were moved into another record.
  if (children.empty()) return;
  if (deferred_children) {
    for (Owned& c : children) deferred_children->push_back(std::move(c));
    return;
  }
  std::vector<Owned> pending = std::move(children);
  deferred_children = &pending;
  while (!pending.empty()) {
    // Taken out of the list before its release, because that release may append to `pending` and
    // move its storage. For a chain A > B > C, releasing A lists B, dropping B appends C, and
    // dropping C appends nothing: never more than two of these destructors are nested.
    Owned last = std::move(pending.back());
    pending.pop_back();
    last = Owned();  // may release a node, which appends its children
  }
  // `pending` dies with this call; the next outermost release must start a list of its own.
  deferred_children = nullptr;
}

// The view points into the bytes object, so it is good only while something holds `source`.
std::string_view TreeNodeRecord::text() const {
  if (!source) return {};
  std::string_view all(PyBytes_AS_STRING(source.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(source.get())));
  // Checked before the subtraction below, which is unsigned and would wrap if the start lay past
  // the end.
  if (start_byte > end_byte || end_byte > all.size()) return {};
  std::string_view range = all.substr(start_byte, end_byte - start_byte);
  return is_valid_utf8(range) ? range : std::string_view{};
}

// Built with one cursor and an explicit stack, so deep nesting costs heap, not
// native stack.
namespace {

PyObject* snapshot(TSNode node, const Owned& source);

}  // namespace

PyObject* TreeNodeClass::from_node(TSNode node, std::string_view text) {
  Owned source = Owned::steal(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!source) return nullptr;
  return snapshot(node, source);
}

PyObject* TreeNodeClass::from_runs(TSParser* parser, std::string_view text, std::size_t run_bytes) {
  Owned source = Owned::steal(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!source) return nullptr;
  // The whole tree's root starts where the first run's does and ends where
  // the last run's does; its children are the runs' roots' children.
  TreeNodeRecord root;
  root.kind = "source_file";
  root.source = source;
  // `first` still true at the end means that no run arrived, which gives null just as a failed
  // parse does.
  bool first = true, failed = false;
  bool parsed = parse_statement_runs(parser, text, run_bytes, [&](TSNode run) {
    if (first) {
      root.start_byte = ts_node_start_byte(run);
      TSPoint start = ts_node_start_point(run);
      root.start_row = start.row;
      root.start_col = start.column;
      first = false;
    }
    // Overwritten by each run, so the last one stands: runs at 0..60 and 61..130 give a root of
    // 0..130.
    root.end_byte = ts_node_end_byte(run);
    TSPoint end = ts_node_end_point(run);
    root.end_row = end.row;
    root.end_col = end.column;
    Cursor c(run);
    for (bool more = ts_tree_cursor_goto_first_child(c.get()); more; more = ts_tree_cursor_goto_next_sibling(c.get())) {
      // Every run gets the same whole-text bytes, since `text()` reads a node's offsets against
      // them.
      PyObject* child = snapshot(ts_tree_cursor_current_node(c.get()), source);
      if (!child) {
        failed = true;
        return false;
      }
      root.children.push_back(Owned::steal(child));
    }
    return true;
  });
  if (failed || !parsed || first) return nullptr;
  auto o = TreeNodeType::create(std::move(root));
  return o ? *o : nullptr;
}

namespace {

// The stack's top is the node the cursor stands on, and nodes are finished children first. For a
// with children b and c: enter a and b, finish b into a, enter c, finish c into a, climb, finish a
// and return it.
PyObject* snapshot(TSNode node, const Owned& source) {
  Cursor c(node);
  std::vector<Pending> stack;
  auto enter = [&](TSNode n) {
    stack.push_back({n, {}});
    stack.back().children.reserve(ts_node_child_count(n));
  };
  enter(node);
  for (;;) {
    if (ts_tree_cursor_goto_first_child(c.get())) {
      enter(ts_tree_cursor_current_node(c.get()));
      continue;
    }
    for (;;) {
      PyObject* done = finish(stack.back(), source);
      // The children built so far are released along with the stack.
      if (!done) return nullptr;
      stack.pop_back();
      if (stack.empty()) return done;
      stack.back().children.push_back(Owned::steal(done));
      if (ts_tree_cursor_goto_next_sibling(c.get())) {
        enter(ts_tree_cursor_current_node(c.get()));
        break;
      }
      // Back on the stack's top, whose children are now all in; the next turn finishes it.
      ts_tree_cursor_goto_parent(c.get());
    }
  }
}

}  // namespace

// A node with children closes on a line of its own, a leaf at once: a pair holding the leaf x
// prints as `(pair`, then `(x "1")` indented by two spaces, then `)`.
std::string pretty_text(const TreeNodeRecord& root) {
  std::string out;
  struct Frame {
    const TreeNodeRecord* node;
    std::size_t next;
  };
  std::vector<Frame> stack;
  auto indent = [&](std::size_t depth) { out.append(2 * depth, ' '); };
  auto open = [&](const TreeNodeRecord& n) {
    indent(stack.size());
    out += '(';
    out += n.kind;
    if (!n.children.empty()) {
      stack.push_back({&n, 0});
      return;
    }
    std::string_view text = n.text();
    // Counted in bytes: a text of 39 is shown, one of 40 is left out.
    if (!text.empty() && text.size() < 40) {
      out += " \"";
      if (text.find('\n') == std::string_view::npos) out += text;
      else out += quote_text(text);
      out += '"';
    }
    out += ')';
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.node->children.size()) {
      // `f.next` advances before `open`, which may grow the stack and leave `f` dangling; `f` must
      // not be used after that call.
      const TreeNodeRecord& child = TreeNodeType::record(f.node->children[f.next++].get());
      out += '\n';
      open(child);
    } else {
      // Popped before indenting, so the bracket lines up with the one that opened the node.
      stack.pop_back();
      out += '\n';
      indent(stack.size());
      out += ')';
    }
  }
  return out;
}

// Visits parents before children and stops at the first match. `depth` counts the levels below
// `node`.
bool contains_none(TSNode node) {
  Cursor c(node);
  std::size_t depth = 0;
  for (;;) {
    if (std::string_view(ts_node_type(ts_tree_cursor_current_node(c.get()))) == "none") return true;
    if (ts_tree_cursor_goto_first_child(c.get())) {
      ++depth;
      continue;
    }
    // Climbs until some ancestor has a next sibling; having none at depth 0 means that the whole
    // subtree was seen.
    while (!ts_tree_cursor_goto_next_sibling(c.get())) {
      if (depth == 0) return false;
      ts_tree_cursor_goto_parent(c.get());
      --depth;
    }
  }
}

PyMethodDef* TreeNodeClass::methods() {
  // Static because Python keeps pointers into the table; the empty entry marks its end.
  static PyMethodDef defs[] = {py::method<TreeNodeClass, "pretty()", &pretty>(), {}};
  return defs;
}

PyGetSetDef* TreeNodeClass::getset() {
  using namespace py;
  static PyGetSetDef defs[] = {py::computed<TreeNodeClass, &ombrel::kind>("kind"),
                               py::computed<TreeNodeClass, &ombrel::text>("text"),
                               py::computed<TreeNodeClass, &children>("children"),
                               field<TreeNodeClass, &Record::start_byte, kind::Size>("start_byte"),
                               field<TreeNodeClass, &Record::end_byte, kind::Size>("end_byte"),
                               field<TreeNodeClass, &Record::start_row, kind::Size>("start_row"),
                               field<TreeNodeClass, &Record::start_col, kind::Size>("start_col"),
                               field<TreeNodeClass, &Record::end_row, kind::Size>("end_row"),
                               field<TreeNodeClass, &Record::end_col, kind::Size>("end_col"),
                               {}};
  return defs;
}

void TreeNodeClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot<Py_tp_repr, TreeNodeClass, &repr>());
}

}  // namespace ombrel
