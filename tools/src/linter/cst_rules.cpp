/*
 * Checks a syntax tree for style rules and dead code and collects noqa directives in the same
 * traversal. RuleWalker dispatches on the kind of each node. Rule findings wait in one bucket per
 * pass, while W300 findings and noqa directives go straight into the results. TreePassWalker holds
 * the walker, the pass switches and the results together: build it, walk the trees of one text in
 * order, then call finish to append the buckets and take the results. run_tree_passes is the same
 * sequence for a single root.
 */
#include "tools/src/linter/cst_rules.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "tools/src/linter/noqa.hpp"
#include "tools/src/linter/tree.hpp"

namespace ombrel {

namespace {

// Undecided covers every expression that is not a plain boolean literal. The rules treat it as no
// finding, since nothing here evaluates expressions.
enum class Truth : std::uint8_t { Undecided, True, False };

// The ten passes, in the order their findings are listed.
enum Pass : std::size_t { TailCalls, BoolComparison, SelfAssignment, DeadBranch, EndlessLoop, Nesting,
                          // PassCount sizes the bucket array, so it has to stay last. Moving an
                          // enumerator changes the order of the output, because finish empties the
                          // buckets by index.
                          Complexity, Length, Parameters, Wildcard, PassCount };

class RuleWalker {
 public:
  // Only a view of the source and references to lines and config are kept, so all three must
  // outlive the walker.
  RuleWalker(std::string_view source, const SourceLines& lines, const LintConfig& config)
      : k_(lint_kinds()), source_(source), lines_(lines), config_(config) {}

  // One walk serves every pass: each pass keeps its findings apart, in the
  // order it would have met them walking alone, and `finish` joins them in
  // pass order. The runs of one text are walked one after the other.
  void walk(TSNode root, const TreePasses& passes, TreePassResults& results) {
    struct Entry {
      TSNode node;
      std::uint64_t depth;
    };
    // An explicit stack keeps deeply nested source from using up the call stack. Each entry
    // carries the nesting depth that holds for the node itself.
    std::vector<Entry> stack{{root, 0}};
    std::vector<TSNode> kids;
    while (!stack.empty()) {
      auto [n, depth] = stack.back();
      stack.pop_back();
      TSSymbol t = kind(n);
      std::uint64_t child_depth = depth;
      if (t == k_.comment) {
        // Directives are keyed by the line the comment starts on, and a later one on the same line
        // replaces the earlier. Comments are never descended into.
        if (passes.noqa)
          if (auto directive = parse_noqa_directive(text(n)))
            results.noqa.insert_or_assign(start_line(n), std::move(*directive));
        continue;
      }
      // The rule helpers below read children into vectors of their own, so kids still holds the
      // children of n when they are pushed at the end.
      reader_.read(n, kids);
      if (passes.unreachable && t == k_.block) unreachable_after_return(kids, results.unreachable);
      if (passes.rules) {
        if (t == k_.lambda_expr) {
          // Nesting is counted per function: a lambda inside three loops starts again at 0.
          child_depth = 0;
          function_rules(n);
        } else if (t == k_.if_expr || t == k_.for_stmt || t == k_.while_stmt || t == k_.try_stmt ||
                   t == k_.match_expr) {
          // With a limit of 3, the fourth construct nested in the others gets child_depth 4 and is
          // reported, and so is each one deeper. A limit of 0 turns the rule off.
          child_depth = depth + 1;
          if (config_.max_nesting_depth != 0 && child_depth > config_.max_nesting_depth)
            add(Nesting, Lint::I200, n, child_depth, config_.max_nesting_depth);
        }
        if (t == k_.assignment) {
          tail_calls(n);
          self_assignment(n);
        } else if (t == k_.comparison) {
          bool_comparison(n);
        } else if (t == k_.if_expr) {
          dead_branch(n);
        } else if (t == k_.while_stmt) {
          endless_loop(n);
        }
        if (t == k_.match_expr) wildcard(n);
      }
      // Pushed in reverse so that the first child is popped first, which gives pre-order and keeps
      // the findings of each bucket in source order.
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, child_depth});
    }
  }

