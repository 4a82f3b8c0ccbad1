/*
 * Copies, destroys and hashes compiled code records, and turns their written bytecode into the
 * form the dispatch loop runs. The first request for anything prepared goes through prepare, which
 * copies the instructions, corrects out-of-range arguments, fuses, allocates the caches and
 * derives flags about what the code can touch. The result is published once through an atomic
 * pointer and reused. The written `bytecode` stays unchanged beside it, and the hashes and most
 * flag scans read that. Instructions, names, constants and local counts must therefore be final
 * before the first such request.
 */
#include "engine/src/vm/code/code_object.hpp"

#include <Python.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/src/support/siphash.hpp"
#include "engine/src/value/object_table.hpp"
#include "vm/src/bytecode/stack_effect.hpp"
#include "vm/src/value/string_hash.hpp"

namespace ombrel {

// The code hash cell and the prepared form are left out on purpose, so the copy computes its own.
// The list is written by hand: a field added to the record but not here would silently take its
// default in copies.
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
      is_pure(o.is_pure),
      source(o.source) {
  // Copying the vectors copied bare words. Each needs a count of its own, since both records'
  // destructors will drop one; patterns see to theirs through HeldValue.
  for (Value v : constants) v.incref();
  for (Value v : defaults) v.incref();
}

CodeObject::~CodeObject() {
  for (Value v : constants) v.decref();
  for (Value v : defaults) v.decref();
  // Loads the pointer directly because prepared() would build a running form just to destroy it.
  // The module caches hold bare words whose counts must be dropped by hand; the memory goes later,
  // with `executable_`.
  if (const Prepared* p = executable_.p.load(std::memory_order_acquire))
    for (size_t i = 0; i < names.size(); ++i) {
      p->module_attrs[i].held.decref();
      p->module_attrs[i].value.decref();
    }
}

PyObject* CodeObject::py_name(uint32_t index) const {
  // A reference into the table, so the assignment below fills the cache for later calls.
  PyObject*& slot = prepared().py_names[index];
  if (!slot) [[unlikely]] {
    const std::string& text = names[index];
    PyObject* s = PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
    // A failure is not cached: the slot stays null and the next call tries again.
    if (!s) return nullptr;
    // May swap `s` for an equal string interned earlier, so the slot is filled only afterwards.
    // The table keeps that reference and never drops it.
    PyUnicode_InternInPlace(&s);
    slot = s;
  }
  return slot;
}


namespace {

// Whether instruction `op` reads, stores or binds no variable by name and
// makes no function.
bool is_plain_of_names(bytecode::VmOpcode op) {
  using O = bytecode::VmOpcode;
  // An allow list: an opcode missing here answers false, which costs its code a shortcut but never
  // claims too much. Attribute opcodes belong because they name attributes, not variables.
  switch (op) {
    case O::Add: case O::Sub: case O::Mul: case O::Div: case O::FloorDiv: case O::Mod: case O::Pow: case O::Neg:
    case O::Pos: case O::Eq: case O::Ne: case O::Lt: case O::Le: case O::Gt: case O::Ge: case O::Not: case O::BAnd:
    case O::BOr: case O::BXor: case O::BNot: case O::LShift: case O::RShift: case O::In: case O::NotIn: case O::Is:
    case O::IsNot: case O::ToBool: case O::GetAttr: case O::SetAttr: case O::GetItem: case O::SetItem:
    case O::LoadConst: case O::LoadLocal: case O::LoadLocalAny: case O::StoreLocal: case O::PopTop: case O::DupTop:
    case O::RotTwo: case O::Jump: case O::JumpIfFalse: case O::JumpIfTrue: case O::JumpIfFalseOrPop:
    case O::JumpIfTrueOrPop: case O::JumpIfNone: case O::JumpIfNotNoneOrPop: case O::Call: case O::CallMethod:
    case O::Return: case O::BuildList: case O::BuildTuple: case O::BuildSet: case O::BuildDict: case O::BuildSlice:
    case O::FormatValue: case O::BuildString: case O::UnpackSequence: case O::Nop:
    // A function's blocks save and restore its own locals; one that
    // shadows a module variable is module code's, and runs out of line.
    case O::PushBlock: case O::PopBlock: case O::Break: case O::Continue:
      return true;
    default:
      return false;
  }
}

// Whether instruction `op` may stand in a module's opening run: it cannot
// jump, open a block or handler, bind a local other than by StoreLocal, or
// push an unbound local's word.
bool opens_plainly(bytecode::VmOpcode op) {
  using O = bytecode::VmOpcode;
  // StoreLocal is absent because the scan in prepare handles it before asking. An unlisted opcode
  // ends the run early, which only leaves fewer locals known to be bound.
  switch (op) {
    case O::LoadConst: case O::LoadLocal: case O::LoadScope: case O::StoreScope: case O::DupTop: case O::PopTop:
    case O::RotTwo: case O::Nop: case O::MakeFunction: case O::MakeStruct: case O::MakeTrait: case O::MakeEnum:
    case O::MakeUnion: case O::BuildList: case O::BuildTuple: case O::BuildSet: case O::BuildDict:
    case O::BuildString: case O::FormatValue: case O::Call: case O::CallMethod: case O::GetAttr: case O::GetItem:
    case O::Add: case O::Sub: case O::Mul: case O::Div: case O::FloorDiv: case O::Mod: case O::Neg:
      return true;
    default:
      return false;
  }
}

// One of 64 bits for a name's hash.
uint64_t name_bit(size_t hash) { return uint64_t{1} << ((hash >> 7) & 63); }

}  // namespace

// The order matters: arguments are corrected before fusing, the opening scan feeds the fuser, and
// the final End goes on after the scans.
const CodeObject::Prepared& CodeObject::prepare() const {
  using bytecode::Instruction;
  using O = bytecode::VmOpcode;
  uint32_t n = uint32_t(bytecode.size());
  // Index n is where the final End will stand: with 10 instructions a target of 14 becomes 10.
  // Taking 64 bits lets callers add an offset to an index without wrapping.
  auto clamp = [n](uint64_t target) { return uint32_t(std::min<uint64_t>(target, n)); };
  // The last value is the argument count for a plain copy: 2 for two parameters with room in the
  // locals, or all ones, which no call reaches, when there are varargs or too few locals.
  auto* prepared = new Prepared{bytecode,
                                {},
                                std::make_unique<ScopeCache[]>(names.size()),
                                std::make_unique<MethodCache[]>(names.size()),
                                std::make_unique<FieldCache[]>(names.size()),
                                std::make_unique<GlobalCache[]>(names.size()),
                                vararg_idx < 0 && nargs <= nlocals ? nargs : ~uint64_t{0}};
  prepared->py_names = std::make_unique<PyObject*[]>(names.size());
  prepared->builtin_methods = std::make_unique<BuiltinMethodCache[]>(names.size());
  prepared->module_attrs = std::make_unique<ModuleAttrCache[]>(names.size());
  prepared->block_globals = std::make_unique<GlobalCache[]>(varnames.size());
  prepared->globals_names = std::make_unique<GlobalsNameCache[]>(names.size());
  prepared->field_ways = std::make_unique<FieldWays[]>(names.size());
  // Decided by the name alone, and that is also a record's default name, so a function's record
  // must be given another.
  prepared->module_code = name == "<module>";
  // At least one mark, because the function-wide JIT flags are read from index 0 even when there
  // are no instructions.
  prepared->jit_marks = std::make_unique<std::atomic<std::uint8_t>[]>(std::max<size_t>(bytecode.size(), 1));
  std::vector<Instruction>* out = &prepared->code;
  for (uint32_t i = 0; i < names.size(); ++i) {
    prepared->name_hashes.push_back(StringHash{}(names[i]));
    // A slot beyond the locals is not recorded, so the cache keeps NO_SLOT and no store by name
    // can reach past the frame.
    if (auto it = slotmap.find(names[i]); it != slotmap.end() && it->second < nlocals)
      prepared->global_cache[i].slot = it->second;
  }
  // Copying binds every count from the last required parameter on: fewer
  // arguments leave one missing (an error the general path reports), more
  // are a surplus.
  if (vararg_idx < 0 && nargs <= 8) {
    uint32_t required = 0;
    // The defaults belong to the last parameters: with 3 parameters and 1 default the first
    // optional one is 2, so `required` becomes 2 and the span 1, accepting 2 or 3 arguments. A
    // canary default counts as none and makes its parameter required.
    size_t first_default = nargs > defaults.size() ? nargs - defaults.size() : 0;
    for (size_t i = 0; i < nargs && i < varnames.size(); ++i)
      if (i < first_default || defaults[i - first_default].is_canary()) required = uint32_t(i + 1);
    prepared->copy_min_args = required;
    prepared->copy_arg_span = uint32_t(nargs) - required;
  }
  // Each instruction is replaced in place, one for one, so jump targets and line positions keep
  // their indexes.
  for (uint32_t i = 0; i < n; ++i) {
    Instruction& ins = (*out)[i];
    switch (bytecode::info(ins.op).arg) {
      case bytecode::ArgKind::Target: ins.arg = clamp(ins.arg); break;
      default: break;
    }
    switch (ins.op) {
      case O::LoadConst:
        // Still pushes exactly one word, so the stack depth the following instructions rely on is
        // unchanged.
        if (ins.arg >= constants.size()) ins = {O(fused::PushNil), 0};
        break;
      case O::LoadLocal:
      case O::LoadLocalAny:
        if (ins.arg >= nlocals) ins = {O(fused::PushNil), 0};
        break;
      case O::StoreLocal:
        // The value must still leave the stack, hence a pop and not a no-op.
        if (ins.arg >= nlocals) ins = {O::PopTop, 0};
        break;
      case O::ForRangeInt: {
        auto r = bytecode::unpack_for_range_int(ins.arg);
        // The exit is relative to this instruction: at i = 4 with offset 9 and n = 10, a missing
        // slot gives a jump to 10. With valid slots the offset is rewritten to n - i = 6 instead,
        // landing on the same End.
        if (r.var_slot >= nlocals || r.stop_slot >= nlocals) ins = {O::Jump, clamp(uint64_t(i) + r.exit_offset)};
        else if (uint64_t(i) + r.exit_offset > n) ins.arg = bytecode::with_range_exit(ins.arg, n - i);
        break;
      }
      case O::ForRangeStep: {
        auto r = bytecode::unpack_for_range_step(ins.arg);
        // Unlike the exit offset above, `loop_start` is already an instruction index, so nothing
        // is added before clamping.
        if (r.var_slot >= nlocals) ins = {O::Jump, clamp(r.loop_start)};
        else if (r.loop_start > n) ins = {O::Jump, n};
        break;
      }
      default: break;
    }
  }
  if (prepared->module_code) {
    for (const Instruction& ins : bytecode) {
      if (ins.op == O::StoreLocal) {
        // One bit per local: stores to 0 and 2 before the first jump give 5. Locals from 64 on
        // have no bit, but the scan continues past them.
        if (ins.arg < 64) prepared->opening_bound |= uint64_t{1} << ins.arg;
        continue;
      }
      // Loads, stores into the scope and the values they make, as a
      // module's opening definitions are written; anything that may jump,
      // open a block or read an unbound local word ends the run.
      if (!opens_plainly(ins.op)) break;
    }
  }
  // Also fills `loop_blocks`, `field_updates` and `lap_runs`; the lap name scan below depends on
  // the last.
  fuse(*this, *out, prepared->loop_blocks, prepared->field_updates, prepared->lap_runs, prepared->opening_bound);
  // Matches ConstKeyItem and the opcode after it in one comparison: a lower opcode gives a
  // negative difference, which turns into a huge unsigned number and fails.
  if (std::any_of(out->begin(), out->end(), [](const Instruction& ins) {
        return uint8_t(ins.op) - fused::ConstKeyItem < 2u;
      })) {
    // The fuser chose the form for exact str constants only.
    prepared->const_keys = std::make_unique<ConstKey[]>(constants.size());
    for (size_t i = 0; i < constants.size(); ++i)
      if (constants[i].is(ValueTag::Object))
        prepared->const_keys[i].key = ObjectTable::existing().peek(constants[i].handle());
  }
  // Scans the fused code, since the private block and match forms exist only there. This is a deny
  // list: an opcode not named counts as plain, so a new one that opens a block or handler must be
  // added here.
  prepared->frames_stay_plain = std::none_of(out->begin(), out->end(), [](const Instruction& ins) {
    switch (uint8_t(ins.op)) {
      case uint8_t(O::PushBlock): case uint8_t(O::PopBlock): case uint8_t(O::Break): case uint8_t(O::Continue):
      case uint8_t(O::SetupExcept): case uint8_t(O::SetupFinally): case uint8_t(O::PopHandler):
      case uint8_t(O::Raise): case uint8_t(O::CheckExcMatch): case uint8_t(O::LoadException):
      case uint8_t(O::ResumeUnwind): case uint8_t(O::ClearException): case uint8_t(O::MatchPattern):
      case uint8_t(O::MatchPatternVM): case uint8_t(O::MatchAssignPatternVM): case uint8_t(O::BindMatch):
      case uint8_t(O::MatchFail): case uint8_t(O::TailCall): case uint8_t(O::Breakpoint):
      case uint8_t(O::NdRecursion): case uint8_t(O::NdMap): case uint8_t(O::Broadcast): case uint8_t(O::Locals):
      case fused::MatchArm: case fused::MatchArmBind: case fused::BlockElided: case fused::EndElided: case fused::LoopBlock:
      case fused::ModuleBlock: case fused::ModuleBlockEnd:
        return true;
      default:
        return false;
    }
  });
  // Reads the written code because fused opcodes are not on the allow list and would make the
  // answer false.
  prepared->reads_no_names = std::all_of(bytecode.begin(), bytecode.end(), [](const Instruction& ins) {
    return is_plain_of_names(ins.op);
  });
  // The test collects hashes as it goes and stops at the first instruction that fails, so the list
  // may be partial; it is cleared below, and the bits are consulted only when the flag is true.
  prepared->reads_scope_only = std::all_of(bytecode.begin(), bytecode.end(), [&](const Instruction& ins) {
    // A raise runs out of line, where the copies are written first.
    if (ins.op == O::Raise) return true;
    if (ins.op != O::LoadScope) return is_plain_of_names(ins.op);
    if (ins.arg >= names.size()) return false;
    const size_t h = prepared->name_hashes[ins.arg];
    prepared->scope_read_bits |= name_bit(h);
    prepared->scope_reads.push_back(h);
    return true;
  });
  if (!prepared->reads_scope_only) prepared->scope_reads.clear();
  // Each lap run begins with pairs that load a local and store it under a scope name. The walk
  // takes two instructions at a time and ends at the first pair of another shape or at the end of
  // the code.
  for (const LapRun& lap : prepared->lap_runs)
    for (uint32_t pc = lap.run; pc + 1 < n && bytecode[pc].op == O::LoadLocalAny && bytecode[pc + 1].op == O::StoreScope;
         pc += 2)
      if (bytecode[pc + 1].arg < names.size()) {
        const size_t h = prepared->name_hashes[bytecode[pc + 1].arg];
        prepared->lap_name_bits |= name_bit(h);
        prepared->lap_names.push_back(h);
      }
  // Blocks restore only the locals from their first saved slot on; a
  // handler restores what blocks saved. Matches bind locals by slot, a tail
  // call replaces them all, and a closure or a view of the locals lets
  // other code write them.
  prepared->keeps_first_local =
      nargs > 0 && nlocals > 0 && std::none_of(bytecode.begin(), bytecode.end(), [](const Instruction& ins) {
        switch (ins.op) {
          case O::StoreLocal: return ins.arg == 0;
          case O::ForRangeInt: return bytecode::unpack_for_range_int(ins.arg).var_slot == 0;
          case O::ForRangeStep: return bytecode::unpack_for_range_step(ins.arg).var_slot == 0;
          case O::PushBlock: return bytecode::unpack_push_block(ins.arg).first_slot == 0;
          case O::MatchPattern: case O::MatchPatternVM: case O::MatchAssignPatternVM: case O::BindMatch:
          case O::TailCall: case O::Breakpoint: case O::MakeFunction: case O::MakeStruct: case O::MakeTrait:
          case O::MakeEnum: case O::MakeUnion: case O::PatchClosure: case O::Locals: case O::Globals:
            return true;
          default:
            return false;
        }
      });
  // Lands at index n, the place clamped jumps aim for.
  out->push_back({O(fused::End), 0});
  Prepared* expected = nullptr;
  // Two threads may prepare the same record at once. The loser deletes its copy and returns the
  // winner's, which the failed exchange left in `expected`, so callers share one set of caches.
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
  // Feeds the low byte first whatever the machine's order: 0x0102 over two bytes goes in as 02,
  // then 01.
  void le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) byte(uint8_t(v >> (8 * i)));
  }
};

}  // namespace

