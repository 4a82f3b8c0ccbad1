/*
 * Turns parsed definitions, assignments and matches into bytecode, reading the tree and building
 * constants through the policy V, whose kIndexedEntries flag selects between two ways of treating
 * malformed entries. Function, lambda and method bodies each go through a nested Emitter that
 * shares shared_ and hands back a finished code constant, so the outer unit only loads that
 * constant. Type definitions gather names and method code into a constant tuple, leave default
 * values on the operand stack, and finish with a single Make instruction. Stack depth is partly
 * tracked by hand in depth_, so branches and variable-sized pops must leave it exact. Failures
 * travel up as std::expected errors.
 */
#pragma once
// The emitter core, continued: functions and lambdas, assignment, match,
// and type definitions. Included at the end of emitter.hpp.
#include "vm/src/bytecode/purity.hpp"
#include "vm/src/compiler/emitter.hpp"

namespace ombrel {

// Splits a parameter list into names, packed defaults, computed defaults and the vararg position.
// The defaults are not parallel to the names: a bare name or a vararg adds no entry. For a, (b,),
// (c, 1) the names are a, b, c and the defaults are the required marker and 1.
template <class V>
auto Emitter<V>::analyze_params(Node list) -> std::expected<Params, Error> {
  Params p;
  auto read = V::read_sequence(list);
  if (!read) return std::unexpected(std::move(read.error()));
  auto& items = *read;
  // A list that reads as no sequence at all means a function without parameters, not an error.
  if (!items) return p;
  for (std::size_t i = 0; i < V::size(*items); ++i) {
    Node item = V::at(*items, i);
    if (auto name = V::text(item)) {
      p.names.emplace_back(*name);
      continue;
    }
    auto pair = V::sequence(item);
    if (!pair) continue;
    // `(name,)`: written without a default, the argument is required.
    if (V::size(*pair) == 1) {
      p.names.emplace_back(V::text(V::at(*pair, 0)).value_or(""));
      p.defaults.push_back(V::required());
      continue;
    }
    if (V::size(*pair) != 2) continue;
    auto first = V::text(V::at(*pair, 0));
    if (first && *first == "*") {
      // The index is taken before the name is added, so it is the vararg's own position: after two
      // ordinary parameters it is 2. The pair (*, rest) therefore names a parameter and holds no
      // default.
      p.vararg = std::int32_t(p.names.size());
      p.names.emplace_back(V::text(V::at(*pair, 1)).value_or(""));
      continue;
    }
    p.names.emplace_back(first.value_or(""));
    if (V::is_computed_default(V::at(*pair, 1))) {
      // The index is names.size() - 1 because the name has just been added. The expression itself
      // waits for compile_function_body, and the not-passed marker pushed next holds its place
      // among the defaults, so both lists must be filled together.
      p.computed.emplace_back(p.names.size() - 1, V::at(*pair, 1));
      p.defaults.push_back(V::not_passed());
      continue;
    }
    auto value = V::literal_value(V::at(*pair, 1));
    if (!value) return std::unexpected(std::move(value.error()));
    p.defaults.push_back(std::move(*value));
  }
  return p;
}

// Compiles a body in an emitter of its own and wraps the result as a code constant. The order
// matters: names written to the enclosing scope are settled first, then parameters take their
// slots, then computed defaults are emitted, then the body. Nothing is emitted into the outer unit
// here, so callers may hold values on their stack across the call.
template <class V>
auto Emitter<V>::compile_function_body(Params params, Node body, std::string name)
    -> std::expected<Constant, Error> {
  // The current nesting_ is passed on, so depth counted against the compile limit goes on from the
  // enclosing unit instead of starting afresh for each function.
  Emitter inner(shared_, nesting_);
  // An assignment in the body to a name the enclosing unit already uses as
  // a variable writes the enclosing scope (attribute and method names are
  // no variables), as does one to the function's own name, which its
  // definition binds there; a name the unit binds only after the body, and
  // one the body binds without reading it first, is the body's own. So is
  // decided here, once: what the program binds later cannot change it.
  std::unordered_set<std::string> assigned;
  V::collect_assigned_names(body, assigned);
  for (auto& n : assigned)
    if (is_variable(n) || n == name) inner.scope_reads_.insert(n);
  // The move has to come after the loop above, which still compares assigned names with this one.
  inner.name_ = std::move(name);
  inner.nargs_ = std::uint32_t(params.names.size());
  inner.defaults_ = std::move(params.defaults);
  inner.record_scope_reads_ = true;
  // A depth above zero marks code inside a function. Pattern assignment and lambda patching test
  // it to tell module variables from a function's own.
  inner.scope_depth_ = scope_depth_ + 1;
  // Parameters ask for their slots in declaration order and before any code of the body does, so
  // no local of the body can come ahead of them.
  for (auto& n : params.names) inner.local_slot(n);
  // An expression default is evaluated afresh by each call that passed
  // nothing for its parameter (the slot still holds the not-passed word),
  // after the parameters before it are bound; a None passed is kept.
  for (auto& [index, expression] : params.computed) {
    std::uint32_t slot = inner.local_slot(params.names[index]);
    inner.emit(Op::LoadLocal, slot);
    inner.emit(Op::LoadConst, inner.add_constant(V::not_passed()));
    inner.emit(Op::Is);
    // The jump is taken when the slot holds anything other than the marker, skipping the
    // evaluation and the store. Its target is patched to just after the store, and both paths
    // arrive there with the same stack.
    auto keep = inner.emit(Op::JumpIfFalse);
    OMBREL_TRY(inner.compile(expression));
    inner.emit(Op::StoreLocal, slot);
    inner.patch(keep, inner.here());
  }
  OMBREL_TRY(inner.compile(body));
  inner.emit(Op::Return);
  Code code = inner.finish();
  code.vararg_idx = params.vararg;
  // Purity is read from the finished bytecode, so this must follow finish(). A function with a
  // vararg is never marked pure, whatever its body does.
  code.is_pure = params.vararg < 0 && bytecode::computes_only(code.bytecode);
  code.body_ir = V::encode_body(body);
  return V::code_constant(shared_, std::move(code));
}

// Compiles the function, stores it under its name and leaves a second reference as the value of
// the expression.
template <class V>
auto Emitter<V>::compile_fn_def(Args args) -> Status {
  OMBREL_TRY(arity("fn_def", 3, V::size(args)));
  std::string name(V::text(V::at(args, 0)).value_or("<fn>"));
  auto params = analyze_params(V::at(args, 1));
  if (!params) return std::unexpected(std::move(params.error()));
  auto constant = compile_function_body(std::move(*params), V::at(args, 2), name);
  if (!constant) return std::unexpected(std::move(constant.error()));
  emit(Op::LoadConst, add_constant(std::move(*constant)));
  // The operand is the interned name index plus one, which leaves zero free to mean no name;
  // compile_lambda uses that zero.
  emit(Op::MakeFunction, intern_name(name) + 1);
  // The definition's value is the function, like an assignment's.
  emit(Op::DupTop);
  store_name(name);
  return {};
}

// Compiles a lambda, named after the variable it is being assigned to when compile_set_locals left
// a pending name, and anonymous otherwise.
template <class V>
auto Emitter<V>::compile_lambda(Args args) -> Status {
  // The pending name is taken and cleared before anything else is compiled, so it applies to this
  // lambda alone and does not linger if an error is returned below.
  std::optional<std::string> pending = std::exchange(pending_name_, std::nullopt);
  OMBREL_TRY(arity("lambda", 2, V::size(args)));
  auto params = analyze_params(V::at(args, 0));
  if (!params) return std::unexpected(std::move(params.error()));
  auto constant = compile_function_body(std::move(*params), V::at(args, 1), pending.value_or("<lambda>"));
  if (!constant) return std::unexpected(std::move(constant.error()));
  emit(Op::LoadConst, add_constant(std::move(*constant)));
  emit(Op::MakeFunction, pending ? intern_name(*pending) + 1 : 0);
  return {};
}

// Flattens a target depth first, from left to right: ((a, b), c) appends a, b, c. Items that are
// neither tuples nor text add nothing, and a repeated name is appended each time.
template <class V>
auto Emitter<V>::collect_target_names(Node target, std::vector<std::string>& out, unsigned depth) -> void {
  if (auto items = V::tuple_items(target)) {
    // Bounds the recursion by the same limit as compilation, counting the levels already in use.
    if (nesting_ + depth >= kMaxCompileDepth) return;
    for (std::size_t i = 0; i < V::size(*items); ++i) collect_target_names(V::at(*items, i), out, depth + 1);
    return;
  }
  if (auto name = V::text(target)) out.emplace_back(*name);
}

// Tells whether one element of a target needs the pattern matcher instead of a plain unpack: a
// starred name, a list, or a non-empty tuple made up entirely of nested target items.
template <class V>
auto Emitter<V>::is_structured_element(Node e) -> bool {
  if (V::star_name(e) || V::is_list(e)) return true;
  auto items = V::tuple_items(e);
  if (!items || V::size(*items) == 0) return false;
  for (std::size_t i = 0; i < V::size(*items); ++i)
    if (!V::is_nested_target_item(V::at(*items, i))) return false;
  return true;
}

// Sorts an assignment by its target and its count of value expressions g, then picks among pattern
// matching, a single store, unpacking one value, and one value per name. With keep set, one value
// stays on the stack afterwards; otherwise the stack ends as it began.
template <class V>
auto Emitter<V>::compile_set_locals(Args all, const Kw* kwargs) -> Status {
  // The flag is read and cleared at once because it concerns this assignment only; left set, it
  // would make an assignment nested in the value drop a result that its user needs.
  const bool keep = !std::exchange(discard_value_, false);
  std::vector<Node> args;
  for (std::size_t i = 0; i < V::size(all); ++i) args.push_back(V::at(all, i));
  bool unpack = false;
  if (args.size() >= 3) {
    // With three or more arguments a trailing boolean literal is the unpack flag and no longer
    // counts as a value. It is removed before g is computed.
    if (auto flag = V::bool_literal(args.back())) {
      unpack = *flag;
      args.pop_back();
    }
  }
  std::optional<Node> target;
  if (kwargs) target = V::kw_find(*kwargs, "names");
  // A names keyword takes precedence over a leading tuple, which then stays among the values.
  if (!target && args.size() >= 2 && V::is_tuple(args.front())) {
    target = args.front();
    args.erase(args.begin());
  }
  // Nothing to assign: the value of the expression is None, and a
  // statement leaves nothing.
  if (!target) {
    if (keep) load_none();
    return {};
  }
  const std::size_t g = args.size();
  if (auto items = V::tuple_items(*target); items && g == 1) {
    Node t = *target;
    std::optional<Args> elems = items;
    // A one-item tuple around another tuple is unwrapped: ((a, (b, c)),) is examined as (a, (b,
    // c)). A one-item tuple around anything else clears elems, so it is not treated as structured
    // and goes on to the name paths below.
    if (V::size(*items) == 1) {
      if (auto inner = V::tuple_items(V::at(*items, 0))) {
        t = V::at(*items, 0);
        elems = inner;
      } else {
        elems.reset();
      }
    }
    bool structured = false;
    if (elems)
      for (std::size_t i = 0; i < V::size(*elems) && !structured; ++i)
        structured = is_structured_element(V::at(*elems, i));
    if (structured) return compile_pattern_assignment(t, args[0], keep);
  }
  std::vector<std::string> names;
  collect_target_names(*target, names);
  const std::size_t n = names.size();
  if (n == 0) {
    if (keep) load_none();
    return {};
  }
  if (n == 1 && g == 1 && !unpack) {
    bool lambda = V::is_op(args[0], IROpCode::OpLambda);
    // Hands the name to compile_lambda, which gives it to the function. It is set only when the
    // value is itself a lambda, so a lambda deeper inside some other expression does not pick it
    // up.
    if (lambda) pending_name_ = names[0];
    OMBREL_TRY(compile(args[0]));
    pending_name_.reset();
    if (keep) emit(Op::DupTop);
    store_name(names[0]);
    if (lambda) patch_lambda_closures(names[0]);
    return {};
  }
  if (g == 1) {
    OMBREL_TRY(compile(args[0]));
    // The stores run from the first name to the last, so the first element has to be on top of the
    // stack after the unpack. Duplicating before the last store makes the last element the value
    // of the whole expression, unlike a pattern assignment, which keeps the entire value.
    emit(Op::UnpackSequence, std::uint32_t(n));
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 1 == n && keep) emit(Op::DupTop);
      store_name(names[i]);
    }
    return {};
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (g == 0)
      load_none();
    else
      OMBREL_TRY(compile(args[std::min(i, g - 1)]));
    if (i + 1 == n && keep) emit(Op::DupTop);
    store_name(names[i]);
  }
  return {};
}

