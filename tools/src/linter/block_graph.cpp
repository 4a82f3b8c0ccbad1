/*
 * Turns the syntax tree of a function body, or of the top level, into basic blocks, noting which
 * names each block reads and binds and at which byte. Lowering threads the index of the current
 * block through the statements: a statement starts in one block and hands back the one where
 * control goes on. A block that ends in a jump is marked closed and takes no further statements. A
 * stack of enclosing loops gives break and continue their targets. Predecessors are filled in
 * last, from the finished successor lists.
 */
#include "tools/src/linter/block_graph.hpp"

#include <algorithm>
#include <array>

#include "core/src/lower/lower.hpp"
#include "core/src/support/stack.hpp"
#include "core/src/support/unicode_space.hpp"
#include "tools/src/linter/tree.hpp"
#include "tools/src/vocabulary/grammar_vocabulary.hpp"

namespace ombrel {

namespace {

// The definite-assignment check leaves these names out of its index, so a read of one is not
// reported even when the scope binds the name itself.
constexpr std::array<std::string_view, 91> CFG_BUILTIN_NAMES = {
    "ArithmeticError", "AttributeError", "Exception", "False", "IndexError", "KeyError", "LookupError", "META",
    "MemoryError", "ND", "NameError", "None", "RUNTIME", "RuntimeError", "True", "TypeError", "ValueError",
    "ZeroDivisionError", "_cache", "abs", "all", "any", "ascii", "bin", "bool", "breakpoint", "bytearray", "bytes",
    "cached", "callable", "chr", "classmethod", "complex", "debug", "delattr", "dict", "dir", "divmod", "enumerate",
    "filter", "float", "fold", "format", "freeze", "frozenset", "getattr", "hasattr", "hash", "hex", "id", "import",
    "input", "int", "isinstance", "issubclass", "iter", "jit", "len", "list", "map", "max", "memoryview", "min",
    "next", "object", "oct", "open", "ord", "pow", "pragma", "print", "property", "pure", "range", "reduce", "repr",
    "reversed", "round", "set", "setattr", "slice", "sorted", "staticmethod", "str", "sum", "super", "thaw", "tuple",
    "typeof", "vars", "zip"};

// Refuses stray continuation bytes, truncated sequences, overlong forms, surrogates and values
// above 0x10ffff. For C3 A9 the length is 2, the lead byte leaves 3, and (3 << 6) | 0x29 gives
// 0xE9, above the two-byte minimum of 0x80. C0 80 gives 0 and fails that test.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t cp = b & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// Ill-formed bytes give an empty name, so a name taken through here is well-formed UTF-8 or empty.
std::string_view name_of(TSNode n, std::string_view source) {
  std::string_view t = node_text(n, source);
  return valid_utf8(t) ? t : std::string_view();
}

// How deep statements may nest before the builder reads a statement as a
// plain expression instead of lowering its blocks.
constexpr unsigned kMaxBuildDepth = kMaxLowerDepth;

struct LoopTargets {
  std::size_t continue_target;
  std::size_t break_target;
};

class BlockGraphBuilder {
 public:
  // The first two blocks get the indexes 0 and 1, the defaults of the graph's entry and exit, so
  // no block may be made before them.
  BlockGraphBuilder(std::string_view source) : k_(lint_kinds()), source_(source) {
    new_block();
    new_block();
  }

  // Parameters are bound in the entry block, but not as assignments, so the dead-store check does
  // not report them. A body that runs off its end gets an edge to the exit. The graph is moved
  // out, so a builder serves one call.
  LintBlockGraph build(TSNode body, const std::vector<LintParameter>& parameters) {
    for (const LintParameter& p : parameters)
      add_def(g_.entry, p.name, p.identifier, ts_node_end_byte(p.identifier), false);
    std::size_t end = lower_block(body, g_.entry);
    if (!g_.blocks[end].closed) add_edge(end, g_.exit, LintEdgeKind::Flow);
    for (LintBlock& b : g_.blocks) b.predecessors.clear();
    for (const LintBlock& b : g_.blocks)
      for (const LintEdge& e : b.successors) g_.blocks[e.target].predecessors.push_back(b.id);
    return std::move(g_);
  }