uint64_t CodeObject::code_hash() const {
  // Computed once and kept, so changing the record after the first request would leave the old
  // hash in place.
  return code_hash_cell.get([this] {
    Fnv1a f;
    for (const bytecode::Instruction& ins : bytecode) {
      f.byte(uint8_t(ins.op));
      f.le(ins.arg, 4);
    }
    // An object constant adds its handle, not its contents, so records with equal constants can
    // still hash differently.
    for (Value v : constants) f.le(v.bits(), 8);
    for (const std::string& n : names) {
      for (char c : n) f.byte(uint8_t(c));
      // The zero byte marks where a name ends: without it "ab", "c" and "a", "bc" would feed the
      // same bytes.
      f.byte(0);
    }
    return f.h;
  });
}

// Not cached, so each call walks the code again. The `names` list is not included: functions
// differing only in the variables they name share a fingerprint.
std::string CodeObject::fingerprint() const {
  std::string bytes;
  // Five bytes per instruction, then the name, the separator and eight bytes of nargs: three
  // instructions named "f" take 15 + 1 + 9 = 25.
  bytes.reserve(bytecode.size() * 5 + name.size() + 9);
  auto le = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(char(uint8_t(v >> (8 * i))));
  };
  for (const bytecode::Instruction& ins : bytecode) {
    bytes.push_back(char(uint8_t(ins.op)));
    le(ins.arg, 4);
  }
  bytes += name;
  // This byte never occurs in UTF-8 text, so the name cannot run into the count that follows.
  bytes.push_back('\xff');
  le(nargs, 8);
  return fmt::format("fn_{:016x}", siphash13_zero_key(bytes));
}

// Goes from the cheapest test to the dearest, and answers false when unsure, which is the answer
// that promises nothing.
bool CodeObject::reads_no_lap_names(const CodeObject& module) const {
  const Prepared& p = prepared();
  if (p.reads_no_names) return true;
  if (!p.reads_scope_only) return false;
  const Prepared& m = module.prepared();
  // Disjoint masks settle most of the work without comparing names; a module whose loops copy
  // nothing has mask 0 and always passes here.
  if (!(p.scope_read_bits & m.lap_name_bits)) return true;
  // Two names on one bit: the hashes tell them apart (equal hashes count as
  // the same name).
  for (size_t h : p.scope_reads)
    if (std::find(m.lap_names.begin(), m.lap_names.end(), h) != m.lap_names.end()) return false;
  return true;
}

}  // namespace ombrel