// Links lambdas assigned in the same block, so that one assigned earlier can refer to one assigned
// later. After f and then g, the code loads f, loads g and patches with g's name. It has to run
// after the store, since it reads the new lambda from its slot.
template <class V>
auto Emitter<V>::patch_lambda_closures(const std::string& name) -> void {
  // Inside a function, a name that belongs to the enclosing scope is not handled through a local
  // slot, so there is nothing to patch here.
  if (scope_depth_ > 0 && scope_reads_.contains(name)) return;
  auto s = find_local(name);
  if (!s) return;
  auto k = intern_name(name);
  if (block_stack_.empty()) return;
  auto& lambdas = block_stack_.back();
  for (auto& [other, slot] : lambdas) {
    if (other == name) continue;
    emit(Op::LoadLocal, slot);
    emit(Op::LoadLocal, *s);
    emit(Op::PatchClosure, k);
  }
  // The old entry is dropped before the new one is added, so a name assigned twice in a block is
  // listed once and is not patched twice by later lambdas.
  std::erase_if(lambdas, [&](auto& e) { return e.first == name; });
  lambdas.emplace_back(name, *s);
}

// Matches a value against a target pattern, binds the slots, then copies names that live in a
// scope out of their slots. The value stays underneath throughout and is popped at the end unless
// it is wanted.
template <class V>
auto Emitter<V>::compile_pattern_assignment(Node target, Node value, bool keep) -> Status {
  auto pattern = V::assignment_pattern(*this, target);
  if (!pattern) return std::unexpected(std::move(pattern.error()));
  // The index is fixed before the push and before the value is compiled. Patterns added while
  // compiling the value land after it, so p stays valid.
  auto p = std::uint32_t(patterns_.size());
  patterns_.push_back(std::move(*pattern));
  OMBREL_TRY(compile(value));
  // Matching uses up this copy and BindMatch uses up the match result, which leaves the original
  // value as the result of the expression.
  emit(Op::DupTop);
  emit(Op::MatchAssignPatternVM, p);
  emit(Op::BindMatch);
  std::vector<std::string> names;
  collect_target_names(target, names);
  for (auto& n : names) {
    auto s = find_local(n);
    if (!s) continue;
    // BindMatch fills slots only, so module-level names and names owned by an enclosing scope need
    // an explicit store as well.
    if (scope_depth_ == 0 || scope_reads_.contains(n)) {
      emit(Op::LoadLocal, *s);
      emit(Op::StoreScope, intern_name(n));
    }
  }
  if (!keep) emit(Op::PopTop);
  return {};
}