 private:
  // Returns an index because emplace_back may move the blocks: a LintBlock reference held across
  // this call would dangle.
  std::size_t new_block() {
    LintBlock& b = g_.blocks.emplace_back();
    b.id = g_.blocks.size() - 1;
    return b.id;
  }

  void add_edge(std::size_t from, std::size_t to, LintEdgeKind kind) { g_.blocks[from].successors.push_back({to, kind}); }

  // The emplace keeps the position of the first binding added for a name; later ones go to defs
  // only. Line and column point at the identifier, while position is where the binding takes
  // effect.
  void add_def(std::size_t block, std::string_view name, TSNode at, std::uint32_t position, bool is_assignment) {
    LintBlock& b = g_.blocks[block];
    b.defs.push_back({name, start_line(at), start_column(at), position, is_assignment});
    b.first_def.emplace(name, position);
  }

  // With report set, lower_block records the next statement as unreachable. A return, raise, break
  // or continue closes its block without it, so statements after such a jump are dropped without a
  // record.
  void close(std::size_t block, bool report = false) {
    g_.blocks[block].closed = true;
    if (report) g_.blocks[block].report_unreachable = true;
  }

  std::vector<TSNode> children(TSNode n) {
    std::vector<TSNode> out;
    reader_.read(n, out);
    return out;
  }

  std::optional<TSNode> first_child_of(TSNode n, TSSymbol t) {
    for (TSNode c : children(n))
      if (kind(c) == t) return c;
    return std::nullopt;
  }

  void collect_uses(TSNode node, std::size_t block) {
    // An explicit stack instead of recursion, so a deeply nested expression cannot use up the
    // native stack. Children are pushed in reverse and so popped in source order.
    std::vector<TSNode> stack{node};
    while (!stack.empty()) {
      TSNode n = stack.back();
      stack.pop_back();
      TSSymbol t = kind(n);
      // These subtrees are skipped whole: nothing named inside them counts as a read in this
      // block, even when such a node is the root of the walk.
      if (t == k_.lambda_expr || t == k_.struct_stmt || t == k_.trait_stmt || t == k_.struct_method ||
          t == k_.getattr)
        continue;
      if (t == k_.identifier) {
        g_.blocks[block].uses.push_back(
            {name_of(n, source_), start_line(n), start_column(n), ts_node_start_byte(n)});
        continue;
      }
      // The mark separates the children just pushed from nodes already waiting, so the erase below
      // drops only identifiers directly under this callattr.
      std::size_t mark = stack.size();
      reader_.push_reversed(n, stack);
      if (t == k_.callattr)
        stack.erase(std::remove_if(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end(),
                                   [&](TSNode c) { return kind(c) == k_.identifier; }),
                    stack.end());
    }
  }

  // All names found share one position, the point where the whole binding takes effect. Only the
  // target kinds below are opened, so an identifier under another kind binds nothing here.
  void define_targets(TSNode node, std::size_t block, bool is_assignment, std::uint32_t position) {
    std::vector<TSNode> stack{node};
    while (!stack.empty()) {
      TSNode n = stack.back();
      stack.pop_back();
      TSSymbol t = kind(n);
      if (t == k_.lvalue || t == k_.unpack_target || t == k_.unpack_tuple || t == k_.unpack_items ||
          t == k_.unpack_sequence)
        reader_.push_reversed(n, stack);
      else if (t == k_.identifier)
        add_def(block, name_of(n, source_), n, position, is_assignment);
    }
  }

  void define_pattern_bindings(TSNode node, std::size_t block, std::uint32_t position) {
    walk_pattern_bindings(node, [&](std::string_view name, TSNode at) { add_def(block, name, at, position, false); });
  }


 public:
  // Calls `bind` with each name a pattern binds and its identifier.
  template <class F>
  void walk_pattern_bindings(TSNode node, F&& bind) {
    std::vector<TSNode> stack{node};
    while (!stack.empty()) {
      TSNode n = stack.back();
      stack.pop_back();
      TSSymbol t = kind(n);
      if (t == k_.pattern || t == k_.pattern_or || t == k_.pattern_enum || t == k_.pattern_star ||
          t == k_.pattern_tuple || t == k_.pattern_items || t == k_.pattern_struct) {
        reader_.push_reversed(n, stack);
      } else if (t == k_.identifier) {
        std::string_view name = name_of(n, source_);
        std::size_t len = 0;
        // A bare identifier that is "_" or starts with an uppercase letter is not taken as a
        // binding. The empty test comes first because the decoder reads at offset 0.
        if (name.empty() || name == "_" || is_uppercase_letter(decode_utf8_at(name, 0, len))) continue;
        bind(name, n);
      } else if (t == k_.pattern_var) {
        TSNode first = ts_node_child(n, 0);
        if (!ts_node_is_null(first) && kind(first) == k_.identifier) bind(name_of(first, source_), first);
      }
    }
  }

