/*
 * Walks a syntax tree in source order while keeping a stack of name scopes, and reports unused,
 * undefined and keyword names and assigned wild imports. Work waits as steps on one last-in,
 * first-out list: visiting a node either acts at once or queues its parts in the order in which
 * names are read and bound. Scopes opened on the way are closed by a queued step, which reports
 * what was never read. The global scope is the exception: it stays on the caller's stack, so a
 * later walk still sees its names.
 */
#include "tools/src/linter/scope_rules.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "tools/src/linter/tree.hpp"
#include "tools/src/vocabulary/grammar_vocabulary.hpp"

namespace ombrel {

// Keywords and builtins sit in the outermost scope, so reading one is never undefined, and
// assigning to one counts as updating a known name and records no new definition.
ScopeStack ScopeStack::with_global_scope(bool check_names) {
  ScopeStack s;
  s.check_names = check_names;
  LintScope& global = s.scopes.emplace_back();
  for (const std::string& k : grammar_vocabulary().keywords) global.defined.insert(k);
  for (std::string_view b : LINT_BUILTINS) global.defined.emplace(b);
  return s;
}

namespace {

// What the walker still has to do, kept on one explicit stack so that deep
// trees cannot exhaust the native one.
enum class Task : std::uint8_t {
  Visit,
  OpenScope,
  // Pops the innermost scope and reports its unused names. It is queued after every step of its
  // construct, so the stack returns to its former depth.
  CloseScope,
  DefineParameter,  // a lambda_param
  DefineVariadic,   // a variadic_param of a parameter list
  DefineLoopTargets,
  BindPattern,
  DefineWith,        // a with_binding, after its value
  AssignTargets,     // an assignment, after its value
};

// A unit of pending work. The same node can be queued under different tasks, as an assignment is
// first visited and later has its targets bound.
struct Step {
  Task task;
  TSNode node;
};

struct NameAt {
  std::string_view name;
  TSNode node;
};

class ScopeWalker {
 public:
  ScopeWalker(std::string_view source, ScopeStack& stack, std::vector<LintDiagnostic>& out,
              const SourceLines& lines)
      : k_(lint_kinds()), source_(source), stack_(stack), out_(out), lines_(lines) {}

  // A step may push further steps, which run before anything already waiting; this gives the
  // depth-first order. The step is therefore copied out before the pop, as pushing can reallocate
  // the list.
  void run(TSNode root) {
    todo_.push_back({Task::Visit, root});
    while (!todo_.empty()) {
      Step s = todo_.back();
      todo_.pop_back();
      step(s);
    }
  }

 private:
  std::string_view text(TSNode n) const { return node_text(n, source_); }

  // Schedules the steps in `later` to run in their order, before anything
  // scheduled earlier.
  void schedule(std::vector<Step>& later) {
    // The last element of the list runs first, so the steps go in backwards: for A, B, C the list
    // ends in C, B, A and A is popped next.
    todo_.insert(todo_.end(), later.rbegin(), later.rend());
    later.clear();
  }

  void visit_children(TSNode n) {
    // nodes_ is scratch space shared by all visits, which saves an allocation for each node. The
    // children arrive last to first, the order the step list needs, and the scratch is cut back to
    // its former length afterwards.
    std::size_t mark = nodes_.size();
    reader_.push_reversed(n, nodes_);
    for (std::size_t i = mark; i < nodes_.size(); ++i) todo_.push_back({Task::Visit, nodes_[i]});
    nodes_.resize(mark);
  }

  // Returns a vector of its own, so that callers can loop over the children of a child while still
  // iterating the outer list.
  std::vector<TSNode> children(TSNode n) {
    std::vector<TSNode> out;
    reader_.read(n, out);
    return out;
  }

  void add(Lint code, TSNode at, std::string_view name) {
    out_.push_back(node_diagnostic(code, at, lines_, name));
  }