// Emits the arms as a chain of tests. Each arm is entered with the subject on top at depth base,
// and either replaces it with the body's value and jumps to the end, or restores that state for
// the next arm. Running past the last arm raises the match failure.
template <class V>
auto Emitter<V>::compile_match(Args args) -> Status {
  OMBREL_TRY(arity("match", 2, V::size(args)));
  // Compiling the subject and the arms can move the current position, so the match's own is saved
  // for the failure emitted at the end.
  const std::uint32_t match_pos = current_pos_;
  auto read_cases = V::match_cases(V::at(args, 1));
  if (!read_cases) return std::unexpected(std::move(read_cases.error()));
  auto& cases = *read_cases;
  // Must be counted before the predeclare loop, so that variables added for the patterns are not
  // taken for earlier ones.
  const auto known = std::uint32_t(varnames_.size());  // the variables before the match
  if (cases) {
    for (std::size_t i = 0; i < V::size(*cases); ++i) {
      auto c = V::sequence(V::at(*cases, i));
      if (c && V::size(*c) > 0) V::predeclare(*this, V::at(*c, 0));
    }
  }
  OMBREL_TRY(compile(V::at(args, 0)));
  // Tested only after the subject has been compiled, so an error in the subject is reported ahead
  // of this one.
  if (!cases) return V::fail(CompileErrorKind::TypeError, "match cases must be a sequence");
  const std::int32_t base = depth_;  // the subject is on the stack
  std::vector<std::uint32_t> end_jumps;
  for (std::size_t i = 0; i < V::size(*cases); ++i) {
    auto read_case = V::read_sequence(V::at(*cases, i));
    if (!read_case) return std::unexpected(std::move(read_case.error()));
    auto& c = *read_case;
    // An arm with fewer than pattern, guard and body emits nothing and is passed over.
    if (!c || V::size(*c) < 3) continue;
    emit(Op::DupTop);
    std::vector<std::uint32_t> bound;  // the slots the pattern binds
    slots_taken_ = &bound;
    auto pattern = V::match_pattern(*this, V::at(*c, 0));
    // Cleared before the error check because it points at a local vector; returning with it set
    // would leave the emitter holding a dangling pointer.
    slots_taken_ = nullptr;
    if (!pattern) return std::unexpected(std::move(pattern.error()));
    auto p = std::uint32_t(patterns_.size());
    patterns_.push_back(std::move(*pattern));
    emit(Op::MatchPatternVM, p);
    // JumpIfNone uses up this copy, so the match result is still on the stack on both paths: for
    // BindMatch when the arm matched, or for the PopTop at the no-match target.
    emit(Op::DupTop);
    auto no_match = emit(Op::JumpIfNone);
    Node guard = V::at(*c, 1);
    std::optional<std::uint32_t> guard_fail;
    bool has_guard = !V::is_none(guard);
    const std::vector<std::uint32_t> published = published_slots(std::move(bound), known);
    if (has_guard) {
      // What the guard calls reads the bindings it sees.
      emit(Op::DupTop);
      // The guard runs in a block of its own with a trial binding made from a second copy of the
      // match result. The first copy survives for the real binding once the guard has passed,
      // which is why BindMatch and the publishing are emitted twice.
      emit(Op::PushBlock, 0);
      emit(Op::BindMatch);
      for (std::uint32_t s : published) publish_slot(s);
      OMBREL_TRY(compile(guard));
      emit(Op::PopBlock, 0);
      guard_fail = emit(Op::JumpIfFalse);
    }
    emit(Op::BindMatch);
    // Removes the subject, so the body's value takes its place and the depth is base again at the
    // end of the arm.
    emit(Op::PopTop);
    for (std::uint32_t s : published) publish_slot(s);
    OMBREL_TRY(compile(V::at(*c, 2)));
    end_jumps.push_back(emit(Op::Jump));
    // The code that follows is reached by the failure jumps and not from the body, so the depth
    // has to be set by hand to what those jumps carry.
    depth_ = base + 1;  // subject and match result
    if (has_guard) {
      patch(*guard_fail, here());
      // A failed guard's bindings leave the module as they left the slots.
      if (!defer_scope_stores_)
        for (std::uint32_t s : published) {
          emit(Op::LoadLocalAny, s);
          emit(Op::StoreScope, scope_name(varnames_[s]));
        }
      emit(Op::PopTop);
      // A failed guard has just popped the match result, so it must jump over the no-match PopTop;
      // falling into it would pop the subject too. The depth is then reset because the no-match
      // path still carries that result.
      auto next = emit(Op::Jump);
      depth_ = base + 1;
      patch(no_match, here());
      emit(Op::PopTop);
      patch(next, here());
    } else {
      patch(no_match, here());
      emit(Op::PopTop);
    }
  }
  // No arm matched: the error stands at the match, not at its last arm.
  set_pos(match_pos);
  emit(Op::PopTop);
  emit(Op::MatchFail, add_constant(V::string("No matching pattern")));
  // The finished arms land after the failure instruction, with the body's value where the subject
  // was.
  for (auto j : end_jumps) patch(j, here());
  depth_ = base;  // the subject replaced by the body's value
  return {};
}

