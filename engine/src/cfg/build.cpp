// Construction of a control-flow graph from `Op` nodes: the structured
// operations get labelled blocks and typed edges, every other operation goes
// into the current block. Shapes other than the expected ones are skipped.
#include <fmt/format.h>

#include <optional>

#include "core/src/ir/ir.hpp"
#include "core/src/support/stack.hpp"
#include "engine/src/cfg/control_flow_graph.hpp"

namespace ombrel {

namespace {

using cfg::BlockId;
using cfg::EdgeKind;

constexpr std::size_t STACK_RESERVE = 64 * 1024;

constexpr std::int32_t ident_of(IROpCode op) { return static_cast<std::int32_t>(op); }

// The Op value of an `Op` node; nothing for any other object or a node under mutation.
std::optional<OpRecord> op_value(PyObject* o) {
  if (!o || !OpType::check(o)) return std::nullopt;
  if (!OpType::acquire_shared(o)) {
    PyErr_Clear();
    return std::nullopt;
  }
  OpType::Guard<false, false> g(o);
  return OpRecord(*g);
}

// The condition of a branch or loop: an `Op` node's value, or any other
// object wrapped as the argument of a `Nop`.
std::optional<std::pair<OpRecord, bool>> condition_value(PyObject* o) {
  if (!o) return std::nullopt;
  if (auto v = op_value(o)) return std::pair{std::move(*v), false};
  if (OpType::check(o)) return std::nullopt;  // a node under mutation
  OpRecord r;
  r.ident = static_cast<std::int32_t>(IROpCode::Nop);
  r.args = py::Owned::steal(PyTuple_Pack(1, o));
  r.kwargs = py::Owned::steal(PyDict_New());
  if (!r.args || !r.kwargs) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::pair{std::move(r), true};
}

// Item i of a tuple, or nullptr when `o` is not a tuple or is too short.
PyObject* tuple_item(PyObject* o, Py_ssize_t i) {
  return o && PyTuple_Check(o) && PyTuple_GET_SIZE(o) > i ? PyTuple_GET_ITEM(o, i) : nullptr;
}

class Builder {
 public:
  explicit Builder(CfgRecord& r) : r_(r), g_(r.graph) {}

  std::optional<BlockId> current;

  // False with a Python error set when the nesting exhausts the native stack.
  bool build(OpRecord op) {
    if (stack_nearly_exhausted(STACK_RESERVE)) [[unlikely]] {
      PyErr_SetString(PyExc_RecursionError, "Op nodes nested too deeply to build a control-flow graph");
      return false;
    }
    switch (op.ident) {
      case ident_of(IROpCode::OpIf): return build_if(std::move(op));
      case ident_of(IROpCode::OpWhile): return build_loop(std::move(op), "while", 1, true);
      case ident_of(IROpCode::OpFor): return build_loop(std::move(op), "for", 2, false);
      case ident_of(IROpCode::OpMatch): return build_match(std::move(op));
      case ident_of(IROpCode::OpBlock): return build_block(std::move(op));
      case ident_of(IROpCode::OpReturn):
        return leave(std::move(op), g_.exit_block, EdgeKind::Return);
      case ident_of(IROpCode::OpBreak):
        return leave(std::move(op), top(breaks_), EdgeKind::Break);
      case ident_of(IROpCode::OpContinue):
        return leave(std::move(op), top(continues_), EdgeKind::Continue);
      default: append(std::move(op)); return true;
    }
  }

  // Ends a branch into `target` when the current block has no successor yet.
  void end_into(BlockId target, EdgeKind kind) {
    if (!current) return;
    cfg::Block* b = g_.find_block(*current);
    if (b && b->successors.empty()) g_.add_edge(*current, target, kind);
  }

 private:
  static std::optional<BlockId> top(const std::vector<BlockId>& s) {
    return s.empty() ? std::nullopt : std::optional<BlockId>(s.back());
  }

  void append(OpRecord op) {
    cfg::Block* b = current ? g_.find_block(*current) : nullptr;
    if (!b) return;
    std::int32_t ident = op.ident;
    b->instructions.push_back(cfg::Instr{r_.store(std::move(op)), ident});
  }

  // Builds `body` into the current block when it is an `Op` node.
  bool body(PyObject* node) {
    auto v = op_value(node);
    return !v || build(std::move(*v));
  }

