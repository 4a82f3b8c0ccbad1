#pragma once
// The emitter core, continued: conditionals, loops and their exits, try
// statements. Included at the end of emitter.hpp.
#include "vm/src/compiler/emitter.hpp"

namespace ombrel {

template <class V>
auto Emitter<V>::compile_branch_value(Node body) -> Status {
  if (V::is_op(body, IROpCode::OpBlock)) return compile_statements(V::op_args(body));
  OMBREL_TRY(compile(body));
  if (leaves_nothing(body)) load_none();
  return {};
}

template <class V>
auto Emitter<V>::compile_if(Args args) -> Status {
  std::size_t n = V::size(args);
  if (n == 0) return arity("if", 1, 0);
  auto read = V::read_sequence(V::at(args, 0));
  if (!read) return std::unexpected(std::move(read.error()));
  auto& branches = *read;
  if (branches && V::size(*branches) == 0) {
    load_none();
    return {};
  }
  const std::int32_t base = depth_;
  std::vector<std::uint32_t> end_jumps;
  if (branches) {
    for (std::size_t i = 0; i < V::size(*branches); ++i) {
      auto read_branch = V::read_sequence(V::at(*branches, i));
      if (!read_branch) return std::unexpected(std::move(read_branch.error()));
      auto& branch = *read_branch;
      if (!branch || V::size(*branch) != 2) continue;
      OMBREL_TRY(compile(V::at(*branch, 0)));
      auto skip = emit(Op::JumpIfFalse);
      OMBREL_TRY(compile_branch_value(V::at(*branch, 1)));
      // Always emitted, even after a return or jump: the peephole pass
      // drops it when nothing reaches it.
      end_jumps.push_back(emit(Op::Jump));
      patch(skip, here());
      depth_ = base;
    }
  }
  if (n > 1)
    OMBREL_TRY(compile_branch_value(V::at(args, 1)));
  else
    load_none();
  for (auto j : end_jumps) patch(j, here());
  depth_ = base + 1;
  return {};
}

template <class V>
auto Emitter<V>::compile_loop_body(Node body) -> Status {
  auto one = [&](Node s) -> Status {
    if (leaves_nothing(s)) return compile(s);
    if (V::is_op(s, IROpCode::SetLocals)) {
      discard_value_ = true;
      Status r = compile(s);
      discard_value_ = false;
      return r;
    }
    OMBREL_TRY(compile(s));
    emit(Op::PopTop);
    return {};
  };
  if (V::is_op(body, IROpCode::OpBlock)) {
    Args stmts = V::op_args(body);
    for (std::size_t i = 0; i < V::size(stmts); ++i) OMBREL_TRY(one(V::at(stmts, i)));
    return {};
  }
  return one(body);
}

template <class V>
auto Emitter<V>::loop_local_mode(Node body) const -> bool {
  return scope_depth_ == 0 && try_stack_.empty() && !V::makes_code(body);
}

template <class V>
auto Emitter<V>::enter_loop_mode(bool mode) -> LoopModeSave {
  LoopModeSave saved{defer_scope_stores_, std::move(deferred_stores_)};
  deferred_stores_ = {};
  // A loop that keeps no copies of its own (one inside a `try` of an outer
  // loop that does) stores into the module as it goes: the outer loop's
  // copies never hear of its names.
  defer_scope_stores_ = mode;
  return saved;
}

template <class V>
auto Emitter<V>::leave_loop_mode(LoopModeSave saved) -> void {
  defer_scope_stores_ = saved.defer;
  deferred_stores_ = std::move(saved.stores);
}

template <class V>
auto Emitter<V>::emit_loop_sync() -> void {
  // A name the iteration's blocks unbound again has nothing to copy: the
  // copy reads the slot as it is and the store leaves the scope alone.
  for (auto& [name, slot] : deferred_stores_.list) {
    emit(Op::LoadLocalAny, slot);
    emit(Op::StoreScope, intern_name(name));
  }
}

template <class V>
auto Emitter<V>::new_loop(std::optional<std::uint32_t> continue_target, std::int32_t break_depth,
                          std::int32_t continue_depth) -> LoopContext {
  LoopContext loop;
  loop.continue_target = continue_target;
  loop.break_depth = break_depth;
  loop.continue_depth = continue_depth;
  loop.try_base = try_stack_.size();
  loop.block_base = open_blocks_.size();
  return loop;
}

template <class V>
auto Emitter<V>::compile_while(Args args) -> Status {
  OMBREL_TRY(arity("while", 2, V::size(args)));
  Node body = V::at(args, 1);
  const std::int32_t base = depth_;
  // Names the body binds first do not outlive the loop, as in a for loop.
  emit(Op::PushBlock, loop_block_arg());
  auto start = here();
  loop_stack_.push_back(new_loop(start, base, base));
  bool mode = loop_local_mode(body);
  auto saved = enter_loop_mode(mode);
  OMBREL_TRY(compile(V::at(args, 0)));
  auto exit_jump = emit(Op::JumpIfFalse);
  OMBREL_TRY(compile_loop_body(body));
  if (mode) emit_loop_sync();
  emit(Op::Jump, start);
  LoopContext loop = std::move(loop_stack_.back());
  loop_stack_.pop_back();
  depth_ = base;
  auto exit = here();
  if (mode) emit_loop_sync();
  auto break_target = here();
  emit(Op::PopBlock, scope_depth_ == 0 ? 1 : 0);
  load_none();
  patch(exit_jump, exit);
  for (auto j : loop.break_jumps) patch(j, break_target);
  leave_loop_mode(std::move(saved));
  return {};
}

template <class V>
auto Emitter<V>::compile_block(Args stmts) -> Status {
  if (V::size(stmts) == 0) {
    load_none();
    return {};
  }
  const auto base = std::uint32_t(varnames_.size());
  emit(Op::PushBlock, base | (scope_depth_ == 0 ? 0x80000000u : 0u));
  block_stack_.emplace_back();
  OMBREL_TRY(compile_statements(stmts));
  block_stack_.pop_back();
  emit(Op::PopBlock, scope_depth_ == 0 ? 1 : 0);
  return {};
}

// The block a loop opens: at module level its names leave the globals too
// when it ends.
template <class V>
auto Emitter<V>::loop_block_arg() const -> std::uint32_t {
  return std::uint32_t(varnames_.size()) | (scope_depth_ == 0 ? 0x80000000u : 0u);
}

template <class V>
auto Emitter<V>::compile_return(Args args) -> Status {
  if (V::size(args) > 0)
    OMBREL_TRY(compile(V::at(args, 0)));
  else
    load_none();
  if (!try_stack_.empty()) OMBREL_TRY(emit_pending_finally(0, open_blocks_.size(), /*pop_blocks=*/false));
  emit(Op::Return);
  return {};
}

template <class V>
auto Emitter<V>::emit_pending_finally(std::size_t from, std::size_t block_base, bool pop_blocks) -> Status {
  std::vector<TryEntry> entries(try_stack_.begin() + std::ptrdiff_t(from), try_stack_.end());
  auto saved_stack = try_stack_;
  auto saved_blocks = open_blocks_;
  for (std::size_t k = entries.size(); k-- > 0;) {
    const TryEntry& e = entries[k];
    if (pop_blocks) close_blocks_down_to(e.block_base);
    if (e.in_handler) emit(Op::ClearException);
    if (e.has_except) emit(Op::PopHandler);
    if (!e.finally_body) continue;
    emit(Op::PopHandler);
    // A return or exit written inside this finally body sees only the
    // enclosing try statements.
    try_stack_.resize(from + k);
    Status r = compile(*e.finally_body);
    if (!r) return r;
    emit(Op::PopTop);
  }
  if (pop_blocks) close_blocks_down_to(block_base);
  try_stack_ = std::move(saved_stack);
  open_blocks_ = std::move(saved_blocks);
  return {};
}

template <class V>
auto Emitter<V>::close_blocks_down_to(std::size_t count) -> void {
  while (open_blocks_.size() > count) emit(Op::PopBlock, open_blocks_.back());
}

template <class V>
auto Emitter<V>::compile_exit(bool is_break) -> Status {
  if (loop_stack_.empty())
    return V::fail(CompileErrorKind::SyntaxError,
                   is_break ? "'break' outside loop" : "'continue' outside loop");
  const std::int32_t entry_depth = depth_;
  LoopContext& loop = loop_stack_.back();
  std::int32_t target_depth = is_break ? loop.break_depth : loop.continue_depth;
  for (std::int32_t k = depth_; k > target_depth; --k) emit(Op::PopTop);
  std::size_t try_base = loop.try_base, block_base = loop.block_base;
  OMBREL_TRY(emit_pending_finally(try_base, block_base, true));
  if (defer_scope_stores_) emit_loop_sync();
  LoopContext& inner = loop_stack_.back();
  if (!is_break && inner.continue_target) {
    emit(Op::Jump, *inner.continue_target);
  } else {
    auto j = emit(Op::Jump);
    (is_break ? inner.break_jumps : inner.continue_jumps).push_back(j);
  }
  // Whatever follows in this sequence is unreachable; keep the depth the
  // enclosing code expects.
  depth_ = entry_depth;
  return {};
}

template <class V>
auto Emitter<V>::range_loop(Node iterable) -> std::optional<RangeLoop> {
  auto call = V::range_call_args(iterable);
  if (!call) return std::nullopt;
  std::size_t n = V::size(*call);
  // A fourth argument, a step that is not a literal integer, or a zero
  // step: the iterator form, where range itself checks its arguments.
  if (n == 0 || n > 3) return std::nullopt;
  RangeLoop r;
  if (n == 1) {
    r.implicit_start = true;
    r.bounds = {V::at(*call, 0)};
  } else {
    r.bounds = {V::at(*call, 0), V::at(*call, 1)};
  }
  if (n == 3) {
    auto step = V::literal_step(V::at(*call, 2));
    if (!step || *step == 0) return std::nullopt;
    r.step = *step;
  }
  return r;
}

template <class V>
auto Emitter<V>::save_loop_variable(std::string_view name)
    -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
  auto s = find_local(name);
  if (!s) return std::nullopt;
  std::string save_name = fmt::format("_for_save_{}", *s);
  while (auto existing = find_local(save_name)) {
    if (!save_slots_in_use_.contains(*existing)) break;
    save_name = fmt::format("_for_save_{}_{}", *s, varnames_.size());
  }
  auto save = local_slot(save_name);
  // The variable may be unbound here (a loop before this one over the same
  // name left it so), which is no error: the unbound word is saved as it is.
  emit(Op::LoadLocalAny, *s);
  emit(Op::StoreLocal, save);
  save_slots_in_use_.insert(save);
  return std::pair{*s, save};
}