  // --- the scope stack ------------------------------------------------------
  void define_name(std::string_view name, TSNode at, DefinitionKind kind) {
    if (stack_.scopes.empty()) return;
    LintScope& s = stack_.scopes.back();
    s.defined.emplace(name);
    // The global scope's definitions are never reported unused; a large
    // file need not keep a record of each.
    if (stack_.scopes.size() == 1) return;
    // The name is copied, since the scope stack belongs to the caller and may outlive the text.
    // Defining a name twice in one scope leaves two records, but a single use of the name covers
    // both.
    s.definitions.push_back({std::string(name), start_line(at), start_column(at), stack_.scopes.size() - 1, kind});
  }

  // Only the innermost scope that defines the name gets the use, so an outer variable hidden by a
  // parameter of the same name stays unused. The scope must hold the name already: a read that
  // comes before the definition does not count for it.
  void mark_used(std::string_view name) {
    for (auto it = stack_.scopes.rbegin(); it != stack_.scopes.rend(); ++it) {
      if (it->defined.contains(name)) {
        it->used.emplace(name);
        return;
      }
    }
  }

  bool defined_anywhere(std::string_view name) const {
    for (const LintScope& s : stack_.scopes)
      if (s.defined.contains(name)) return true;
    return false;
  }
  bool defined_in_current_scope(std::string_view name) const {
    return !stack_.scopes.empty() && stack_.scopes.back().defined.contains(name);
  }
  bool defined_in_outer_scope(std::string_view name) const {
    for (std::size_t i = 0; i + 1 < stack_.scopes.size(); ++i)
      if (stack_.scopes[i].defined.contains(name)) return true;
    return false;
  }

  void report_unused() {
    // The global scope is never popped here, as the next run of statements needs it.
    if (stack_.scopes.size() < 2) return;
    LintScope scope = std::move(stack_.scopes.back());
    stack_.scopes.pop_back();
    for (const NameDefinition& d : scope.definitions) {
      // Uses are looked up by name when the scope closes, so it does not matter where after the
      // definition the read stood. A leading underscore marks a name as meant to be unused. Inner
      // scopes close first, hence findings are not appended in line order.
      if (d.scope_index == 0 || d.name.starts_with('_') || scope.used.contains(d.name)) continue;
      bool parameter = d.kind == DefinitionKind::Parameter || d.kind == DefinitionKind::VariadicParameter;
      if (parameter && d.name == "self") continue;
      LintDiagnostic diag = make_diagnostic(parameter ? Lint::W201 : Lint::W200, d.line, d.column, d.name);
      diag.source_line = lines_.at(d.line);
      out_.push_back(std::move(diag));
    }
  }

  void check_keyword_name(std::string_view name, TSNode at) {
    // "op" is a word only at the head of a struct or trait member and "abs"
    // only inside a broadcast: everywhere else they are plain names.
    if (name == "op" || name == "abs") return;
    if (grammar_vocabulary().keywords.contains(std::string(name))) add(Lint::W203, at, name);
  }

  // --- steps ----------------------------------------------------------------
  void step(const Step& s) {
    switch (s.task) {
      case Task::Visit: return visit(s.node);
      case Task::OpenScope: stack_.scopes.emplace_back(); return;
      case Task::CloseScope: return report_unused();
      case Task::DefineParameter: {
        // Only the first identifier is the parameter's name. The search stops there because a
        // default value can be an identifier too, and it must not be defined as a parameter.
        for (TSNode c : children(s.node)) {
          if (kind(c) == k_.identifier) {
            check_keyword_name(text(c), c);
            define_name(text(c), c, DefinitionKind::Parameter);
            return;
          }
        }
        return;
      }
      case Task::DefineVariadic:
        for (TSNode c : children(s.node)) {
          if (kind(c) != k_.identifier) continue;
          check_keyword_name(text(c), c);
          define_name(text(c), c, DefinitionKind::VariadicParameter);
        }
        return;
      case Task::DefineLoopTargets: return define_loop_targets(s.node);
      case Task::BindPattern: return bind_pattern_names(s.node);
      case Task::DefineWith:
        if (auto name = field(s.node, k_.name)) define_name(text(*name), *name, DefinitionKind::WithBinding);
        return;
      case Task::AssignTargets: return assign_targets(s.node);
    }
  }