  void finish(TreePassResults& results) {
    // Buckets are filled across all walks, so the findings of one pass from every tree come before
    // those of the next pass. Clearing them keeps a repeated call from adding the same findings
    // twice.
    for (auto& bucket : found_) {
      for (LintDiagnostic& d : bucket) results.rules.push_back(std::move(d));
      bucket.clear();
    }
  }

 private:
  std::string_view text(TSNode n) const { return node_text(n, source_); }

  template <class... A>
  void add(Pass p, Lint code, TSNode at, A&&... args) {
    found_[p].push_back(node_diagnostic(code, at, lines_, std::forward<A>(args)...));
  }

  std::vector<TSNode> children(TSNode n) {
    std::vector<TSNode> out;
    reader_.read(n, out);
    return out;
  }

  std::vector<TSNode> named_children(TSNode n) {
    std::vector<TSNode> out;
    for (TSNode c : children(n))
      if (ts_node_is_named(c)) out.push_back(c);
    return out;
  }

  std::optional<TSNode> first_child_of(TSNode n, TSSymbol t) {
    for (TSNode c : children(n))
      if (kind(c) == t) return c;
    return std::nullopt;
  }

  // A boolean may be a bare true or false node or sit directly inside a literal node; both forms
  // are accepted. Numbers, strings and names stay Undecided.
  Truth literal_truth(TSNode n) {
    TSSymbol t = kind(n);
    if (t == k_.true_) return Truth::True;
    if (t == k_.false_) return Truth::False;
    if (t == k_.literal) {
      for (TSNode c : children(n)) {
        if (kind(c) == k_.true_) return Truth::True;
        if (kind(c) == k_.false_) return Truth::False;
      }
    }
    return Truth::Undecided;
  }

  // The text of a target that names one variable: an identifier, or the
  // first name inside an lvalue or unpack target.
  std::optional<std::string_view> simple_target_name(TSNode n) {
    // Only lvalue and unpack nodes are opened, so a name buried in some other kind of expression
    // is not taken for the target.
    std::vector<TSNode> stack{n};
    while (!stack.empty()) {
      TSNode c = stack.back();
      stack.pop_back();
      TSSymbol t = kind(c);
      if (t == k_.identifier) return text(c);
      if (t == k_.lvalue || t == k_.unpack_target) reader_.push_reversed(c, stack);
    }
    return std::nullopt;
  }

  // W300: each block judged by its own statements.
  void unreachable_after_return(const std::vector<TSNode>& statements, std::vector<LintDiagnostic>& out) {
    // Only a return that is itself a statement of this block counts, not one inside a nested if.
    // Statements starting on the row of the return are let through: with a return on row 4 and
    // statements on rows 4, 5 and 6, the last two are reported.
    bool after_return = false;
    std::uint32_t return_row = 0;
    for (TSNode c : statements) {
      if (kind(c) != k_.statement) continue;
      TSNode s = ts_node_named_child(c, 0);
      if (ts_node_is_null(s)) continue;
      if (after_return) {
        if (ts_node_start_point(s).row != return_row) out.push_back(node_diagnostic(Lint::W300, s, lines_));
      } else if (kind(s) == k_.return_stmt) {
        after_return = true;
        return_row = ts_node_start_point(s).row;
      }
    }
  }

  // --- pass 1 ----------------------------------------------------------------
  bool is_call_of(TSNode n, std::string_view name) {
    // The callee must be a plain identifier equal to name, so a call through a member or any other
    // expression does not count as recursion.
    if (kind(n) != k_.call || ts_node_child_count(n) == 0) return false;
    TSNode first = ts_node_child(n, 0);
    return kind(first) == k_.identifier && text(first) == name;
  }

  bool contains_recursive_call(TSNode root, std::string_view name) {
    std::vector<TSNode> stack{root};
    while (!stack.empty()) {
      TSNode n = stack.back();
      stack.pop_back();
      if (is_call_of(n, name)) return true;
      // A nested lambda runs on its own terms, so calls inside it do not belong to the function
      // being examined.
      if (kind(n) == k_.lambda_expr) continue;
      reader_.push_reversed(n, stack);
    }
    return false;
  }

