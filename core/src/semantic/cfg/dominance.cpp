// Dominators by Cooper, Harvey and Kennedy ("A Simple, Fast Dominance
// Algorithm"): immediate dominators over reverse postorder; a block's
// dominator set is its idom chain, so no set is stored per block.
#include <algorithm>
#include <deque>
#include <limits>

#include "core/src/semantic/cfg/graph.hpp"

namespace ombrel::cfg {

namespace {
constexpr std::uint32_t UNNUMBERED = std::numeric_limits<std::uint32_t>::max();
}

void Graph::compute_dominators() {
  if (!entry_block) return;
  const std::size_t n = blocks_.size();
  const BlockId entry = *entry_block;
  Dominance d;
  d.state.assign(n, DomState::None);
  d.idom.assign(n, std::nullopt);
  d.dominated.assign(n, {});
  d.enter.assign(n, 0);
  d.leave.assign(n, 0);
  d.all_ids = block_ids();

  // Postorder of the blocks the entry reaches, by an explicit DFS that follows
  // successors in edge order.
  std::vector<std::uint32_t> post(n, UNNUMBERED);
  std::vector<BlockId> order;  // postorder
  if (alive(entry)) {
    Links succ = links(true);
    std::vector<bool> seen(n, false);
    std::vector<std::pair<BlockId, std::uint32_t>> stack{{entry, succ.first[entry]}};
    seen[entry] = true;
    while (!stack.empty()) {
      auto& [id, next] = stack.back();
      if (next < succ.first[id + 1]) {
        BlockId t = succ.to[next++];
        if (!seen[t]) {
          seen[t] = true;
          stack.push_back({t, succ.first[t]});
        }
        continue;
      }
      post[id] = static_cast<std::uint32_t>(order.size());
      order.push_back(id);
      stack.pop_back();
    }
  }

  // Immediate dominators, all on postorder numbers: the reached predecessors
  // of each block are gathered once into one flat array, so the passes run
  // over contiguous memory. `idom[k]` is the number of the idom of block k.
  if (!order.empty()) {
    const std::size_t m = order.size();
    Links pred = links(false);
    std::vector<std::uint32_t> first(m + 1, 0), preds;
    for (std::size_t k = 0; k < m; ++k) {
      for (std::uint32_t i = pred.first[order[k]]; i < pred.first[order[k] + 1]; ++i)
        if (post[pred.to[i]] != UNNUMBERED) preds.push_back(post[pred.to[i]]);
      first[k + 1] = static_cast<std::uint32_t>(preds.size());
    }
    std::vector<std::uint32_t> idom(m, UNNUMBERED);
    idom[m - 1] = static_cast<std::uint32_t>(m - 1);  // the entry
    auto intersect = [&](std::uint32_t a, std::uint32_t b) {
      while (a != b) {
        while (a < b) a = idom[a];
        while (b < a) b = idom[b];
      }
      return a;
    };
    for (bool changed = true; changed;) {
      changed = false;
      for (std::size_t k = m - 1; k-- > 0;) {  // reverse postorder, entry excluded
        std::uint32_t next = UNNUMBERED;
        for (std::uint32_t i = first[k]; i < first[k + 1]; ++i) {
          std::uint32_t p = preds[i];
          if (idom[p] == UNNUMBERED) continue;
          next = next == UNNUMBERED ? p : intersect(p, next);
        }
        if (next != idom[k]) {
          idom[k] = next;
          changed = true;
        }
      }
    }
    for (std::size_t k = 0; k < m; ++k) {
      d.state[order[k]] = DomState::Reached;
      if (k != m - 1) d.idom[order[k]] = order[idom[k]];
    }
  }

  // Blocks the entry does not reach hold every id; the nearest strict
  // dominator among those is the highest other such block, or, for a single
  // one, the deepest block of a dominator tree that is one chain.
  std::vector<BlockId> unreached;
  for (BlockId id : d.all_ids)
    if (d.state[id] == DomState::None) unreached.push_back(id);
  for (BlockId id = 0; id < n; ++id)
    if (d.idom[id]) d.dominated[*d.idom[id]].push_back(id);
  std::optional<BlockId> chain_end;
  if (unreached.size() == 1 && !order.empty()) {
    chain_end = entry;
    for (BlockId at = entry; !d.dominated[at].empty();) {
      if (d.dominated[at].size() > 1) {
        chain_end.reset();
        break;
      }
      at = d.dominated[at][0];
      chain_end = at;
    }
  }

  // Preorder intervals of the dominator tree (children in ascending order).
  if (!order.empty()) {
    std::uint32_t clock = 0;
    std::vector<std::pair<BlockId, std::size_t>> stack{{entry, 0}};
    d.enter[entry] = clock++;
    while (!stack.empty()) {
      auto& [id, next] = stack.back();
      if (next < d.dominated[id].size()) {
        BlockId c = d.dominated[id][next++];
        d.enter[c] = clock++;
        stack.push_back({c, 0});
        continue;
      }
      d.leave[id] = clock;
      stack.pop_back();
    }
  }

  for (BlockId id : unreached) {
    d.state[id] = DomState::Unreached;
    std::optional<BlockId> pick;
    if (unreached.size() >= 2)
      pick = unreached.back() != id ? unreached.back() : unreached[unreached.size() - 2];
    else
      pick = chain_end;
    if (pick) {
      d.idom[id] = pick;
      auto& list = d.dominated[*pick];
      list.insert(std::upper_bound(list.begin(), list.end(), id), id);
    }
  }
  dom_ = std::move(d);
}

std::vector<BlockId> Graph::dominators(BlockId id) const {
  if (!find_block(id) || id >= dom_.state.size()) return {};
  switch (dom_.state[id]) {
    case DomState::None: return {};
    case DomState::Unreached: return dom_.all_ids;
    case DomState::Reached: break;
  }
  std::vector<BlockId> out{id};
  for (std::optional<BlockId> at = dom_.idom[id]; at; at = dom_.idom[*at]) out.push_back(*at);
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<BlockId> Graph::immediate_dominator(BlockId id) const {
  if (!find_block(id) || id >= dom_.idom.size()) return std::nullopt;
  return dom_.idom[id];
}

std::vector<BlockId> Graph::dominated(BlockId id) const {
  if (!find_block(id) || id >= dom_.dominated.size()) return {};
  return dom_.dominated[id];
}

bool Graph::dominator_of(BlockId d, BlockId b) const {
  if (b >= dom_.state.size()) return false;
  switch (dom_.state[b]) {
    case DomState::None: return false;
    case DomState::Unreached: return std::binary_search(dom_.all_ids.begin(), dom_.all_ids.end(), d);
    case DomState::Reached: break;
  }
  return d < dom_.state.size() && dom_.state[d] == DomState::Reached && dom_.enter[d] <= dom_.enter[b] &&
         dom_.leave[b] <= dom_.leave[d];
}

std::vector<Loop> Graph::detect_loops() const {
  std::vector<Loop> loops;
  std::vector<bool> in_body(blocks_.size(), false);
  for (const Edge& e : edges_) {
    BlockId f = e.source, h = e.target;
    if (!find_block(f) || !dominator_of(h, f)) continue;
    std::vector<BlockId> body{h};
    if (h < in_body.size()) in_body[h] = true;
    std::deque<BlockId> queue;
    if (f != h) {
      body.push_back(f);
      in_body[f] = true;
      queue.push_back(f);
    }
    while (!queue.empty()) {
      const Block* m = find_block(queue.front());
      queue.pop_front();
      if (!m) continue;
      for (EdgeIndex p : m->predecessors) {
        BlockId s = edges_[p].source;
        if (s == h || s >= in_body.size() || in_body[s]) continue;
        in_body[s] = true;
        body.push_back(s);
        queue.push_back(s);
      }
    }
    for (BlockId id : body)
      if (id < in_body.size()) in_body[id] = false;
    std::sort(body.begin(), body.end());
    loops.push_back(Loop{h, std::move(body)});
  }
  return loops;
}

}  // namespace ombrel::cfg