  void visit(TSNode n) {
    const TSSymbol t = kind(n);
    std::vector<Step> later;
    if (t == k_.assignment) return check_assignment(n);
    if (t == k_.identifier) return check_undefined_name(n);
    if (t == k_.lambda_expr) {
      // The scope can open at once, because nothing else runs before the steps queued below.
      // Parameters are defined in it before the body is visited, whatever the body reads.
      stack_.scopes.emplace_back();
      for (TSNode c : children(n)) {
        if (kind(c) == k_.block) {
          later.push_back({Task::Visit, c});
        } else if (kind(c) == k_.lambda_params) {
          for (TSNode p : children(c)) {
            if (kind(p) == k_.variadic_param) {
              later.push_back({Task::DefineVariadic, p});
            } else if (kind(p) == k_.lambda_param) {
              later.push_back({Task::DefineParameter, p});
              bool after_name = false;
              for (TSNode part : children(p)) {
                // What follows the name, apart from the assign token, is visited as an expression.
                // Each parameter is defined before its default is visited, so a default can read
                // the parameters to its left.
                if (after_name && kind(part) != k_.tok_assign) later.push_back({Task::Visit, part});
                if (kind(part) == k_.identifier) after_name = true;
              }
            }
          }
        }
      }
      later.push_back({Task::CloseScope, n});
      return schedule(later);
    }
    if (t == k_.for_stmt) {
      stack_.scopes.emplace_back();
      bool target_done = false, passed_in = false;
      for (TSNode c : children(n)) {
        TSSymbol ck = kind(c);
        // Only the first identifier or unpack target is bound. Without the flag, an iterable that
        // is a plain identifier, as in `for x in xs`, would be taken for a second target instead
        // of being read.
        if (!target_done && (ck == k_.identifier || ck == k_.unpack_target)) {
          later.push_back({Task::DefineLoopTargets, c});
          target_done = true;
        } else if (ck == k_.block || passed_in) {
          later.push_back({Task::Visit, c});
        }
        // Set after the test above, so the `in` token itself is not visited, but everything behind
        // it is.
        if (ck == k_.tok_in) passed_in = true;
      }
      later.push_back({Task::CloseScope, n});
      return schedule(later);
    }
    if (t == k_.match_expr) {
      for (TSNode c : children(n)) {
        TSSymbol ck = kind(c);
        if (ck != k_.tok_match && ck != k_.tok_lbrace && ck != k_.tok_rbrace) later.push_back({Task::Visit, c});
      }
      return schedule(later);
    }
    if (t == k_.match_case) {
      // Each arm has its own scope, so a name bound by one pattern is unknown to the next arm. The
      // children keep their source order, which binds the pattern before the guard and the body
      // read its names.
      later.push_back({Task::OpenScope, n});
      for (TSNode c : children(n)) {
        TSSymbol ck = kind(c);
        if (ck == k_.pattern || ck == k_.pattern_or)
          later.push_back({Task::BindPattern, c});
        else if (ck != k_.tok_arrow && ck != k_.tok_if)
          later.push_back({Task::Visit, c});
      }
      later.push_back({Task::CloseScope, n});
      return schedule(later);
    }
    if (t == k_.except_clause) {
      stack_.scopes.emplace_back();
      // The binding lives in the clause's own scope and is reported there when the body never
      // reads it. It is defined directly, before the queued steps visit the types and the body.
      if (auto b = field(n, k_.binding)) define_name(text(*b), *b, DefinitionKind::ExceptBinding);
      for (TSNode c : children(n)) {
        TSSymbol ck = kind(c);
        if (ck == k_.block) {
          later.push_back({Task::Visit, c});
        } else if (ck == k_.except_types || ck == k_.except_pattern) {
          // The exception types, also those nested in the pattern, are uses.
          later.push_back({Task::Visit, c});
        }
      }
      later.push_back({Task::CloseScope, n});
      return schedule(later);
    }
    if (t == k_.with_stmt) {
      for (TSNode c : children(n)) {
        if (kind(c) == k_.with_binding) {
          // The value is read before its name exists, so a value cannot refer to its own binding,
          // though a later binding can refer to an earlier one. No scope is opened: the names go
          // to the enclosing one and remain visible after the block.
          if (auto v = field(c, k_.value)) later.push_back({Task::Visit, *v});
          later.push_back({Task::DefineWith, c});
        } else if (kind(c) == k_.block) {
          later.push_back({Task::Visit, c});
        }
      }
      return schedule(later);
    }
    if (t == k_.struct_stmt || t == k_.trait_stmt) {
      // The name is bound first, so a reference to it from its own lists of parents is known. Of
      // the body nothing is visited; only the extended and implemented names count as reads.
      if (auto name = field(n, k_.name)) define_name(text(*name), *name, DefinitionKind::Variable);
      for (TSNode c : children(n)) {
        TSSymbol ck = kind(c);
        if (ck == k_.trait_extends || ck == k_.struct_extends || ck == k_.struct_implements)
          for (TSNode id : children(c)) later.push_back({Task::Visit, id});
      }
      return schedule(later);
    }
    if (t == k_.enum_stmt || t == k_.union_stmt) {
      // A declaration like a struct's: its name is defined, and its variants,
      // fields and type parameters are no uses of names.
      if (auto name = field(n, k_.name)) {
        define_name(text(*name), *name, DefinitionKind::Variable);
        if (t == k_.enum_stmt) {
          // The variants are kept by the enum's name alone, for checking match patterns later.
          // Clearing the list lets a second declaration of the same name replace the first one's
          // variants instead of adding to them.
          std::vector<std::string>& variants = enum_variants_[std::string(text(*name))];
          variants.clear();
          for (TSNode c : children(n))
            if (kind(c) == k_.enum_variant)
              if (auto v = field(c, k_.name)) variants.emplace_back(text(*v));
        }
      }
      return;
    }
    // An assignment's target such as `grid[r][c]` or `o.a[k].b` reads its
    // object and its indexes as a chain does.
    if (t == k_.chained || t == k_.setattr) {
      for (TSNode c : children(n)) {
        TSSymbol ck = kind(c);
        // Names after a dot are attributes, not variables, so visiting them would report them as
        // undefined. Only index expressions and call arguments are taken out of the links; other
        // children, such as the object at the head, are visited whole.
        if (ck == k_.index) {
          for (TSNode g : children(c)) later.push_back({Task::Visit, g});
        } else if (ck == k_.callattr || ck == k_.getattr || ck == k_.setattr) {
          for (TSNode a : children(c))
            if (kind(a) == k_.arguments)
              for (TSNode g : children(a)) later.push_back({Task::Visit, g});
        } else {
          later.push_back({Task::Visit, c});
        }
      }
      return schedule(later);
    }
    if (t == k_.kwarg || t == k_.dict_kwarg) {
      // The key names a parameter of the callee, so only the value is a read.
      if (auto v = field(n, k_.value)) todo_.push_back({Task::Visit, *v});
      return;
    }
    if (t == k_.decorator) {
      // A decorator's name counts as a use but is never reported as undefined.
      for (TSNode c : children(n))
        if (kind(c) == k_.identifier) mark_used(text(c));
      return;
    }
    if (t == k_.call) {
      // Imported names are bound before the arguments are visited and thus before any later
      // statement reads them.
      define_imported_names(n);
      return visit_children(n);
    }
    // The names in these patterns are bound, not read. They are handled by the BindPattern step,
    // so an ordinary visit stops here rather than report them as undefined.
    if (t == k_.pattern_or || t == k_.pattern_var || t == k_.pattern_star || t == k_.pattern_tuple ||
        t == k_.pattern_struct || t == k_.pattern_literal || t == k_.pattern_wildcard)
      return;
    visit_children(n);
  }