 private:
  // Stops at the first child after a closed block, so a statement list itself adds at most one
  // unreachable entry and nothing behind it is lowered.
  std::size_t lower_block(TSNode node, std::size_t current) {
    for (TSNode child : children(node)) {
      if (g_.blocks[current].closed) {
        if (ts_node_is_named(child) && g_.blocks[current].report_unreachable)
          g_.unreachable.emplace_back(start_line(child), start_column(child));
        break;
      }
      current = lower_statement(child, current);
    }
    return current;
  }

  std::size_t lower_statement(TSNode node, std::size_t current) {
    // Past the limit a statement's names are recorded as reads, no blocks or bindings are made,
    // and control stays in the current block. The second test covers a native stack that runs
    // short before the depth count does.
    if (depth_ >= kMaxBuildDepth || stack_nearly_exhausted(kLowerStackReserve)) {
      collect_uses(node, current);
      return current;
    }
    ++depth_;
    std::size_t result = lower_kind(node, current);
    --depth_;
    return result;
  }

  // Returns the block for the next statement. For a jump that is the same block, now closed, which
  // is how lower_block learns to stop. A kind not listed counts as an expression, and only its
  // reads are recorded.
  std::size_t lower_kind(TSNode node, std::size_t current) {
    const TSSymbol t = kind(node);
    if (t == k_.block) return lower_block(node, current);
    if (t == k_.statement) {
      if (g_.blocks[current].closed || ts_node_child_count(node) == 0) return current;
      return lower_statement(ts_node_child(node, 0), current);
    }
    if (t == k_.if_expr) return lower_if(node, current);
    if (t == k_.for_stmt) return lower_for(node, current);
    if (t == k_.while_stmt) return lower_while(node, current);
    if (t == k_.try_stmt) return lower_try(node, current);
    if (t == k_.match_expr) return lower_match(node, current);
    if (t == k_.return_stmt || t == k_.raise_stmt) {
      collect_uses(node, current);
      close(current);
      add_edge(current, g_.exit, LintEdgeKind::Flow);
      return current;
    }
    if (t == k_.break_stmt || t == k_.continue_stmt) {
      // Outside a loop there is no target to take from the stack, so the block stays open and
      // control is taken to go on.
      if (loops_.empty()) return current;
      close(current);
      if (t == k_.break_stmt)
        add_edge(current, loops_.back().break_target, LintEdgeKind::BreakOut);
      else
        add_edge(current, loops_.back().continue_target, LintEdgeKind::LoopBack);
      return current;
    }
    if (t == k_.assignment) {
      lower_assignment(node, current);
      return current;
    }
    // Only the name is bound, from the end of the definition on; the body is not entered.
    if (t == k_.struct_stmt || t == k_.trait_stmt || t == k_.lambda_expr) {
      if (auto name = field(node, k_.name); name && kind(*name) == k_.identifier)
        add_def(current, name_of(*name, source_), *name, ts_node_end_byte(node), false);
      return current;
    }
    collect_uses(node, current);
    return current;
  }