  // The last named child of a block that is not a comment.
  std::optional<TSNode> last_statement(TSNode block) {
    std::optional<TSNode> last;
    for (TSNode c : named_children(block))
      if (kind(c) != k_.comment) last = c;
    return last;
  }

  // Decides whether a recursive call is exempt from I100, in two climbs from the call: the first
  // looks for a second recursive call in the same expression, the second checks that nothing is
  // left to do after the call returns.
  bool in_tail_position(TSNode call, TSNode function, std::string_view name) {
    // Two recursive calls in one expression cannot both be tail calls.
    TSNode from = call;
    // In fib(n - 1) + fib(n - 2) each call finds the other among its siblings, so neither is
    // reported. The climb ends at blocks, branches and short-circuit operators, because calls on
    // separate paths do not exclude each other and must be judged singly.
    for (TSNode up = ts_node_parent(call); !ts_node_is_null(up); from = up, up = ts_node_parent(up)) {
      TSSymbol t = kind(up);
      if (t == k_.block || t == k_.if_expr || t == k_.elif_clause || t == k_.else_clause || t == k_.match_expr ||
          t == k_.lambda_expr || t == k_.bool_and || t == k_.bool_or || t == k_.null_coalesce)
        break;
      for (TSNode sibling : children(up))
        if (!ts_node_eq(sibling, from) && contains_recursive_call(sibling, name)) return true;
    }
    from = call;
    // Each ancestor up to the function must pass the result on unchanged. In return n * fact(n -
    // 1) the parent of the call is the multiplication, which is not in the list, so the call is
    // not in tail position.
    for (TSNode up = ts_node_parent(call); !ts_node_is_null(up); from = up, up = ts_node_parent(up)) {
      if (ts_node_eq(up, function)) return true;
      TSSymbol t = kind(up);
      if (t == k_.statement || t == k_.return_stmt || t == k_.if_expr || t == k_.elif_clause ||
          t == k_.else_clause || t == k_.match_case || t == k_.match_expr)
        continue;
      if (t == k_.block) {
        // from is the child the climb came through. Unless it is the last non-comment statement of
        // the block, more code runs after the call.
        auto last = last_statement(up);
        if (last && ts_node_eq(*last, from)) continue;
      }
      return false;
    }
    return false;
  }

  // A lambda has no name of its own, so recursion is recognised by the name it is assigned to.
  // Without a name, a lambda directly under the assignment or a block body, there is nothing to
  // check.
  void tail_calls(TSNode assignment) {
    std::optional<std::string_view> name;
    std::optional<TSNode> function;
    for (TSNode c : children(assignment)) {
      TSSymbol t = kind(c);
      if (!name && (t == k_.lvalue || t == k_.unpack_target || t == k_.identifier)) name = simple_target_name(c);
      if (!function && t == k_.lambda_expr) function = c;
    }
    if (!name || !function) return;
    auto body = first_child_of(*function, k_.block);
    if (!body) return;
    std::vector<TSNode> calls;
    std::vector<TSNode> stack{*body};
    while (!stack.empty()) {
      TSNode n = stack.back();
      stack.pop_back();
      if (is_call_of(n, *name)) {
        calls.push_back(n);
        continue;
      }
      if (kind(n) == k_.lambda_expr) continue;
      reader_.push_reversed(n, stack);
    }
    for (TSNode call : calls)
      if (!in_tail_position(call, *function, *name)) add(TailCalls, Lint::I100, call, *name);
  }

  // --- passes 2 to 5 ---------------------------------------------------------
  void bool_comparison(TSNode n) {
    std::vector<TSNode> parts = named_children(n);
    // Exactly two operands around one operator are required, which leaves chained comparisons
    // alone.
    if (parts.size() != 3 || kind(parts[1]) != k_.comp_op) return;
    std::string_view op = text(parts[1]);
    if (op != "==" && op != "!=") return;
    // The left side is tried first; if it is a boolean literal, the right side becomes the
    // expression to keep, whatever it is.
    Truth literal = literal_truth(parts[0]);
    TSNode expr = parts[2];
    if (literal == Truth::Undecided) {
      literal = literal_truth(parts[2]);
      expr = parts[0];
    }
    if (literal == Truth::Undecided) return;
    // The comparison equals its operand when operator and literal agree: x == true and x != false
    // both become x, while x == false and x != true become not x.
    bool keeps = (op == "==") == (literal == Truth::True);
    LintDiagnostic d = node_diagnostic(Lint::I101, n, lines_);
    d.suggestion = keeps ? std::string(text(expr)) : "not " + std::string(text(expr));
    found_[BoolComparison].push_back(std::move(d));
  }