  void check_undefined_name(TSNode n) {
    std::string_view name = text(n);
    // The use is recorded even when undefined names are not checked, since the unused-name reports
    // depend on it.
    mark_used(name);
    if (!stack_.check_names || defined_anywhere(name)) return;
    // A function calling itself: the name is bound by the time the body runs.
    if (std::find(defining_.begin(), defining_.end(), name) != defining_.end()) return;
    add(Lint::E200, n, name);
  }

  bool is_import_call(TSNode call) {
    // A call without children has no callee to ask for.
    if (ts_node_child_count(call) == 0) return false;
    TSNode first = ts_node_child(call, 0);
    return kind(first) == k_.identifier && text(first) == "import";
  }

  void define_imported_names(TSNode call) {
    if (!is_import_call(call)) return;
    for (TSNode a : children(call)) {
      if (kind(a) != k_.arguments) continue;
      for (TSNode list : children(a)) {
        if (kind(list) != k_.args) continue;
        std::size_t counted = 0;
        for (TSNode item : children(list)) {
          // Punctuation and keyword arguments are left out of the count, so that the first
          // positional argument is the module wherever the commas fall.
          if (!ts_node_is_named(item) || kind(item) == k_.kwarg || kind(item) == k_.dict_kwarg) continue;
          if (counted++ == 0) continue;  // the module
          std::string_view name = text(item);
          while (!name.empty() && name.front() == '"') name.remove_prefix(1);
          while (!name.empty() && name.back() == '"') name.remove_suffix(1);
          while (!name.empty() && name.front() == '\'') name.remove_prefix(1);
          while (!name.empty() && name.back() == '\'') name.remove_suffix(1);
          if (name.empty()) continue;
          std::size_t colon = name.find(':');
          // An item may carry a second name after a colon, and that is the one bound: "x:y" has
          // its colon at 1, so the name becomes y. With nothing behind the colon the text is kept
          // as it is.
          if (colon != std::string_view::npos && colon + 1 < name.size()) name = name.substr(colon + 1);
          // The names go to the global scope even when the call stands inside a function. They get
          // no definition record, so an unused import is not reported.
          stack_.scopes.front().defined.emplace(name);
        }
      }
    }
  }

