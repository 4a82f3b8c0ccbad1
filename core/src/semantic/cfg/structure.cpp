#include "core/src/semantic/cfg/structure.hpp"

#include <algorithm>
#include <limits>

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

// Break, continue and return leave the structured flow: their blocks end a
// region, and branches meet only along the other edges.
bool is_jump(EdgeKind k) { return k == EdgeKind::Break || k == EdgeKind::Continue || k == EdgeKind::Return; }

// Immediate post-dominators over the structured edges, by the same
// Cooper-Harvey-Kennedy iteration on the reversed graph. Blocks without a
// structured successor lead to one virtual exit (id `bound`); a block that
// reaches none of them has no entry.
std::vector<std::optional<BlockId>> post_dominators(const Graph& g) {
  const BlockId bound = g.id_bound();
  const BlockId virt = bound;
  constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
  auto successors = [&](BlockId id, std::vector<BlockId>& out) {
    out.clear();
    if (id == virt) return;
    for (EdgeIndex e : g.find_block(id)->successors)
      if (e < g.edges().size() && !is_jump(g.edges()[e].kind) && g.find_block(g.edges()[e].target))
        out.push_back(g.edges()[e].target);
    if (out.empty()) out.push_back(virt);
  };
  // Reverse-graph children: the structured predecessors, or every dead end for the virtual exit.
  std::vector<std::vector<BlockId>> children(bound + 1);
  std::vector<BlockId> succ;
  for (BlockId id : g.block_ids()) {
    successors(id, succ);
    for (BlockId t : succ) children[t].push_back(id);
  }
  std::vector<std::uint32_t> post(bound + 1, NONE);
  std::vector<BlockId> order;
  std::vector<bool> seen(bound + 1, false);
  std::vector<std::pair<BlockId, std::size_t>> stack{{virt, 0}};
  seen[virt] = true;
  while (!stack.empty()) {
    auto& [id, next] = stack.back();
    if (next < children[id].size()) {
      BlockId c = children[id][next++];
      if (!seen[c]) {
        seen[c] = true;
        stack.push_back({c, 0});
      }
      continue;
    }
    post[id] = static_cast<std::uint32_t>(order.size());
    order.push_back(id);
    stack.pop_back();
  }
  std::vector<std::uint32_t> ipost(bound + 1, NONE);
  ipost[virt] = post[virt];
  auto intersect = [&](std::uint32_t a, std::uint32_t b) {
    while (a != b) {
      while (a < b) a = ipost[order[a]];
      while (b < a) b = ipost[order[b]];
    }
    return a;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t k = order.size() - 1; k-- > 0;) {
      successors(order[k], succ);
      std::uint32_t next = NONE;
      for (BlockId t : succ) {
        if (ipost[t] == NONE) continue;
        next = next == NONE ? post[t] : intersect(post[t], next);
      }
      if (next != ipost[order[k]]) {
        ipost[order[k]] = next;
        changed = true;
      }
    }
  }
  std::vector<std::optional<BlockId>> out(bound);
  for (BlockId id = 0; id < bound; ++id)
    if (ipost[id] != NONE && order[ipost[id]] != virt) out[id] = order[ipost[id]];
  return out;
}

// One reconstruction. `stops` counts, per block, the enclosing regions that
// end there; a branch whose arms meet only beyond one of them is closed at the
// region's own stop.
class Rebuild {
 public:
  explicit Rebuild(const Graph& g)
      : g_(g), visited_(g.id_bound(), false), stops_(g.id_bound(), 0), ipdom_(post_dominators(g)) {}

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

  // Where the arms of the branch at `id` meet: its immediate post-dominator,
  // or the region's stop when they meet only beyond an enclosing region.
  BlockId merge(BlockId id, BlockId stop) const {
    std::optional<BlockId> m = id < ipdom_.size() ? ipdom_[id] : std::nullopt;
    return m && !is_stop(*m) ? *m : stop;
  }

  static bool ends_in_loop_op(const Block& b) {
    return !b.instructions.empty() && (b.instructions.back().ident == OP_WHILE || b.instructions.back().ident == OP_FOR);
  }

  // A loop header ends in its loop operation; instructions in front of it come
  // from the block before a loop without back edge, merged with its header,
  // and run first. A for loop is rebuilt around its own for operation.
  Status loop(const Block& header, std::vector<Statement>& out) {
    const Instr& loop_op = header.instructions.back();
    for (std::size_t i = 0; i + 1 < header.instructions.size(); ++i)
      if (header.instructions[i].ident != NOP)
        out.push_back(Statement{Statement::Kind::Instruction, header.instructions[i].slot, {}, {}, {}});
    Statement s;
    s.kind = Statement::Kind::While;
    s.condition = header.condition;
    if (!header.condition && loop_op.ident == OP_FOR) {
      s.kind = Statement::Kind::For;
      s.slot = loop_op.slot;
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
        if (is_jump(e->kind) || g_.dominator_of(e->target, cur))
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
        cur = merge(cur, stop);
        continue;
      }

      if (succ.size() != 2) {
        clone(*b, out);
        return {};
      }

      const Edge* e1 = edge(succ[0]);
      const Edge* e2 = edge(succ[1]);
      if (!e1 || !e2) return {};
      if (ends_in_loop_op(*b) && first_target(*b, EdgeKind::ConditionalTrue)) {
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
      BlockId m = merge(cur, stop);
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
  std::vector<std::optional<BlockId>> ipdom_;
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
