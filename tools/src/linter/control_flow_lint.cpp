/*
 * Checks a parse tree for reads that may come before an assignment, unreachable code, stores never
 * read, and branches made redundant by an earlier one that leaves. The top level is checked first,
 * then each function with a block body, on a graph of its own. Names a function takes from outside
 * are worked out before its checks and entered as bound, or their reads would be reported.
 * Assignment is solved forwards and liveness backwards, by passes over bit sets until nothing
 * changes. Redundant branches are judged on the tree alone.
 */
#include "tools/src/linter/control_flow_lint.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <unordered_map>

#include "core/src/lower/lower.hpp"
#include "core/src/support/stack.hpp"
#include "tools/src/linter/tree.hpp"
#include "vm/src/value/internal_fault.hpp"

namespace ombrel {

namespace {

// A set of names of one graph, by their dense index.
class NameBits {
 public:
  // Rounds up to whole 64-bit words: 0 names need 0 words, 64 need 1 and 65 need 2. The set
  // operators do not check the other side's size, so sets that meet must be built for the same
  // name count.
  explicit NameBits(std::size_t names = 0) : words_((names + 63) / 64, 0) {}
  // Index 70 falls in word 1, bit 6. NameIndex::NONE must be filtered out before these calls, as
  // it would index far outside the words.
  void set(std::uint32_t i) { words_[i >> 6] |= std::uint64_t{1} << (i & 63); }
  void reset(std::uint32_t i) { words_[i >> 6] &= ~(std::uint64_t{1} << (i & 63)); }
  bool test(std::uint32_t i) const { return (words_[i >> 6] >> (i & 63)) & 1; }
  NameBits& operator|=(const NameBits& o) {
    for (std::size_t w = 0; w < words_.size(); ++w) words_[w] |= o.words_[w];
    return *this;
  }
  NameBits& operator&=(const NameBits& o) {
    for (std::size_t w = 0; w < words_.size(); ++w) words_[w] &= o.words_[w];
    return *this;
  }
  // this | (a & ~b)
  void add_difference(const NameBits& a, const NameBits& b) {
    for (std::size_t w = 0; w < words_.size(); ++w) words_[w] |= a.words_[w] & ~b.words_[w];
  }
  void clear() { std::fill(words_.begin(), words_.end(), 0); }
  bool operator==(const NameBits&) const = default;

 private:
  std::vector<std::uint64_t> words_;
};

// Dense indexes for the names an analysis can report on. Both analyses
// treat every name on its own, so leaving the other names out changes no
// finding and keeps the per-block sets small in large scopes.
class NameIndex {
 public:
  static constexpr std::uint32_t NONE = ~std::uint32_t{0};
  template <class Keep>
  NameIndex(const LintBlockGraph& g, Keep&& keep) {
    // Indexes are given in order of first use, from 0. A name that is bound but never read gets
    // none, so neither analysis reports it.
    for (const LintBlock& b : g.blocks)
      for (const UseEvent& u : b.uses)
        if (!ids_.contains(u.name) && keep(u.name)) ids_.emplace(u.name, static_cast<std::uint32_t>(ids_.size()));
  }
  std::uint32_t operator[](std::string_view name) const {
    auto it = ids_.find(name);
    return it == ids_.end() ? NONE : it->second;
  }
  std::size_t size() const { return ids_.size(); }