  // The names an assignment target binds, in order; the targets that bind
  // no name but read names (`xs[i:]`, `o.a`) go to `reads` when given.
  void collect_target_names(TSNode target, std::vector<NameAt>& names, std::vector<TSNode>* reads = nullptr) {
    // Nested targets are unpacked with a local stack, and pushing children in reverse keeps the
    // names in source order. Kinds not listed, such as punctuation, bind nothing and are dropped.
    std::vector<TSNode> stack{target};
    while (!stack.empty()) {
      TSNode n = stack.back();
      stack.pop_back();
      TSSymbol t = kind(n);
      if (t == k_.lvalue || t == k_.unpack_target || t == k_.unpack_tuple || t == k_.unpack_items ||
          t == k_.unpack_sequence) {
        reader_.push_reversed(n, stack);
      } else if (t == k_.identifier) {
        names.push_back({text(n), n});
      } else if (t == k_.variadic_param) {
        for (TSNode c : children(n))
          if (kind(c) == k_.identifier) names.push_back({text(c), c});
      } else if (t == k_.setattr && reads) {
        reads->push_back(n);
      }
    }
  }

  struct AssignmentParts {
    std::vector<TSNode> decorators, targets;
    std::optional<TSNode> value;
  };

  AssignmentParts split_assignment(TSNode n) {
    AssignmentParts parts;
    std::vector<TSNode> cs = children(n);
    for (std::size_t i = 0; i < cs.size(); ++i) {
      // A child directly followed by the assign token is a target; any other that is no decorator
      // becomes the value, the last one winning. For `a = b = c`, a and b are targets, and the
      // assign tokens held for a moment as the value give way to c.
      bool before_assign = i + 1 < cs.size() && kind(cs[i + 1]) == k_.tok_assign;
      if (kind(cs[i]) == k_.decorator)
        parts.decorators.push_back(cs[i]);
      else if (before_assign)
        parts.targets.push_back(cs[i]);
      else
        parts.value = cs[i];
    }
    return parts;
  }

