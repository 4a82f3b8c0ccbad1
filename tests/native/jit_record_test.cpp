// The recorder fed instruction by instruction, the hot-loop detector, and the
// pure-call inliner.
#include <gtest/gtest.h>

#include "vm/src/jit/record/detector.hpp"
#include "vm/src/jit/record/inliner.hpp"
#include "vm/src/jit/record/recorder.hpp"
#include "vm/src/value/word.hpp"

namespace ombrel::jit {
namespace {

using bytecode::VmOpcode;
using T = TraceOpTag;

TraceOp op(T tag) { return TraceOp::plain(tag); }
TraceOp at(T tag, std::uint64_t v) { return TraceOp::with_index(tag, v); }

// Returns a copy of the operations. The trace is dereferenced without a check, so the recorder
// must still hold one when this is called.
std::vector<TraceOp> ops_of(const TraceRecorder& r) { return r.trace()->ops; }

// The third argument of record_instruction picks the numeric kind: false gives Float operations,
// true gives Int ones. A local is guarded on its first load only, so slot 1, loaded twice, has a
// single GuardFloat ahead of both loads.
TEST(JitRecorder, InstructionsBecomeTypedOperations) {
  TraceRecorder r;
  r.start_loop_trace(0, 4);
  EXPECT_TRUE(r.record_instruction(VmOpcode::LoadLocal, 1, false, 1));
  EXPECT_TRUE(r.record_instruction(VmOpcode::LoadLocal, 1, false, 2));
  // Loading one local as a float is enough to clear int_only, before any arithmetic is recorded.
  EXPECT_FALSE(r.trace()->int_only);
  r.record_instruction(VmOpcode::Mod, 0, false, 3);    // floors whatever the kind
  r.record_instruction(VmOpcode::Div, 0, true, 4);
  r.record_instruction(VmOpcode::Lt, 0, false, 5);
  r.record_instruction(VmOpcode::StoreLocal, 2, true, 6);
  r.record_instruction(VmOpcode::Nop, 0, true, 7);     // records nothing
  // With no typed operation to stand for it, GetAttr is kept as a fallback that carries its
  // opcode, and recording goes on.
  r.record_instruction(VmOpcode::GetAttr, 0, true, 8);
  r.record_instruction(VmOpcode::Return, 0, true, 9);
  // Nine instructions give nine operations: the first load gives two and the Nop none. Mod was fed
  // the float flag and is still ModInt, while Lt with the same flag becomes LtFloat.
  const std::vector<TraceOp> want = {at(T::GuardFloat, 1), at(T::LoadLocal, 1), at(T::LoadLocal, 1),
                                     op(T::ModInt), op(T::DivInt), op(T::LtFloat), at(T::StoreLocal, 2),
                                     TraceOp::fallback(VmOpcode::GetAttr), op(T::Exit)};
  EXPECT_EQ(ops_of(r), want);
  // Slots that are only stored to count as used too, and a slot loaded twice is listed once.
  EXPECT_EQ(r.trace()->used_slots, (std::vector<std::uint64_t>{1, 2}));
  // op_pcs runs parallel to ops, one position for each operation, so an instruction that records
  // two operations must add its position twice.
  EXPECT_EQ(r.trace()->op_pcs.size(), want.size());

  // Constants keep their kind; what has none cannot be compiled.
  TraceRecorder c;
  c.start_function_trace("f", 1, 1);
  c.record_const_word(word::box_small_int(-5), 0);
  c.record_const_word(word::box_double(0.5), 1);
  c.record_const_word(word::box_bool(true), 2);
  c.record_const_word(word::NIL, 3);
  // Four constants give five operations, because true needs two: the integer 1, then BoolInt. Nil
  // has no numeric form and becomes a fallback for LoadConst.
  const std::vector<TraceOp> consts = {TraceOp::const_int(-5), TraceOp::const_float(0.5), TraceOp::const_int(1),
                                       op(T::BoolInt), TraceOp::fallback(VmOpcode::LoadConst)};
  EXPECT_EQ(ops_of(c), consts);
}

TEST(JitRecorder, RangeLoopsAndJumps) {
  TraceRecorder r;
  r.start_loop_trace(10, 4);
  // The bounds let the recorder place a jump's target: 13 lies between 10 and 15 and is recorded
  // as a Jump, while 9 lies before the start and records nothing.
  r.set_bounds(10, 15);
  // var 1, stop 2, descending, exit 5
  r.record_instruction(VmOpcode::ForRangeInt, (1u << 24) | (2u << 16) | 0x8000u | 5u, true, 10);
  r.record_instruction(VmOpcode::Jump, 9, true, 11);   // to the loop's own start or before: nothing
  r.record_instruction(VmOpcode::Jump, 13, true, 12);  // forward inside
  // An inner range loop's test without the values it tests keeps the trace
  // interpreted; with them, it branches to its exit (12 + 4) and its step
  // jumps back to it.
  r.record_instruction(VmOpcode::ForRangeInt, (3u << 24) | (2u << 16) | 4u, true, 12);
  // Only slot 3 gets a new guard here, since the outer test has already guarded slot 2. Without
  // the 0x8000 bit the range ascends, so the test is LtInt where the outer one is GtInt.
  EXPECT_TRUE(r.record_inner_range((3u << 24) | (2u << 16) | 4u, true, 12));
  // The low 16 bits name the loop test to return to. Here that is 12, not the trace's start at 10,
  // so the step ends in a plain Jump to 12.
  r.record_instruction(VmOpcode::ForRangeStep, (3u << 24) | (1u << 16) | 12u, true, 13);
  // The step byte is signed, so 0xff adds -1. Its target, 10, is where the trace began, which
  // turns the closing jump into LoopBack.
  r.record_instruction(VmOpcode::ForRangeStep, (1u << 24) | (0xffu << 16) | 10u, true, 14);
  const std::vector<TraceOp> want = {
      at(T::GuardInt, 1), at(T::GuardInt, 2), at(T::LoadLocal, 1), at(T::LoadLocal, 2), op(T::GtInt),
      op(T::GuardTrue), op(T::PopTop), at(T::Jump, 13), TraceOp::fallback(VmOpcode::ForRangeInt),
      at(T::GuardInt, 3), at(T::LoadLocal, 3), at(T::LoadLocal, 2), op(T::LtInt), at(T::JumpIfFalse, 16),
      at(T::LoadLocal, 3), TraceOp::const_int(1), op(T::AddInt), at(T::StoreLocal, 3), at(T::Jump, 12),
      at(T::LoadLocal, 1), TraceOp::const_int(-1), op(T::AddInt), at(T::StoreLocal, 1), op(T::LoopBack)};
  EXPECT_EQ(ops_of(r), want);
  // Closing the loop sets the iteration count; a trace left at 0 iterations is not compiled by the
  // JIT state.
  EXPECT_EQ(r.trace()->iterations, 1u);

  TraceRecorder w;  // no bounds: a backward jump is the loop's own back edge
  w.start_loop_trace(0, 1);
  w.record_instruction(VmOpcode::Jump, 2, true, 5);
  // Target 8 is ahead of position 6, so the jump counts as forward and is recorded even though no
  // bounds were set.
  w.record_instruction(VmOpcode::Jump, 8, true, 6);
  EXPECT_EQ(ops_of(w), (std::vector<TraceOp>{at(T::Jump, 8)}));
}

TEST(JitRecorder, RecordingsEnd) {
  TraceRecorder r;
  r.start_loop_trace(0, 1);
  // push_op appends without looking at the limit, which lets the loop fill the trace to exactly
  // MAX_TRACE_OPS.
  for (std::uint64_t i = 0; i < MAX_TRACE_OPS; ++i) r.push_op(op(T::DupTop), i);
  r.record_const_int(1, 0);  // only the instruction hook checks the limit
  EXPECT_EQ(r.trace()->ops.size(), MAX_TRACE_OPS + 1);
  // The trace is already past the limit, so the hook refuses the Add and ends the recording. Both
  // active() and the recording field must drop.
  EXPECT_FALSE(r.record_instruction(VmOpcode::Add, 0, true, 0));
  EXPECT_FALSE(r.active());
  EXPECT_FALSE(r.recording);

  // A recorder that gave up can be started again. This time Raise ends the recording, and after
  // that the hook returns false because no trace is active.
  r.start_function_trace("f", 1, 1);
  EXPECT_FALSE(r.record_instruction(VmOpcode::Raise, 0, true, 0));
  EXPECT_FALSE(r.active());
  EXPECT_FALSE(r.record_instruction(VmOpcode::Add, 0, true, 0));
}

TEST(JitRecorder, CallsAndScopeVariables) {
  TraceRecorder r;
  r.start_function_trace("fib#1", 2, 1);
  // The key equals the one the trace was started with, so this is a self call even though the pure
  // flag is false. The whole key is compared, including the part after the #.
  r.record_call("fib#1", 1, false, 0);
  r.record_call("fib#2", 1, true, 1);   // same name, other code: not a self call
  // Neither a self call nor pure, so only a fallback is left.
  r.record_call("print#0", 1, false, 2);
  EXPECT_EQ(ops_of(r), (std::vector<TraceOp>{TraceOp::call_self(1), TraceOp::call_pure("fib#2", 1),
                                             TraceOp::fallback(VmOpcode::Call)}));

  TraceRecorder s;
  s.start_loop_trace(0, 2);
  // Scope variables take slots after the trace's own two: k gets slot 2 and m gets slot 3.
  EXPECT_TRUE(s.record_load_scope("k", 7, 0));
  auto [ok, slot] = s.record_store_scope("k", 1, true, 0);
  EXPECT_TRUE(ok);
  EXPECT_EQ(slot, 2u);  // the slot it was read from, not its own
  s.record_store_scope("m", 2, false, 0);
  s.record_load_scope("m", 3, 3);  // stored first: no scope guard
  // Only k is listed, because its value came from outside the trace. The first access to m was a
  // store, so whatever it held before does not matter.
  ASSERT_EQ(s.trace()->scope_vars.size(), 1u);
  EXPECT_EQ(s.trace()->scope_vars[0], (ScopeVar{"k", 7, 2}));
  EXPECT_EQ(ops_of(s), (std::vector<TraceOp>{at(T::LoadLocal, 2), at(T::StoreLocal, 2), at(T::StoreLocal, 3),
                                             at(T::LoadLocal, 3)}));
}

TEST(JitRecorder, TailSelfCalls) {
  const std::pair<std::vector<TraceOp>, bool> cases[] = {
      {{TraceOp::call_self(1), op(T::PopTop), op(T::Exit)}, true},
      {{TraceOp::call_self(1), op(T::DupTop), op(T::Exit)}, true},
      {{TraceOp::call_self(1), op(T::AddInt), op(T::Exit)}, false},
      {{TraceOp::call_self(1), op(T::PopTop)}, false},
      {{TraceOp::call_self(1)}, false},
  };
  // The pair is taken by value because marking rewrites the operations in place and the table is
  // const. A call is a tail call when one PopTop or DupTop and then Exit follow it; AddInt uses
  // the result, and a trace without Exit does not end there.
  for (auto [ops, tail] : cases) {
    mark_tail_self_calls(ops);
    EXPECT_EQ(ops[0].tag, tail ? T::TailCallSelf : T::CallSelf);
    // Changing the tag must leave the argument count as it was.
    EXPECT_EQ(ops[0].num_args(), 1u);
  }
}

// What a cache file claims is checked operation by operation against the
// instruction at its position: its kind, its slot and its constant.
TEST(JitRecorder, OperationsAreCheckedAgainstTheirInstruction) {
  using bytecode::Instruction;
  // A float constant's word is the bit pattern of the double itself, so half needs no boxing call.
  const std::uint64_t seven = word::box_small_int(7), half = std::bit_cast<std::uint64_t>(0.5);
  // True is recorded as ConstInt 1 followed by BoolInt, so each of the two must be accepted
  // against this one word.
  const std::uint64_t yes = word::prefix(1) | 1;
  // var slot 1, stop slot 2, descending; step -1 closing the loop at 4.
  const std::uint32_t range = (1u << 24) | (2u << 16) | 0x8000u | 5u, step = (1u << 24) | (0xffu << 16) | 4u;
  // constant points to the word the instruction loads and is null when there is none; a LoadConst
  // without its word is rejected.
  struct Case {
    TraceOp op;
    Instruction ins;
    const std::uint64_t* constant;
    bool ok;
  };
  // One instruction can record several operations, so each row asks whether the operation is among
  // those allowed. Add accepts AddInt and AddFloat, and a local's load accepts its guard too.
  // ToBool and Not compare with zero, so they accept a constant 0 but not 1, with Ne for ToBool
  // and Eq for Not.
  const Case cases[] = {
      {op(T::AddInt), {VmOpcode::Add, 0}, nullptr, true},
      {op(T::SubInt), {VmOpcode::Add, 0}, nullptr, false},  // an operation changed in the file
      {op(T::AddFloat), {VmOpcode::Add, 0}, nullptr, true},
      {op(T::ModInt), {VmOpcode::Mod, 0}, nullptr, true},
      {op(T::ModInt), {VmOpcode::Div, 0}, nullptr, false},
      {TraceOp::const_int(7), {VmOpcode::LoadConst, 0}, &seven, true},
      {TraceOp::const_int(8), {VmOpcode::LoadConst, 0}, &seven, false},  // a constant changed
      {TraceOp::const_float(7.0), {VmOpcode::LoadConst, 0}, &seven, false},
      {TraceOp::const_float(0.5), {VmOpcode::LoadConst, 0}, &half, true},
      {TraceOp::const_int(1), {VmOpcode::LoadConst, 0}, &yes, true},
      {op(T::BoolInt), {VmOpcode::LoadConst, 0}, &yes, true},
      {TraceOp::const_int(7), {VmOpcode::LoadConst, 0}, nullptr, false},
      {at(T::LoadLocal, 3), {VmOpcode::LoadLocal, 3}, nullptr, true},
      {at(T::GuardFloat, 3), {VmOpcode::LoadLocal, 3}, nullptr, true},
      {at(T::LoadLocal, 2), {VmOpcode::LoadLocal, 3}, nullptr, false},
      {at(T::StoreLocal, 3), {VmOpcode::LoadLocal, 3}, nullptr, false},
      {at(T::Jump, 9), {VmOpcode::Jump, 9}, nullptr, true},
      {at(T::Jump, 8), {VmOpcode::Jump, 9}, nullptr, false},
      {op(T::GuardFalse), {VmOpcode::JumpIfFalse, 9}, nullptr, true},
      // Branches, the instruction at 5: to its target on the truth it jumps
      // on, to 6 on the other, nowhere else.
      {at(T::JumpIfFalse, 9), {VmOpcode::JumpIfFalse, 9}, nullptr, true},
      {at(T::JumpIfTrue, 6), {VmOpcode::JumpIfFalse, 9}, nullptr, true},
      {at(T::JumpIfTrue, 9), {VmOpcode::JumpIfFalse, 9}, nullptr, false},
      {at(T::JumpIfFalse, 6), {VmOpcode::JumpIfFalse, 9}, nullptr, false},
      {at(T::JumpIfFalse, 6), {VmOpcode::JumpIfTrue, 9}, nullptr, true},
      {at(T::JumpIfTrue, 9), {VmOpcode::JumpIfTrue, 9}, nullptr, true},
      {at(T::JumpIfFalse, 9), {VmOpcode::JumpIfTrue, 9}, nullptr, false},
      {at(T::JumpIfFalse, 9), {VmOpcode::JumpIfFalseOrPop, 9}, nullptr, true},
      {op(T::DupTop), {VmOpcode::JumpIfFalseOrPop, 9}, nullptr, true},
      {at(T::JumpIfTrue, 9), {VmOpcode::JumpIfFalseOrPop, 9}, nullptr, false},
      {at(T::JumpIfFalse, 6), {VmOpcode::JumpIfFalseOrPop, 9}, nullptr, false},
      {at(T::JumpIfTrue, 9), {VmOpcode::JumpIfTrueOrPop, 9}, nullptr, true},
      {op(T::EqFloat), {VmOpcode::Not, 0}, nullptr, true},
      {op(T::NeFloat), {VmOpcode::Not, 0}, nullptr, false},
      {op(T::NeInt), {VmOpcode::ToBool, 0}, nullptr, true},
      {TraceOp::const_float(0.0), {VmOpcode::ToBool, 0}, nullptr, true},
      {TraceOp::const_int(1), {VmOpcode::Not, 0}, nullptr, false},
      {op(T::GtInt), {VmOpcode::ForRangeInt, range}, nullptr, true},
      {op(T::LtInt), {VmOpcode::ForRangeInt, range}, nullptr, false},
      {at(T::GuardInt, 2), {VmOpcode::ForRangeInt, range}, nullptr, true},
      {at(T::GuardInt, 3), {VmOpcode::ForRangeInt, range}, nullptr, false},
      {TraceOp::const_int(-1), {VmOpcode::ForRangeStep, step}, nullptr, true},
      {TraceOp::const_int(1), {VmOpcode::ForRangeStep, step}, nullptr, false},
      {op(T::Exit), {VmOpcode::Break, 0}, nullptr, true},
      {op(T::LoopBack), {VmOpcode::GetAttr, 0}, nullptr, false},
  };
  // Every row is checked as if its instruction stood at position 5, which is why 6 is the
  // fall-through target in the branch rows. The index is printed to identify a failing row.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(recorded_from(cases[i].op, cases[i].ins, 5, cases[i].constant), cases[i].ok) << i;
}

TEST(JitDetector, CountsOncePerKey) {
  // With a threshold of 3, the third call alone returns true, so a caller is told once that the
  // key became hot. Later calls return false while is_hot stays true.
  HotLoopDetector d(3);
  std::vector<bool> got;
  for (int i = 0; i < 5; ++i) got.push_back(d.record_call("f"));
  EXPECT_EQ(got, (std::vector<bool>{false, false, true, false, false}));
  EXPECT_TRUE(d.is_hot("f"));
  d.mark_compiled("f");
  EXPECT_FALSE(d.is_hot("f"));
  EXPECT_TRUE(d.is_compiled("f"));
  EXPECT_FALSE(d.record_call("f"));
  // g was never counted, so it adds to compiled but not to tracked. f stays tracked after
  // compiling but is no longer hot, which gives 1, 0 and 2.
  d.mark_compiled("g");
  auto s = d.stats();
  EXPECT_EQ(std::tuple(s.tracked, s.hot, s.compiled), std::tuple(1u, 0u, 2u));
  // Reset forgets the compiled marks as well as the counts, so the next call of f is its first of
  // three again.
  d.reset();
  s = d.stats();
  EXPECT_EQ(std::tuple(s.tracked, s.hot, s.compiled), std::tuple(0u, 0u, 0u));
  EXPECT_FALSE(d.record_call("f"));

  // A threshold of 0 is reached by the first call. Loops share the same table as named functions,
  // under a key built from their offset.
  HotLoopDetector zero(0);
  EXPECT_TRUE(zero.record_call("x"));
  EXPECT_TRUE(check_hot_loop(zero, 42));
  EXPECT_TRUE(zero.is_hot("offset_42"));
}

// Builds a registry entry whose trailing true is is_pure. The default complexity of 4 is low
// enough to be inlined; a test below uses 21, which is not.
PureFunction pure(std::vector<bytecode::Instruction> code, std::uint64_t nargs,
                  std::vector<std::optional<PureConst>> consts = {}, std::uint64_t complexity = 4) {
  return {std::move(code), std::move(consts), {}, nargs, complexity, true};
}

// Three slots make the inliner's new ones start at 3. Positions start at 100 so that they cannot
// be mistaken for indices into ops.
Trace calling(std::vector<TraceOp> ops) {
  Trace t;
  t.num_slots = 3;
  t.used_slots = {0};
  t.iterations = 1;
  for (std::size_t i = 0; i < ops.size(); ++i) t.push(ops[i], 100 + i);
  return t;
}

TEST(JitInliner, PureCallsBecomeBodies) {
  PureRegistry reg;
  const auto sub = pure({{VmOpcode::LoadLocal, 0}, {VmOpcode::LoadLocal, 1}, {VmOpcode::Sub, 0}, {VmOpcode::Return, 0}}, 2);
  reg.register_function("f", sub);
  // min is given the body of a subtraction on purpose: the expected MinInt shows that the built-in
  // form wins over a registered body.
  reg.register_function("min", sub);
  auto t = calling({at(T::LoadLocal, 0), TraceOp::const_int(1), TraceOp::call_pure("f", 2), TraceOp::const_int(2),
                    TraceOp::const_int(3), TraceOp::call_pure("min", 2), op(T::Exit)});
  ASSERT_TRUE(inline_pure_calls(t, reg));
  // The arguments are on the stack, last on top, so they are stored in reverse: 1 goes to slot 4,
  // then local 0 to slot 3. The body's slots 0 and 1 become 3 and 4, and its Return adds nothing,
  // since the result is already on the stack.
  const std::vector<TraceOp> want = {at(T::LoadLocal, 0), TraceOp::const_int(1), at(T::StoreLocal, 4),
                                     at(T::StoreLocal, 3), at(T::LoadLocal, 3), at(T::LoadLocal, 4), op(T::SubInt),
                                     TraceOp::const_int(2), TraceOp::const_int(3), op(T::MinInt), op(T::Exit)};
  EXPECT_EQ(t.ops, want);
  EXPECT_EQ(t.used_slots, (std::vector<std::uint64_t>{0, 3, 4}));
  // Positions stay paired: inlined code takes its call's.
  EXPECT_EQ(t.op_pcs, (std::vector<std::uint64_t>{100, 101, 102, 102, 102, 102, 102, 103, 104, 105, 106}));

  PureRegistry other;
  other.register_function("deep", pure({{VmOpcode::LoadLocal, 0}, {VmOpcode::Return, 0}}, 1, {}, 21));
  auto impure = pure({{VmOpcode::LoadLocal, 0}, {VmOpcode::Return, 0}}, 1);
  impure.is_pure = false;
  other.register_function("impure", impure);
  other.register_function("calls", pure({{VmOpcode::LoadLocal, 0}, {VmOpcode::Call, 0}, {VmOpcode::Return, 0}}, 1));
  other.register_function("konst", pure({{VmOpcode::LoadConst, 0}, {VmOpcode::Return, 0}}, 0, {std::nullopt}));
  other.register_function("early", pure({{VmOpcode::LoadLocal, 0}, {VmOpcode::Return, 0}, {VmOpcode::Nop, 0}}, 1));
  // Five were offered, but the impure one is not registered. The others are accepted even if their
  // bodies cannot be inlined, which shows only when a call is inlined.
  EXPECT_EQ(other.size(), 4u);

  // Neither call is replaced: deep is too complex, and min with three arguments has no built-in
  // form here and no entry in this registry. Leaving a call alone still counts as success.
  auto kept = calling({TraceOp::const_int(1), TraceOp::call_pure("deep", 1), TraceOp::const_int(1),
                       TraceOp::call_pure("min", 3), op(T::Exit)});
  const auto before = kept;
  ASSERT_TRUE(inline_pure_calls(kept, other));
  EXPECT_EQ(kept.ops, before.ops);

  const std::pair<std::string, std::string> errors[] = {
      {"calls", "Unsupported opcode for inlining: Call"},
      {"konst", "LoadConst: constant is not a number"},
      {"early", "Unsupported opcode for inlining: Return"},
  };
  for (const auto& [name, msg] : errors) {
    // konst takes no arguments, so the count in the call matches the registered one.
    const std::uint64_t n = name == "konst" ? 0 : 1;
    auto t2 = calling({TraceOp::const_int(1), TraceOp::call_pure(name, n), op(T::Exit)});
    const auto orig = t2;
    auto r = inline_pure_calls(t2, other);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), msg);
    // A failed inlining must leave the whole trace as it was, slots and positions included, not
    // just the operations.
    EXPECT_EQ(t2, orig);
  }
}

}  // namespace
}  // namespace ombrel::jit