template <class V>
auto Emitter<V>::restore_loop_variable(std::optional<std::pair<std::uint32_t, std::uint32_t>> saved) -> void {
  if (!saved) return;
  emit(Op::LoadLocalAny, saved->second);
  emit(Op::StoreLocal, saved->first);
  save_slots_in_use_.erase(saved->second);
}

template <class V>
auto Emitter<V>::compile_for(Args args) -> Status {
  OMBREL_TRY(arity("for", 3, V::size(args)));
  Node target = V::at(args, 0), iterable = V::at(args, 1), body = V::at(args, 2);
  auto name = V::text(target);
  if (name) {
    if (auto range = range_loop(iterable)) {
      // The range instructions hold the counter and stop slots in 8 bits
      // each; at most two slots (a save slot or a new loop variable, and
      // the counter) come before the stop slot.
      if (varnames_.size() + 2 <= 0xff) {
        // Rolled back when the body is too long for the 15-bit exit.
        auto mark = mark_state();
        auto r = compile_counted_for(std::string(*name), *range, body);
        if (!r || !range_overflow_) return r;
        range_overflow_ = false;
        rollback(mark);
      }
    }
  }
  return compile_iterator_for(target, iterable, body, name);
}

template <class V>
auto Emitter<V>::mark_state() -> Mark {
  return {code_.size(),
          depth_,
          open_blocks_.size(),
          loop_stack_.size(),
          {defer_scope_stores_, deferred_stores_},
          save_slots_in_use_};
}