  bool has_wild_kwarg(TSNode call) {
    std::vector<TSNode> stack;
    for (TSNode a : children(call))
      if (kind(a) == k_.arguments) stack.push_back(a);
    while (!stack.empty()) {
      TSNode n = stack.back();
      stack.pop_back();
      if (kind(n) == k_.kwarg) {
        auto key = field(n, k_.key);
        auto value = field(n, k_.value);
        // Both sides are compared as source text, so only a literal `wild=True` counts and a
        // variable holding true does not.
        if (key && value && text(*key) == "wild" && text(*value) == "True") return true;
      }
      reader_.push_reversed(n, stack);
    }
    return false;
  }

  void check_assignment(TSNode n) {
    AssignmentParts parts = split_assignment(n);
    if (parts.value && kind(*parts.value) == k_.call && is_import_call(*parts.value) &&
        has_wild_kwarg(*parts.value)) {
      LintDiagnostic d = node_diagnostic(Lint::W202, n, lines_);
      d.suggestion = "Use import(\"...\", wild=True) without assignment";
      out_.push_back(std::move(d));
    }
    for (TSNode d : parts.decorators)
      for (TSNode c : children(d))
        if (kind(c) == k_.identifier) mark_used(text(c));
    // The value is read first, then what the targets read, then the
    // targets' names are bound.
    todo_.push_back({Task::AssignTargets, n});
    std::vector<NameAt> names;
    std::vector<TSNode> reads;
    for (TSNode t : parts.targets) collect_target_names(t, names, &reads);
    // Pushed backwards so that the reads run left to right, after the value, which is pushed last
    // and so runs first.
    for (auto it = reads.rbegin(); it != reads.rend(); ++it) todo_.push_back({Task::Visit, *it});
    if (parts.value) todo_.push_back({Task::Visit, *parts.value});
    // While a function's body is walked, its own name is not yet in any scope. Listing it in
    // defining_ keeps a recursive call from being reported; this holds only when the value itself
    // is the lambda, not when the lambda is nested in another expression.
    if (parts.value && kind(*parts.value) == k_.lambda_expr)
      for (const NameAt& target : names) defining_.push_back(target.name);
  }

  void assign_targets(TSNode n) {
    AssignmentParts parts = split_assignment(n);
    std::vector<NameAt> names;
    for (TSNode t : parts.targets) collect_target_names(t, names);
    // Takes off exactly what check_assignment pushed. Both collect the names from the same
    // targets, so the counts agree, and nested functions have already removed their own entries.
    if (parts.value && kind(*parts.value) == k_.lambda_expr) defining_.resize(defining_.size() - names.size());
    for (const NameAt& target : names) {
      // The keyword check must come before the test below: keywords are defined in the global
      // scope, so the loop would skip them as known names.
      check_keyword_name(target.name, target.node);
      // An assignment in a loop body, an `if` or a closure to a name an
      // enclosing scope defines updates that variable there, as both
      // executors run it: neither a new variable nor a shadowing one.
      if (defined_in_current_scope(target.name) || defined_in_outer_scope(target.name)) continue;
      define_name(target.name, target.node, DefinitionKind::Variable);
    }
  }

  // Loop targets always become new names of the loop's scope, even if an outer scope has the same
  // name, unlike the targets of an assignment.
  void define_loop_targets(TSNode target) {
    std::vector<TSNode> stack{target};
    while (!stack.empty()) {
      TSNode n = stack.back();
      stack.pop_back();
      TSSymbol t = kind(n);
      if (t == k_.lvalue || t == k_.unpack_tuple || t == k_.unpack_items || t == k_.unpack_target ||
          t == k_.unpack_sequence) {
        reader_.push_reversed(n, stack);
      } else if (t == k_.identifier) {
        check_keyword_name(text(n), n);
        define_name(text(n), n, DefinitionKind::LoopTarget);
      } else if (t == k_.variadic_param) {
        for (TSNode c : children(n)) {
          if (kind(c) != k_.identifier) continue;
          check_keyword_name(text(c), c);
          define_name(text(c), c, DefinitionKind::LoopTarget);
        }
      }
    }
  }