// Emits the Make instruction for a descriptor and settles the stack afterwards.
template <class V>
auto Emitter<V>::emit_definition(Op op, Constant descriptor, std::uint32_t defaults) -> void {
  emit(op, add_constant(std::move(descriptor)));
  // The instruction takes as many default values as the fields supplied, a number that varies with
  // the definition, so the depth is lowered here. With two defaults it drops by 2.
  depth_ -= std::int32_t(defaults);
  // For the other definitions a None is loaded to serve as the value of the expression; a union
  // gets none.
  if (op != Op::MakeUnion) load_none();
}

// The names of a sequence of names: the text items, others skipped (the
// pure compiler) or each given as the empty name (the unified one).
template <class V>
auto Emitter<V>::text_items(Node n, bool keep_others) -> std::expected<std::vector<std::string>, Error> {
  std::vector<std::string> out;
  auto read = V::read_sequence(n);
  if (!read) return std::unexpected(std::move(read.error()));
  if (auto& items = *read)
    for (std::size_t i = 0; i < V::size(*items); ++i) {
      if (auto t = V::text(V::at(*items, i)))
        out.emplace_back(*t);
      else if (keep_others && V::kIndexedEntries)
        out.emplace_back();
    }
  return out;
}

template <class V>
auto Emitter<V>::string_tuple(const std::vector<std::string>& names) -> Constant {
  std::vector<Constant> items;
  for (auto& n : names) items.push_back(V::string(n));
  return V::tuple(std::move(items));
}

