#include "engine/src/vm/code_object.hpp"

#include <Python.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/src/support/siphash.hpp"
#include "vm/src/bytecode/stack_effect.hpp"
#include "vm/src/value/string_hash.hpp"

namespace ombrel {

CodeObject::CodeObject(const CodeObject& o)
    : bytecode(o.bytecode),
      constants(o.constants),
      names(o.names),
      varnames(o.varnames),
      defaults(o.defaults),
      name(o.name),
      freevars(o.freevars),
      line_table(o.line_table),
      patterns(o.patterns),
      slotmap(o.slotmap),
      nlocals(o.nlocals),
      nargs(o.nargs),
      complexity(o.complexity),
      body_ir(o.body_ir),
      vararg_idx(o.vararg_idx),
      is_pure(o.is_pure) {
  for (Value v : constants) v.incref();
  for (Value v : defaults) v.incref();
}

CodeObject::~CodeObject() {
  for (Value v : constants) v.decref();
  for (Value v : defaults) v.decref();
}

PyObject* CodeObject::py_name(uint32_t index) const {
  PyObject*& slot = prepared().py_names[index];
  if (!slot) [[unlikely]] {
    const std::string& text = names[index];
    PyObject* s = PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
    if (!s) return nullptr;
    PyUnicode_InternInPlace(&s);
    slot = s;
  }
  return slot;
}

namespace {
// Whether the value the load at `at` pushes is read by nothing but the
// instruction `reader` accepts (given how many values lie from it up), within
// a few straight-line instructions that `passes` lets through and that only
// work above it.
template <class Reader, class Passes>
bool feeds_only(const std::vector<bytecode::Instruction>& code, uint32_t at, Reader reader, Passes passes) {
  int64_t above = 1;  // the loaded value and what lies on it
  for (size_t j = at + 1; j < code.size() && j <= at + 32; ++j) {
    const bytecode::Instruction& ins = code[j];
    if (uint8_t(ins.op) == OP_PUSH_NIL) {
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
  return feeds_only(code, at, reader, [](O op) {
    switch (op) {
      case O::LoadConst: case O::LoadLocal: case O::LoadScope: case O::GetAttr: case O::Add: case O::Sub:
      case O::Mul: case O::Div: case O::FloorDiv: case O::Mod: case O::Pow: case O::Neg: case O::Pos:
      case O::BNot: case O::Eq: case O::Ne: case O::Lt: case O::Le: case O::Gt: case O::Ge: case O::BAnd:
      case O::BOr: case O::BXor: case O::LShift: case O::RShift:
        return true;
      default:
        return false;
    }
  });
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

// Marks the blocks OP_BLOCK_ELIDED may leave out.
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
    code[i] = {O(OP_BLOCK_ELIDED), slot | (stored << 16)};
    code[j] = {O(OP_END_ELIDED), 0};
    i = j;
  }
}

// The same for a Python object read by a `+`, an item read's container or
// an item store's container or key, through instructions that run inline or
// call out only through the loop's out-of-line bodies.
bool feeds_object_operand_only(const std::vector<bytecode::Instruction>& code, uint32_t at) {
  using O = bytecode::VmOpcode;
  auto reader = [](const bytecode::Instruction& ins, int64_t above) -> std::optional<bool> {
    if (ins.op == O::Add && above <= 2) return true;
    if (ins.op == O::GetItem && ins.arg != 1 && above == 2) return true;
    if (ins.op == O::SetItem && (above == 2 || above == 3)) return true;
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
  if (uint8_t(ins.op) >= OP_PUSH_NIL) return std::nullopt;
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
    case OP_PUSH_NIL: case OP_BLOCK_ELIDED: case OP_END_ELIDED: return true;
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

// Marks the blocks OP_LOOP_BLOCK runs, into `blocks`. Runs after
// mark_elided_blocks, before any other executable form.
void mark_loop_blocks(std::vector<bytecode::Instruction>& code, uint64_t nlocals, std::vector<LoopBlock>& blocks) {
  using O = bytecode::VmOpcode;
  const size_t n = code.size();
  for (const bytecode::Instruction& ins : code)
    if (ins.op == O::MakeFunction || ins.op == O::PatchClosure) return;
  auto opens = [](const bytecode::Instruction& ins) { return ins.op == O::PushBlock || ins.op == O(OP_BLOCK_ELIDED); };
  auto closes = [](const bytecode::Instruction& ins) { return ins.op == O::PopBlock || ins.op == O(OP_END_ELIDED); };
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
    code[i] = {O(OP_LOOP_BLOCK), uint32_t(blocks.size())};
    blocks.push_back(b);
  }
}

// The field update OP_FIELD_UPDATE runs for the lent receiver at `at`, read
// from the code before any pair is fused.
std::optional<FieldUpdate> match_field_update(const std::vector<bytecode::Instruction>& code, uint32_t at,
                                              size_t names, const std::vector<Value>& constants) {
  using O = bytecode::VmOpcode;
  const size_t n = code.size();
  auto op_at = [&](size_t j) { return j < n ? code[j].op : O(OP_END); };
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
}  // namespace

const CodeObject::Prepared& CodeObject::prepare() const {
  using bytecode::Instruction;
  using O = bytecode::VmOpcode;
  uint32_t n = uint32_t(bytecode.size());
  auto clamp = [n](uint64_t target) { return uint32_t(std::min<uint64_t>(target, n)); };
  auto* prepared = new Prepared{bytecode,
                                {},
                                std::make_unique<ScopeCache[]>(names.size()),
                                std::make_unique<MethodCache[]>(names.size()),
                                std::make_unique<FieldCache[]>(names.size()),
                                std::make_unique<GlobalCache[]>(names.size()),
                                vararg_idx < 0 && nargs <= nlocals ? nargs : ~uint64_t{0}};
  prepared->py_names = std::make_unique<PyObject*[]>(names.size());
  prepared->builtin_methods = std::make_unique<BuiltinMethodCache[]>(names.size());
  prepared->module_code = name == "<module>";
  prepared->jit_gave_up = std::make_unique<std::atomic<std::uint8_t>[]>(bytecode.size());
  std::vector<Instruction>* out = &prepared->code;
  for (uint32_t i = 0; i < names.size(); ++i) {
    prepared->name_hashes.push_back(StringHash{}(names[i]));
    if (auto it = slotmap.find(names[i]); it != slotmap.end() && it->second < nlocals)
      prepared->global_cache[i].slot = it->second;
  }
  // Copying binds every count from the last required parameter on: fewer
  // arguments leave one missing (an error the general path reports), more
  // are a surplus.
  if (vararg_idx < 0 && nargs <= 8) {
    uint32_t required = 0;
    size_t first_default = nargs > defaults.size() ? nargs - defaults.size() : 0;
    for (size_t i = 0; i < nargs && i < varnames.size(); ++i)
      if (i < first_default || defaults[i - first_default].is_canary()) required = uint32_t(i + 1);
    prepared->copy_min_args = required;
    prepared->copy_arg_span = uint32_t(nargs) - required;
  }
  for (uint32_t i = 0; i < n; ++i) {
    Instruction& ins = (*out)[i];
    switch (bytecode::info(ins.op).arg) {
      case bytecode::ArgKind::Target: ins.arg = clamp(ins.arg); break;
      default: break;
    }
    switch (ins.op) {
      case O::LoadConst:
        if (ins.arg >= constants.size()) ins = {O(OP_PUSH_NIL), 0};
        break;
      case O::LoadLocal:
      case O::LoadLocalAny:
        if (ins.arg >= nlocals) ins = {O(OP_PUSH_NIL), 0};
        break;
      case O::StoreLocal:
        if (ins.arg >= nlocals) ins = {O::PopTop, 0};
        break;
      case O::ForRangeInt: {
        auto r = bytecode::unpack_for_range_int(ins.arg);
        if (r.var_slot >= nlocals || r.stop_slot >= nlocals) ins = {O::Jump, clamp(uint64_t(i) + r.exit_offset)};
        else if (uint64_t(i) + r.exit_offset > n) ins.arg = bytecode::with_range_exit(ins.arg, n - i);
        break;
      }
      case O::ForRangeStep: {
        auto r = bytecode::unpack_for_range_step(ins.arg);
        if (r.var_slot >= nlocals) ins = {O::Jump, clamp(r.loop_start)};
        else if (r.loop_start > n) ins = {O::Jump, n};
        break;
      }
      default: break;
    }
  }
  if (n >= 3 && (*out)[0].op == O::PushBlock && (*out)[0].arg >= nlocals && !((*out)[0].arg >> 31) &&
      (*out)[n - 2].op == O::PopBlock && (*out)[n - 2].arg == 0 && (*out)[n - 1].op == O::Return) {
    (*out)[0].op = O(OP_BODY_BLOCK);
    (*out)[n - 2].op = O(OP_BODY_BLOCK);
  }
  mark_elided_blocks(*out);
  mark_loop_blocks(*out, nlocals, prepared->loop_blocks);
  // Scope loads read only as a call's callee (all marked at once: a marked
  // load is no longer one the scan lets through).
  std::vector<uint32_t> callee_loads;
  for (uint32_t i = 0; i < n; ++i)
    if ((*out)[i].op == O::LoadScope && (*out)[i].arg < names.size() && feeds_call_only(*out, i))
      callee_loads.push_back(i);
  for (uint32_t i : callee_loads) (*out)[i].op = O(OP_LOAD_SCOPE_CALLEE);
  // Struct receivers lent by their local (all marked at once, as above).
  std::vector<uint32_t> receivers;
  for (uint32_t i = 0; i < n; ++i)
    if ((*out)[i].op == O::LoadLocal && feeds_set_attr_only(*out, i, names.size())) receivers.push_back(i);
  for (uint32_t i : receivers) (*out)[i].op = O(OP_LOAD_LOCAL_RECV);
  // Float field updates through those receivers.
  for (uint32_t i : receivers) {
    const size_t index = prepared->field_updates.size();
    if ((*out)[i].arg > FIELD_UPDATE_LOCAL_MASK || index > (~uint32_t{0} >> FIELD_UPDATE_INDEX_SHIFT)) continue;
    if (auto u = match_field_update(*out, i, names.size(), constants)) {
      (*out)[i] = {O(OP_FIELD_UPDATE), (*out)[i].arg | uint32_t(index) << FIELD_UPDATE_INDEX_SHIFT};
      prepared->field_updates.push_back(*u);
    }
  }
  // Method calls on a receiver and arguments read straight from locals and
  // constants; their argument loads stay as written and join no pair.
  std::vector<bool> taken(n, false);
  for (uint32_t i = 0; i + 1 < n; ++i) {
    if ((*out)[i].op != O::LoadLocal) continue;
    uint32_t k = 0;
    while (k < LOCAL_CALL_METHOD_MAX_ARGS && i + 1 + k < n &&
           ((*out)[i + 1 + k].op == O::LoadLocal || (*out)[i + 1 + k].op == O::LoadConst))
      ++k;
    if (i + 1 + k >= n) break;
    const Instruction& call = (*out)[i + 1 + k];
    if (call.op == O::CallMethod && (call.arg & 0xffff) == k && (call.arg >> 16) < names.size()) {
      (*out)[i].op = O(OP_LOCAL_CALL_METHOD + k);
      for (uint32_t j = i; j <= i + k; ++j) taken[j] = true;
      i += k;
    }
  }
  // Fusion looks only at what the checks above left: a load or store they
  // turned into another instruction takes part in no pair.
  for (uint32_t i = 0; i + 1 < n; ++i) {
    if (taken[i]) continue;
    Instruction& ins = (*out)[i];
    const Instruction& next = (*out)[i + 1];
    O third = i + 2 < n ? (*out)[i + 2].op : O(OP_END);
    if (ins.op == O::LoadLocal) {
      if (next.op == O::GetAttr && next.arg < names.size()) ins.op = O(OP_LOAD_LOCAL_ATTR);
      else if (next.op == O::StoreLocal) ins.op = O(OP_COPY_LOCAL);
      else if (next.op == O::LoadLocal && third == O::Add) ins.op = O(OP_LOCAL_LOCAL_ADD);
      else if (next.op == O::LoadLocal && third == O::Sub) ins.op = O(OP_LOCAL_LOCAL_SUB);
      else if (next.op == O::LoadLocal && third == O::Mul) ins.op = O(OP_LOCAL_LOCAL_MUL);
      else if (next.op == O::LoadLocal && third == O::GetItem && (*out)[i + 2].arg != 1)
        ins.op = O(OP_LOCAL_LOCAL_ITEM);
      else if (next.op == O::LoadConst && third == O::Add) ins.op = O(OP_LOCAL_CONST_ADD);
      else if (next.op == O::LoadConst && third == O::Sub) ins.op = O(OP_LOCAL_CONST_SUB);
      else if (next.op == O::LoadConst && third == O::Mod) ins.op = O(OP_LOCAL_CONST_MOD);
      else if (next.op == O::LoadConst && third == O::Lt && i + 3 < n && (*out)[i + 3].op == O::JumpIfFalse)
        ins.op = O(OP_LOCAL_CONST_LT_JUMP);
      else if (next.op == O::LoadConst && third == O::Lt) ins.op = O(OP_LOCAL_CONST_LT);
      else if (next.op == O::LoadConst && third == O::Eq && i + 3 < n && (*out)[i + 3].op == O::JumpIfFalse)
        ins.op = O(OP_LOCAL_CONST_EQ_JUMP);
    } else if (next.op == O::StoreLocal && (ins.op == O::Add || ins.op == O::Sub || ins.op == O::Mul ||
                                            ins.op == O::Div)) {
      ins.op = O(ins.op == O::Add   ? OP_ADD_STORE
                 : ins.op == O::Sub ? OP_SUB_STORE
                 : ins.op == O::Mul ? OP_MUL_STORE
                                    : OP_DIV_STORE);
    } else if (ins.op == O::ForIter && next.op == O::StoreLocal) {
      ins.op = O(OP_FOR_ITER_STORE);
    } else if (ins.op == O::LoadConst && next.op == O::Mod) {
      ins.op = O(OP_CONST_MOD);
    } else if (ins.op == O::LoadConst && next.op == O::PopTop) {
      ins.op = O(OP_CONST_POP);
    } else if (ins.op == O::DupTop && next.op == O::StoreLocal) {
      ins.op = O(OP_DUP_STORE);
    } else if (ins.op == O::DupTop && next.op == O::MatchPatternVM && third == O::DupTop && i + 3 < n &&
               (*out)[i + 3].op == O::JumpIfNone) {
      bool bind = i + 5 < n && (*out)[i + 4].op == O::BindMatch && (*out)[i + 5].op == O::PopTop;
      ins.op = O(bind ? OP_MATCH_ARM_BIND : OP_MATCH_ARM);
    }
  }
  // Objects lent to the `+`, item read or item store that alone reads them.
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
  for (uint32_t i : lent) (*out)[i].op = O((*out)[i].op == O::LoadLocal ? OP_LOAD_LOCAL_LENT : OP_LOAD_CONST_LENT);
  // `len` of a local, once every other form is settled: its load and call
  // stay as written for the general path.
  for (uint32_t i = 0; i + 2 < n; ++i) {
    const Instruction& ins = (*out)[i];
    if (ins.op == O(OP_LOAD_SCOPE_CALLEE) && names[ins.arg] == "len" && (*out)[i + 1].op == O::LoadLocal &&
        (*out)[i + 2].op == O::Call && (*out)[i + 2].arg == 1)
      (*out)[i].op = O(OP_LEN_LOCAL);
  }
  // Lent loads in pairs, each load in one pair at most.
  for (uint32_t i = 0; i + 1 < n; ++i) {
    if ((*out)[i].op == O(OP_LOAD_LOCAL_LENT) && (*out)[i + 1].op == O(OP_LOAD_LOCAL_LENT)) {
      (*out)[i].op = O(OP_LOAD_LOCAL_LENT_PAIR);
      ++i;
    }
  }
  prepared->frames_stay_plain = std::none_of(out->begin(), out->end(), [](const Instruction& ins) {
    switch (uint8_t(ins.op)) {
      case uint8_t(O::PushBlock): case uint8_t(O::PopBlock): case uint8_t(O::Break): case uint8_t(O::Continue):
      case uint8_t(O::SetupExcept): case uint8_t(O::SetupFinally): case uint8_t(O::PopHandler):
      case uint8_t(O::Raise): case uint8_t(O::CheckExcMatch): case uint8_t(O::LoadException):
      case uint8_t(O::ResumeUnwind): case uint8_t(O::ClearException): case uint8_t(O::MatchPattern):
      case uint8_t(O::MatchPatternVM): case uint8_t(O::MatchAssignPatternVM): case uint8_t(O::BindMatch):
      case uint8_t(O::MatchFail): case uint8_t(O::TailCall): case uint8_t(O::Breakpoint):
      case uint8_t(O::NdRecursion): case uint8_t(O::NdMap): case uint8_t(O::Broadcast): case uint8_t(O::Locals):
      case OP_MATCH_ARM: case OP_MATCH_ARM_BIND: case OP_BLOCK_ELIDED: case OP_END_ELIDED: case OP_LOOP_BLOCK:
        return true;
      default:
        return false;
    }
  });
  out->push_back({O(OP_END), 0});
  Prepared* expected = nullptr;
  if (!executable_.p.compare_exchange_strong(expected, prepared, std::memory_order_acq_rel)) {
    delete prepared;
    return *expected;
  }
  return *prepared;
}

namespace {

struct Fnv1a {
  uint64_t h = 0xcbf29ce484222325;
  void byte(uint8_t b) {
    h ^= b;
    h *= 0x100000001b3;
  }
  void le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) byte(uint8_t(v >> (8 * i)));
  }
};

}  // namespace

uint64_t CodeObject::code_hash() const {
  return code_hash_cell.get([this] {
    Fnv1a f;
    for (const bytecode::Instruction& ins : bytecode) {
      f.byte(uint8_t(ins.op));
      f.le(ins.arg, 4);
    }
    for (Value v : constants) f.le(v.bits(), 8);
    for (const std::string& n : names) {
      for (char c : n) f.byte(uint8_t(c));
      f.byte(0);
    }
    return f.h;
  });
}

std::string CodeObject::fingerprint() const {
  std::string bytes;
  bytes.reserve(bytecode.size() * 5 + name.size() + 9);
  auto le = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(char(uint8_t(v >> (8 * i))));
  };
  for (const bytecode::Instruction& ins : bytecode) {
    bytes.push_back(char(uint8_t(ins.op)));
    le(ins.arg, 4);
  }
  bytes += name;
  bytes.push_back('\xff');
  le(nargs, 8);
  return fmt::format("fn_{:016x}", siphash13_zero_key(bytes));
}

}  // namespace ombrel