  void bind_pattern_names(TSNode pattern) {
    std::vector<TSNode> stack{pattern};
    while (!stack.empty()) {
      TSNode n = stack.back();
      stack.pop_back();
      TSSymbol t = kind(n);
      if (t == k_.pattern_var) {
        // A lone underscore matches without binding, so it gets no definition.
        for (TSNode c : children(n))
          if (kind(c) == k_.identifier && text(c) != "_") define_name(text(c), c, DefinitionKind::PatternBinding);
      } else if (t == k_.pattern_star) {
        for (TSNode c : children(n))
          if (kind(c) == k_.identifier) define_name(text(c), c, DefinitionKind::PatternBinding);
      } else if (t == k_.pattern_enum) {
        check_enum_pattern(n);
      } else if (t == k_.pattern_struct) {
        std::vector<TSNode> parts;
        std::vector<TSFieldId> fields;
        reader_.read(n, parts, &fields);
        // Identifiers outside the `fields` field, such as the struct's own name, are not bound.
        // The two vectors run in parallel: fields[i] is the field of parts[i].
        for (std::size_t i = 0; i < parts.size(); ++i)
          if (kind(parts[i]) == k_.identifier && fields[i] == k_.fields)
            define_name(text(parts[i]), parts[i], DefinitionKind::PatternBinding);
      } else if (t != k_.pattern_literal && t != k_.pattern_wildcard) {
        // Wrapper patterns and alternatives are opened up until a binding kind is found. If two
        // alternatives bind the same name, both are recorded and one read covers them.
        reader_.push_reversed(n, stack);
      }
    }
  }

  // An enum pattern reads its enum's name when the arm runs: a name bound
  // nowhere, or a variant the enum declared here lacks, never matches.
  void check_enum_pattern(TSNode n) {
    std::vector<TSNode> ids;
    for (TSNode c : children(n))
      if (kind(c) == k_.identifier) ids.push_back(c);
    // The check needs exactly an enum name and a variant name; other shapes are left unjudged.
    if (ids.size() != 2) return;
    std::string_view enum_name = text(ids[0]);
    mark_used(enum_name);
    // Reported whether or not check_names is set, unlike a plain read of an undefined name.
    if (!defined_anywhere(enum_name)) {
      add(Lint::E200, ids[0], enum_name);
      return;
    }
    auto it = enum_variants_.find(std::string(enum_name));
    // The name is bound, but no enum of that name was recorded, so its variants are unknown. For
    // an enum with Red and Blue, the pattern Color.Blu passes this point and is reported at Blu.
    if (it == enum_variants_.end()) return;
    std::string_view variant = text(ids[1]);
    if (std::find(it->second.begin(), it->second.end(), variant) == it->second.end())
      add(Lint::E200, ids[1], std::string(enum_name) + "." + std::string(variant));
  }

  const LintKinds& k_;
  std::string_view source_;
  ScopeStack& stack_;
  std::vector<LintDiagnostic>& out_;
  const SourceLines& lines_;
  ChildReader reader_;
  // Pending steps, the next one at the back.
  std::vector<Step> todo_;
  std::vector<TSNode> nodes_;
  std::vector<std::string_view> defining_;  // targets of the functions being walked
  // The variants of each enum declared so far, by the enum's name.
  std::unordered_map<std::string, std::vector<std::string>> enum_variants_;
};

}  // namespace

// The stack must already hold its global scope, because imported names are added to the first
// scope without a test for an empty stack.
void check_scopes(TSNode root, std::string_view source, ScopeStack& stack, std::vector<LintDiagnostic>& out,
                  const SourceLines& lines) {
  ScopeWalker(source, stack, out, lines).run(root);
}

}  // namespace ombrel