  // Reports an assignment of one name to itself. The number of assign tokens seen so far tells
  // whether a child belongs to the target or to the value.
  void self_assignment(TSNode n) {
    bool decorated = false;
    std::size_t assigns = 0;
    std::optional<std::string_view> target, value;
    for (TSNode c : children(n)) {
      TSSymbol t = kind(c);
      if (t == k_.decorator) {
        decorated = true;
      } else if (t == k_.tok_assign) {
        ++assigns;
      } else if (assigns == 0) {
        if (!target && (t == k_.lvalue || t == k_.unpack_target || t == k_.identifier))
          target = simple_target_name(c);
      } else if (t == k_.identifier) {
        value = text(c);
      } else if (t != k_.lvalue && t != k_.unpack_target) {
        // Any other kind of node on the value side, as in x = x + 1, means the value is more than
        // a bare name.
        return;
      }
    }
    // A chain such as x = y = x has two assign tokens and is left alone, as is a decorated
    // assignment, where the decorator may change the value.
    if (assigns == 1 && !decorated && target && value && *target == *value) {
      LintDiagnostic d = node_diagnostic(Lint::I102, n, lines_);
      d.suggestion = "remove";
      found_[SelfAssignment].push_back(std::move(d));
    }
  }

  void dead_branch(TSNode n) {
    auto condition = field(n, k_.condition);
    if (!condition) return;
    Truth truth = literal_truth(*condition);
    // A false condition kills only its own branch, so the elif and else clauses stay unreported. A
    // true one makes every later clause unreachable, and each gets its own finding.
    if (truth == Truth::False) {
      if (auto consequence = field(n, k_.consequence)) add(DeadBranch, Lint::W301, *consequence);
    } else if (truth == Truth::True) {
      for (TSNode c : children(n)) {
        if (kind(c) != k_.elif_clause && kind(c) != k_.else_clause) continue;
        LintDiagnostic d = node_diagnostic(Lint::W301, c, lines_);
        d.message = DEAD_BRANCH_AFTER_TRUE;
        found_[DeadBranch].push_back(std::move(d));
      }
    }
  }

  // Reports a loop whose condition is the literal true unless its body holds a break that belongs
  // to it. The first block child is taken as the body, and the other named children are tested as
  // the condition.
  void endless_loop(TSNode n) {
    bool always = false;
    std::optional<TSNode> body;
    for (TSNode c : children(n)) {
      if (!ts_node_is_named(c)) continue;
      if (kind(c) == k_.block) {
        if (!body) body = c;
      } else if (literal_truth(c) == Truth::True) {
        always = true;
      }
    }
    if (!always) return;
    if (body) {
      std::vector<TSNode> stack{*body};
      while (!stack.empty()) {
        TSNode c = stack.back();
        stack.pop_back();
        TSSymbol t = kind(c);
        if (t == k_.break_stmt) return;
        // A break inside an inner loop or lambda does not leave this loop, so those subtrees are
        // not searched.
        if (t == k_.for_stmt || t == k_.while_stmt || t == k_.lambda_expr) continue;
        reader_.push_reversed(c, stack);
      }
    }
    add(EndlessLoop, Lint::W302, n);
  }