template <class V>
auto Emitter<V>::rollback(Mark& m) -> void {
  code_.resize(m.code);
  lines_.resize(m.code);
  depth_ = m.depth;
  open_blocks_.resize(m.blocks);
  loop_stack_.resize(m.loops);
  defer_scope_stores_ = m.mode.defer;
  deferred_stores_ = std::move(m.mode.stores);
  save_slots_in_use_ = std::move(m.saves);
}

template <class V>
auto Emitter<V>::compile_counted_for(std::string name, const RangeLoop& range, Node body) -> Status {
  auto saved_var = save_loop_variable(name);
  const std::int32_t base = depth_;
  emit(Op::PushBlock, loop_block_arg());
  std::uint32_t var = local_slot(name);
  // The loop counts in a hidden slot and hands each value to the variable,
  // so an assignment to the variable in the body does not steer the loop.
  std::uint32_t counter = local_slot(fmt::format("_range_count_{}", varnames_.size()));
  std::uint32_t stop = local_slot(fmt::format("_range_stop_{}", varnames_.size()));
  if (range.implicit_start)
    emit(Op::LoadConst, add_constant(V::integer(0)));
  else
    OMBREL_TRY(compile(range.bounds[0]));
  auto start = emit(Op::StoreLocal, counter);
  OMBREL_TRY(compile(range.bounds.back()));
  emit(Op::StoreLocal, stop);
  auto head = here();
  loop_stack_.push_back(new_loop(std::nullopt, base, base));
  bool mode = loop_local_mode(body);
  auto saved = enter_loop_mode(mode);
  emit(Op::ForRangeInt, (counter << 24) | (stop << 16) | (range.step < 1 ? 0x8000u : 0u));
  emit(Op::LoadLocal, counter);
  emit(Op::StoreLocal, var);
  OMBREL_TRY(compile_loop_body(body));
  if (mode) emit_loop_sync();
  auto increment = here();
  for (auto j : loop_stack_.back().continue_jumps) patch(j, increment);
  std::optional<std::uint32_t> packed;
  if (range.step >= -128 && range.step <= 127)
    packed = bytecode::pack_for_range_step(counter, int(range.step), head);
  if (packed) {
    emit(Op::ForRangeStep, *packed);
  } else {
    emit(Op::LoadLocal, counter);
    emit(Op::LoadConst, add_constant(V::integer(range.step)));
    emit(Op::Add);
    emit(Op::StoreLocal, counter);
    emit(Op::Jump, head);
  }
  count_in_variable_unless_written(name, var, counter, start, head, here());
  LoopContext loop = std::move(loop_stack_.back());
  loop_stack_.pop_back();
  depth_ = base;
  auto exit = here();
  emit(Op::PopBlock, scope_depth_ == 0 ? 1 : 0);
  restore_loop_variable(saved_var);
  if (mode) emit_loop_sync();
  load_none();
  // Too long for the 15-bit exit: the caller compiles the iterator form.
  if (exit - head > bytecode::RANGE_EXIT_MASK) {
    leave_loop_mode(std::move(saved));
    range_overflow_ = true;
    return {};
  }
  code_[head].arg = bytecode::with_range_exit(code_[head].arg, exit - head);
  for (auto j : loop.break_jumps) patch(j, exit);
  leave_loop_mode(std::move(saved));
  return {};
}