  // Each elif test gets its own block on the false edge of the test before it. For if a, elif b,
  // else, the current block tests a, a second one tests b, and the else body hangs on the false
  // edge of b. Branches that do not leave meet in the join.
  std::size_t lower_if(TSNode node, std::size_t current) {
    std::size_t join = new_block();
    if (auto c = field(node, k_.condition)) collect_uses(*c, current);
    bool all_leave = false;
    if (auto consequence = field(node, k_.consequence)) {
      std::size_t then = new_block();
      add_edge(current, then, LintEdgeKind::TrueBranch);
      std::size_t end = lower_statement(*consequence, then);
      if (g_.blocks[end].closed)
        all_leave = true;
      else
        add_edge(end, join, LintEdgeKind::Flow);
    }
    bool has_else = false;
    for (TSNode c : children(node)) {
      if (kind(c) == k_.elif_clause) {
        std::size_t test = new_block();
        add_edge(current, test, LintEdgeKind::FalseBranch);
        if (auto cond = field(c, k_.condition)) collect_uses(*cond, test);
        if (auto consequence = field(c, k_.consequence)) {
          std::size_t body = new_block();
          add_edge(test, body, LintEdgeKind::TrueBranch);
          std::size_t end = lower_statement(*consequence, body);
          if (!g_.blocks[end].closed) {
            add_edge(end, join, LintEdgeKind::Flow);
            all_leave = false;
          }
        } else {
          all_leave = false;
        }
        current = test;
      } else if (kind(c) == k_.else_clause) {
        std::size_t e = new_block();
        add_edge(current, e, LintEdgeKind::FalseBranch);
        if (auto body = field(c, k_.body)) {
          std::size_t end = lower_statement(*body, e);
          if (!g_.blocks[end].closed) {
            add_edge(end, join, LintEdgeKind::Flow);
            all_leave = false;
          }
        } else {
          all_leave = false;
        }
        has_else = true;
        current = e;
      }
    }
    // With an else there is no way around the branches, so if all of them leave, the join is
    // unreachable and the next statement is reported. Without one, the last test's false edge
    // leads to the join.
    if (has_else) {
      if (all_leave) close(join, true);
    } else {
      add_edge(current, join, LintEdgeKind::FalseBranch);
    }
    return join;
  }

  // The targets are on the stack only while the body is lowered, so a break in a nested loop finds
  // the inner loop and code after that loop finds the outer one again. Without a body the entry
  // block itself loops back.
  std::size_t lower_loop_body(std::optional<TSNode> body, std::size_t header, std::size_t entry, std::size_t exit) {
    loops_.push_back({header, exit});
    std::size_t end = body ? lower_statement(*body, entry) : entry;
    if (!g_.blocks[end].closed) add_edge(end, header, LintEdgeKind::LoopBack);
    loops_.pop_back();
    return exit;
  }

  std::size_t lower_for(TSNode node, std::size_t current) {
    std::size_t header = new_block(), body = new_block(), exit = new_block();
    std::optional<TSNode> block = first_child_of(node, k_.block);
    // The loop names take effect where the body starts, not where they are written. In for x in x
    // the read of the iterable thus comes before the binding, and captured_names sees a read
    // first.
    std::uint32_t body_position = block ? ts_node_start_byte(*block) : ts_node_end_byte(node);
    bool passed_in = false;
    for (TSNode c : children(node)) {
      if (kind(c) == k_.block) break;
      if (!passed_in) {
        if (kind(c) == k_.tok_in)
          passed_in = true;
        else if (kind(c) == k_.unpack_target)
          define_targets(c, header, false, body_position);
      } else {
        collect_uses(c, current);
      }
    }
    add_edge(current, header, LintEdgeKind::Flow);
    add_edge(header, body, LintEdgeKind::TrueBranch);
    add_edge(header, exit, LintEdgeKind::FalseBranch);
    return lower_loop_body(block, header, body, exit);
  }

  // The condition is read in the header, since continue and the end of the body return there to
  // test it again. The exit edge is made whatever the condition says, so code after the loop
  // counts as reachable.
  std::size_t lower_while(TSNode node, std::size_t current) {
    std::size_t header = new_block(), body = new_block(), exit = new_block();
    add_edge(current, header, LintEdgeKind::Flow);
    if (ts_node_child_count(node) > 1) {
      TSNode condition = ts_node_child(node, 1);
      if (kind(condition) != k_.block) collect_uses(condition, header);
    }
    add_edge(header, body, LintEdgeKind::TrueBranch);
    add_edge(header, exit, LintEdgeKind::FalseBranch);
    return lower_loop_body(first_child_of(node, k_.block), header, body, exit);
  }

