#include "core/src/semantic/cfg/structure.hpp"

#include <algorithm>

#include "core/src/ir/ir.hpp"
#include "core/src/support/stack.hpp"

namespace ombrel::cfg {

namespace {

constexpr std::int32_t NOP = static_cast<std::int32_t>(IROpCode::Nop);
constexpr std::int32_t OP_WHILE = static_cast<std::int32_t>(IROpCode::OpWhile);
constexpr std::int32_t OP_FOR = static_cast<std::int32_t>(IROpCode::OpFor);
constexpr std::int32_t OP_MATCH = static_cast<std::int32_t>(IROpCode::OpMatch);
constexpr std::size_t STACK_RESERVE = 64 * 1024;

using Status = std::expected<void, std::string>;

// One reconstruction. `stops` counts, per block, the enclosing regions that end
// there: searches for loops and merge blocks never run past them, so a branch
// inside a loop body is not mistaken for the loop through its back edge.
class Rebuild {
 public:
  explicit Rebuild(const Graph& g)
      : g_(g), visited_(g.id_bound(), false), stops_(g.id_bound(), 0), marks_(g.id_bound(), 0) {}

  Status region(BlockId start, BlockId stop, std::vector<Statement>& out) {
    if (stack_nearly_exhausted(STACK_RESERVE)) [[unlikely]]
      return std::unexpected(std::string("control-flow graph nested too deeply to rebuild"));
    bool bounded = stop < stops_.size();
    if (bounded) ++stops_[stop];
    Status s = walk(start, stop, out);
    if (bounded) --stops_[stop];
    return s;
  }

 private:
  const Edge* edge(EdgeIndex e) const { return e < g_.edges().size() ? &g_.edges()[e] : nullptr; }

  bool is_stop(BlockId id) const { return id < stops_.size() && stops_[id] > 0; }

  static void clone(const Block& b, std::vector<Statement>& out) {
    for (const Instr& i : b.instructions)
      if (i.ident != NOP) out.push_back(Statement{Statement::Kind::Instruction, i.slot, {}, {}, {}});
  }

  std::optional<BlockId> first_target(const Block& b, EdgeKind kind) const {
    for (EdgeIndex e : b.successors)
      if (const Edge* x = edge(e); x && x->kind == kind) return x->target;
    return std::nullopt;
  }

  // Depth-first order from `start` (last successor popped first), never
  // entering an enclosing region's stop block.
  std::vector<BlockId> order(BlockId start) {
    std::vector<BlockId> out;
    std::uint32_t stamp = next_stamp();
    std::vector<BlockId> stack{start};
    while (!stack.empty()) {
      BlockId id = stack.back();
      stack.pop_back();
      if (id >= marks_.size() || marks_[id] == stamp || is_stop(id)) continue;
      marks_[id] = stamp;
      out.push_back(id);
      if (const Block* b = g_.find_block(id))
        for (EdgeIndex e : b->successors)
          if (const Edge* x = edge(e)) stack.push_back(x->target);
    }
    return out;
  }

  bool reaches(BlockId from, BlockId target) {
    if (from == target) return true;
    for (BlockId id : order(from))
      if (id == target) return true;
    return false;
  }

  // The first block of the first list's order that every other list reaches.
  std::optional<BlockId> merge_of(const std::vector<BlockId>& starts) {
    std::vector<BlockId> first = order(starts[0]);
    std::vector<std::uint32_t> hits(first.size(), 0);
    for (std::size_t i = 1; i < starts.size(); ++i) {
      std::uint32_t stamp = mark_all(order(starts[i]));
      for (std::size_t k = 0; k < first.size(); ++k)
        if (marks_[first[k]] == stamp) ++hits[k];
    }
    for (std::size_t k = 0; k < first.size(); ++k)
      if (hits[k] == starts.size() - 1) return first[k];
    return std::nullopt;
  }

  std::uint32_t mark_all(const std::vector<BlockId>& ids) {
    std::uint32_t stamp = next_stamp();
    for (BlockId id : ids) marks_[id] = stamp;
    return stamp;
  }

  std::uint32_t next_stamp() {
    if (++stamp_ == 0) {
      std::fill(marks_.begin(), marks_.end(), 0);
      stamp_ = 1;
    }
    return stamp_;
  }

  static bool ends_in_loop_op(const Block& b) {
    return !b.instructions.empty() && (b.instructions.back().ident == OP_WHILE || b.instructions.back().ident == OP_FOR);
  }