  bool build_if(OpRecord op) {
    PyObject* branch = tuple_item(tuple_item(op.args.get(), 0), 0);
    PyObject* condition = tuple_item(branch, 0);
    PyObject* then_body = tuple_item(branch, 1);
    PyObject* else_body = tuple_item(op.args.get(), 1);
    if (else_body == Py_None) else_body = nullptr;
    BlockId t = g_.new_block("if_then"), e = g_.new_block("if_else"), m = g_.new_block("if_merge");
    if (current) {
      if (auto c = condition_value(condition))
        if (cfg::Block* b = g_.find_block(*current)) g_.set_condition(*b, r_.store(std::move(c->first), c->second));
      g_.add_edge(*current, t, EdgeKind::ConditionalTrue);
      g_.add_edge(*current, e, EdgeKind::ConditionalFalse);
    }
    current = t;
    if (!body(then_body)) return false;
    end_into(m, EdgeKind::Fallthrough);
    current = e;
    if (!body(else_body)) return false;
    end_into(m, EdgeKind::Fallthrough);
    current = m;
    return true;
  }

  bool build_loop(OpRecord op, std::string_view kind, Py_ssize_t body_at, bool has_condition) {
    PyObject* args = op.args.get();
    PyObject* loop_body = tuple_item(args, body_at);
    auto condition = has_condition ? condition_value(tuple_item(args, 0)) : std::nullopt;
    BlockId h = g_.new_block(fmt::format("{}_header", kind));
    BlockId b = g_.new_block(fmt::format("{}_body", kind));
    BlockId x = g_.new_block(fmt::format("{}_exit", kind));
    if (current) g_.add_edge(*current, h, EdgeKind::Fallthrough);
    if (condition) g_.set_condition(*g_.find_block(h), r_.store(std::move(condition->first), condition->second));
    current = h;
    append(std::move(op));
    g_.add_edge(h, b, EdgeKind::ConditionalTrue);
    g_.add_edge(h, x, EdgeKind::ConditionalFalse);
    breaks_.push_back(x);
    continues_.push_back(h);
    current = b;
    if (!body(loop_body)) return false;
    end_into(h, EdgeKind::Unconditional);
    breaks_.pop_back();
    continues_.pop_back();
    current = x;
    return true;
  }

  bool build_match(OpRecord op) {
    BlockId m = g_.new_block("match_merge");
    std::optional<BlockId> dispatch = current;
    PyObject* cases = tuple_item(op.args.get(), 1);
    if (cases && !PyTuple_Check(cases)) cases = nullptr;
    py::Owned keep = py::Owned::borrow(cases);  // the Op value below owns args
    append(std::move(op));
    Py_ssize_t n = cases ? PyTuple_GET_SIZE(cases) : 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      BlockId k = g_.new_block(fmt::format("match_case_{}", i));
      if (dispatch) g_.add_edge(*dispatch, k, EdgeKind::ConditionalTrue);
      current = k;
      if (!body(tuple_item(PyTuple_GET_ITEM(cases, i), 2))) return false;
      end_into(m, EdgeKind::Fallthrough);
    }
    current = m;
    return true;
  }

  bool build_block(OpRecord op) {
    PyObject* args = op.args.get();
    if (!args || !PyTuple_Check(args)) return true;
    bool any = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args) && !any; ++i) any = OpType::check(PyTuple_GET_ITEM(args, i));
    if (!any) {
      append(std::move(op));
      return true;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args) && current; ++i)
      if (!body(PyTuple_GET_ITEM(args, i))) return false;
    return true;
  }

  bool leave(OpRecord op, std::optional<BlockId> target, EdgeKind kind) {
    if (current) {
      BlockId c = *current;
      append(std::move(op));
      if (target) g_.add_edge(c, *target, kind);
    }
    current.reset();
    return true;
  }

  CfgRecord& r_;
  cfg::Graph& g_;
  std::vector<BlockId> breaks_;
  std::vector<BlockId> continues_;
};

}  // namespace

PyObject* build_cfg(PyObject* ops, std::string name) {
  // Every item is copied before building starts.
  std::vector<OpRecord> values;
  Py_ssize_t n = PyList_GET_SIZE(ops);
  values.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ops); ++i)
    if (auto v = op_value(PyList_GET_ITEM(ops, i))) values.push_back(std::move(*v));

  CfgRecord rec{cfg::Graph(std::move(name)), {}, {}};
  cfg::Graph& g = rec.graph;
  g.entry_block = g.new_block("entry");
  g.exit_block = g.new_block("exit");
  Builder b(rec);
  b.current = g.entry_block;
  for (OpRecord& v : values) {
    if (!b.current) break;
    if (!b.build(std::move(v))) return nullptr;
  }
  b.end_into(*g.exit_block, EdgeKind::Fallthrough);
  values.clear();
  auto o = ControlFlowGraphType::create(std::move(rec));
  return o ? *o : nullptr;
}

}  // namespace ombrel