 private:
  std::unordered_map<std::string_view, std::uint32_t> ids_;
};

LintDiagnostic finding(Lint code, std::uint64_t line, std::uint64_t column, const SourceLines& lines,
                       std::string_view name = {}) {
  LintDiagnostic d = code == Lint::W311 ? make_diagnostic(code, line, column) : make_diagnostic(code, line, column, name);
  d.source_line = lines.at(line);
  return d;
}

struct FlowEvent {
  std::uint32_t name;  // NameIndex::NONE for a name the analysis ignores
  std::uint32_t position;
  bool is_write;
  std::int64_t def_index;  // -1 for reads
};

// Merges a block's reads and bindings by source position. At equal positions a read goes first,
// and the stable sort keeps bindings in the order they were added. For x = x + 1 at byte 0 the
// read at 4 precedes the write at 9.
std::vector<FlowEvent> block_events(const LintBlock& b, const NameIndex& names) {
  std::vector<FlowEvent> events;
  events.reserve(b.uses.size() + b.defs.size());
  for (const UseEvent& u : b.uses) events.push_back({names[u.name], u.position, false, -1});
  for (std::size_t i = 0; i < b.defs.size(); ++i)
    events.push_back({names[b.defs[i].name], b.defs[i].position, true, static_cast<std::int64_t>(i)});
  std::stable_sort(events.begin(), events.end(), [](const FlowEvent& a, const FlowEvent& b) {
    return a.position != b.position ? a.position < b.position : (!a.is_write && b.is_write);
  });
  return events;
}

// The blocks reachable from the entry in reverse postorder: a forward
// analysis visiting them so settles in a few passes, whatever the ids.
std::vector<std::size_t> reverse_postorder(const LintBlockGraph& g) {
  std::vector<std::size_t> order;
  if (g.blocks.empty()) return order;
  std::vector<std::uint8_t> seen(g.blocks.size(), 0);
  std::vector<std::pair<std::size_t, std::size_t>> stack{{g.entry, 0}};
  seen[g.entry] = 1;
  while (!stack.empty()) {
    auto& [b, next] = stack.back();
    const auto& succ = g.blocks[b].successors;
    if (next < succ.size()) {
      // The index is advanced before the push, since push_back may move the stack and leave b and
      // next dangling.
      std::size_t t = succ[next++].target;
      if (!seen[t]) {
        seen[t] = 1;
        stack.push_back({t, 0});
      }
    } else {
      order.push_back(b);
      stack.pop_back();
    }
  }
  std::reverse(order.begin(), order.end());
  return order;
}

}  // namespace

// Backward liveness: a name is live where some path reads it before writing it again. An
// assignment to a name that is not live just after it is a dead store.
std::vector<LintDiagnostic> check_liveness(const LintBlockGraph& g, const SourceLines& lines,
                                           const CapturedNames& captured) {
  const std::size_t n = g.blocks.size();
  CapturedNames stored;
  for (const LintBlock& b : g.blocks)
    for (const DefEvent& d : b.defs)
      if (d.is_assignment) stored.insert(d.name);
  // Only a read name that an assignment stores, outside the captured names,
  // can be a dead store.
  NameIndex names(g, [&](std::string_view name) { return stored.contains(name) && !captured.contains(name); });
  std::vector<std::vector<FlowEvent>> events(n);
  std::vector<NameBits> upward(n, NameBits(names.size())), written(n, NameBits(names.size()));
  // Condenses each block for the passes: upward holds the names read before the block writes them,
  // written the names it writes. A read after a write in the same block asks nothing of the blocks
  // before it.
  for (std::size_t b = 0; b < n; ++b) {
    events[b] = block_events(g.blocks[b], names);
    for (const FlowEvent& e : events[b]) {
      if (e.name == NameIndex::NONE) continue;
      if (e.is_write)
        written[b].set(e.name);
      else if (!written[b].test(e.name))
        upward[b].set(e.name);
    }
  }
  // Successors before predecessors: the reachable blocks in postorder, then
  // the others from the highest id down.
  std::vector<std::size_t> order = reverse_postorder(g);
  std::reverse(order.begin(), order.end());
  {
    std::vector<std::uint8_t> listed(n, 0);
    for (std::size_t b : order) listed[b] = 1;
    for (std::size_t b = n; b-- > 0;)
      if (!listed[b]) order.push_back(b);
  }
  std::vector<NameBits> live_in(n, NameBits(names.size())), live_out(n, NameBits(names.size()));
  NameBits out(names.size()), in(names.size());
  std::size_t passes = 0;
  // Live sets start empty and only grow, so the passes settle. The limit, 22 passes for 3 blocks,
  // is there to expose an update that breaks this.
  for (bool changed = n > 0; changed;) {
    changed = false;
    if (++passes > 4 * n + 10)
      internal_fault(fmt::format("liveness fixpoint did not converge after {} iterations ({} blocks)", passes, n));
    for (std::size_t b : order) {
      out.clear();
      for (const LintEdge& e : g.blocks[b].successors) out |= live_in[e.target];
      in = upward[b];
      in.add_difference(out, written[b]);
      // The swaps leave stale sets in out and in; both are overwritten at the start of the next
      // block.
      if (out != live_out[b] || in != live_in[b]) {
        std::swap(live_out[b], out);
        std::swap(live_in[b], in);
        changed = true;
      }
    }
  }
  std::set<std::pair<std::uint64_t, std::uint64_t>> reported;
  std::vector<LintDiagnostic> found;
  for (std::size_t b = 0; b < n; ++b) {
    const LintBlock& block = g.blocks[b];
    if (b == g.exit || block.defs.empty()) continue;
    NameBits live = live_out[b];
    // Walks backwards from what is live at the block's end: a read makes a name live, a write ends
    // that. For x = 1, x = 2 and a read of x, the second store is live, and the reset after it
    // leaves the first one dead. Loop, pattern and parameter bindings end liveness too but are not
    // reported.
    for (auto it = events[b].rbegin(); it != events[b].rend(); ++it) {
      if (it->is_write && it->def_index < 0) internal_fault("write events carry an index");
      if (it->name == NameIndex::NONE) continue;
      if (!it->is_write) {
        live.set(it->name);
        continue;
      }
      const DefEvent& d = block.defs[static_cast<std::size_t>(it->def_index)];
      if (d.is_assignment && !live.test(it->name) && reported.emplace(d.line, d.column).second)
        found.push_back(finding(Lint::W312, d.line, d.column, lines, d.name));
      live.reset(it->name);
    }
  }
  return found;
}

// Forward analysis: state holds the names bound on every path from the entry to the start of a
// block. Where only one of two branches binds x, the join intersects {x} with the empty set, and a
// later read of x is reported. The unreachable places and dead stores of the same graph are added
// after these findings.
void check_definite_assignment(const LintBlockGraph& g, const SourceLines& lines,
                               const CapturedNames& captured, std::vector<LintDiagnostic>& out) {
  const std::size_t n = g.blocks.size();
  CapturedNames all_defined;
  for (const LintBlock& b : g.blocks)
    for (const auto& [name, pos] : b.first_def) all_defined.insert(name);
  // Only a read of a name the scope binds, and no builtin, can be reported.
  NameIndex names(g, [&](std::string_view name) { return all_defined.contains(name) && !is_cfg_builtin_name(name); });
  std::vector<NameBits> first_defs(n, NameBits(names.size()));
  for (std::size_t b = 0; b < n; ++b)
    for (const auto& [name, pos] : g.blocks[b].first_def)
      if (std::uint32_t id = names[name]; id != NameIndex::NONE) first_defs[b].set(id);
  // Blocks the entry does not reach are never reached by the passes: they
  // take part in none, and end with the empty set.
  std::vector<std::size_t> order = reverse_postorder(g);
  std::vector<NameBits> state(n, NameBits(names.size()));
  std::vector<bool> reached(n, false);
  if (n > 0) reached[g.entry] = true;
  NameBits next(names.size()), in(names.size());
  std::size_t passes = 0;
  for (bool changed = n > 0; changed;) {
    changed = false;
    if (++passes > 2 * n + 10)
      internal_fault(fmt::format("fixpoint did not converge after {} iterations ({} blocks)", passes, n));
    for (std::size_t b : order) {
      if (b == g.exit || b == g.entry) continue;
      bool any = false;
      for (std::size_t p : g.blocks[b].predecessors) {
        // A predecessor not reached yet, such as the end of a loop body on the first pass, is
        // skipped. Counting its empty set would drop the names bound before the loop, and later
        // passes could not win them back.
        if (!reached[p]) continue;
        in = state[p];
        in |= first_defs[p];
        if (any)
          next &= in;
        else
          std::swap(next, in);
        any = true;
      }
      if (!any) continue;
      // The first visit counts as a change even when the set is empty, so that the block is marked
      // reached and can feed its successors.
      if (!reached[b] || next != state[b]) {
        std::swap(state[b], next);
        reached[b] = true;
        changed = true;
      }
    }
  }
  // One finding per name and graph; as blocks are visited by id, it lands on the first uncovered
  // read in that order.
  NameBits reported(names.size());
  for (std::size_t b = 0; b < n; ++b) {
    if (b == g.exit) continue;
    const LintBlock& block = g.blocks[b];
    for (const UseEvent& u : block.uses) {
      std::uint32_t id = names[u.name];
      if (id == NameIndex::NONE || state[b].test(id) || reported.test(id)) continue;
      // A binding in the same block covers only the reads after it: in x = x + 1 the binding at 9
      // does not cover the read at 4.
      if (auto it = block.first_def.find(u.name); it != block.first_def.end() && it->second < u.position) continue;
      reported.set(id);
      out.push_back(finding(Lint::W310, u.line, u.column, lines, u.name));
    }
  }
  for (auto [line, column] : g.unreachable) out.push_back(finding(Lint::W311, line, column, lines));
  std::vector<LintDiagnostic> dead = check_liveness(g, lines, captured);
  out.insert(out.end(), std::make_move_iterator(dead.begin()), std::make_move_iterator(dead.end()));
}

namespace {

struct FunctionScope {
  TSNode function;
  TSNode body;
  std::vector<LintParameter> parameters;
};

// The names bound in the scopes around a function, asked name by name. The
// bindings of every subtree beside the path from the function to the root
// are gathered once per subtree and counted per ancestor, so that a file of
// many functions is not walked again for each of them.
class OuterBindings {
 public:
  OuterBindings(std::string_view source) : k_(lint_kinds()), source_(source) {}