// Builds the list of (name, code or nil, is_static) triples for structs and traits. It compiles
// bodies only through compile_function_body and so emits nothing into the current unit, which lets
// callers run it while field defaults wait on the stack. The indexed variant returns an error
// where an entry cannot be indexed; the other skips entries that are not sequences.
template <class V>
auto Emitter<V>::methods_list(Node n) -> std::expected<Constant, Error> {
  std::vector<Constant> methods;
  auto read = V::read_sequence(n);
  if (!read) return std::unexpected(std::move(read.error()));
  if (auto& entries = *read) {
    for (std::size_t i = 0; i < V::size(*entries); ++i) {
      Node entry_node = V::at(*entries, i);
      // (name, definition[, is_static]); the definition (None for an
      // abstract method) is a function literal: (parameters, body).
      std::optional<Node> name_item, def, params_item, body_item;
      bool is_static = false;
      if constexpr (V::kIndexedEntries) {
        auto first = V::item(entry_node, 0);
        if (!first) return std::unexpected(std::move(first.error()));
        auto second = V::item(entry_node, 1);
        if (!second) return std::unexpected(std::move(second.error()));
        name_item = std::move(*first);
        def = std::move(*second);
        if (auto entry = V::sequence(entry_node); entry && V::size(*entry) > 2)
          is_static = V::bool_literal(V::at(*entry, 2)).value_or(false);
        if (!V::is_none(*def)) {
          auto params = V::item(*def, 0);
          if (!params) return std::unexpected(std::move(params.error()));
          auto body = V::item(*def, 1);
          if (!body) return std::unexpected(std::move(body.error()));
          params_item = std::move(*params);
          body_item = std::move(*body);
        }
      } else {
        auto entry = V::sequence(entry_node);
        if (!entry) continue;
        if (V::size(*entry) < 2)
          return V::fail(CompileErrorKind::SyntaxError,
                         fmt::format("method requires 2 args, got {}", V::size(*entry)));
        name_item = V::at(*entry, 0);
        def = V::at(*entry, 1);
        is_static = V::size(*entry) > 2 && V::bool_literal(V::at(*entry, 2)).value_or(false);
        if (!V::is_none(*def)) {
          auto parts = V::sequence_or_op(*def);
          // A definition without both parameters and a body drops the whole method, unlike None,
          // which keeps it as abstract.
          if (!parts || V::size(*parts) < 2) continue;
          params_item = V::at(*parts, 0);
          body_item = V::at(*parts, 1);
        }
      }
      std::string name(V::text(*name_item).value_or(""));
      // Stays nil for an abstract method, because params_item is set only when there is a
      // definition.
      Constant body = V::nil();
      if (params_item) {
        auto params = analyze_params(*params_item);
        if (!params) return std::unexpected(std::move(params.error()));
        auto code = compile_function_body(std::move(*params), *body_item, name);
        if (!code) return std::unexpected(std::move(code.error()));
        body = std::move(*code);
      }
      std::vector<Constant> triple;
      triple.push_back(V::string(name));
      triple.push_back(std::move(body));
      triple.push_back(V::boolean(is_static));
      methods.push_back(V::tuple(std::move(triple)));
    }
  }
  return V::list(std::move(methods));
}

