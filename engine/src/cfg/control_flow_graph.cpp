/*
 * Exposes a control-flow graph to Python: queries, text output, optimisation passes and the way
 * back from a graph to `Op` nodes. Blocks hold slots, not operations, so whatever needs an
 * operation looks it up in the record's pool. Passes that alter the graph run through `changing`,
 * which afterwards empties the pool values the graph has let go of. Going back has two forms:
 * `to_ops` copies instructions out in linear order, while `reconstruct_list` takes nested
 * statements from `cfg::reconstruct` and has `NodeMaker` turn them into while, for and if nodes.
 */
#include "engine/src/cfg/control_flow_graph.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/src/ir/ir.hpp"
#include "core/src/semantic/cfg/structure.hpp"
#include "core/src/support/stack.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/binding/function_docs.hpp"

namespace ombrel {

namespace {

using py::Args;
using py::Borrow;
using py::Owned;
using py::Result;
using Rec = CfgRecord;
using K = ControlFlowGraphClass;

// Handed to the nesting check in `NodeMaker::statement`, which recurses for nested bodies.
constexpr std::size_t STACK_RESERVE = 64 * 1024;

// The size is fixed up front and each slot filled once. `PyList_SET_ITEM` takes over the reference
// to v, so nothing is released by hand, and a failure midway drops the list with its unfilled
// slots still null, which Python allows.
PyObject* id_list(const std::vector<cfg::BlockId>& ids) {
  Owned list = Owned::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLongLong(ids[i]);
    if (!v) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  return list.release();
}

PyObject* count(std::uint64_t n) { return PyLong_FromUnsignedLongLong(n); }

// --- new Op objects ------------------------------------------------------------------

PyObject* op_list(const Rec& r, const std::vector<cfg::Slot>& slots) {
  // Every operation is copied out of the pool before `new_op` takes it, so the graph keeps its own
  // value and can be listed again. The append adds a reference of its own, which is why `item`
  // still drops one.
  Owned list = Owned::steal(PyList_New(0));
  if (!list) return nullptr;
  for (cfg::Slot s : slots) {
    auto o = new_op(OpRecord(r.op(s)));
    if (!o) return nullptr;
    Owned item = Owned::steal(*o);
    if (PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// Builds nodes by calling the package's `Op` class, as user code would.
class NodeMaker {
 public:
  // Holds the record by reference, so the record must outlive the maker and its pool must not
  // change meanwhile.
  explicit NodeMaker(const Rec& r) : r_(r) {}

  // Takes args as the direct result of a tuple call: a null from a failed allocation is turned
  // into an error here, so callers need no check of their own.
  Result<Owned> node(std::int32_t ident, Owned args) {
    // The class is looked up on the first call and kept, so rebuilding a large graph imports the
    // module once per maker.
    if (!op_class_) {
      Owned module = Owned::steal(PyImport_ImportModule("ombrel._engine"));
      if (!module) return py::err();
      op_class_ = Owned::steal(PyObject_GetAttrString(module.get(), "Op"));
      if (!op_class_) return py::err();
    }
    Owned kwargs = Owned::steal(PyDict_New());
    if (!args || !kwargs) return py::err();
    Owned o = Owned::steal(PyObject_CallFunction(op_class_.get(), "iOO", ident, args.get(), kwargs.get()));
    if (!o) return py::err();
    // The attribute can be rebound from Python, so the result is checked before anything treats it
    // as an `Op` node.
    if (!OpType::check(o.get())) return py::raise(PyExc_TypeError, "Op() did not return an Op node");
    return o;
  }

  // Copies the pooled value into a fresh node directly, without calling the `Op` class as `node`
  // does.
  Result<Owned> existing(cfg::Slot s) {
    auto o = new_op(OpRecord(r_.op(s)));
    if (!o) return py::err();
    return Owned::steal(*o);
  }

  // There are three cases. A bare slot gives back the object that `build_cfg` had wrapped in a
  // `Nop`, so a condition that was a plain name or constant returns unwrapped. Any other slot
  // gives a copy of its operation. With no slot at all, the condition becomes a `Nop` holding
  // True.
  Result<Owned> condition(const std::optional<cfg::Slot>& s) {
    if (s && r_.bare[*s]) return Owned::borrow(PyTuple_GET_ITEM(r_.op(*s).args.get(), 0));
    if (s) return existing(*s);
    Owned builtins = Owned::steal(PyImport_ImportModule("builtins"));
    if (!builtins) return py::err();
    Owned truth = Owned::steal(PyObject_GetAttrString(builtins.get(), "True"));
    if (!truth) return py::err();
    return node(static_cast<std::int32_t>(IROpCode::Nop), Owned::steal(PyTuple_Pack(1, truth.get())));
  }

  // The tuple has one place per statement, and `release` hands each reference over to it. An empty
  // body still gives an `OpBlock`, with an empty tuple as its arguments.
  Result<Owned> block(const std::vector<cfg::Statement>& body) {
    Owned items = Owned::steal(PyTuple_New(static_cast<Py_ssize_t>(body.size())));
    if (!items) return py::err();
    for (std::size_t i = 0; i < body.size(); ++i) {
      auto o = statement(body[i]);
      if (!o) return py::err();
      PyTuple_SET_ITEM(items.get(), static_cast<Py_ssize_t>(i), o->release());
    }
    return node(static_cast<std::int32_t>(IROpCode::OpBlock), std::move(items));
  }

  // Calls itself through `block` and `for_loop`, one round for each level of nesting, so deep
  // graphs are stopped with RecursionError before the native stack runs out.
  Result<Owned> statement(const cfg::Statement& s) {
    using Kind = cfg::Statement::Kind;
    if (stack_nearly_exhausted(STACK_RESERVE)) [[unlikely]]
      return py::raise(PyExc_RecursionError, "control-flow graph nested too deeply to rebuild");
    switch (s.kind) {
      case Kind::Instruction: return existing(s.slot);
      case Kind::While: {
        auto c = condition(s.condition);
        if (!c) return py::err();
        auto b = block(s.body);
        if (!b) return py::err();
        // A while node takes exactly (condition, block), which is the layout `build_loop` reads
        // with its body at index 1.
        return node(static_cast<std::int32_t>(IROpCode::OpWhile), Owned::steal(PyTuple_Pack(2, c->get(), b->get())));
      }
      case Kind::For: return for_loop(s);
      case Kind::If: break;
    }
    // Only the If kind gets here; the other kinds have returned from the switch.
    auto c = condition(s.condition);
    if (!c) return py::err();
    auto then_block = block(s.body);
    if (!then_block) return py::err();
    // The first argument is a list with a single (condition, block) pair. If packing the pair
    // fails, the list is never made, and one test below covers both failures.
    Owned pair = Owned::steal(PyTuple_Pack(2, c->get(), then_block->get()));
    Owned branches = pair ? Owned::steal(PyList_New(0)) : Owned();
    if (!branches || PyList_Append(branches.get(), pair.get()) < 0) return py::err();
    // An empty else part is left out instead of being written as an empty block, so the node has
    // one argument here and two below.
    if (s.orelse.empty()) return node(static_cast<std::int32_t>(IROpCode::OpIf), Owned::steal(PyTuple_Pack(1, branches.get())));
    auto else_block = block(s.orelse);
    if (!else_block) return py::err();
    return node(static_cast<std::int32_t>(IROpCode::OpIf),
                Owned::steal(PyTuple_Pack(2, branches.get(), else_block->get())));
  }

  // The loop's own for operation with the rebuilt body in place of its old one.
  Result<Owned> for_loop(const cfg::Statement& s) {
    auto b = block(s.body);
    if (!b) return py::err();
    PyObject* old = r_.op(s.slot).args.get();
    Py_ssize_t n = old && PyTuple_Check(old) ? PyTuple_GET_SIZE(old) : 0;
    // Index 2 is the body's place, so the tuple needs at least three items. Old arguments (x, y)
    // become (x, y, body), an operation without usable arguments becomes (None, None, body), and
    // items after the third are carried over.
    Owned args = Owned::steal(PyTuple_New(std::max<Py_ssize_t>(n, 3)));
    if (!args) return py::err();
    for (Py_ssize_t i = 0; i < std::max<Py_ssize_t>(n, 3); ++i) {
      PyObject* item = i == 2 ? b->get() : i < n ? PyTuple_GET_ITEM(old, i) : Py_None;
      PyTuple_SET_ITEM(args.get(), i, Py_NewRef(item));
    }
    return node(static_cast<std::int32_t>(IROpCode::OpFor), std::move(args));
  }

 private:
  const Rec& r_;
  Owned op_class_;
};

// The statement list is complete before any Python object is made, and its one kind of failure is
// reported as RecursionError. If a later statement fails, the partial list is dropped and the
// caller sees just the error.
PyObject* reconstruct_list(const Rec& r) {
  auto statements = cfg::reconstruct(r.graph);
  if (!statements) {
    PyErr_SetString(PyExc_RecursionError, statements.error().c_str());
    return nullptr;
  }
  NodeMaker maker(r);
  Owned list = Owned::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const cfg::Statement& s : *statements) {
    auto o = maker.statement(s);
    if (!o || PyList_Append(list.get(), o->get()) < 0) return nullptr;
  }
  return list.release();
}

// --- visualize ----------------------------------------------------------------------

bool write_all(int fd, std::string_view text) {
  // One write may take only part of the text, so the written bytes are cut off the front and the
  // rest is tried again. A call interrupted by a signal wrote nothing and is repeated; other
  // errors leave errno for the caller.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

PyObject* visualize(const Rec& r, PyObject*, const Args& a) {
  auto path = a.as<std::string>(0);
  if (!path) return nullptr;
  // `open` takes a C string and would stop at the NUL, creating a file under a shortened name.
  if (path->find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_OSError, "file name contained an unexpected NUL byte");
    return nullptr;
  }
  // The text is made before the file is opened, because opening truncates what was there.
  std::string dot = cfg_dot(r);
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return PyErr_SetFromErrno(PyExc_OSError);
  bool ok = write_all(fd, dot);
  // `close` can overwrite errno, so the value from the write is kept first. An error from `close`
  // counts only if the writing went well; otherwise the first error is the one reported.
  int saved = errno;
  if (::close(fd) < 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    errno = saved;
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  std::string png = *path;
  // Replaces every ".dot" in the path, not just the ending: "g.dot" gives "g.png" and "a.dot.dot"
  // gives "a.png.png". Stepping on by four continues after the inserted text.
  for (std::size_t at = 0; (at = png.find(".dot", at)) != std::string::npos; at += 4) png.replace(at, 4, ".png");
  // The two lines go to the process's own standard output; a failure to
  // print them is not reported, the file being written.
  write_all(STDOUT_FILENO, fmt::format("CFG exported to {}\nVisualize with: dot -Tpng {} -o {}\n", *path, *path, png));
  return py::none();
}

// --- methods ------------------------------------------------------------------------

PyObject* get_reachable(const Rec& r, PyObject*) { return id_list(r.graph.reachable_blocks()); }
PyObject* get_unreachable(const Rec& r, PyObject*) { return id_list(r.graph.unreachable_blocks()); }
PyObject* to_dot(const Rec& r, PyObject*) { return py::new_str(cfg_dot(r)); }
PyObject* to_ops(const Rec& r, PyObject*) { return op_list(r, cfg::linear_slots(r.graph)); }

// Adapts a pass that knows only the graph into a method on the whole record. The pass runs first,
// since it decides which slots are released; their values are then replaced by empty ones in
// place, so the slot numbers of the remaining instructions stay right. Register it with an
// exclusive borrow, as it writes to the record.
template <auto Change>
PyObject* changing(Rec& r, PyObject*) {
  PyObject* out = Change(r.graph);
  r.release_unused();
  return out;
}

PyObject* remove_unreachable(cfg::Graph& g) {
  g.remove_unreachable_blocks();
  return py::none();
}
PyObject* compute_dominators(cfg::Graph& g) {
  g.compute_dominators();
  return py::none();
}
PyObject* eliminate_dead_code(cfg::Graph& g) { return count(g.eliminate_dead_code()); }
PyObject* merge_blocks(cfg::Graph& g) { return count(g.merge_blocks()); }
PyObject* remove_empty_blocks(cfg::Graph& g) { return count(g.remove_empty_blocks()); }
PyObject* eliminate_constant_branches(cfg::Graph& g) { return count(g.eliminate_constant_branches()); }
// The format K reads an unsigned long long from a variable argument list, where nothing converts
// the type, hence the casts. The tuple order is the one promised in the method's docstring.
PyObject* optimize(cfg::Graph& g) {
  cfg::OptimizeCounts c = g.optimize();
  return Py_BuildValue("(KKKK)", static_cast<unsigned long long>(c.dead_blocks),
                       static_cast<unsigned long long>(c.merged), static_cast<unsigned long long>(c.empty_removed),
                       static_cast<unsigned long long>(c.branches_eliminated));
}

PyObject* detect_loops(const Rec& r, PyObject*) {
  std::vector<cfg::Loop> loops = r.graph.detect_loops();
  Owned list = Owned::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const cfg::Loop& l : loops) {
    Owned body = Owned::steal(id_list(l.body));
    if (!body) return nullptr;
    // The format O adds its own reference to the body list, so `body` still releases the one it
    // owns.
    Owned pair = Owned::steal(Py_BuildValue("(KO)", static_cast<unsigned long long>(l.header), body.get()));
    if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
  }
  return list.release();
}

Result<cfg::BlockId> block_arg(const Args& a) { return a.as<py::Index>(0); }

PyObject* get_dominators(const Rec& r, PyObject*, const Args& a) {
  auto id = block_arg(a);
  return id ? id_list(r.graph.dominators(*id)) : nullptr;
}
PyObject* get_immediate_dominator(const Rec& r, PyObject*, const Args& a) {
  auto id = block_arg(a);
  if (!id) return nullptr;
  auto d = r.graph.immediate_dominator(*id);
  // A block without an immediate dominator gives None, which keeps that answer apart from an
  // error.
  return d ? PyLong_FromUnsignedLongLong(*d) : py::none();
}
PyObject* get_dominated(const Rec& r, PyObject*, const Args& a) {
  auto id = block_arg(a);
  return id ? id_list(r.graph.dominated(*id)) : nullptr;
}

PyObject* repr(const Rec& r, PyObject*) {
  return py::new_str(fmt::format("<CFG {} blocks={} edges={}>", r.graph.name(), r.graph.num_blocks(),
                                 r.graph.edges().size()));
}
PyObject* str(const Rec& r, PyObject*) { return py::new_str(cfg_listing(r)); }

// Read-only computed properties.
PyObject* name(const Rec& r, PyObject*) { return py::new_str(r.graph.name()); }
PyObject* num_blocks(const Rec& r, PyObject*) { return PyLong_FromSize_t(r.graph.num_blocks()); }
PyObject* num_edges(const Rec& r, PyObject*) { return PyLong_FromSize_t(r.graph.edges().size()); }

// --- module functions -------------------------------------------------------------------

PyObject* build_cfg_from_ir(PyObject*, const Args& a) {
  // `build_cfg` uses the unchecked list macros, so an argument that is not a list has to be
  // refused here.
  if (!a.as<py::ListArg>(0)) return nullptr;
  auto name = a.as<std::string>(1);
  if (!name) return nullptr;
  return build_cfg(a[0], std::move(*name));
}

PyObject* py_reconstruct_from_cfg(PyObject*, const Args& a) {
  auto cfg = a.as<py::Of<ControlFlowGraphClass>>(0);
  if (!cfg) return nullptr;
  // The borrow lasts for the whole rebuild, which reads the pool by reference while calling the
  // `Op` class and so running Python code.
  auto g = ControlFlowGraphType::try_borrow(*cfg);
  if (!g) return nullptr;
  return reconstruct_list(**g);
}

PyMethodDef functions[] = {
    py::function<docs::build_cfg_from_ir, &build_cfg_from_ir>(),
    py::function<docs::py_reconstruct_from_cfg, &py_reconstruct_from_cfg>(),
};

}  // namespace

PyMethodDef* ControlFlowGraphClass::methods() {
  // Each method that goes through `changing` needs X, as it takes the record non-const; the rest
  // only read.
  constexpr Borrow X = Borrow::Exclusive;
  // Static, because Python keeps pointers to these entries for as long as the type lives. The
  // empty entry at the end marks where the table stops.
  static PyMethodDef defs[] = {
      py::method<K, "get_reachable_blocks()", &get_reachable>(),
      py::method<K, "get_unreachable_blocks()", &get_unreachable>(),
      py::method<K, "remove_unreachable_blocks()", &changing<&remove_unreachable>, X>(),
      py::method<K, "to_dot()", &to_dot>(),
      py::method<K, "visualize(output_file)", &visualize>(),
      py::method<K, "compute_dominators()", &changing<&compute_dominators>, X>(
          "Compute dominance information for all blocks."),
      py::method<K, "detect_loops()", &detect_loops>(
          "Detect natural loops in the CFG.\nReturns list of (header_id, loop_blocks) tuples."),
      py::method<K, "get_dominators(block_id)", &get_dominators>("Get dominator set for a block."),
      py::method<K, "get_immediate_dominator(block_id)", &get_immediate_dominator>(
          "Get immediate dominator for a block."),
      py::method<K, "get_dominated(block_id)", &get_dominated>("Get blocks dominated by a given block."),
      py::method<K, "to_ops()", &to_ops>(
          "Linearize CFG back to a list of Op nodes.\n\nPerforms topological sort from entry and emits "
          "instructions from\nreachable blocks. Unreachable blocks are omitted (dead code eliminated)."),
      py::method<K, "eliminate_dead_code()", &changing<&eliminate_dead_code>, X>(
          "Eliminate dead code (unreachable blocks).\nReturns number of blocks removed."),
      py::method<K, "merge_blocks()", &changing<&merge_blocks>, X>(
          "Merge sequential blocks that can be combined.\nReturns number of merges performed."),
      py::method<K, "remove_empty_blocks()", &changing<&remove_empty_blocks>, X>(
          "Remove empty blocks (no instructions).\nReturns number of blocks removed."),
      py::method<K, "eliminate_constant_branches()", &changing<&eliminate_constant_branches>, X>(
          "Eliminate constant branches (both branches to same target).\nReturns number of branches "
          "eliminated."),
      py::method<K, "optimize()", &changing<&optimize>, X>(
          "Apply all CFG optimizations.\nReturns tuple: (dead_blocks, merged, empty_removed, "
          "branches_eliminated)"),
      {}};
  return defs;
}

PyGetSetDef* ControlFlowGraphClass::getset() {
  static PyGetSetDef defs[] = {py::computed<K, &name>("name"),
                               py::computed<K, &num_blocks>("num_blocks"),
                               py::computed<K, &num_edges>("num_edges"),
                               {}};
  return defs;
}

void ControlFlowGraphClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot<Py_tp_repr, K, &repr>());
  s.push_back(py::slot<Py_tp_str, K, &str>());
}

int register_cfg_module(PyObject* module) {
  Owned sub = Owned::steal(PyModule_New("cfg"));
  if (!sub) return -1;
  if (ControlFlowGraphType::add_to_module(sub.get()) < 0) return -1;
  // Walks the array by its own size, which is why `functions` has no empty end entry.
  for (PyMethodDef& d : functions)
    if (py::add_function(sub.get(), &d) < 0) return -1;
  Owned key = Owned::steal(py::new_str("cfg"));
  return py::add_to_module(module, key.get(), sub.get());
}

}  // namespace ombrel