  // One step of the climb to the root: an ancestor and the child of it that the climb came from.
  struct PathStep {
    TSNode ancestor;
    TSNode stop;
  };

  // Bindings inside the stop child are not counted, as the nearer steps have judged them. If two
  // children bind x and stop is one of them, 2 > 1 finds the other; if only stop does, 1 > 1
  // fails. Of an enclosing function only the parameters are asked here, since its body is a step
  // of its own.
  bool binds(const std::vector<PathStep>& path, std::string_view name) {
    for (const PathStep& s : path) {
      TSSymbol t = kind(s.ancestor);
      if (t == k_.lambda_expr || t == k_.struct_method) {
        for (const LintParameter& p : function_parameters(s.ancestor, source_))
          if (p.name == name) return true;
        continue;
      }
      const Ancestor& a = ancestor(s.ancestor);
      if (a.own.contains(name)) return true;
      auto it = a.counts.find(name);
      if (it == a.counts.end()) continue;
      std::uint32_t inside_stop = full(s.stop).contains(name) ? 1 : 0;
      if (it->second > inside_stop) return true;
    }
    return false;
  }

 private:
  struct Ancestor {
    CapturedNames own;
    std::unordered_map<std::string_view, std::uint32_t> counts;  // children binding the name
  };

  // The bindings a node makes by its own kind.
  void own_bindings(TSNode n, CapturedNames& out) {
    TSSymbol t = kind(n);
    if (t == k_.for_stmt) {
      for (TSNode c : children(n))
        if (kind(c) == k_.unpack_target) {
          target_names(c, source_, out);
          break;
        }
    } else if (t == k_.assignment) {
      // With no = among the children, last stays at cs.size() and the loop below adds nothing.
      std::vector<TSNode> cs = children(n);
      std::size_t last = cs.size();
      for (std::size_t i = 0; i < cs.size(); ++i)
        if (kind(cs[i]) == k_.tok_assign) last = i;
      for (std::size_t i = 0; i < last && last < cs.size(); ++i) target_names(cs[i], source_, out);
    } else if (t == k_.match_case) {
      for (TSNode c : children(n))
        if (k_.is_pattern_kind(kind(c))) {
          pattern_binding_names(c, source_, out);
          break;
        }
    } else if (t == k_.struct_stmt || t == k_.trait_stmt) {
      if (auto name = field(n, k_.name); name && kind(*name) == k_.identifier) out.insert(node_text(*name, source_));
    } else if (t == k_.except_clause) {
      if (auto b = field(n, k_.binding); b && kind(*b) == k_.identifier) out.insert(node_text(*b, source_));
    }
  }