  // Handlers branch from the block before the try, because the tried body may fail before any of
  // its bindings happen. A name bound only in the body thus counts as unassigned in a handler.
  std::size_t lower_try(TSNode node, std::size_t start) {
    std::size_t join = new_block(), tried = new_block();
    add_edge(start, tried, LintEdgeKind::Flow);
    bool all_leave = true;
    if (auto body = field(node, k_.body)) {
      std::size_t end = lower_statement(*body, tried);
      all_leave = g_.blocks[end].closed;
      if (!all_leave) add_edge(end, join, LintEdgeKind::Flow);
    }
    for (TSNode c : children(node)) {
      if (kind(c) == k_.except_block) {
        for (TSNode clause : children(c)) {
          if (kind(clause) != k_.except_clause) continue;
          std::size_t handler = new_block();
          add_edge(start, handler, LintEdgeKind::ToHandler);
          if (auto b = field(clause, k_.binding); b && kind(*b) == k_.identifier)
            add_def(handler, name_of(*b, source_), *b, ts_node_end_byte(*b), false);
          if (auto h = field(clause, k_.handler)) {
            std::size_t end = lower_statement(*h, handler);
            if (!g_.blocks[end].closed) {
              add_edge(end, join, LintEdgeKind::Flow);
              all_leave = false;
            }
          } else {
            all_leave = false;
          }
        }
      } else if (kind(c) == k_.finally_clause) {
        auto body = field(c, k_.body);
        if (!body) continue;
        // The finally body follows the join of the tried body and the handlers. If all of those
        // leave and the finally body does not, the block after it is closed with a report in place
        // of the join.
        std::size_t fin = new_block();
        add_edge(join, fin, LintEdgeKind::Flow);
        std::size_t fend = lower_statement(*body, fin);
        std::size_t after = new_block();
        if (!g_.blocks[fend].closed) {
          add_edge(fend, after, LintEdgeKind::Flow);
          if (all_leave) close(after, true);
        }
        return after;
      }
    }
    if (all_leave) close(join, true);
    return join;
  }

  // Each arm starts from the block that reads the value. Without a catch-all arm the value may
  // match nothing, so a direct edge runs to the join, and names bound in the arms are not certain
  // there. A guarded wildcard is no catch-all, since its guard can fail.
  std::size_t lower_match(TSNode node, std::size_t current) {
    std::size_t join = new_block();
    if (auto v = field(node, k_.value)) collect_uses(*v, current);
    bool any_catch_all = false, all_leave = true;
    for (TSNode c : children(node)) {
      if (kind(c) != k_.match_case) continue;
      std::size_t arm = new_block();
      add_edge(current, arm, LintEdgeKind::Flow);
      std::optional<TSNode> guard = field(c, k_.guard);
      for (TSNode part : children(c)) {
        if (kind(part) == k_.block) {
          std::size_t end = lower_statement(part, arm);
          if (!g_.blocks[end].closed) {
            add_edge(end, join, LintEdgeKind::Flow);
            all_leave = false;
          }
        } else if (k_.is_pattern_kind(kind(part))) {
          define_pattern_bindings(part, arm, ts_node_end_byte(part));
          if (!guard && pattern_is_catch_all(part, source_)) any_catch_all = true;
        }
      }
      if (guard) collect_uses(*guard, arm);
    }
    if (any_catch_all) {
      if (all_leave) close(join, true);
    } else {
      add_edge(current, join, LintEdgeKind::Flow);
    }
    return join;
  }

  // The last = splits targets from value. In a = b = c the children are a, =, b, =, c, so
  // last_assign is 3, the targets are a and b, and the value is c.
  void lower_assignment(TSNode node, std::size_t current) {
    std::vector<TSNode> cs = children(node);
    std::size_t last_assign = cs.size();
    for (std::size_t i = 0; i < cs.size(); ++i)
      if (kind(cs[i]) == k_.tok_assign) last_assign = i;
    if (last_assign == cs.size()) return;
    std::optional<TSNode> value;
    for (std::size_t i = last_assign + 1; i < cs.size() && !value; ++i)
      if (ts_node_is_named(cs[i])) value = cs[i];
    std::vector<TSNode> targets;
    for (std::size_t i = 0; i < last_assign; ++i) {
      TSSymbol t = kind(cs[i]);
      if (t == k_.lvalue || t == k_.unpack_target || t == k_.identifier) targets.push_back(cs[i]);
    }
    if (value) {
      // Uses added past the mark are the reads of this value. Names both read and bound go to
      // self_ref: x = x + 1 adds x, which lets captured_names take the read as one of an outer x.
      std::size_t mark = g_.blocks[current].uses.size();
      collect_uses(*value, current);
      LintBlock& b = g_.blocks[current];
      if (b.uses.size() > mark) {
        std::unordered_set<std::string_view> read, assigned;
        for (std::size_t i = mark; i < b.uses.size(); ++i) read.insert(b.uses[i].name);
        for (TSNode t : targets) target_names(t, source_, assigned);
        for (std::string_view name : assigned)
          if (read.contains(name)) b.self_ref.insert(name);
      }
    }
    // Binding at the end of the statement puts the value's reads first. In x = x + 1 at byte 0 the
    // read is at 4 and the binding at 9, so an assignment does not cover its own read.
    std::uint32_t position = ts_node_end_byte(node);
    for (auto it = targets.rbegin(); it != targets.rend(); ++it) define_targets(*it, current, true, position);
  }

