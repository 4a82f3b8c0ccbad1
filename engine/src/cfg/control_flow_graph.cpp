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

constexpr std::size_t STACK_RESERVE = 64 * 1024;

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
  explicit NodeMaker(const Rec& r) : r_(r) {}

  Result<Owned> node(std::int32_t ident, Owned args) {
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
    if (!OpType::check(o.get())) return py::raise(PyExc_TypeError, "Op() did not return an Op node");
    return o;
  }

  Result<Owned> existing(cfg::Slot s) {
    auto o = new_op(OpRecord(r_.op(s)));
    if (!o) return py::err();
    return Owned::steal(*o);
  }

  Result<Owned> condition(const std::optional<cfg::Slot>& s) {
    if (s && r_.bare[*s]) return Owned::borrow(PyTuple_GET_ITEM(r_.op(*s).args.get(), 0));
    if (s) return existing(*s);
    Owned builtins = Owned::steal(PyImport_ImportModule("builtins"));
    if (!builtins) return py::err();
    Owned truth = Owned::steal(PyObject_GetAttrString(builtins.get(), "True"));
    if (!truth) return py::err();
    return node(static_cast<std::int32_t>(IROpCode::Nop), Owned::steal(PyTuple_Pack(1, truth.get())));
  }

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
        return node(static_cast<std::int32_t>(IROpCode::OpWhile), Owned::steal(PyTuple_Pack(2, c->get(), b->get())));
      }
      case Kind::For: return for_loop(s);
      case Kind::If: break;
    }
    auto c = condition(s.condition);
    if (!c) return py::err();
    auto then_block = block(s.body);
    if (!then_block) return py::err();
    Owned pair = Owned::steal(PyTuple_Pack(2, c->get(), then_block->get()));
    Owned branches = pair ? Owned::steal(PyList_New(0)) : Owned();
    if (!branches || PyList_Append(branches.get(), pair.get()) < 0) return py::err();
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
  auto path = py::noted(py::to_string(a[0]), "output_file");
  if (!path) return nullptr;
  if (path->find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_OSError, "file name contained an unexpected NUL byte");
    return nullptr;
  }
  std::string dot = cfg_dot(r);
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return PyErr_SetFromErrno(PyExc_OSError);
  bool ok = write_all(fd, dot);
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
    Owned pair = Owned::steal(Py_BuildValue("(KO)", static_cast<unsigned long long>(l.header), body.get()));
    if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
  }
  return list.release();
}

constexpr std::string_view block_params[] = {"block_id"};
constexpr py::Sig dominators_sig{"ControlFlowGraph.get_dominators", block_params, 1};
constexpr py::Sig idom_sig{"ControlFlowGraph.get_immediate_dominator", block_params, 1};
constexpr py::Sig dominated_sig{"ControlFlowGraph.get_dominated", block_params, 1};
constexpr std::string_view file_params[] = {"output_file"};
constexpr py::Sig visualize_sig{"ControlFlowGraph.visualize", file_params, 1};

Result<cfg::BlockId> block_arg(const Args& a) { return py::noted(py::to_size(a[0]), "block_id"); }

PyObject* get_dominators(const Rec& r, PyObject*, const Args& a) {
  auto id = block_arg(a);
  return id ? id_list(r.graph.dominators(*id)) : nullptr;
}
PyObject* get_immediate_dominator(const Rec& r, PyObject*, const Args& a) {
  auto id = block_arg(a);
  if (!id) return nullptr;
  auto d = r.graph.immediate_dominator(*id);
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
template <PyObject* (*Fn)(const Rec&)>
PyObject* property(PyObject* self, void*) noexcept {
  return py::detail::guarded([&]() -> PyObject* {
    return py::detail::with_borrow<K, Borrow::Shared>(self, [&](const Rec& r) -> PyObject* { return Fn(r); });
  });
}
PyObject* name(const Rec& r) { return py::new_str(r.graph.name()); }
PyObject* num_blocks(const Rec& r) { return PyLong_FromSize_t(r.graph.num_blocks()); }
PyObject* num_edges(const Rec& r) { return PyLong_FromSize_t(r.graph.edges().size()); }

// A reading method with arguments: they are matched before the borrow is
// taken and converted (by `Fn`) under it, so a borrow conflict is reported
// before a bad value, and a wrong argument count before both.
template <const py::Sig& S, PyObject* (*Fn)(const Rec&, PyObject*, const Args&)>
PyObject* arg_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return py::detail::guarded([&]() -> PyObject* {
    Args a;
    if (!py::match_args(S, args, nargs, kwnames, a)) return nullptr;
    return py::detail::with_borrow<K, Borrow::Shared>(self, [&](const Rec& r) -> PyObject* { return Fn(r, self, a); });
  });
}

template <const py::Sig& S, PyObject* (*Fn)(const Rec&, PyObject*, const Args&)>
constexpr PyMethodDef with_args(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&arg_method<S, Fn>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}

template <auto Fn, Borrow B = Borrow::Shared>
constexpr PyMethodDef noargs(const char* name, const char* doc) {
  return py::def_noargs<K, Fn, B>(name, doc);
}

// --- module functions -------------------------------------------------------------------

constexpr std::string_view build_params[] = {"ops", "name"};
constexpr py::Sig build_sig{"build_cfg_from_ir", build_params, 2};
constexpr std::string_view reconstruct_params[] = {"cfg"};
constexpr py::Sig reconstruct_sig{"py_reconstruct_from_cfg", reconstruct_params, 1};