  // Gathers the bindings of a whole subtree once and caches them by node id. Nested functions are
  // not entered, since what they bind is not visible outside, so a function as root gives the
  // empty set.
  const CapturedNames& full(TSNode root) {
    auto [it, fresh] = full_.try_emplace(root.id);
    if (!fresh) return it->second;
    CapturedNames names;
    std::vector<TSNode> stack{root};
    while (!stack.empty()) {
      TSNode n = stack.back();
      stack.pop_back();
      if (kind(n) == k_.lambda_expr || kind(n) == k_.struct_method) continue;
      own_bindings(n, names);
      reader_.push_reversed(n, stack);
    }
    // The map may have grown meanwhile: store through a fresh lookup.
    return full_[root.id] = std::move(names);
  }

  const Ancestor& ancestor(TSNode a) {
    if (auto it = ancestors_.find(a.id); it != ancestors_.end()) return it->second;
    Ancestor info;
    own_bindings(a, info.own);
    // A child adds at most 1 per name, however often it binds it, because full returns a set. The
    // comparison in binds depends on that.
    for (TSNode c : children(a))
      for (std::string_view name : full(c)) ++info.counts[name];
    return ancestors_[a.id] = std::move(info);
  }

  std::vector<TSNode> children(TSNode n) {
    std::vector<TSNode> out;
    reader_.read(n, out);
    return out;
  }