// A function body's loop that never writes the loop variable cannot steer
// the loop through it: the loop then counts in the variable itself and the
// copy goes (the peephole pass drops the Nops). At module level a call may
// write the variable's slot through the module's globals, so the copy stays.
template <class V>
auto Emitter<V>::count_in_variable_unless_written(std::string_view name, std::uint32_t var, std::uint32_t counter,
                                                  std::uint32_t start, std::uint32_t head, std::uint32_t end)
    -> void {
  if (scope_depth_ == 0) return;
  for (std::uint32_t i = head + 3; i < end; ++i) {
    const auto& ins = code_[i];
    switch (ins.op) {
      case Op::StoreLocal:
        if (ins.arg == var) return;
        break;
      case Op::StoreScope:
        if (ins.arg < names_.size() && names_[ins.arg] == name) return;
        break;
      case Op::MatchPattern:
      case Op::MatchPatternVM:
      case Op::MatchAssignPatternVM:
      case Op::BindMatch:
        return;
      default:
        break;
    }
  }
  auto retarget = [&](std::uint32_t at) {
    if ((code_[at].arg >> 24) == counter) code_[at].arg = (code_[at].arg & 0x00ffffffu) | (var << 24);
  };
  code_[start].arg = var;
  retarget(head);
  code_[head + 1].op = code_[head + 2].op = Op::Nop;
  for (std::uint32_t i = head + 3; i < end; ++i) {
    auto& ins = code_[i];
    if (ins.op == Op::ForRangeStep && (ins.arg & 0xffffu) == head) retarget(i);
    if ((ins.op == Op::LoadLocal || ins.op == Op::StoreLocal) && ins.arg == counter) ins.arg = var;
  }
}

