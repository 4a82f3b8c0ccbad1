#include "core/src/semantic/cfg/graph.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/src/ir/ir.hpp"

namespace ombrel::cfg {

std::string_view kind_name(EdgeKind kind) {
  static constexpr std::array<std::string_view, 8> NAMES = {
      "unconditional", "conditional_true", "conditional_false", "fallthrough",
      "exception",     "return",           "break",             "continue",
  };
  return NAMES[static_cast<std::size_t>(kind)];
}

namespace {

bool is_straight(EdgeKind k) { return k == EdgeKind::Unconditional || k == EdgeKind::Fallthrough; }
bool is_conditional(EdgeKind k) { return k == EdgeKind::ConditionalTrue || k == EdgeKind::ConditionalFalse; }

void erase_value(std::vector<EdgeIndex>& list, EdgeIndex e) { std::erase(list, e); }

}  // namespace

// --- model ------------------------------------------------------------------

BlockId Graph::new_block(std::string_view label) {
  BlockId id = blocks_.size();
  Block& b = blocks_.emplace_back(Block{}).emplace();
  alive_.push_back(true);
  b.id = id;
  b.label = std::string(label);
  ++live_;
  return id;
}

Block* Graph::find_block(BlockId id) {
  return id < blocks_.size() && blocks_[id] ? &*blocks_[id] : nullptr;
}

const Block* Graph::find_block(BlockId id) const {
  return id < blocks_.size() && blocks_[id] ? &*blocks_[id] : nullptr;
}

EdgeIndex Graph::add_edge(BlockId source, BlockId target, EdgeKind kind) {
  EdgeIndex i = edges_.size();
  edges_.push_back(Edge{source, target, kind, nullptr});
  if (Block* s = find_block(source)) s->successors.push_back(i);
  if (Block* t = find_block(target)) t->predecessors.push_back(i);
  return i;
}

void Graph::set_condition(Block& block, Slot condition) {
  if (block.condition) released_.push_back(*block.condition);
  block.condition = condition;
}

std::vector<BlockId> Graph::block_ids() const {
  std::vector<BlockId> ids;
  ids.reserve(live_);
  for (BlockId id = 0; id < blocks_.size(); ++id)
    if (blocks_[id]) ids.push_back(id);
  return ids;
}

std::vector<Slot> Graph::take_released() { return std::exchange(released_, {}); }

void Graph::remove_block(BlockId id) {
  Block& b = *blocks_[id];
  for (const Instr& i : b.instructions) released_.push_back(i.slot);
  if (b.condition) released_.push_back(*b.condition);
  blocks_[id].reset();
  alive_[id] = false;
  --live_;
}

void Graph::relink() {
  // Compacted in place: a fresh list per call would cost a large allocation each time.
  std::erase_if(edges_, [&](const Edge& e) { return !find_block(e.source) || !find_block(e.target); });
  for (auto& slot : blocks_)
    if (slot) {
      slot->successors.clear();
      slot->predecessors.clear();
    }
  for (EdgeIndex i = 0; i < edges_.size(); ++i) {
    blocks_[edges_[i].source]->successors.push_back(i);
    blocks_[edges_[i].target]->predecessors.push_back(i);
  }
}

// --- reachability -------------------------------------------------------------

Graph::Links Graph::links(bool forward) const {
  const std::size_t n = blocks_.size();
  Links l;
  l.first.assign(n + 1, 0);
  for (const Edge& e : edges_)
    if (alive(e.source) && alive(e.target)) ++l.first[(forward ? e.source : e.target) + 1];
  for (std::size_t i = 0; i < n; ++i) l.first[i + 1] += l.first[i];
  l.to.resize(l.first[n]);
  std::vector<std::uint32_t> at(l.first.begin(), l.first.end() - 1);
  for (const Edge& e : edges_)
    if (alive(e.source) && alive(e.target)) {
      auto [from, to] = forward ? std::pair{e.source, e.target} : std::pair{e.target, e.source};
      l.to[at[from]++] = to;
    }
  return l;
}

// Within an operation the successor lists may lag behind the edge list only
// in edges that name removed blocks, which both views skip, so the edge list
// gives the same reachable set.
std::vector<bool> Graph::reachable_flags() const {
  std::vector<bool> seen(blocks_.size(), false);
  if (!entry_block) return seen;
  if (*entry_block < seen.size()) seen[*entry_block] = true;
  if (!alive(*entry_block)) return seen;
  Links succ = links(true);
  // Only membership matters here, so a stack serves as well as a queue.
  std::vector<BlockId> work{*entry_block};
  while (!work.empty()) {
    BlockId id = work.back();
    work.pop_back();
    for (std::uint32_t i = succ.first[id]; i < succ.first[id + 1]; ++i) {
      BlockId t = succ.to[i];
      if (!seen[t]) {
        seen[t] = true;
        work.push_back(t);
      }
    }
  }
  return seen;
}

std::vector<BlockId> Graph::reachable_blocks() const {
  std::vector<BlockId> out;
  if (!entry_block) return out;
  std::vector<bool> seen = reachable_flags();
  for (BlockId id = 0; id < seen.size(); ++id)
    if (seen[id]) out.push_back(id);
  // The entry counts as reached even when no block carries its id.
  if (*entry_block >= seen.size()) out.push_back(*entry_block);
  return out;
}

std::vector<BlockId> Graph::unreachable_blocks() const {
  std::vector<bool> seen = reachable_flags();
  std::vector<BlockId> out;
  for (BlockId id = 0; id < blocks_.size(); ++id)
    if (blocks_[id] && !seen[id]) out.push_back(id);
  return out;
}

std::uint64_t Graph::drop_unreachable() {
  std::vector<bool> seen = reachable_flags();
  std::uint64_t n = 0;
  for (BlockId id = 0; id < blocks_.size(); ++id)
    if (blocks_[id] && !seen[id]) {
      remove_block(id);
      ++n;
    }
  return n;
}

void Graph::remove_unreachable_blocks() {
  drop_unreachable();
  relink();
}

std::uint64_t Graph::eliminate_dead_code() {
  std::uint64_t n = drop_unreachable();
  if (n) relink();
  return n;
}

// --- simplification -------------------------------------------------------------
//
// Each simplification walks the blocks once in ascending order instead of
// restarting after every change: a change never makes a block that was already
// passed eligible again (a merge only changes the merging block itself, which is
// tried again at once; removing an empty block or folding a branch changes no
// block's own test), so the graph and the counts equal those of restarting.

std::uint64_t Graph::merge_blocks() { return merge_blocks(true); }

std::uint64_t Graph::merge_blocks(bool prune) {
  std::uint64_t count = 0;
  for (BlockId b = 0; b < blocks_.size(); ++b) {
    while (blocks_[b]) {
      Block& B = *blocks_[b];
      if (B.successors.size() != 1) break;
      const Edge& e = edges_[B.successors[0]];
      BlockId t = e.target;
      if (!is_straight(e.kind) || t == entry_block || t == exit_block) break;
      Block* T = find_block(t);
      if (!T || T->predecessors.size() != 1) break;
      // T's instructions move into B; a self-loop absorbs its own copy and
      // then leaves the table with it.
      if (T == &B) {
        std::vector<Instr> copy = B.instructions;
        B.instructions.insert(B.instructions.end(), copy.begin(), copy.end());
      } else {
        B.instructions.insert(B.instructions.end(), T->instructions.begin(), T->instructions.end());
        T->instructions.clear();
        // B now ends in T's branch, so it takes T's condition (or none); a
        // condition B had belonged to a branch already folded into one edge.
        if (B.condition) released_.push_back(*B.condition);
        B.condition = std::exchange(T->condition, std::nullopt);
        B.successors = T->successors;
        for (EdgeIndex s : B.successors) edges_[s].source = b;
      }
      remove_block(t);
      ++count;
    }
  }
  if (count) prune ? remove_unreachable_blocks() : relink();
  return count;
}

std::uint64_t Graph::remove_empty_blocks() { return remove_empty_blocks(true); }

std::uint64_t Graph::remove_empty_blocks(bool prune) {
  std::uint64_t count = 0;
  for (BlockId b = 0; b < blocks_.size(); ++b) {
    if (!blocks_[b] || b == entry_block || b == exit_block) continue;
    Block& B = *blocks_[b];
    if (!B.instructions.empty() || B.successors.size() != 1) continue;
    EdgeIndex e = B.successors[0];
    if (!is_straight(edges_[e].kind)) continue;
    BlockId t = edges_[e].target;
    for (EdgeIndex p : B.predecessors) edges_[p].target = t;
    if (Block* T = find_block(t); T && T != &B) {
      erase_value(T->predecessors, e);
      for (EdgeIndex p : B.predecessors)
        if (std::find(T->predecessors.begin(), T->predecessors.end(), p) == T->predecessors.end())
          T->predecessors.push_back(p);
    }
    remove_block(b);
    ++count;
  }
  if (count) prune ? remove_unreachable_blocks() : relink();
  return count;
}

std::uint64_t Graph::eliminate_constant_branches() {
  std::vector<EdgeIndex> folded;
  for (BlockId b = 0; b < blocks_.size(); ++b) {
    if (!blocks_[b]) continue;
    Block& B = *blocks_[b];
    if (B.successors.size() != 2) continue;
    EdgeIndex e1 = B.successors[0], e2 = B.successors[1];
    if (!is_conditional(edges_[e1].kind) || !is_conditional(edges_[e2].kind)) continue;
    BlockId t = edges_[e1].target;
    if (edges_[e2].target != t) continue;
    if (!B.instructions.empty() && B.instructions.back().ident == static_cast<std::int32_t>(IROpCode::OpIf)) {
      released_.push_back(B.instructions.back().slot);
      B.instructions.pop_back();
    }
    B.successors.clear();
    add_edge(b, t, EdgeKind::Unconditional);
    if (Block* T = find_block(t)) {
      erase_value(T->predecessors, e1);
      erase_value(T->predecessors, e2);
    }
    folded.push_back(e1);
    folded.push_back(e2);
  }
  if (folded.empty()) return 0;
  std::sort(folded.begin(), folded.end());
  EdgeIndex out = 0;
  for (EdgeIndex i = 0; i < edges_.size(); ++i)
    if (!std::binary_search(folded.begin(), folded.end(), i)) edges_[out++] = std::move(edges_[i]);
  edges_.resize(out);
  relink();
  return folded.size() / 2;
}

// After the first step of a cycle every block is reachable, and folding,
// removing empty blocks and merging keep it so (each only shortens paths), so
// their closing search for unreachable blocks would find none: they relink only.
OptimizeCounts Graph::optimize() {
  OptimizeCounts sum;
  for (;;) {
    std::uint64_t d = eliminate_dead_code();
    std::uint64_t c = eliminate_constant_branches();
    std::uint64_t b = remove_empty_blocks(false);
    std::uint64_t a = merge_blocks(false);
    sum.dead_blocks += d;
    sum.branches_eliminated += c;
    sum.empty_removed += b;
    sum.merged += a;
    if (!(d | c | b | a)) return sum;
  }
}

}  // namespace ombrel::cfg