  const LintKinds& k_;
  std::string_view source_;
  ChildReader reader_;
  std::unordered_map<const void*, CapturedNames> full_;
  std::unordered_map<const void*, Ancestor> ancestors_;
};

// A name is captured when its earliest event by position is a read and an outer scope binds it. A
// name also assigned here counts as local unless an assignment reads it in its own value: x = x +
// 1 captures an outer x, while a read of x followed by x = 1 does not, so that read can be
// reported.
CapturedNames captured_names(const FunctionScope& f, const LintBlockGraph& g, OuterBindings& outer) {
  struct First {
    std::uint32_t position;
    bool is_read;
  };
  std::unordered_map<std::string_view, First> first;
  auto note = [&](std::string_view name, std::uint32_t position, bool is_read) {
    // Blocks need not come in source order, so the smallest position wins. On a tie the earlier
    // note stays, and since a block notes its reads first, a read there wins over a binding.
    auto [it, fresh] = first.try_emplace(name, First{position, is_read});
    if (!fresh && position < it->second.position) it->second = {position, is_read};
  };
  CapturedNames assigned, self_ref;
  for (const LintBlock& b : g.blocks) {
    for (const UseEvent& u : b.uses) note(u.name, u.position, true);
    for (const DefEvent& d : b.defs) {
      note(d.name, d.position, false);
      if (d.is_assignment) assigned.insert(d.name);
    }
    self_ref.insert(b.self_ref.begin(), b.self_ref.end());
  }
  std::vector<OuterBindings::PathStep> path;
  TSNode previous = f.body;
  // The climb starts at the parent of the body, so the function's own parameters are among the
  // names asked for.
  for (TSNode up = ts_node_parent(f.body); !ts_node_is_null(up); up = ts_node_parent(up)) {
    path.push_back({up, previous});
    previous = up;
  }
  CapturedNames captured;
  for (const auto& [name, ev] : first) {
    if (!ev.is_read) continue;
    if (assigned.contains(name) && !self_ref.contains(name)) continue;
    if (outer.binds(path, name)) captured.insert(name);
  }
  return captured;
}

class RedundantBranches {
 public:
  RedundantBranches(std::string_view source, const SourceLines& lines)
      : k_(lint_kinds()), source_(source), lines_(lines) {}

  // One pre-order walk: the W313 findings, and every function with a body
  // (a function before the functions nested in it).
  void run(TSNode root, std::vector<LintDiagnostic>& out, std::vector<FunctionScope>& functions) {
    std::vector<TSNode> stack{root}, kids;
    while (!stack.empty()) {
      TSNode n = stack.back();
      stack.pop_back();
      TSSymbol t = kind(n);
      reader_.read(n, kids);
      if (t == k_.if_expr) check_if(n, out);
      if (t == k_.lambda_expr || t == k_.struct_method) {
        // A function with no block child is not listed and gets no graph.
        auto body = std::find_if(kids.begin(), kids.end(), [&](TSNode c) { return kind(c) == k_.block; });
        if (body != kids.end()) functions.push_back({n, *body, function_parameters(n, source_)});
      }
      stack.insert(stack.end(), kids.rbegin(), kids.rend());
    }
  }

 private:
  // The block is judged for leaving, and the clause is where a finding points; for the first
  // branch that is the if itself.
  struct Branch {
    TSNode block;
    TSNode clause;
    bool is_else;
  };

  std::vector<TSNode> children(TSNode n) {
    std::vector<TSNode> out;
    reader_.read(n, out);
    return out;
  }

  // Reports at most one branch per if: the first that does not leave after one that does. If the
  // branches leave as yes, no, no, the second is reported and the third is not; yes, yes gives
  // nothing.
  void check_if(TSNode n, std::vector<LintDiagnostic>& out) {
    std::vector<Branch> branches;
    if (auto c = field(n, k_.consequence)) branches.push_back({*c, n, false});
    for (TSNode c : children(n)) {
      if (kind(c) == k_.elif_clause) {
        if (auto b = field(c, k_.consequence)) branches.push_back({*b, c, false});
      } else if (kind(c) == k_.else_clause) {
        if (auto b = field(c, k_.body)) branches.push_back({*b, c, true});
      }
    }
    if (branches.size() < 2) return;
    std::vector<bool> exits;
    for (const Branch& b : branches) exits.push_back(block_always_exits(b.block, 0));
    bool earlier_exits = false;
    for (std::size_t i = 0; i < branches.size(); ++i) {
      if (earlier_exits && !exits[i]) {
        LintDiagnostic d = node_diagnostic(Lint::W313, branches[i].clause, lines_);
        if (branches[i].is_else) d.message = REDUNDANT_ELSE;
        out.push_back(std::move(d));
        return;
      }
      earlier_exits = earlier_exits || exits[i];
    }
  }