template <class V>
auto Emitter<V>::compile_iterator_for(Node target, Node iterable, Node body,
                                      std::optional<std::string_view> name) -> Status {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> saved_var;
  if (name)
    saved_var = save_loop_variable(*name);
  else
    OMBREL_TRY(check_for_target(target));
  const std::int32_t base = depth_;
  emit(Op::PushBlock, loop_block_arg());
  OMBREL_TRY(compile(iterable));
  emit(Op::GetIter);
  auto head = here();
  loop_stack_.push_back(new_loop(head, base, base + 1));
  auto for_iter = emit(Op::ForIter);
  OMBREL_TRY(compile_for_target(target));
  bool mode = loop_local_mode(body);
  auto saved = enter_loop_mode(mode);
  OMBREL_TRY(compile_loop_body(body));
  if (mode) emit_loop_sync();
  emit(Op::Jump, head);
  LoopContext loop = std::move(loop_stack_.back());
  loop_stack_.pop_back();
  depth_ = base;
  auto exit = here();
  if (mode) emit_loop_sync();
  emit(Op::PopBlock, scope_depth_ == 0 ? 1 : 0);
  restore_loop_variable(saved_var);
  load_none();
  patch(for_iter, exit);
  for (auto j : loop.break_jumps) patch(j, exit);
  leave_loop_mode(std::move(saved));
  return {};
}

template <class V>
auto Emitter<V>::check_for_target(Node target, unsigned depth) -> Status {
  if (V::text(target)) return {};
  if (nesting_ + depth >= kMaxCompileDepth)
    return V::fail(CompileErrorKind::SyntaxError, "program nested too deeply to compile");
  auto items = V::target_items(target);
  if (!items) return V::bad_for_target(target);
  for (std::size_t i = 0; i < V::size(*items); ++i) {
    Node item = V::at(*items, i);
    if (V::star_name(item)) {
      OMBREL_TRY(V::star_target_name(item));
      continue;
    }
    OMBREL_TRY(check_for_target(item, depth + 1));
  }
  return {};
}

template <class V>
auto Emitter<V>::compile_for_target(Node target, unsigned depth) -> Status {
  if (auto name = V::text(target)) {
    // A name of an unpacking that was a variable before the loop keeps the
    // last lap's value after it: it is the variable itself, not the loop's.
    const bool known = depth > 0 && find_local(*name);
    const std::uint32_t s = local_slot(*name);
    emit(Op::StoreLocal, s);
    if (known) publish_slot(s);
    return {};
  }
  if (nesting_ + depth >= kMaxCompileDepth)
    return V::fail(CompileErrorKind::SyntaxError, "program nested too deeply to compile");
  auto items = V::target_items(target);
  if (!items) return V::bad_for_target(target);
  std::size_t count = V::size(*items);
  std::optional<std::size_t> star;
  for (std::size_t i = 0; i < count && !star; ++i)
    if (V::star_name(V::at(*items, i))) star = i;
  if (star) {
    auto packed = bytecode::pack_unpack_ex(std::uint32_t(*star), std::uint32_t(count - *star - 1));
    if (!packed)
      return V::fail(
          CompileErrorKind::SyntaxError,
          fmt::format("too many targets after a starred target ({}, at most 255)", count - *star - 1));
    emit(Op::UnpackEx, *packed);
  } else {
    emit(Op::UnpackSequence, std::uint32_t(count));
  }
  for (std::size_t i = 0; i < count; ++i) {
    Node item = V::at(*items, i);
    if (V::star_name(item)) {
      auto star_name = V::star_target_name(item);
      if (!star_name) return std::unexpected(std::move(star_name.error()));
      const bool known = find_local(*star_name).has_value();
      const std::uint32_t s = local_slot(*star_name);
      emit(Op::StoreLocal, s);
      if (known) publish_slot(s);
    } else {
      OMBREL_TRY(compile_for_target(item, depth + 1));
    }
  }
  return {};
}

