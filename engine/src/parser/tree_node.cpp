#include "engine/src/parser/tree_node.hpp"

#include "core/src/support/utf8.hpp"

#include <fmt/format.h>

#include "core/src/ir/ir.hpp"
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
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  TSTreeCursor* operator->() { return &c_; }
  TSTreeCursor* get() { return &c_; }

 private:
  TSTreeCursor c_;
};

struct Pending {
  TSNode node;
  std::vector<Owned> children;
};

PyObject* finish(Pending& p, const std::shared_ptr<const std::string>& source) {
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

PyObject* children(PyObject* self, void*) noexcept {
  return py::detail::guarded([&]() -> PyObject* {
    auto g = TreeNodeType::try_borrow(self);
    if (!g) return nullptr;
    const auto& kids = (*g)->children;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(kids.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < kids.size(); ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), kids[i].new_ref());
    return list;
  });
}

PyObject* text(PyObject* self, void*) noexcept {
  return py::detail::guarded([&]() -> PyObject* {
    auto g = TreeNodeType::try_borrow(self);
    if (!g) return nullptr;
    return py::new_str((*g)->text());
  });
}

PyObject* kind(PyObject* self, void*) noexcept {
  return py::detail::guarded([&]() -> PyObject* {
    auto g = TreeNodeType::try_borrow(self);
    if (!g) return nullptr;
    return py::new_str((*g)->kind);
  });
}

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
  if (children.empty()) return;
  if (deferred_children) {
    for (Owned& c : children) deferred_children->push_back(std::move(c));
    return;
  }
  std::vector<Owned> pending = std::move(children);
  deferred_children = &pending;
  while (!pending.empty()) {
    Owned last = std::move(pending.back());
    pending.pop_back();
    last = Owned();  // may release a node, which appends its children
  }
  deferred_children = nullptr;
}

std::string_view TreeNodeRecord::text() const {
  if (!source || start_byte > end_byte || end_byte > source->size()) return {};
  std::string_view range = std::string_view(*source).substr(start_byte, end_byte - start_byte);
  return is_valid_utf8(range) ? range : std::string_view{};
}

// Built with one cursor and an explicit stack, so deep nesting costs heap, not
// native stack.
PyObject* TreeNodeClass::from_node(TSNode node, std::string_view text) {
  auto source = std::make_shared<const std::string>(text);
  Cursor c(node);
  std::vector<Pending> stack;
  stack.push_back({node, {}});
  for (;;) {
    if (ts_tree_cursor_goto_first_child(c.get())) {
      stack.push_back({ts_tree_cursor_current_node(c.get()), {}});
      continue;
    }
    for (;;) {
      PyObject* done = finish(stack.back(), source);
      if (!done) return nullptr;
      stack.pop_back();
      if (stack.empty()) return done;
      stack.back().children.push_back(Owned::steal(done));
      if (ts_tree_cursor_goto_next_sibling(c.get())) {
        stack.push_back({ts_tree_cursor_current_node(c.get()), {}});
        break;
      }
      ts_tree_cursor_goto_parent(c.get());
    }
  }
}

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
      const TreeNodeRecord& child = TreeNodeType::record(f.node->children[f.next++].get());
      out += '\n';
      open(child);
    } else {
      stack.pop_back();
      out += '\n';
      indent(stack.size());
      out += ')';
    }
  }
  return out;
}

bool contains_none(TSNode node) {
  Cursor c(node);
  std::size_t depth = 0;
  for (;;) {
    if (std::string_view(ts_node_type(ts_tree_cursor_current_node(c.get()))) == "none") return true;
    if (ts_tree_cursor_goto_first_child(c.get())) {
      ++depth;
      continue;
    }
    while (!ts_tree_cursor_goto_next_sibling(c.get())) {
      if (depth == 0) return false;
      ts_tree_cursor_goto_parent(c.get());
      --depth;
    }
  }
}

PyMethodDef* TreeNodeClass::methods() {
  static PyMethodDef defs[] = {py::def_noargs<TreeNodeClass, &pretty>("pretty", "pretty($self)\n--\n\n"), {}};
  return defs;
}

PyGetSetDef* TreeNodeClass::getset() {
  using namespace py;
  static PyGetSetDef defs[] = {{"kind", &ombrel::kind, nullptr, nullptr, nullptr},
                               {"text", &ombrel::text, nullptr, nullptr, nullptr},
                               {"children", &children, nullptr, nullptr, nullptr},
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
  s.push_back(py::slot(Py_tp_repr, &py::repr_slot<TreeNodeClass, &repr>));
}

}  // namespace ombrel