PyObject* build_cfg_from_ir(PyObject*, const Args& a) {
  if (!PyList_Check(a[0])) {
    py::detail::downcast_error(a[0], "PyList");
    py::add_note_to_current("while processing 'ops'");
    return nullptr;
  }
  auto name = py::noted(py::to_string(a[1]), "name");
  if (!name) return nullptr;
  return build_cfg(a[0], std::move(*name));
}

PyObject* py_reconstruct_from_cfg(PyObject*, const Args& a) {
  if (!ControlFlowGraphType::check(a[0])) {
    py::detail::downcast_error(a[0], "ControlFlowGraph");
    py::add_note_to_current("while processing 'cfg'");
    return nullptr;
  }
  auto g = ControlFlowGraphType::try_borrow(a[0]);
  if (!g) return nullptr;
  return reconstruct_list(**g);
}

PyMethodDef functions[] = {
    py::def_function<build_sig, &build_cfg_from_ir>("build_cfg_from_ir", docs::build_cfg_from_ir),
    py::def_function<reconstruct_sig, &py_reconstruct_from_cfg>("py_reconstruct_from_cfg",
                                                               docs::py_reconstruct_from_cfg),
};

}  // namespace

PyMethodDef* ControlFlowGraphClass::methods() {
  constexpr Borrow X = Borrow::Exclusive;
  static PyMethodDef defs[] = {
      noargs<&get_reachable>("get_reachable_blocks", "get_reachable_blocks($self)\n--\n\n"),
      noargs<&get_unreachable>("get_unreachable_blocks", "get_unreachable_blocks($self)\n--\n\n"),
      noargs<&changing<&remove_unreachable>, X>("remove_unreachable_blocks",
                                                "remove_unreachable_blocks($self)\n--\n\n"),
      noargs<&to_dot>("to_dot", "to_dot($self)\n--\n\n"),
      with_args<visualize_sig, &visualize>("visualize", "visualize($self, output_file)\n--\n\n"),
      noargs<&changing<&compute_dominators>, X>(
          "compute_dominators", "compute_dominators($self)\n--\n\nCompute dominance information for all blocks."),
      noargs<&detect_loops>("detect_loops",
                            "detect_loops($self)\n--\n\nDetect natural loops in the CFG.\nReturns list of "
                            "(header_id, loop_blocks) tuples."),
      with_args<dominators_sig, &get_dominators>("get_dominators",
                                                  "get_dominators($self, block_id)\n--\n\nGet dominator set for a block."),
      with_args<idom_sig, &get_immediate_dominator>(
          "get_immediate_dominator",
          "get_immediate_dominator($self, block_id)\n--\n\nGet immediate dominator for a block."),
      with_args<dominated_sig, &get_dominated>(
          "get_dominated", "get_dominated($self, block_id)\n--\n\nGet blocks dominated by a given block."),
      noargs<&to_ops>("to_ops",
                      "to_ops($self)\n--\n\nLinearize CFG back to a list of Op nodes.\n\nPerforms topological sort "
                      "from entry and emits instructions from\nreachable blocks. Unreachable blocks are omitted (dead "
                      "code eliminated)."),
      noargs<&changing<&eliminate_dead_code>, X>(
          "eliminate_dead_code",
          "eliminate_dead_code($self)\n--\n\nEliminate dead code (unreachable blocks).\nReturns number of blocks "
          "removed."),
      noargs<&changing<&merge_blocks>, X>(
          "merge_blocks",
          "merge_blocks($self)\n--\n\nMerge sequential blocks that can be combined.\nReturns number of merges "
          "performed."),
      noargs<&changing<&remove_empty_blocks>, X>(
          "remove_empty_blocks",
          "remove_empty_blocks($self)\n--\n\nRemove empty blocks (no instructions).\nReturns number of blocks "
          "removed."),
      noargs<&changing<&eliminate_constant_branches>, X>(
          "eliminate_constant_branches",
          "eliminate_constant_branches($self)\n--\n\nEliminate constant branches (both branches to same "
          "target).\nReturns number of branches eliminated."),
      noargs<&changing<&optimize>, X>("optimize",
                                      "optimize($self)\n--\n\nApply all CFG optimizations.\nReturns tuple: "
                                      "(dead_blocks, merged, empty_removed, branches_eliminated)"),
      {}};
  return defs;
}

PyGetSetDef* ControlFlowGraphClass::getset() {
  static PyGetSetDef defs[] = {
      {"name", &property<&name>, nullptr, nullptr, nullptr},
      {"num_blocks", &property<&num_blocks>, nullptr, nullptr, nullptr},
      {"num_edges", &property<&num_edges>, nullptr, nullptr, nullptr},
      {}};
  return defs;
}

void ControlFlowGraphClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_repr, &py::repr_slot<K, &repr>));
  s.push_back(py::slot(Py_tp_str, &py::repr_slot<K, &str>));
}

int register_cfg_module(PyObject* module) {
  Owned sub = Owned::steal(PyModule_New("cfg"));
  if (!sub) return -1;
  if (ControlFlowGraphType::add_to_module(sub.get()) < 0) return -1;
  for (PyMethodDef& d : functions)
    if (py::add_function(sub.get(), &d) < 0) return -1;
  Owned key = Owned::steal(py::new_str("cfg"));
  return py::add_to_module(module, key.get(), sub.get());
}

}  // namespace ombrel