  // --- passes 7 to 9 ---------------------------------------------------------
  void function_rules(TSNode function) {
    auto body = first_child_of(function, k_.block);
    if (config_.max_cyclomatic_complexity != 0) {
      // Counts one path plus one for each decision. A body with an if, an elif, one and, and a
      // match of three cases gives 1 + 1 + 1 + 1 + 2 = 6.
      std::uint64_t complexity = 1;
      if (body) {
        std::vector<TSNode> stack{*body};
        while (!stack.empty()) {
          TSNode n = stack.back();
          stack.pop_back();
          TSSymbol t = kind(n);
          if (t == k_.lambda_expr) continue;
          if (t == k_.if_expr || t == k_.elif_clause || t == k_.for_stmt || t == k_.while_stmt || t == k_.bool_and ||
              t == k_.bool_or) {
            ++complexity;
          } else if (t == k_.match_expr) {
            std::uint64_t cases = 0;
            for (TSNode c : children(n)) cases += kind(c) == k_.match_case;
            // One case of a match is the path already counted, so only the others add to the
            // total. The test keeps an empty match from wrapping the unsigned value below zero.
            if (cases > 0) complexity += cases - 1;
          }
          reader_.push_reversed(n, stack);
        }
      }
      if (complexity > config_.max_cyclomatic_complexity)
        add(Complexity, Lint::I201, function, complexity, config_.max_cyclomatic_complexity);
    }
    if (config_.max_function_length != 0 && body) {
      // Only direct statements of the body count: a loop with twenty statements inside is one.
      std::uint64_t statements = 0;
      for (TSNode c : children(*body)) statements += kind(c) == k_.statement;
      if (statements > config_.max_function_length)
        add(Length, Lint::I202, function, statements, config_.max_function_length);
    }
    if (config_.max_parameters != 0) {
      if (auto params = first_child_of(function, k_.lambda_params)) {
        std::uint64_t count = 0;
        // A parameter written exactly as self is left out, so methods get the same allowance as
        // free functions.
        for (TSNode c : children(*params))
          if ((kind(c) == k_.lambda_param || kind(c) == k_.variadic_param) && text(c) != "self") ++count;
        if (count > config_.max_parameters) add(Parameters, Lint::I203, function, count, config_.max_parameters);
      }
    }
  }

  // --- pass 10 ---------------------------------------------------------------
  bool has_catch_all_pattern(TSNode pattern) {
    std::vector<TSNode> stack{pattern};
    while (!stack.empty()) {
      TSNode n = stack.back();
      stack.pop_back();
      if (kind(n) == k_.pattern_wildcard || kind(n) == k_.pattern_var) return true;
      reader_.push_reversed(n, stack);
    }
    return false;
  }

  // Reports a match without an unguarded catch-all case. A case with a guard is passed over even
  // if its pattern is a wildcard, since the guard may fail and leave the value unmatched.
  void wildcard(TSNode match) {
    for (TSNode c : children(match)) {
      if (kind(c) != k_.match_case || field(c, k_.guard)) continue;
      for (TSNode p : children(c))
        if ((kind(p) == k_.pattern || kind(p) == k_.pattern_or) && has_catch_all_pattern(p)) return;
    }
    LintDiagnostic d = node_diagnostic(Lint::I103, match, lines_);
    d.suggestion = "_ => { ... }";
    found_[Wildcard].push_back(std::move(d));
  }

  const LintKinds& k_;
  std::string_view source_;
  const SourceLines& lines_;
  const LintConfig& config_;
  ChildReader reader_;
  std::array<std::vector<LintDiagnostic>, PassCount> found_;
};

}  // namespace

struct TreePassWalker::Impl {
  RuleWalker walker;
  TreePasses passes;
  TreePassResults results;
};

TreePassWalker::TreePassWalker(std::string_view source, const SourceLines& lines,
                               const LintConfig& config, const TreePasses& passes)
    : impl_(new Impl{RuleWalker(source, lines, config), passes, {}}) {}

// Defined after Impl, because a smart pointer can delete its object only where the type is
// complete.
TreePassWalker::~TreePassWalker() = default;

void TreePassWalker::walk(TSNode root) { impl_->walker.walk(root, impl_->passes, impl_->results); }

// Meant to be called once, after the last walk: the results are moved out, so the walker no longer
// holds them.
TreePassResults TreePassWalker::finish() {
  impl_->walker.finish(impl_->results);
  return std::move(impl_->results);
}

void run_tree_passes(TSNode root, std::string_view source, const SourceLines& lines,
                     const LintConfig& config, const TreePasses& passes, TreePassResults& results) {
  TreePassWalker walker(source, lines, config, passes);
  walker.walk(root);
  // Replaces whatever the caller had in results rather than adding to it.
  results = walker.finish();
}

}  // namespace ombrel