  // Only the last named child decides, so an empty block does not leave.
  bool block_always_exits(TSNode block, unsigned depth) {
    std::optional<TSNode> last;
    for (TSNode c : children(block))
      if (ts_node_is_named(c)) last = c;
    return last && always_exits(*last, depth);
  }

  // Judges from the syntax alone whether control never runs on past a node. A loop, a plain
  // expression or a construct with a missing part gives false.
  bool always_exits(TSNode n, unsigned depth) {
    // Past the depth budget a construct does not count as leaving.
    if (depth > kMaxLowerDepth || stack_nearly_exhausted(kLowerStackReserve)) return false;
    TSSymbol t = kind(n);
    if (t == k_.block) return block_always_exits(n, depth + 1);
    if (t == k_.statement) {
      TSNode c = ts_node_named_child(n, 0);
      return !ts_node_is_null(c) && always_exits(c, depth + 1);
    }
    // A break or continue counts as well: it leaves the block, though not the function.
    if (t == k_.return_stmt || t == k_.raise_stmt || t == k_.break_stmt || t == k_.continue_stmt) return true;
    if (t == k_.if_expr) {
      auto c = field(n, k_.consequence);
      if (!c || !always_exits(*c, depth + 1)) return false;
      // Without an else the conditions can all fail and control runs on, so it is not enough that
      // the branches present leave.
      bool has_else = false;
      for (TSNode part : children(n)) {
        if (kind(part) == k_.elif_clause) {
          auto b = field(part, k_.consequence);
          if (!b || !always_exits(*b, depth + 1)) return false;
        } else if (kind(part) == k_.else_clause) {
          auto b = field(part, k_.body);
          if (!b || !always_exits(*b, depth + 1)) return false;
          has_else = true;
        }
      }
      return has_else;
    }
    if (t == k_.match_expr) {
      bool any_case = false, catch_all = false;
      for (TSNode c : children(n)) {
        if (kind(c) != k_.match_case) continue;
        any_case = true;
        std::optional<TSNode> block;
        bool guarded = field(c, k_.guard).has_value();
        for (TSNode part : children(c)) {
          if (kind(part) == k_.block && !block) block = part;
          // Parts other than patterns are passed too and give false. A guarded case never counts
          // as a catch-all, since its guard may fail.
          if (!guarded && !catch_all && pattern_is_catch_all(part, source_)) catch_all = true;
        }
        if (!block || !always_exits(*block, depth + 1)) return false;
      }
      return any_case && catch_all;
    }
    return false;
  }

  const LintKinds& k_;
  std::string_view source_;
  const SourceLines& lines_;
  ChildReader reader_;
};

}  // namespace

std::vector<LintDiagnostic> lint_control_flow(TSNode root, std::string_view source) {
  SourceLines lines(split_source_lines(source));
  std::vector<LintDiagnostic> out;
  {
    // The top level has neither parameters nor captured names. The inner scope frees its graph
    // before the functions are handled.
    LintBlockGraph top = build_block_graph(root, {}, source);
    check_definite_assignment(top, lines, {}, out);
  }
  std::vector<LintDiagnostic> redundant;
  std::vector<FunctionScope> functions;
  RedundantBranches(source, lines).run(root, redundant, functions);
  // One object for all functions, so that its caches by node spare repeated walks.
  OuterBindings outer(source);
  for (const FunctionScope& f : functions) {
    LintBlockGraph g = build_block_graph(f.body, f.parameters, source);
    CapturedNames captured = captured_names(f, g, outer);
    // Position 0 in the entry block lies before the reads of the function, and the binding flows
    // to the blocks the entry reaches: a read of an outer name at byte 40 raises no W310. An
    // existing entry may hold a later position, so it is overwritten.
    for (std::string_view name : captured) g.blocks[g.entry].first_def.insert_or_assign(name, 0);
    check_definite_assignment(g, lines, captured, out);
  }
  out.insert(out.end(), std::make_move_iterator(redundant.begin()), std::make_move_iterator(redundant.end()));
  return out;
}

}  // namespace ombrel