  const LintKinds& k_;
  std::string_view source_;
  LintBlockGraph g_;
  std::vector<LoopTargets> loops_;
  ChildReader reader_;
  unsigned depth_ = 0;
};

}  // namespace

bool is_cfg_builtin_name(std::string_view name) {
  static const std::unordered_set<std::string_view> names(CFG_BUILTIN_NAMES.begin(), CFG_BUILTIN_NAMES.end());
  return names.contains(name);
}

// Takes the first lambda_params child only, and returns an empty list for a function without one.
// A parameter whose name is not a plain identifier is left out.
std::vector<LintParameter> function_parameters(TSNode function, std::string_view source) {
  const LintKinds& k = lint_kinds();
  std::vector<LintParameter> out;
  ChildReader reader;
  std::vector<TSNode> kids;
  reader.read(function, kids);
  for (TSNode c : kids) {
    if (kind(c) != k.lambda_params) continue;
    std::vector<TSNode> params;
    reader.read(c, params);
    for (TSNode p : params) {
      if (kind(p) != k.lambda_param && kind(p) != k.variadic_param) continue;
      if (auto name = field(p, k.name); name && kind(*name) == k.identifier)
        out.push_back({name_of(*name, source), *name});
    }
    break;
  }
  return out;
}

LintBlockGraph build_block_graph(TSNode body, const std::vector<LintParameter>& parameters,
                                 std::string_view source) {
  return BlockGraphBuilder(source).build(body, parameters);
}

// Opens the same node kinds as define_targets and must stay in step with it: lower_assignment
// compares these names with the reads to fill self_ref, and the lookup of outer scopes uses them
// too.
void target_names(TSNode node, std::string_view source, std::unordered_set<std::string_view>& out) {
  const LintKinds& k = lint_kinds();
  ChildReader reader;
  std::vector<TSNode> stack{node};
  while (!stack.empty()) {
    TSNode n = stack.back();
    stack.pop_back();
    TSSymbol t = kind(n);
    if (t == k.lvalue || t == k.unpack_target || t == k.unpack_tuple || t == k.unpack_items ||
        t == k.unpack_sequence)
      reader.push_reversed(n, stack);
    else if (t == k.identifier)
      out.insert(name_of(n, source));
  }
}

// Borrows the builder for its walk alone, so that names are filtered just as they are for the
// graph.
void pattern_binding_names(TSNode node, std::string_view source, std::unordered_set<std::string_view>& out) {
  BlockGraphBuilder(source).walk_pattern_bindings(node, [&](std::string_view name, TSNode) { out.insert(name); });
}

// Looks through pattern and pattern_or only: one wildcard alternative is enough, while a wildcard
// nested in a tuple or struct pattern does not count. A node that is no pattern gives false, which
// always_exits relies on.
bool pattern_is_catch_all(TSNode node, std::string_view source) {
  const LintKinds& k = lint_kinds();
  ChildReader reader;
  std::vector<TSNode> stack{node}, kids;
  while (!stack.empty()) {
    TSNode n = stack.back();
    stack.pop_back();
    TSSymbol t = kind(n);
    if (t == k.pattern_wildcard) return true;
    if (t == k.pattern_var) {
      TSNode first = ts_node_child(n, 0);
      if (!ts_node_is_null(first) && kind(first) == k.identifier && node_text(first, source) == "_") return true;
    } else if (t == k.pattern || t == k.pattern_or) {
      reader.push_reversed(n, stack);
    }
  }
  return false;
}

}  // namespace ombrel