// Unwraps an expected into an existing variable or returns its error from the enclosing function.
// The do-while makes it one statement, so it can stand after an if without braces.
#define OMBREL_TRY_SET(var, expr)                                                           \
  do {                                                                                       \
    auto ombrel_v_ = (expr);                                                                 \
    if (!ombrel_v_) return std::unexpected(std::move(ombrel_v_.error()));                     \
    var = std::move(*ombrel_v_);                                                             \
  } while (0)

// Builds the descriptor (name, fields, default count), followed by traits and bases when either is
// given, and by methods when present. The methods' index is thus 3 or 5, but they are a list while
// the traits are a tuple. Field defaults are emitted before MakeStruct, which takes them from the
// stack.
template <class V>
auto Emitter<V>::compile_struct_def(Args args) -> Status {
  const std::size_t n = V::size(args);
  OMBREL_TRY(arity("struct", 2, n));
  std::string name(V::text(V::at(args, 0)).value_or("<struct>"));
  // Recorded first, so the type's name is already known while its defaults and methods are
  // compiled.
  defined_types_.insert(name);
  std::vector<std::string> implements, bases;
  bool has_bases = false;
  std::optional<Node> methods;
  // With three arguments the third is told apart by its shape: text is a single base, a sequence
  // made up of names is the traits, and anything else is the methods. For (A, B) two names match
  // two items, so they are traits; for ((m, def),) no names match one item, so it is a methods
  // list.
  if (n == 3) {
    Node third = V::at(args, 2);
    auto items = V::sequence(third);
    std::vector<std::string> names;
    if (items) OMBREL_TRY_SET(names, text_items(third, false));
    if (auto base = V::text(third)) {
      bases.emplace_back(*base);
      has_bases = true;
    } else if (items && V::size(*items) == 0) {
      // Neither traits nor methods; the unified compiler reads an empty
      // methods list.
      if constexpr (V::kIndexedEntries) methods = third;
    } else if (items && names.size() == V::size(*items)) {
      implements = std::move(names);
    } else {
      methods = third;
    }
  } else if (n >= 4) {
    OMBREL_TRY_SET(implements, text_items(V::at(args, 2), false));
    Node b = V::at(args, 3);
    if (auto base = V::text(b)) {
      bases.emplace_back(*base);
      has_bases = true;
    } else if (V::sequence(b)) {
      OMBREL_TRY_SET(bases, text_items(b, false));
      has_bases = true;
    }
    if (n >= 5) methods = V::at(args, 4);
  }
  std::vector<Constant> fields;
  std::uint32_t count = 0;
  OMBREL_TRY_SET(count, compile_fields(V::at(args, 1), false, fields));
  std::vector<Constant> d;
  d.push_back(V::string(name));
  d.push_back(V::tuple(std::move(fields)));
  d.push_back(V::integer(count));
  if (!implements.empty() || has_bases) {
    d.push_back(string_tuple(implements));
    // Nil says no bases were given, while an empty tuple says that an empty list of them was.
    d.push_back(has_bases ? string_tuple(bases) : V::nil());
  }
  if (methods) {
    auto list = methods_list(*methods);
    if (!list) return std::unexpected(std::move(list.error()));
    d.push_back(std::move(*list));
  }
  emit_definition(Op::MakeStruct, V::tuple(std::move(d)), count);
  return {};
}