  // A header merged into the block before it (a loop without back edge) keeps
  // that block's instructions in front of its loop operation: they run first.
  Status loop(const Block& header, std::vector<Statement>& out) {
    if (ends_in_loop_op(header)) {
      for (std::size_t i = 0; i + 1 < header.instructions.size(); ++i)
        if (header.instructions[i].ident != NOP)
          out.push_back(Statement{Statement::Kind::Instruction, header.instructions[i].slot, {}, {}, {}});
    }
    Statement s;
    s.condition = header.condition;
    s.kind = Statement::Kind::While;
    if (!header.condition) {
      // A for loop's header holds its for operation, rebuilt around the body.
      for (auto it = header.instructions.rbegin(); it != header.instructions.rend(); ++it)
        if (it->ident == OP_FOR) {
          s.kind = Statement::Kind::For;
          s.slot = it->slot;
          break;
        }
    }
    if (auto entry = first_target(header, EdgeKind::ConditionalTrue))
      if (Status r = region(*entry, header.id, s.body); !r) return r;
    out.push_back(std::move(s));
    return {};
  }

  Status walk(BlockId cur, BlockId stop, std::vector<Statement>& out) {
    for (;;) {
      if (cur == stop || (cur < visited_.size() && visited_[cur])) return {};
      if (cur < visited_.size()) visited_[cur] = true;
      const Block* b = g_.find_block(cur);
      if (!b) return {};
      const auto& succ = b->successors;

      if (succ.size() == 1) {
        const Edge* e = edge(succ[0]);
        if (!e) return {};
        clone(*b, out);
        // A return, break or continue carries its own transfer; and a block
        // whose successor dominates it closes a loop body.
        if (e->kind == EdgeKind::Return || e->kind == EdgeKind::Break || e->kind == EdgeKind::Continue ||
            g_.dominator_of(e->target, cur))
          return {};
        cur = e->target;
        continue;
      }

      if (succ.size() >= 2 && !b->instructions.empty() && b->instructions.back().ident == OP_MATCH &&
          std::all_of(succ.begin(), succ.end(), [&](EdgeIndex e) {
            const Edge* x = edge(e);
            return x && x->kind == EdgeKind::ConditionalTrue;
          })) {
        // The match operation carries its cases; go on where they meet.
        clone(*b, out);
        std::vector<BlockId> cases;
        for (EdgeIndex e : succ) cases.push_back(edge(e)->target);
        auto m = merge_of(cases);
        if (!m) return {};
        cur = *m;
        continue;
      }

      if (succ.size() != 2) {
        clone(*b, out);
        return {};
      }

      const Edge* e1 = edge(succ[0]);
      const Edge* e2 = edge(succ[1]);
      if (!e1 || !e2) return {};
      if (auto t = first_target(*b, EdgeKind::ConditionalTrue); t && (ends_in_loop_op(*b) || reaches(*t, cur))) {
        if (Status r = loop(*b, out); !r) return r;
        auto f = first_target(*b, EdgeKind::ConditionalFalse);
        if (!f) return {};
        cur = *f;
        continue;
      }
      std::optional<Slot> condition = b->condition;
      clone(*b, out);
      bool true_false = e1->kind == EdgeKind::ConditionalTrue && e2->kind == EdgeKind::ConditionalFalse;
      bool false_true = e1->kind == EdgeKind::ConditionalFalse && e2->kind == EdgeKind::ConditionalTrue;
      if (!true_false && !false_true) return {};
      BlockId tt = true_false ? e1->target : e2->target;
      BlockId ff = true_false ? e2->target : e1->target;
      BlockId m = merge_of({tt, ff}).value_or(stop);
      Statement s;
      s.kind = Statement::Kind::If;
      s.condition = condition;
      if (Status r = region(tt, m, s.body); !r) return r;
      if (Status r = region(ff, m, s.orelse); !r) return r;
      out.push_back(std::move(s));
      cur = m;
    }
  }

  const Graph& g_;
  std::vector<bool> visited_;
  std::vector<std::uint32_t> stops_;
  std::vector<std::uint32_t> marks_;
  std::uint32_t stamp_ = 0;
};

}  // namespace

std::vector<Slot> linear_slots(const Graph& g) {
  std::vector<Slot> out;
  if (!g.entry_block) return out;
  std::vector<bool> visited(g.id_bound(), false);
  std::vector<BlockId> stack{*g.entry_block};
  while (!stack.empty()) {
    BlockId id = stack.back();
    stack.pop_back();
    if (id == g.exit_block || id >= visited.size() || visited[id]) continue;
    visited[id] = true;
    const Block* b = g.find_block(id);
    if (!b) continue;
    for (const Instr& i : b->instructions) out.push_back(i.slot);
    for (auto it = b->successors.rbegin(); it != b->successors.rend(); ++it)
      if (*it < g.edges().size()) {
        BlockId t = g.edges()[*it].target;
        if (t < visited.size() && !visited[t]) stack.push_back(t);
      }
  }
  return out;
}

std::expected<std::vector<Statement>, std::string> reconstruct(const Graph& g) {
  std::vector<Statement> out;
  if (!g.entry_block || !g.exit_block) return out;
  Rebuild r(g);
  if (auto s = r.region(*g.entry_block, *g.exit_block, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

}  // namespace ombrel::cfg
