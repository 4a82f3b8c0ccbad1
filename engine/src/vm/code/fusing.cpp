#include "engine/src/vm/code/fusing.hpp"

#include <Python.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/src/value/object_table.hpp"
#include "engine/src/vm/code/code_object.hpp"
#include "vm/src/bytecode/stack_effect.hpp"

namespace ombrel {

namespace {
// Loads, field reads and operators: they run inline or call out only
// through the loop's out-of-line bodies, and none of them stores a local.
bool is_load_or_operator(bytecode::VmOpcode op) {
  using O = bytecode::VmOpcode;
  switch (op) {
    case O::LoadConst: case O::LoadLocal: case O::LoadScope: case O::GetAttr: case O::Add: case O::Sub:
    case O::Mul: case O::Div: case O::FloorDiv: case O::Mod: case O::Pow: case O::Neg: case O::Pos:
    case O::BNot: case O::Eq: case O::Ne: case O::Lt: case O::Le: case O::Gt: case O::Ge: case O::BAnd:
    case O::BOr: case O::BXor: case O::LShift: case O::RShift:
      return true;
    default:
      return false;
  }
}

// The builtins whose calls fused::BuiltinCall may answer from the words,
// by the names that bind them unless a program rebinds them (the form checks
// what the name holds when it runs).
bool answers_from_words(std::string_view name) {
  for (std::string_view n : {"min", "max", "abs", "len", "sum", "isinstance", "int", "float", "bool"})
    if (name == n) return true;
  return false;
}

// A load fused::BuiltinCall reads an argument of in place.
bool plain_argument_load(bytecode::VmOpcode op) {
  using O = bytecode::VmOpcode;
  return op == O::LoadLocal || op == O::LoadConst || op == O::LoadScope;
}

// Whether the value the load at `at` pushes is read by nothing but the
// instruction `reader` accepts (given how many values lie from it up), within
// a few straight-line instructions that `passes` lets through and that only
// work above it.
template <class Reader, class Passes>
bool feeds_only(const std::vector<bytecode::Instruction>& code, uint32_t at, Reader reader, Passes passes) {
  int64_t above = 1;  // the loaded value and what lies on it
  for (size_t j = at + 1; j < code.size() && j <= at + 32; ++j) {
    const bytecode::Instruction& ins = code[j];
    if (uint8_t(ins.op) == fused::PushNil) {
      ++above;
      continue;
    }
    if (std::optional<bool> r = reader(ins, above)) return *r;
    if (!passes(ins.op)) return false;
    const bytecode::StackEffect e = bytecode::stack_effect(ins);
    if (e.pops >= above) return false;
    above += e.pushes - e.pops;
  }
  return false;
}

// The same for the callee of a Call. Jumps, blocks, stores and returns end
// the search.
bool feeds_call_only(const std::vector<bytecode::Instruction>& code, uint32_t at) {
  using O = bytecode::VmOpcode;
  auto reader = [](const bytecode::Instruction& ins, int64_t above) -> std::optional<bool> {
    if (ins.op == O::Call && int64_t(ins.arg) + 1 == above) return true;
    return std::nullopt;
  };
  return feeds_only(code, at, reader, [](O op) {
    switch (op) {
      case O::Call: case O::LoadConst: case O::LoadLocal: case O::LoadLocalAny: case O::LoadScope:
      case O::LoadGlobal: case O::Nop: case O::Add: case O::Sub: case O::Mul: case O::Div: case O::FloorDiv:
      case O::Mod: case O::Pow: case O::Neg: case O::Pos: case O::Not: case O::BNot: case O::Eq: case O::Ne:
      case O::Lt: case O::Le: case O::Gt: case O::Ge: case O::BAnd: case O::BOr: case O::BXor: case O::LShift:
      case O::RShift: case O::In: case O::NotIn: case O::Is: case O::IsNot: case O::ToBool: case O::TypeOf:
      case O::GetAttr: case O::GetItem: case O::BuildList: case O::BuildTuple: case O::BuildSet:
      case O::BuildDict: case O::BuildString: case O::BuildSlice: case O::FormatValue: case O::CallKw:
      case O::CallMethod:
        return true;
      default:
        return false;
    }
  });
}

// The Call of the written code that takes the load at `at` as its callee,
// where feeds_call_only finds one.
std::optional<uint32_t> call_of_callee(const std::vector<bytecode::Instruction>& code, uint32_t at) {
  if (!feeds_call_only(code, at)) return std::nullopt;
  int64_t above = 1;
  for (uint32_t j = at + 1; j < code.size(); ++j) {
    if (code[j].op == bytecode::VmOpcode::Call && int64_t(code[j].arg) + 1 == above) return j;
    const bytecode::StackEffect e = bytecode::stack_effect(code[j]);
    above += e.pushes - e.pops;
  }
  return std::nullopt;
}

// The same for the receiver of a SetAttr of one of the code's `names`
// names, through instructions that run inline or call out only through the
// loop's out-of-line bodies (loads, field reads and operators): none of them
// stores a local, so only code reached out of line could rebind it.
bool feeds_set_attr_only(const std::vector<bytecode::Instruction>& code, uint32_t at, size_t names) {
  using O = bytecode::VmOpcode;
  auto reader = [names](const bytecode::Instruction& ins, int64_t above) -> std::optional<bool> {
    if (ins.op == O::SetAttr) return above == 2 && ins.arg < names;
    return std::nullopt;
  };
  return feeds_only(code, at, reader, is_load_or_operator);
}

// The same for the receiver of a method call (a CallMethod of one of the
// code's names), through the same instructions.
bool feeds_method_receiver_only(const std::vector<bytecode::Instruction>& code, uint32_t at, size_t names) {
  using O = bytecode::VmOpcode;
  auto reader = [names](const bytecode::Instruction& ins, int64_t above) -> std::optional<bool> {
    if (ins.op == O::CallMethod) return above == int64_t(ins.arg & 0xffff) + 1 && (ins.arg >> 16) < names;
    return std::nullopt;
  };
  return feeds_only(code, at, reader, is_load_or_operator);
}

// Instructions whose inline paths store no local and jump nowhere. Their
// out-of-line bodies may run user code, which reaches a frame's locals only
// through closures the frame made, or as a callee's module stores reaching
// the bottom frame.
bool stores_no_local(bytecode::VmOpcode op) {
  using O = bytecode::VmOpcode;
  switch (op) {
    case O::LoadLocal: case O::LoadConst: case O::LoadScope: case O::DupTop: case O::PopTop: case O::RotTwo:
    case O::Add: case O::Sub: case O::Mul: case O::Div: case O::FloorDiv: case O::Mod: case O::Pow:
    case O::Neg: case O::Pos: case O::Not: case O::Eq: case O::Ne: case O::Lt: case O::Le: case O::Gt:
    case O::Ge: case O::Is: case O::IsNot: case O::In: case O::NotIn: case O::BAnd: case O::BOr:
    case O::BXor: case O::BNot: case O::LShift: case O::RShift: case O::ToBool: case O::GetItem:
    case O::GetAttr: case O::Nop:
      return true;
    default:
      return false;
  }
}

// Marks the blocks fused::BlockElided may leave out.
void mark_elided_blocks(std::vector<bytecode::Instruction>& code) {
  using O = bytecode::VmOpcode;
  const size_t n = code.size();
  for (const bytecode::Instruction& ins : code)
    if (ins.op == O::MakeFunction) return;
  // Where jumps land, and the instruction after (a match arm's miss skips
  // the PopTop it lands on).
  std::vector<uint8_t> lands(n + 2, 0);
  auto land = [&](uint64_t t) {
    t = std::min<uint64_t>(t, n);
    lands[t] = lands[t + 1] = 1;
  };
  for (size_t i = 0; i < n; ++i) {
    const bytecode::Instruction& ins = code[i];
    // The body's own block is already marked with a private number here; it
    // has no target, and the opcode table only has rows for written opcodes.
    if (uint8_t(ins.op) > bytecode::OPCODE_COUNT) continue;
    if (bytecode::info(ins.op).arg == bytecode::ArgKind::Target) land(ins.arg);
    else if (ins.op == O::ForRangeInt) land(i + bytecode::unpack_for_range_int(ins.arg).exit_offset);
    else if (ins.op == O::ForRangeStep) land(bytecode::unpack_for_range_step(ins.arg).loop_start);
  }
  for (size_t i = 0; i < n; ++i) {
    const uint32_t slot = code[i].arg;
    if (code[i].op != O::PushBlock || slot >= 0x10000) continue;
    uint32_t stored = ELIDED_NO_STORE;
    size_t j = i + 1;
    for (; j < n && code[j].op != O::PopBlock; ++j) {
      const bytecode::Instruction& ins = code[j];
      if (lands[j]) break;
      if (ins.op == O::StoreLocal) {
        if (ins.arg >= slot || (stored != ELIDED_NO_STORE && stored != ins.arg)) break;
        stored = ins.arg;
      } else if (!stores_no_local(ins.op)) {
        break;
      }
    }
    if (j >= n || code[j].op != O::PopBlock || code[j].arg != 0 || lands[j]) continue;
    code[i] = {O(fused::BlockElided), slot | (stored << 16)};
    code[j] = {O(fused::EndElided), 0};
    i = j;
  }
}

// The same for a Python object read by a `+`, a comparison, a membership
// test, an item read (its container or key), an item store (its container,
// key or value) or an unpacking, through instructions that run inline or call out only
// through the loop's out-of-line bodies.
bool feeds_object_operand_only(const std::vector<bytecode::Instruction>& code, uint32_t at) {
  using O = bytecode::VmOpcode;
  auto reader = [](const bytecode::Instruction& ins, int64_t above) -> std::optional<bool> {
    switch (ins.op) {
      case O::Add: case O::Eq: case O::Ne: case O::Lt: case O::Le: case O::Gt: case O::Ge: case O::In:
      case O::NotIn:
        if (above <= 2) return true;
        break;
      case O::GetItem:
        if (ins.arg != 1 && above <= 2) return true;
        break;
      case O::SetItem:  // the value too: the container takes a reference of its own
        if (above <= 3) return true;
        break;
      case O::UnpackSequence:
        if (above == 1) return true;
        break;
      default: break;
    }
    return std::nullopt;
  };
  return feeds_only(code, at, reader, [](O op) {
    switch (op) {
      case O::LoadConst: case O::LoadLocal: case O::LoadScope: case O::GetAttr: case O::GetItem: case O::Add:
      case O::Sub: case O::Mul: case O::Div: case O::FloorDiv: case O::Mod: case O::Pow: case O::Neg: case O::Pos:
      case O::BNot: case O::Eq: case O::Ne: case O::Lt: case O::Le: case O::Gt: case O::Ge: case O::BAnd:
      case O::BOr: case O::BXor: case O::LShift: case O::RShift:
        return true;
      default:
        return false;
    }
  });
}
// Where a written instruction may go besides the next one (none for the
// VM's own opcodes, none of which jumps).
std::optional<uint64_t> jump_target(const bytecode::Instruction& ins, size_t at) {
  using O = bytecode::VmOpcode;
  if (uint8_t(ins.op) >= fused::PushNil) return std::nullopt;
  if (ins.op == O::ForRangeInt) return at + bytecode::unpack_for_range_int(ins.arg).exit_offset;
  if (ins.op == O::ForRangeStep) return bytecode::unpack_for_range_step(ins.arg).loop_start;
  if (bytecode::info(ins.op).arg == bytecode::ArgKind::Target) return ins.arg;
  return std::nullopt;
}

// Instructions a loop block's body may hold (besides stores of locals and
// jumps, checked apart): none stores a local inline, and what they run out
// of line reaches the frame's locals only through closures.
bool loop_body_op(bytecode::VmOpcode op) {
  using O = bytecode::VmOpcode;
  if (stores_no_local(op)) return true;
  switch (uint8_t(op)) {
    case fused::PushNil: case fused::BlockElided: case fused::EndElided: return true;
    default: break;
  }
  switch (op) {
    case O::TypeOf: case O::LoadLocalAny: case O::StoreLocal: case O::SetAttr: case O::SetItem: case O::Jump:
    case O::JumpIfFalse: case O::JumpIfTrue: case O::JumpIfFalseOrPop: case O::JumpIfTrueOrPop: case O::JumpIfNone:
    case O::JumpIfNotNoneOrPop: case O::GetIter: case O::ForIter: case O::ForRangeInt: case O::ForRangeStep:
    case O::Call: case O::CallKw: case O::CallMethod: case O::BuildList: case O::BuildTuple: case O::BuildSet:
    case O::BuildDict: case O::BuildSlice: case O::BuildString: case O::FormatValue: case O::UnpackSequence:
    case O::UnpackEx: case O::Return: case O::PushBlock: case O::PopBlock:
      return true;
    default:
      return false;
  }
}

// Marks the blocks fused::LoopBlock runs, into `blocks`. Runs after
// mark_elided_blocks, before any other executable form.
void mark_loop_blocks(std::vector<bytecode::Instruction>& code, uint64_t nlocals, std::vector<LoopBlock>& blocks) {
  using O = bytecode::VmOpcode;
  const size_t n = code.size();
  for (const bytecode::Instruction& ins : code)
    if (ins.op == O::MakeFunction || ins.op == O::PatchClosure) return;
  auto opens = [](const bytecode::Instruction& ins) { return ins.op == O::PushBlock || ins.op == O(fused::BlockElided); };
  auto closes = [](const bytecode::Instruction& ins) { return ins.op == O::PopBlock || ins.op == O(fused::EndElided); };
  for (size_t i = 0; i < n; ++i) {
    const uint32_t slot = code[i].arg;
    if (code[i].op != O::PushBlock || (slot >> 31)) continue;
    size_t j = i + 1;
    for (int depth = 0; j < n; ++j) {
      if (opens(code[j])) ++depth;
      else if (closes(code[j]) && depth-- == 0) break;
    }
    if (j >= n || code[j].op != O::PopBlock || code[j].arg != 0) continue;
    LoopBlock b{slot, 0, 0, 0};
    auto store = [&](uint64_t local) {
      if (local >= nlocals) return false;
      if (local >= slot) {
        if (local - slot >= 63) return false;
        b.above |= uint64_t(1) << (local - slot);
      } else {
        if (local >= 64) return false;
        b.below |= uint64_t(1) << local;
      }
      b.top = std::max<uint32_t>(b.top, uint32_t(local + 1));
      return true;
    };
    bool ok = true;
    for (size_t k = i + 1; k < j && ok; ++k) {
      const bytecode::Instruction& ins = code[k];
      ok = loop_body_op(ins.op);
      if (ok && ins.op == O::StoreLocal) ok = store(ins.arg);
      if (ok && ins.op == O::ForRangeStep) ok = store(bytecode::unpack_for_range_step(ins.arg).var_slot);
      if (ok)
        if (auto t = jump_target(ins, k)) ok = *t > i && *t <= j;
    }
    for (size_t k = 0; k < n && ok; ++k) {
      if (k >= i && k <= j) continue;
      if (auto t = jump_target(code[k], k)) ok = !(*t > i && *t <= j);
    }
    if (!ok) continue;
    code[i] = {O(fused::LoopBlock), uint32_t(blocks.size())};
    blocks.push_back(b);
  }
}

// The field update fused::FieldUpdate runs for the lent receiver at `at`, read
// from the code before any pair is fused.
std::optional<FieldUpdate> match_field_update(const std::vector<bytecode::Instruction>& code, uint32_t at,
                                              size_t names, const std::vector<Value>& constants) {
  using O = bytecode::VmOpcode;
  const size_t n = code.size();
  auto op_at = [&](size_t j) { return j < n ? code[j].op : O(fused::End); };
  auto arith = [](O op) -> std::optional<uint8_t> {
    switch (op) {
      case O::Add: return 0;
      case O::Sub: return 1;
      case O::Mul: return 2;
      case O::Div: return 3;
      default: return std::nullopt;
    }
  };
  // One operand from `j` on, `j` moved past it.
  auto operand = [&](size_t& j) -> std::optional<FieldOperand> {
    if (op_at(j) == O::LoadConst && constants[code[j].arg].is_double())
      return FieldOperand{FieldOperand::Const, code[j++].arg, 0};
    if (op_at(j) != O::LoadLocal) return std::nullopt;
    uint32_t local = code[j++].arg;
    if (op_at(j) != O::GetAttr) return FieldOperand{FieldOperand::Local, local, 0};
    if (code[j].arg >= names) return std::nullopt;
    return FieldOperand{FieldOperand::Field, local, code[j++].arg};
  };
  FieldUpdate u;
  const uint32_t recv = code[at].arg;
  size_t j = at + 1;
  if (op_at(j) != O::LoadLocal || code[j].arg != recv || op_at(j + 1) != O::GetAttr || code[j + 1].arg >= names)
    return std::nullopt;
  const uint32_t name = code[j + 1].arg;
  j += 2;
  auto x = operand(j);
  if (!x) return std::nullopt;
  u.x = *x;
  if (auto only = arith(op_at(j))) {
    u.outer = *only;
    ++j;
  } else {
    auto y = operand(j);
    auto inner = arith(op_at(j));
    auto outer = arith(op_at(j + 1));
    if (!y || !inner || !outer) return std::nullopt;
    u.y = *y;
    u.inner = *inner;
    u.outer = *outer;
    j += 2;
  }
  if (op_at(j) != O::SetAttr || code[j].arg != name) return std::nullopt;
  u.length = uint32_t(j + 1 - at);
  return u;
}

// Marks the blocks of match guards fused::GuardBlock begins: a block that
// binds its arm's bindings first, no jump landing between the two. One
// whose guard holds a match of its own, up to the block's end in `written`
// (or to the code's end, not found), notes it in its argument.
void mark_guard_blocks(std::vector<bytecode::Instruction>& code, const std::vector<bytecode::Instruction>& written) {
  using O = bytecode::VmOpcode;
  const size_t n = code.size();
  std::vector<uint8_t> lands(n + 1, 0);
  for (size_t i = 0; i < n; ++i)
    if (std::optional<uint64_t> t = jump_target(code[i], i)) lands[std::min<uint64_t>(*t, n)] = 1;
  for (size_t i = 0; i + 1 < n; ++i) {
    if (code[i].op != O::PushBlock || (code[i].arg >> 30) || code[i + 1].op != O::BindMatch || lands[i + 1]) continue;
    bool matches = true;
    for (size_t j = i + 2, depth = 0; j < written.size(); ++j) {
      const O op = written[j].op;
      if (op == O::MatchPattern || op == O::MatchPatternVM || op == O::MatchAssignPatternVM) break;
      if (op == O::PushBlock) ++depth;
      if (op == O::PopBlock && depth-- == 0) {
        matches = false;
        break;
      }
    }
    code[i] = {O(fused::GuardBlock), code[i].arg | (matches ? fused::GUARD_MATCHES : 0)};
  }
}

// Marks the module-level blocks fused::ModuleBlock may leave out, and their
// ends, in module code `written` (its executable copy `code`).
void mark_module_blocks(std::vector<bytecode::Instruction>& code, const std::vector<bytecode::Instruction>& written,
                        uint64_t nlocals, uint64_t nvars, uint64_t opening_bound, bool laps) {
  using O = bytecode::VmOpcode;
  const uint32_t n = uint32_t(written.size());
  if (n == 0) return;
  // The blocks open as each instruction begins (-1: none reaches it), the
  // same on every path in code as the compilers write it; a handler starts
  // with those its setup saw. Any other code is left as written.
  std::vector<int32_t> depth(n, -1);
  std::vector<uint32_t> work{0};
  depth[0] = 0;
  while (!work.empty()) {
    const uint32_t pc = work.back();
    work.pop_back();
    const bytecode::Instruction& ins = written[pc];
    const int32_t after = depth[pc] + (ins.op == O::PushBlock) - (ins.op == O::PopBlock);
    // The executable copy goes where the written code goes (the bounds
    // checks rewrite only crafted code).
    const bool as_written = uint8_t(code[pc].op) > bytecode::OPCODE_COUNT ||
                            (code[pc].op == ins.op && code[pc].arg == ins.arg);
    if (after < 0 || !as_written) return;
    const bytecode::Successors next = bytecode::successors(ins, pc);
    for (uint8_t k = 0; k < next.count; ++k) {
      const uint32_t t = next.target[k];
      if (t >= n) continue;
      if (depth[t] == -1) {
        depth[t] = after;
        work.push_back(t);
      } else if (depth[t] != after) {
        return;
      }
    }
  }
  // Where control comes from, each instruction's sources in a row of their own.
  std::vector<uint32_t> first(n + 1, 0), from;
  auto each_next = [&](uint32_t pc, auto&& f) {
    const bytecode::Successors next = bytecode::successors(written[pc], pc);
    for (uint8_t k = 0; k < next.count; ++k)
      if (next.target[k] < n) f(next.target[k]);
  };
  for (uint32_t pc = 0; pc < n; ++pc)
    if (depth[pc] >= 0) each_next(pc, [&](uint32_t t) { ++first[t + 1]; });
  for (uint32_t pc = 0; pc < n; ++pc) first[pc + 1] += first[pc];
  from.resize(first[n]);
  {
    std::vector<uint32_t> fill(first.begin(), first.end() - 1);
    for (uint32_t pc = 0; pc < n; ++pc)
      if (depth[pc] >= 0) each_next(pc, [&](uint32_t t) { from[fill[t]++] = pc; });
  }
  std::vector<uint32_t> seen(n, 0), body, ends;
  for (uint32_t i = 0; i + 1 < n; ++i) {
    const bytecode::Instruction& ins = written[i];
    if (ins.op != O::PushBlock || !(ins.arg >> 31) || (ins.arg & 0x7fffffff) < std::max(nlocals, nvars) ||
        code[i].op != O::PushBlock)
      continue;
    const int32_t d = depth[i];
    if (d < 0 || d >= 64 || depth[i + 1] != d + 1 || first[i + 2] - first[i + 1] != 1) continue;
    // The body: what the block's first instruction reaches before a PopBlock
    // that closes the block.
    const uint32_t stamp = i + 1;
    body.assign(1, i + 1);
    ends.clear();
    seen[i + 1] = stamp;
    bool ok = true;
    for (size_t k = 0; k < body.size() && ok; ++k) {
      const uint32_t pc = body[k];
      const bytecode::Instruction& w = written[pc];
      if (w.op == O::SetupFinally || w.op == O::ResumeUnwind) ok = false;
      if (w.op == O::PopBlock && depth[pc] == d + 1) {
        ok = ok && w.arg == 1 && code[pc].op == O::PopBlock;
        ends.push_back(pc);
        continue;
      }
      const bytecode::Successors next = bytecode::successors(w, pc);
      for (uint8_t m = 0; m < next.count && ok; ++m) {
        const uint32_t t = next.target[m];
        ok = t < n && t != i && depth[t] > d;
        if (ok && seen[t] != stamp) {
          seen[t] = stamp;
          body.push_back(t);
        }
      }
    }
    // Entered only through its start.
    for (size_t k = 0; k < body.size() && ok; ++k)
      for (uint32_t e = first[body[k]]; e < first[body[k] + 1] && ok; ++e)
        ok = from[e] == i || (seen[from[e]] == stamp && !(written[from[e]].op == O::PopBlock && depth[from[e]] == d + 1));
    if (!ok || ends.empty()) continue;
    uint32_t arg = uint32_t(d) | (laps ? MODULE_BLOCK_LAPS : 0);
    if (nlocals <= MODULE_BLOCK_FEW)
      arg |= uint32_t(((uint64_t{1} << nlocals) - 1) & ~opening_bound) << MODULE_BLOCK_CHECKS_SHIFT;
    else arg |= MODULE_BLOCK_MANY;
    code[i] = {O(fused::ModuleBlock), arg};
    for (uint32_t j : ends) code[j] = {O(fused::ModuleBlockEnd), uint32_t(d)};
  }
}

// Whether the matcher below fuses a row: a plain one, or one whose condition
// is an argument of its own sequence. The passes of fuse() find the others.
constexpr bool matched_at_site(bytecode::FusedWhen when) {
  using enum bytecode::FusedWhen;
  switch (when) {
    case always: case attr_named: case one_item:
      return true;
    case code_end: case out_of_bounds: case body_ends: case callee_only: case set_attr_receiver:
    case method_on_loads: case lent_operand: case lent_pair: case unchanged_block: case builtin_call:
    case loop_body: case field_update: case dict_increment: case lap_copy: case branch_test: case range_copy:
    case guard_block: case module_block: case const_true: case item_swap: case const_str_key: case dict_local:
      return false;
  }
  return false;
}

// The rows the matcher fuses, in table order.
constexpr auto MATCHED_ROWS = [] {
  std::array<const bytecode::FusedInfo*, bytecode::FUSED_INFO.size()> rows{};
  size_t count = 0;
  for (const bytecode::FusedInfo& row : bytecode::FUSED_INFO)
    if (matched_at_site(row.when)) rows[count++] = &row;
  return std::pair{rows, count};
}();
static_assert(
    [] {
      for (size_t k = 0; k < MATCHED_ROWS.second; ++k) {
        const bytecode::FusedInfo& row = *MATCHED_ROWS.first[k];
        if (row.width != 1 || row.written.size < 2) return false;
        for (const bytecode::FusedStep& step : row.written)
          if (step.kind != bytecode::FusedStep::Ops) return false;
      }
      return true;
    }(),
    "a row the matcher fuses takes one number and stands for two instructions or more, each named");

// The matched rows by the instruction their first step admits, in table
// order for each: a site is tried only against the rows that may start
// there, not against the whole table (the matcher runs at every
// instruction of every code a program prepares).
constexpr auto ROWS_BY_FIRST_OP = [] {
  struct Table {
    std::array<uint16_t, 257> start{};  // the rows of op k are row[start[k]] to row[start[k + 1]]
    std::array<uint16_t, MATCHED_ROWS.first.size() * 3> row{};
  } t;
  size_t count = 0;
  for (size_t op = 0; op < 256; ++op) {
    t.start[op] = uint16_t(count);
    for (size_t k = 0; k < MATCHED_ROWS.second; ++k)
      if (MATCHED_ROWS.first[k]->written.steps[0].admits(bytecode::VmOpcode(op))) t.row[count++] = uint16_t(k);
  }
  t.start[256] = uint16_t(count);
  return t;
}();

// The longest row the matcher fuses whose sequence stands at `at` of the
// first `n` instructions, its condition holding there; null for none.
const bytecode::FusedInfo* plain_row_at(const std::vector<bytecode::Instruction>& code, uint32_t at, uint32_t n,
                                        size_t names) {
  const bytecode::FusedInfo* best = nullptr;
  const uint8_t first = uint8_t(code[at].op);
  for (size_t e = ROWS_BY_FIRST_OP.start[first]; e < ROWS_BY_FIRST_OP.start[first + 1]; ++e) {
    const bytecode::FusedInfo& row = *MATCHED_ROWS.first[ROWS_BY_FIRST_OP.row[e]];
    const size_t length = row.written.size;
    if (size_t(n) - at < length || (best && best->written.size >= length)) continue;
    bool stands = true;
    for (size_t j = 0; j < length && stands; ++j) stands = row.written.steps[j].admits(code[at + j].op);
    if (!stands) continue;
    switch (row.when) {
      case bytecode::FusedWhen::attr_named: stands = code[at + 1].arg < names; break;
      case bytecode::FusedWhen::one_item: stands = code[at + 2].arg != 1; break;
      default: break;
    }
    if (stands) best = &row;
  }
  return best;
}
// Each comparison whose boolean only a branch reads becomes its fused::
// LtJump form (and the others), the branch resolved into its argument;
// then each LoadLocal; LoadConst before such a Lt, Eq or Ne becomes fused::
// LocalConstLtJump, fused::LocalConstEqJump or fused::LocalConstNeJump.
// Only instructions no pass
// has turned into another take part.
void mark_branch_tests(std::vector<bytecode::Instruction>& out, const std::vector<bytecode::Instruction>& written,
                       const std::vector<bool>& taken) {
  using O = bytecode::VmOpcode;
  const uint32_t n = uint32_t(written.size());
  auto as_written = [&](uint32_t k, O op) { return k < n && written[k].op == op && out[k].op == op; };
  for (uint32_t i = 0; i + 1 < n; ++i) {
    uint8_t form;
    switch (written[i].op) {
      case O::Lt: form = fused::LtJump; break;
      case O::Le: form = fused::LeJump; break;
      case O::Gt: form = fused::GtJump; break;
      case O::Ge: form = fused::GeJump; break;
      case O::Eq: form = fused::EqJump; break;
      case O::Ne: form = fused::NeJump; break;
      default: continue;
    }
    if (out[i].op != written[i].op || taken[i]) continue;
    // Jump targets in `out` are clamped to the code's end already.
    uint32_t target, via = 0;
    if (as_written(i + 1, O::JumpIfFalse)) {
      target = out[i + 1].arg;
    } else if (as_written(i + 1, O::ToBool) && as_written(i + 2, O::JumpIfFalse)) {
      target = out[i + 2].arg;
      via = BRANCH_VIA_TOBOOL;
    } else if (as_written(i + 1, O::ToBool) && as_written(i + 2, O::JumpIfFalseOrPop) &&
               as_written(out[i + 2].arg, O::JumpIfFalse)) {
      target = out[out[i + 2].arg].arg;
      via = BRANCH_VIA_TOBOOL;
    } else {
      continue;
    }
    // A constant dropped at once (an `if` without `else` leaves one) does
    // nothing where no hook looks, and a test decides only then.
    if (as_written(target, O::LoadConst) && as_written(target + 1, O::PopTop)) target += 2;
    if (target > BRANCH_TARGET_MASK) continue;
    out[i] = {O(form), target | via};
  }
  for (uint32_t i = 0; i + 2 < n; ++i) {
    uint8_t test = uint8_t(out[i + 2].op);
    if (taken[i] || taken[i + 1] || !as_written(i, O::LoadLocal) || !as_written(i + 1, O::LoadConst)) continue;
    if (test == fused::LtJump) out[i].op = O(fused::LocalConstLtJump);
    else if (test == fused::EqJump) out[i].op = O(fused::LocalConstEqJump);
    else if (test == fused::NeJump) out[i].op = O(fused::LocalConstNeJump);
  }
}

// Whether written instructions [from, to) make or spread no code and do
// not leave: no function made, no ND or broadcast operator, no read of the
// scope as a whole, no tail call, no return. A plain call may stand: the
// copies are written as it begins (VMState::module_copies_due).
bool makes_no_code(const std::vector<bytecode::Instruction>& written, uint32_t from, uint32_t to) {
  using O = bytecode::VmOpcode;
  for (uint32_t pc = from; pc < to; ++pc) {
    switch (written[pc].op) {
      case O::TailCall: case O::Broadcast: case O::NdRecursion: case O::NdMap: case O::NdEmptyTopos:
      case O::MakeFunction: case O::PatchClosure: case O::Globals: case O::Locals: case O::Return: case O::Halt:
      case O::Exit:
        return false;
      default:
        break;
    }
  }
  return true;
}

// Each run of fused::ScopeCopy that stands right before its loop's back
// edge (a Jump or a ForRangeStep to a head at or before it) is noted in
// `runs`, in code order; its first pair becomes fused::LapCopy when the
// loop makes no code.
void mark_lap_copies(std::vector<bytecode::Instruction>& out, const std::vector<bytecode::Instruction>& written,
                     std::vector<LapRun>& runs) {
  using O = bytecode::VmOpcode;
  const uint32_t n = uint32_t(written.size());
  for (uint32_t i = 0; i < n;) {
    if (uint8_t(out[i].op) != fused::ScopeCopy) {
      ++i;
      continue;
    }
    uint32_t end = i;
    while (end + 1 < n && uint8_t(out[end].op) == fused::ScopeCopy) end += 2;
    if (end < n) {
      const bytecode::Instruction& edge = written[end];
      std::optional<uint32_t> head;
      if (edge.op == O::Jump) head = edge.arg;
      else if (edge.op == O::ForRangeStep) head = bytecode::unpack_for_range_step(edge.arg).loop_start;
      if (head && *head <= i) {
        // The block the loop opens before its head (a range's bounds, an
        // iterable, blocks of their own between them).
        uint32_t start = *head, open = 0;
        for (uint32_t pc = *head; pc-- > 0;) {
          if (written[pc].op == O::PopBlock) ++open;
          else if (written[pc].op == O::PushBlock && open-- == 0) {
            start = pc;
            break;
          }
        }
        runs.push_back({start, i, end});
        if (makes_no_code(written, *head, i)) out[i] = {O(fused::LapCopy), end - i};
      }
    }
    i = end;
  }
}

// Whether `t = xs[a]; xs[a] = xs[b]; xs[b] = t` is written at `at`: LoadLocal xs;
// load a; GetItem; StoreLocal t (or DupTop; StoreLocal t; PopTop); LoadLocal
// xs; load a; LoadLocal xs; load b; GetItem; SetItem; LoadLocal xs; load b;
// LoadLocal t; SetItem, with the same xs, a and b each time they are loaded,
// each a local or a constant in range, none of them t, and both reads of
// one item.
bool item_swap_at(const std::vector<bytecode::Instruction>& written, uint32_t at, uint64_t nlocals, size_t nconsts) {
  using O = bytecode::VmOpcode;
  const uint32_t n = uint32_t(written.size());
  if (at + 14 > n) return false;
  const bytecode::Instruction* s = written.data() + at;
  auto local = [&](const bytecode::Instruction& i) { return i.op == O::LoadLocal && i.arg < nlocals; };
  auto key = [&](const bytecode::Instruction& i) { return local(i) || (i.op == O::LoadConst && i.arg < nconsts); };
  auto same = [](const bytecode::Instruction& x, const bytecode::Instruction& y) { return x.op == y.op && x.arg == y.arg; };
  uint32_t o = 4, t = s[3].arg;
  if (s[3].op == O::DupTop && s[4].op == O::StoreLocal && s[5].op == O::PopTop) o = 6, t = s[4].arg;
  else if (s[3].op != O::StoreLocal) return false;
  // t is none of the other locals: its store leaves their loads as they were.
  auto other = [&](const bytecode::Instruction& i) { return i.op == O::LoadLocal && i.arg == t; };
  if (at + o + 10 > n || t >= nlocals || other(s[0]) || other(s[1]) || other(s[o + 3])) return false;
  return local(s[0]) && key(s[1]) && s[2].op == O::GetItem && s[2].arg != 1 && same(s[o], s[0]) &&
         same(s[o + 1], s[1]) && same(s[o + 2], s[0]) && key(s[o + 3]) && s[o + 4].op == O::GetItem &&
         s[o + 4].arg != 1 && s[o + 5].op == O::SetItem && same(s[o + 6], s[0]) && same(s[o + 7], s[o + 3]) &&
         s[o + 8].op == O::LoadLocal && s[o + 8].arg == t && s[o + 9].op == O::SetItem;
}

// The locals the code sets, and sets only to dicts it builds (a BuildDict,
// kept by DupTops or not, then the StoreLocal; at module level the scope's
// store follows): 1 for each. A parameter, which the caller sets, never.
std::vector<uint8_t> dict_locals(const std::vector<bytecode::Instruction>& code, uint64_t nlocals, uint64_t nargs) {
  using O = bytecode::VmOpcode;
  std::vector<uint8_t> kind(std::min<uint64_t>(nlocals, 1024), 0);  // 0 never set, 1 dicts alone, 2 others
  for (uint32_t pc = 0; pc < code.size(); ++pc) {
    if (code[pc].op != O::StoreLocal || code[pc].arg >= kind.size()) continue;
    uint32_t from = pc;
    while (from > 0 && code[from - 1].op == O::DupTop) --from;
    const bool built = from > 0 && code[from - 1].op == O::BuildDict;
    uint8_t& k = kind[code[pc].arg];
    k = built && k != 2 ? 1 : 2;
  }
  for (uint64_t a = 0; a < kind.size(); ++a) kind[a] = kind[a] == 1 && a >= nargs;
  return kind;
}

// Where the block a body opens at its first instruction ends: the PopBlock
// that balances it, the blocks written between nesting as the compilers
// emit them. Nullopt when none does (every path returns or raises first).
std::optional<uint32_t> body_block_end(const std::vector<bytecode::Instruction>& code) {
  using O = bytecode::VmOpcode;
  uint32_t open = 0;
  for (uint32_t pc = 0; pc < code.size(); ++pc) {
    if (code[pc].op == O::PushBlock) ++open;
    else if (code[pc].op == O::PopBlock && open-- == 1) return pc;
  }
  return std::nullopt;
}

}  // namespace

void fuse(const CodeObject& code, std::vector<bytecode::Instruction>& code_out, std::vector<LoopBlock>& loop_blocks,
          std::vector<FieldUpdate>& field_updates, std::vector<LapRun>& lap_runs, uint64_t opening_bound) {
  using bytecode::Instruction;
  using O = bytecode::VmOpcode;
  std::vector<Instruction>* out = &code_out;
  const uint32_t n = uint32_t(code.bytecode.size());
  const uint64_t nlocals = code.nlocals;
  const auto& names = code.names;
  const auto& constants = code.constants;
  const auto& bytecode = code.bytecode;
  if (n >= 3 && (*out)[0].op == O::PushBlock && !((*out)[0].arg >> 31)) {
    // The body's block opens a fresh frame, whose locals from its slot on
    // are unbound: it has nothing to save. Its end, when the code has one,
    // must be just before the final Return, where unbinding its locals
    // (BodyEnd, when it has any) is all that is left to do; a body that
    // never ends its block (every path returns or raises) needs none.
    const uint32_t slot = (*out)[0].arg;
    std::optional<uint32_t> end = body_block_end(*out);
    if (!end || (*end == n - 2 && (*out)[n - 2].arg == 0 && (*out)[n - 1].op == O::Return)) {
      (*out)[0].op = O(fused::BodyBlock);
      if (end && slot < nlocals) (*out)[*end] = {O(fused::BodyEnd), slot};
      else if (end) (*out)[*end].op = O(fused::BodyBlock);
    }
  }
  mark_elided_blocks(*out);
  mark_loop_blocks(*out, nlocals, loop_blocks);
  mark_guard_blocks(*out, bytecode);
  // Scope loads read only as a call's callee (all marked at once: a marked
  // load is no longer one the scan lets through).
  std::vector<uint32_t> callee_loads;
  for (uint32_t i = 0; i < n; ++i)
    if ((*out)[i].op == O::LoadScope && (*out)[i].arg < names.size() && feeds_call_only(*out, i))
      callee_loads.push_back(i);
  for (uint32_t i : callee_loads) (*out)[i].op = O(fused::LoadScopeCallee);
  // Struct receivers lent by their local (all marked at once, as above).
  std::vector<uint32_t> receivers;
  for (uint32_t i = 0; i < n; ++i)
    if ((*out)[i].op == O::LoadLocal && feeds_set_attr_only(*out, i, names.size())) receivers.push_back(i);
  for (uint32_t i : receivers) (*out)[i].op = O(fused::LoadLocalRecv);
  // Float field updates through those receivers.
  for (uint32_t i : receivers) {
    const size_t index = field_updates.size();
    if ((*out)[i].arg > FIELD_UPDATE_LOCAL_MASK || index > (~uint32_t{0} >> FIELD_UPDATE_INDEX_SHIFT)) continue;
    if (auto u = match_field_update(*out, i, names.size(), constants)) {
      (*out)[i] = {O(fused::FieldUpdate), (*out)[i].arg | uint32_t(index) << FIELD_UPDATE_INDEX_SHIFT};
      field_updates.push_back(*u);
    }
  }
  std::vector<bool> taken(n, false);
  // `d[k] = d.get(k, a) + b` with small integer constants a and b, ahead of
  // the method calls, which would take its `get`.
  auto small_const = [&](const Instruction& i) {
    return i.op == O::LoadConst && i.arg < constants.size() && constants[i.arg].is(ValueTag::Int);
  };
  for (uint32_t i = 0; i + 8 < n; ++i) {
    const Instruction* s = out->data() + i;
    if (s[0].op == O::LoadLocal && s[1].op == O::LoadLocal && s[2].op == O::LoadLocal && s[3].op == O::LoadLocal &&
        s[2].arg == s[0].arg && s[3].arg == s[1].arg && small_const(s[4]) && s[5].op == O::CallMethod &&
        (s[5].arg & 0xffff) == 2 && (s[5].arg >> 16) < names.size() && names[s[5].arg >> 16] == "get" &&
        small_const(s[6]) && s[7].op == O::Add && s[8].op == O::SetItem && s[8].arg == 0) {
      (*out)[i].op = O(fused::DictIncrement);
      for (uint32_t j = i; j <= i + 8; ++j) taken[j] = true;
      i += 8;
    }
  }
  // Method calls on a receiver and arguments read straight from locals and
  // constants; their argument loads stay as written and join no pair.
  for (uint32_t i = 0; i + 1 < n; ++i) {
    if ((*out)[i].op != O::LoadLocal || taken[i]) continue;
    uint32_t k = 0;
    while (k < LOCAL_CALL_METHOD_MAX_ARGS && i + 1 + k < n &&
           ((*out)[i + 1 + k].op == O::LoadLocal || (*out)[i + 1 + k].op == O::LoadConst))
      ++k;
    if (i + 1 + k >= n) break;
    const Instruction& call = (*out)[i + 1 + k];
    if (call.op == O::CallMethod && (call.arg & 0xffff) == k && (call.arg >> 16) < names.size()) {
      (*out)[i].op = O(fused::LocalCallMethod + k);
      for (uint32_t j = i; j <= i + k; ++j) taken[j] = true;
      i += k;
    }
  }
  // Struct receivers of the other method calls, lent by their local to the
  // call, which may lend them on to the method (see fused::LoadLocalRecv);
  // those of the calls just fused are lent by their fused form.
  for (uint32_t i = 0; i < n; ++i)
    if ((*out)[i].op == O::LoadLocal && !taken[i] && feeds_method_receiver_only(*out, i, names.size()))
      (*out)[i].op = O(fused::LoadLocalRecv);
  mark_branch_tests(*out, bytecode, taken);
  // `while True`: the test of a constant true neither jumps nor leaves anything.
  for (uint32_t i = 0; i + 1 < n; ++i)
    if (!taken[i] && !taken[i + 1] && (*out)[i].op == O::LoadConst && (*out)[i].arg < constants.size() &&
        (*out)[i + 1].op == O::JumpIfFalse && constants[(*out)[i].arg] == Value::boolean(true))
      (*out)[i].op = O(fused::ConstTrueJump);
  // The plain rows look only at what the passes above left: a load or store
  // they turned into another instruction takes part in no sequence.
  for (uint32_t i = 0; i + 1 < n; ++i)
    if (!taken[i])
      if (const bytecode::FusedInfo* row = plain_row_at(*out, i, n, names.size())) (*out)[i].op = O(row->number);
  // A range loop that counts in a slot of its own (at module level, or
  // where the body writes the variable) hands each count to the variable
  // right after its test.
  for (uint32_t i = 0; i + 1 < n; ++i)
    if (bytecode[i].op == O::ForRangeInt && (*out)[i].op == O::ForRangeInt &&
        uint8_t((*out)[i + 1].op) == fused::CopyLocal && bytecode[i + 1].arg == bytecode[i].arg >> 24)
      (*out)[i + 1].op = O(fused::RangeCopy);
  if (code.name == "<module>") mark_lap_copies(*out, bytecode, lap_runs);
  // Objects lent to the operator, item read or store or unpacking that alone
  // reads them (feeds_object_operand_only).
  // The search reads the written code (fused forms run as written or skip
  // exactly their partners, with the same effect on the stack); loads taken
  // into a fused form above stay as they are.
  std::vector<uint32_t> lent;
  for (uint32_t i = 0; i < n; ++i) {
    const Instruction& ins = (*out)[i];
    bool object_const = ins.op == O::LoadConst && constants[ins.arg].is(ValueTag::Object);
    if (!taken[i] && (ins.op == O::LoadLocal || object_const) && feeds_object_operand_only(bytecode, i))
      lent.push_back(i);
  }
  for (uint32_t i : lent) (*out)[i].op = O((*out)[i].op == O::LoadLocal ? fused::LoadLocalLent : fused::LoadConstLent);
  // An everyday builtin called on loads, once every other form is settled:
  // its loads and call stay as written for the general path.
  for (uint32_t i = 0; i + 2 < n; ++i) {
    const Instruction& ins = (*out)[i];
    if (ins.op != O(fused::LoadScopeCallee) || !answers_from_words(names[ins.arg])) continue;
    uint32_t m = 0;  // `isinstance(v, tuple(A, B))`: the names after v's load, then their tuple and the call
    while (m < ISINSTANCE_NAMES_MAX && i + 2 + m < n && (*out)[i + 2 + m].op == O::LoadScope) ++m;
    if (m > 0 && i + 3 + m < n && names[ins.arg] == "isinstance" && plain_argument_load((*out)[i + 1].op) &&
        (*out)[i + 2 + m].op == O::BuildTuple && (*out)[i + 2 + m].arg == m && (*out)[i + 3 + m].op == O::Call &&
        (*out)[i + 3 + m].arg == 2) {
      (*out)[i].op = O(fused::BuiltinCall + BUILTIN_CALL_MAX_ARGS);
      continue;
    }
    uint32_t k = 0;
    while (k < BUILTIN_CALL_MAX_ARGS && i + 1 + k < n && plain_argument_load((*out)[i + 1 + k].op)) ++k;
    if (k == 0 || i + 1 + k >= n) continue;
    const Instruction& call = (*out)[i + 1 + k];
    if (call.op == O::Call && call.arg == k) (*out)[i].op = O(fused::BuiltinCall + k - 1);
    // `isinstance(v, T)` into a local or a branch, v a local and T a name,
    // neither name one the code has a slot of.
    auto slotless = [&](uint32_t name) {
      auto it = code.slotmap.find(names[name]);
      return it == code.slotmap.end() || it->second >= nlocals;
    };
    if (k == 2 && call.op == O::Call && call.arg == 2 && i + 4 < n && names[ins.arg] == "isinstance" &&
        (*out)[i + 1].op == O::LoadLocal && (*out)[i + 2].op == O::LoadScope && (*out)[i + 2].arg < names.size() &&
        ((*out)[i + 4].op == O::StoreLocal || (*out)[i + 4].op == O::JumpIfFalse ||
         ((*out)[i + 4].op == O(fused::DupStore) && i + 6 < n && (*out)[i + 5].op == O::StoreLocal &&
          (*out)[i + 6].op == O::PopTop)) &&
        slotless(ins.arg) &&
        slotless((*out)[i + 2].arg))
      (*out)[i].op = O(fused::IsInstanceName);
  }
  // The others (`min(a[i] + 1, b)`): their Call answers from the words the
  // arguments left on the stack.
  for (uint32_t i = 0; i + 1 < n; ++i)
    if ((*out)[i].op == O(fused::LoadScopeCallee) && answers_from_words(names[(*out)[i].arg]))
      if (std::optional<uint32_t> at = call_of_callee(bytecode, i); at && (*out)[*at].op == O::Call && (*out)[*at].arg - 1 < 3)
        (*out)[*at].op = O(fused::WordsCall);
  // Lent loads in pairs, each load in one pair at most.
  for (uint32_t i = 0; i + 1 < n; ++i) {
    if ((*out)[i].op == O(fused::LoadLocalLent) && (*out)[i + 1].op == O(fused::LoadLocalLent)) {
      (*out)[i].op = O(fused::LoadLocalLentPair);
      ++i;
    }
  }
  // Two items of a list trading places through a local, where the fused
  // item read opens the sequence; its other instructions stay as they are
  // for the steps that run as written.
  for (uint32_t i = 0; i < n; ++i)
    if (uint8_t((*out)[i].op) == fused::LocalLocalItem && item_swap_at(bytecode, i, nlocals, constants.size()))
      (*out)[i].op = O(fused::ItemSwap);
  // Item reads and gets by a constant exact str, in place of the forms
  // that took them.
  auto str_const = [&](const Instruction& load) {
    if (load.op != O::LoadConst || load.arg >= constants.size() || !constants[load.arg].is(ValueTag::Object))
      return false;
    return Py_TYPE(ObjectTable::existing().peek(constants[load.arg].handle())) == &PyUnicode_Type;
  };
  // Item reads of a local that only dicts built here are stored into
  // (`groups = dict()`, `d = {1: "a"}`; a parameter never), by any other
  // key: the dict is read first (dict_item_read).
  const std::vector<uint8_t> dict_only = dict_locals(bytecode, nlocals, code.nargs);
  for (uint32_t i = 0; i + 2 < n; ++i) {
    const uint8_t op = uint8_t((*out)[i].op);
    if (op == fused::LocalLocalItem && str_const(bytecode[i + 1]))
      (*out)[i].op = O(fused::ConstKeyItem);
    else if (op == fused::LocalLocalItem && (*out)[i].arg < dict_only.size() && dict_only[(*out)[i].arg])
      (*out)[i].op = O(fused::DictItem);
    else if (op == fused::LocalCallMethod + 1 && str_const(bytecode[i + 1]) && names[bytecode[i + 2].arg >> 16] == "get")
      (*out)[i].op = O(fused::ConstKeyItem + 1);
  }
  if (code.name == "<module>")
    mark_module_blocks(*out, bytecode, nlocals, code.varnames.size(), opening_bound, !lap_runs.empty());
}

namespace {

std::string site_check(const CodeObject& code, uint32_t at, const bytecode::FusedInfo& row, uint32_t offset) {
  const auto& written = code.bytecode;
  uint32_t pc = at;
  int net = 0;
  bool whole = true;
  for (const bytecode::FusedStep& step : row.written) {
    if (step.kind == bytecode::FusedStep::Rest) {
      whole = false;
      break;
    }
    const bool loads = step.kind == bytecode::FusedStep::Args;
    uint32_t repeat = loads ? offset : 1;
    for (uint32_t k = 0; k < repeat; ++k, ++pc) {
      if (pc >= written.size())
        return fmt::format("{}: {} runs past the end of the code", at, row.name);
      bytecode::VmOpcode op = written[pc].op;
      if (loads ? op != bytecode::VmOpcode::LoadLocal && op != bytecode::VmOpcode::LoadConst : !step.admits(op))
        return fmt::format("{}: {} stands where {} is written at {}", at, row.name, bytecode::info(op).name, pc);
      auto e = bytecode::stack_effect(written[pc]);
      net += e.pushes - e.pops;
    }
  }
  if (whole && net != row.net)
    return fmt::format("{}: {} leaves the stack {:+}, its sequence {:+}", at, row.name, row.net, net);
  return {};
}

}  // namespace

std::string check_executable(const CodeObject& code) {
  const bytecode::Instruction* exec = code.executable();
  const uint32_t n = uint32_t(code.bytecode.size());
  if (uint8_t(exec[n].op) != fused::End) return fmt::format("{}: the copy does not end with End", n);
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t op = uint8_t(exec[i].op);
    const bytecode::FusedInfo* row = bytecode::fused_info(op);
    if (!row) {
      // Bounds checks turn a store beyond the locals into a PopTop and a
      // range loop over missing slots into the jump it amounts to.
      bytecode::VmOpcode w = code.bytecode[i].op;
      bool rewritten = (w == bytecode::VmOpcode::StoreLocal && op == uint8_t(bytecode::VmOpcode::PopTop)) ||
                       ((w == bytecode::VmOpcode::ForRangeInt || w == bytecode::VmOpcode::ForRangeStep) &&
                        op == uint8_t(bytecode::VmOpcode::Jump));
      if (op != uint8_t(w) && !rewritten)
        return fmt::format("{}: {} stands where {} is written", i, bytecode::info(exec[i].op).name,
                           bytecode::info(w).name);
      continue;
    }
    if (row->number == fused::End) return fmt::format("{}: End inside the code", i);
    if (auto e = site_check(code, i, *row, op - row->number); !e.empty()) return e;
  }
  return {};
}

std::string executable_listing(const CodeObject& code) {
  const bytecode::Instruction* exec = code.executable();
  std::string out;
  for (size_t i = 0; i <= code.bytecode.size(); ++i) {
    uint8_t op = uint8_t(exec[i].op);
    std::string name;
    if (const bytecode::FusedInfo* row = bytecode::fused_info(op))
      name = row->width > 1 ? fmt::format("{}/{}", row->name, op - row->number) : std::string(row->name);
    else
      name = std::string(bytecode::info(exec[i].op).name);
    out += fmt::format("{:>4}: {} {}\n", i, name, exec[i].arg);
  }
  return out;
}

}  // namespace ombrel