// Appends a (name, has_default) pair for each field and emits the default expressions in field
// order, returning how many values it left on the stack. The caller must pass that count to
// emit_definition. An entry may be (name, flag, default); a pair is (name, default) if
// pair_holds_default is set, otherwise (name, flag).
template <class V>
auto Emitter<V>::compile_fields(Node list, bool pair_holds_default, std::vector<Constant>& fields)
    -> std::expected<std::uint32_t, Error> {
  std::uint32_t count = 0;
  auto read = V::read_sequence(list);
  if (!read) return std::unexpected(std::move(read.error()));
  auto& entries = *read;
  if (!entries) return count;
  for (std::size_t i = 0; i < V::size(*entries); ++i) {
    auto read_entry = V::read_sequence(V::at(*entries, i));
    if (!read_entry) return std::unexpected(std::move(read_entry.error()));
    auto& entry = *read_entry;
    if (!entry || V::size(*entry) < 2) continue;
    std::string field(V::text(V::at(*entry, 0)).value_or(""));
    const bool triple = V::size(*entry) >= 3;
    const bool pair_default = !triple && pair_holds_default;
    // In a pair that holds its default, None means there is none: for a trait, (x, 3) emits 3 and
    // records true, while (x, None) emits nothing and records false.
    const bool has_default =
        pair_default ? !V::is_none(V::at(*entry, 1)) : V::bool_literal(V::at(*entry, 1)).value_or(false);
    if (has_default && (triple || pair_default)) {
      OMBREL_TRY(compile(V::at(*entry, triple ? 2 : 1)));
      ++count;
    }
    std::vector<Constant> pair;
    pair.push_back(V::string(field));
    pair.push_back(V::boolean(has_default));
    fields.push_back(V::tuple(std::move(pair)));
  }
  return count;
}