template <class V>
auto Emitter<V>::compile_try(Args args) -> Status {
  OMBREL_TRY(arity("try", 3, V::size(args)));
  Node body = V::at(args, 0), finally_body = V::at(args, 2);
  const bool has_finally = !V::is_none(finally_body);
  auto clauses = V::try_clauses(V::at(args, 1));
  const bool has_except = clauses && V::size(*clauses) > 0;
  const std::int32_t base = depth_;
  const auto known = std::uint32_t(varnames_.size());  // the variables before the try
  std::optional<std::uint32_t> setup_finally, setup_except;
  std::optional<Node> fin;
  if (has_finally) fin = finally_body;
  if (has_finally) setup_finally = emit(Op::SetupFinally);
  if (has_except) setup_except = emit(Op::SetupExcept);
  if (has_finally || has_except) try_stack_.push_back({fin, has_except, false, open_blocks_.size()});
  OMBREL_TRY(compile(body));
  if (has_finally || has_except) try_stack_.pop_back();
  if (has_except) emit(Op::PopHandler);
  std::vector<std::uint32_t> end_jumps;
  if (has_finally) {
    emit(Op::PopHandler);
    OMBREL_TRY(compile(finally_body));
    emit(Op::PopTop);
  }
  end_jumps.push_back(emit(Op::Jump));
  if (has_except) {
    patch(*setup_except, here());
    // Inside the clauses an exit clears the active exception and leaves
    // the finally handler, if any.
    try_stack_.push_back({fin, false, true, open_blocks_.size()});
    for (std::size_t i = 0; i < V::size(*clauses); ++i) {
      depth_ = base;
      auto read_clause = V::try_clause(V::at(*clauses, i));
      if (!read_clause) return std::unexpected(std::move(read_clause.error()));
      auto& clause = *read_clause;
      if (!clause) continue;
      auto types = V::clause_types(clause->at(0));
      if (!types) return std::unexpected(std::move(types.error()));
      std::optional<std::uint32_t> next;
      if (!types->empty()) {
        std::vector<std::uint32_t> matched;
        for (auto& type : *types) {
          emit(Op::CheckExcMatch, add_constant(V::string(type)));
          matched.push_back(emit(Op::JumpIfTrue));
        }
        next = emit(Op::Jump);
        for (auto j : matched) patch(j, here());
      }
      auto name = V::clause_name(clause->at(1));
      if (!name) return std::unexpected(std::move(name.error()));
      if (*name) {
        emit(Op::LoadException, 0);
        const std::uint32_t s = local_slot(**name);
        emit(Op::StoreLocal, s);
        if (s < known) publish_slot(s);
      }
      OMBREL_TRY(compile(clause->at(2)));
      emit(Op::ClearException);
      if (has_finally) {
        emit(Op::PopHandler);
        auto saved = try_stack_;
        try_stack_.pop_back();
        Status r = compile(finally_body);
        try_stack_ = std::move(saved);
        if (!r) return r;
        emit(Op::PopTop);
      }
      end_jumps.push_back(emit(Op::Jump));
      if (!next) break;  // a catch-all ends the clauses
      patch(*next, here());
    }
    depth_ = base;
    try_stack_.pop_back();
    emit(Op::Raise, 1);
  }
  if (has_finally) {
    depth_ = base;
    patch(*setup_finally, here());
    OMBREL_TRY(compile(finally_body));
    emit(Op::PopTop);
    emit(Op::ResumeUnwind);
  }
  for (auto j : end_jumps) patch(j, here());
  depth_ = base + 1;
  return {};
}

}  // namespace ombrel
