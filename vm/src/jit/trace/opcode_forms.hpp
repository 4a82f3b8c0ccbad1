#pragma once
// Where a VM instruction becomes a trace operation: one row per opcode the
// JIT knows, read by the recorder, the check of a trace file against the
// running code, the translator of whole function bodies, the inliner and the
// VM's recording hook. An instruction that is one typed operation names its
// integer and float forms here and nowhere else; the rest say how recording
// treats them, and the step that records them is the recorder's own.
//
// Builtin functions a trace computes in place of a call are listed here too,
// by name and argument count.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "vm/src/bytecode/opcode.hpp"
#include "vm/src/jit/trace/trace.hpp"

namespace ombrel::jit {

enum class Recording : std::uint8_t {
  // Not listed: a `Fallback` that says nothing of the operands' kinds.
  Unlisted,
  // One operation, its form chosen by whether the operands are integers.
  Op,
  // Recorded by a step of its own (slots, jumps, range loops).
  Own,
  // Records nothing here: the VM's hook records it with the values it sees,
  // or it does nothing a trace keeps.
  Silent,
  // A `Fallback` on objects: the trace is no longer integer-only.
  Object,
  // Leaves the traced code: `Exit`.
  Exit,
  // Handles exceptions: the recording ends.
  Abort,
};

struct OpcodeForm {
  Recording how = Recording::Unlisted;
  TraceOpTag int_tag = TraceOpTag::Exit;
  TraceOpTag float_tag = TraceOpTag::Exit;

  // Whether the operands' kind picks the form (Mod, PopTop and DupTop have one).
  constexpr bool typed() const { return how == Recording::Op && int_tag != float_tag; }
  constexpr TraceOpTag tag(bool is_int) const { return is_int ? int_tag : float_tag; }
};

inline constexpr auto OPCODE_FORMS = [] {
  using O = bytecode::VmOpcode;
  using T = TraceOpTag;
  std::array<OpcodeForm, bytecode::OPCODE_COUNT + 1> t{};
  auto op = [&](O o, T int_tag, T float_tag) { t[std::uint8_t(o)] = {Recording::Op, int_tag, float_tag}; };
  auto rows = [&](Recording how, std::initializer_list<O> ops) {
    for (O o : ops) t[std::uint8_t(o)] = {how, T::Exit, T::Exit};
  };
  op(O::Add, T::AddInt, T::AddFloat);
  op(O::Sub, T::SubInt, T::SubFloat);
  op(O::Mul, T::MulInt, T::MulFloat);
  op(O::Div, T::DivInt, T::DivFloat);
  // The code generator floors by the operands' kinds, whatever the tag says.
  op(O::Mod, T::ModInt, T::ModInt);
  op(O::Eq, T::EqInt, T::EqFloat);
  op(O::Ne, T::NeInt, T::NeFloat);
  op(O::Lt, T::LtInt, T::LtFloat);
  op(O::Le, T::LeInt, T::LeFloat);
  op(O::Gt, T::GtInt, T::GtFloat);
  op(O::Ge, T::GeInt, T::GeFloat);
  op(O::PopTop, T::PopTop, T::PopTop);
  op(O::DupTop, T::DupTop, T::DupTop);
  rows(Recording::Own, {O::LoadLocal, O::StoreLocal, O::Jump, O::ForRangeInt, O::ForRangeStep});
  rows(Recording::Exit, {O::Return, O::Break, O::Continue, O::Halt});
  rows(Recording::Abort,
       {O::SetupExcept, O::SetupFinally, O::PopHandler, O::Raise, O::ResumeUnwind, O::ClearException});
  rows(Recording::Silent, {O::Nop, O::LoadConst, O::LoadScope, O::StoreScope, O::LoadGlobal, O::RotTwo,
                           O::JumpIfFalse, O::JumpIfTrue, O::Call, O::PushBlock, O::PopBlock});
  rows(Recording::Object, {O::GetAttr, O::SetAttr, O::GetItem, O::SetItem, O::Broadcast, O::GetIter, O::ForIter,
                           O::CallKw, O::TailCall, O::BuildList, O::BuildTuple, O::BuildDict});
  return t;
}();

constexpr const OpcodeForm& opcode_form(bytecode::VmOpcode op) {
  static_assert(sizeof(bytecode::VmOpcode) == 1);
  return std::uint8_t(op) < OPCODE_FORMS.size() ? OPCODE_FORMS[std::uint8_t(op)] : OPCODE_FORMS[0];
}

// A builtin called with `argc` arguments that a trace computes itself.
struct BuiltinForm {
  std::string_view name;
  std::uint8_t argc = 0;
  TraceOpTag tag = TraceOpTag::Exit;  // `CallBuiltinPure`: a call of the builtin `builtin_id`
  std::uint8_t builtin_id = 0;

  TraceOp op() const {
    return tag == TraceOpTag::CallBuiltinPure ? TraceOp::call_builtin(builtin_id, argc) : TraceOp::plain(tag);
  }
};

inline constexpr std::array<BuiltinForm, 7> BUILTIN_FORMS = {{
    {"round", 1, TraceOpTag::RoundInt},
    {"bool", 1, TraceOpTag::BoolInt},
    {"abs", 1, TraceOpTag::AbsInt},
    {"min", 2, TraceOpTag::MinInt},
    {"max", 2, TraceOpTag::MaxInt},
    {"int", 1, TraceOpTag::IntCastInt},
    {"float", 1, TraceOpTag::CallBuiltinPure, 0},
}};

}  // namespace ombrel::jit