// Builds (name, parents, fields, default count), with the methods as a fifth item when a fourth
// argument is given. Unlike a struct's, its two-item fields carry the default itself.
template <class V>
auto Emitter<V>::compile_trait_def(Args args) -> Status {
  const std::size_t n = V::size(args);
  OMBREL_TRY(arity("trait", 3, n));
  std::string name(V::text(V::at(args, 0)).value_or(""));
  defined_types_.insert(name);
  std::vector<std::string> parents;
  OMBREL_TRY_SET(parents, text_items(V::at(args, 1), false));
  std::vector<Constant> fields;
  std::uint32_t count = 0;
  OMBREL_TRY_SET(count, compile_fields(V::at(args, 2), true, fields));
  std::vector<Constant> d;
  d.push_back(V::string(name));
  d.push_back(string_tuple(parents));
  d.push_back(V::tuple(std::move(fields)));
  d.push_back(V::integer(count));
  if (n >= 4) {
    auto list = methods_list(V::at(args, 3));
    if (!list) return std::unexpected(std::move(list.error()));
    d.push_back(std::move(*list));
  }
  emit_definition(Op::MakeTrait, V::tuple(std::move(d)), count);
  return {};
}

template <class V>
auto Emitter<V>::compile_enum_def(Args args) -> Status {
  OMBREL_TRY(arity("enum", 2, V::size(args)));
  defined_types_.insert(std::string(V::text(V::at(args, 0)).value_or("")));
  std::vector<std::string> variants;
  // Items that are not text are kept as empty names in the indexed variant, so later variants hold
  // their positions; the other variant leaves them out.
  OMBREL_TRY_SET(variants, text_items(V::at(args, 1), true));
  std::vector<Constant> d;
  d.push_back(V::string(V::text(V::at(args, 0)).value_or("")));
  d.push_back(string_tuple(variants));
  emit_definition(Op::MakeEnum, V::tuple(std::move(d)), 0);
  return {};
}

// Builds (name, type parameters, variants), where each variant is a pair of its name and a tuple
// of field names. Field types are read past and not stored, and no defaults go on the stack.
template <class V>
auto Emitter<V>::compile_union_def(Args args) -> Status {
  const std::size_t n = V::size(args);
  if constexpr (V::kIndexedEntries) {
    if (n < 3) return V::fail(CompileErrorKind::ValueError, "UnionDef: expected (name, type_params, variants)");
  } else {
    OMBREL_TRY(arity("union", 1, n));
  }
  defined_types_.insert(std::string(V::text(V::at(args, 0)).value_or("")));
  std::vector<std::string> params;
  if (n > 1) OMBREL_TRY_SET(params, text_items(V::at(args, 1), true));
  std::vector<Constant> variants;
  if (n > 2) {
    auto read = V::read_sequence(V::at(args, 2));
    if (!read) return std::unexpected(std::move(read.error()));
    if (auto& entries = *read) {
      for (std::size_t i = 0; i < V::size(*entries); ++i) {
        auto read_entry = V::read_sequence(V::at(*entries, i));
        if (!read_entry) return std::unexpected(std::move(read_entry.error()));
        auto& entry = *read_entry;
        if (!entry || V::size(*entry) < 2) {
          // A variant without both a name and fields is an error in the indexed variant and is
          // skipped in the other.
          if constexpr (V::kIndexedEntries)
            return V::fail(CompileErrorKind::ValueError, "UnionDef: variant must be (name, fields)");
          continue;
        }
        // A field is a name, or (name, type).
        std::vector<std::string> field_names;
        auto read_fields = V::read_sequence(V::at(*entry, 1));
        if (!read_fields) return std::unexpected(std::move(read_fields.error()));
        if (auto& fs = *read_fields) {
          for (std::size_t k = 0; k < V::size(*fs); ++k) {
            Node f = V::at(*fs, k);
            std::optional<std::string> field;
            if (auto t = V::text(f))
              field = std::string(*t);
            else if (auto typed = V::sequence(f); typed && V::size(*typed) > 0)
              if (auto t0 = V::text(V::at(*typed, 0))) field = std::string(*t0);
            if (field)
              field_names.push_back(std::move(*field));
            else if constexpr (V::kIndexedEntries)
              field_names.emplace_back();
          }
        }
        std::vector<Constant> pair;
        pair.push_back(V::string(V::text(V::at(*entry, 0)).value_or("")));
        pair.push_back(string_tuple(field_names));
        variants.push_back(V::tuple(std::move(pair)));
      }
    }
  }
  std::vector<Constant> d;
  d.push_back(V::string(V::text(V::at(args, 0)).value_or("")));
  d.push_back(string_tuple(params));
  d.push_back(V::tuple(std::move(variants)));
  emit_definition(Op::MakeUnion, V::tuple(std::move(d)), 0);
  return {};
}

#undef OMBREL_TRY_SET

}  // namespace ombrel
