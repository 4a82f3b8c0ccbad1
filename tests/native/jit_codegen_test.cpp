// Machine code for hand-written traces: results and written-back slots
// against what the VM computes.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unistd.h>

#include "core/src/arith/arith.hpp"
#include "vm/src/jit/codegen/codegen.hpp"
#include "vm/src/jit/record/function_body.hpp"
#include "vm/src/value/word.hpp"

namespace ombrel::jit {
namespace {

using T = TraceOpTag;

TraceOp local(T tag, std::uint64_t slot) { return TraceOp::with_index(tag, slot); }
TraceOp op(T tag) { return TraceOp::plain(tag); }

Trace make(std::vector<std::uint64_t> slots, std::vector<TraceOp> ops, bool function = false) {
  Trace t;
  t.is_function_trace = function;
  t.iterations = 1;
  if (function) t.func_id = "f";
  t.used_slots = std::move(slots);
  for (auto& o : ops) t.push(std::move(o), 0);
  return t;
}

std::string fmt_dir() { return "ombrel_jit_codegen_" + std::to_string(::getpid()); }

Codegen& gen() {
  static auto g = Codegen::create();
  EXPECT_TRUE(g) << g.error();
  return **g;
}

struct Run {
  std::int64_t result;
  std::vector<std::uint64_t> slots;
};

Run run(const Trace& t, std::vector<std::uint64_t> slots, std::int32_t depth = 0) {
  auto entry = gen().compile(t);
  EXPECT_TRUE(entry) << entry.error();
  if (!entry) return {};
  const auto r = (*entry)(slots.data(), depth);
  return {r, slots};
}

std::uint64_t I(std::int64_t v) { return word::box_small_int(v); }
std::uint64_t F(double d) { return word::box_double(d); }

// while i < 8: i = i + 1, with the counter in slot 0.
Trace counting_loop(std::int64_t limit) {
  return make({0}, {local(T::GuardInt, 0), local(T::LoadLocal, 0), TraceOp::const_int(1), op(T::AddInt),
                    local(T::StoreLocal, 0), local(T::LoadLocal, 0), TraceOp::const_int(limit), op(T::LtInt),
                    op(T::GuardTrue), op(T::PopTop), op(T::LoopBack)});
}

TEST(JitCodegen, IntegerLoopRunsToItsGuard) {
  // The iteration that fails the guard is given back whole: the interpreter
  // reruns it from the header, so it sees 7 and ends the loop at 8 itself.
  auto r = run(counting_loop(8), {I(5)});
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.slots[0], I(7));
}

TEST(JitCodegen, FloatLoopAccumulates) {
  // s = s + x * 0.5; x = x + 1.0 while x < 4.0; slot 2 is never touched.
  auto t = make({0, 1}, {local(T::GuardFloat, 0), local(T::GuardFloat, 1), local(T::LoadLocal, 0),
                         local(T::LoadLocal, 1), TraceOp::const_float(0.5), op(T::MulFloat), op(T::AddFloat),
                         local(T::StoreLocal, 0), local(T::LoadLocal, 1), TraceOp::const_float(1.0),
                         op(T::AddFloat), local(T::StoreLocal, 1), local(T::LoadLocal, 1),
                         TraceOp::const_float(4.0), op(T::LtFloat), op(T::GuardTrue), op(T::PopTop), op(T::LoopBack)});
  auto r = run(t, {F(0.0), F(0.0), 12345});
  EXPECT_EQ(r.result, -1);
  // Iterations with x = 0, 1, 2 completed; the fourth (x = 3) is given back.
  EXPECT_EQ(r.slots[0], F(1.5));
  EXPECT_EQ(r.slots[1], F(3.0));
  EXPECT_EQ(r.slots[2], 12345u);
}

TEST(JitCodegen, SlotsTypedByTheirStores) {
  // i = i + 1; t = i * 0.5; b = i < 3 while i < 4: t and b have no guard.
  // Each holds a word of another kind on entry, kept when no lap completes.
  auto t = make({0, 1, 2}, {local(T::GuardInt, 0), local(T::LoadLocal, 0), TraceOp::const_int(1), op(T::AddInt),
                            local(T::StoreLocal, 0), local(T::LoadLocal, 0), TraceOp::const_float(0.5),
                            op(T::MulFloat), local(T::StoreLocal, 1), local(T::LoadLocal, 0), TraceOp::const_int(3),
                            op(T::LtInt), local(T::StoreLocal, 2), local(T::LoadLocal, 1), TraceOp::const_float(1.5),
                            op(T::LtFloat), op(T::GuardTrue), op(T::PopTop), op(T::LoopBack)});
  auto r = run(t, {I(0), I(7), I(9)});
  EXPECT_EQ(r.result, -1);
  // Laps ending at i = 1 and 2 completed; the third (t = 1.5) is given back.
  EXPECT_EQ(r.slots[0], I(2));
  EXPECT_EQ(r.slots[1], F(1.0));
  EXPECT_EQ(r.slots[2], word::box_bool(true));
  auto none = run(t, {I(5), I(7), I(9)});
  EXPECT_EQ(none.slots, (std::vector<std::uint64_t>{I(5), I(7), I(9)}));
  // A later store of another kind is refused as it always was.
  auto mixed = make({0}, {TraceOp::const_float(0.5), local(T::StoreLocal, 0), TraceOp::const_int(1),
                          local(T::StoreLocal, 0), op(T::LoopBack)});
  auto m = gen().compile(mixed);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "Slot 0 changes kind");
}

// a op b with a and b in slots 0 and 1; the result in slot 2, then Exit.
Run binary(T tag, std::uint64_t a, std::uint64_t b, std::uint64_t out_word) {
  const bool fa = word::is_double(a), fb = word::is_double(b), fo = word::is_double(out_word);
  auto t = make({0, 1, 2}, {local(fa ? T::GuardFloat : T::GuardInt, 0), local(fb ? T::GuardFloat : T::GuardInt, 1),
                            local(fo ? T::GuardFloat : T::GuardInt, 2), local(T::LoadLocal, 0),
                            local(T::LoadLocal, 1), op(tag), local(T::StoreLocal, 2), op(T::Exit)},
                true);
  auto r = run(t, {a, b, out_word});
  // A function that ends with an empty stack returns the integer 0.
  if (r.result == std::int64_t(I(0))) r.result = 0;
  return r;
}

TEST(JitCodegen, ArithmeticAsTheVmComputesIt) {
  constexpr std::int64_t MAX = SMALL_INT_MAX;
  constexpr std::int64_t MIN = SMALL_INT_MIN;
  struct Case {
    T tag;
    std::uint64_t a, b, out;  // out: the slot's starting word, which fixes its kind
    std::int64_t result;
    std::uint64_t expect;     // slot 2 afterwards
  };
  const Case cases[] = {
      {T::AddInt, I(MAX - 1), I(1), I(0), 0, I(MAX)},
      {T::AddInt, I(MAX), I(1), I(0), -1, I(0)},               // leaves the small-integer range
      {T::SubInt, I(MIN), I(1), I(0), -1, I(0)},
      {T::MulInt, I(1LL << 40), I(1LL << 40), I(0), -1, I(0)},  // wraps 64 bits to 0
      {T::MulInt, I(-3), I(7), I(0), 0, I(-21)},
      {T::ModInt, I(-7), I(2), I(0), 0, I(1)},                  // floors, like the VM
      {T::ModInt, I(7), I(-2), I(0), 0, I(-1)},
      {T::ModInt, I(7), I(0), I(0), -1, I(0)},                  // the VM raises
      {T::DivInt, I(7), I(2), F(0), 0, F(3.5)},                 // true division
      {T::DivInt, I(-7), I(0), F(0), -1, F(0)},
      {T::DivFloat, F(1.0), F(-0.0), F(0), -1, F(0)},
      {T::ModInt, F(-7.5), F(2.0), F(0), 0, F(0.5)},            // floors, like the VM
      {T::ModInt, F(1.0), F(0.1), F(0), 0, F(*arith::float_mod(1.0, 0.1))},  // not 1.0 - 0.1 * 10
      {T::ModInt, F(-1.0), F(0.1), F(0), 0, F(*arith::float_mod(-1.0, 0.1))},
      {T::ModInt, F(6.0), F(-3.0), F(0), 0, F(-0.0)},            // a zero takes the divisor's sign
      {T::ModInt, I(7), F(-2.5), F(0), 0, F(*arith::float_mod(7.0, -2.5))},
      {T::AddInt, F(0.5), I(2), F(0), 0, F(2.5)},               // an int meets a float as a double
      {T::SubFloat, F(std::numeric_limits<double>::infinity()), F(std::numeric_limits<double>::infinity()), F(0),
       0, CANONICAL_NAN},                                 // a NaN result keeps the VM's NaN word
  };
  for (const auto& c : cases) {
    auto r = binary(c.tag, c.a, c.b, c.out);
    EXPECT_EQ(r.result, c.result) << tag_name(c.tag);
    EXPECT_EQ(r.slots[2], c.expect) << tag_name(c.tag);
  }
}

TEST(JitCodegen, ComparisonsAndFunctionResults) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto cmp = [&](T tag, std::uint64_t a, std::uint64_t b) {
    const bool fa = word::is_double(a), fb = word::is_double(b);
    auto t = make({0, 1}, {local(fa ? T::GuardFloat : T::GuardInt, 0), local(fb ? T::GuardFloat : T::GuardInt, 1),
                           local(T::LoadLocal, 0), local(T::LoadLocal, 1), op(tag), op(T::Exit)},
                  true);
    return run(t, {a, b}).result;
  };
  EXPECT_EQ(cmp(T::NeFloat, F(nan), F(nan)), std::int64_t(word::box_bool(true)));
  EXPECT_EQ(cmp(T::EqFloat, F(nan), F(1.0)), std::int64_t(word::box_bool(false)));
  EXPECT_EQ(cmp(T::LtInt, I(-3), I(2)), std::int64_t(word::box_bool(true)));
  EXPECT_EQ(cmp(T::GeInt, I(2), F(2.5)), std::int64_t(word::box_bool(false)));

  auto value = [](std::vector<TraceOp> ops) { return run(make({}, std::move(ops), true), {}).result; };
  EXPECT_EQ(value({TraceOp::const_int(42), op(T::Exit)}), std::int64_t(I(42)));
  EXPECT_EQ(value({TraceOp::const_int(-3), op(T::Exit)}), std::int64_t(I(-3)));
  EXPECT_EQ(value({op(T::Exit)}), std::int64_t(I(0)));
  EXPECT_EQ(value({TraceOp::const_int(SMALL_INT_MIN), op(T::AbsInt), op(T::Exit)}), -1);
  EXPECT_EQ(value({TraceOp::const_int(-4), TraceOp::const_int(9), op(T::MinInt), op(T::Exit)}), std::int64_t(I(-4)));
  EXPECT_EQ(value({TraceOp::const_int(-4), op(T::BoolInt), op(T::Exit)}), std::int64_t(word::box_bool(true)));
}

TEST(JitCodegen, DepthLimitAndGuards) {
  auto t = make({0}, {local(T::GuardInt, 0), local(T::LoadLocal, 0), op(T::GuardFalse), op(T::Exit)}, true);
  EXPECT_EQ(run(t, {I(0)}, MAX_TRACE_DEPTH).result, std::int64_t(I(0)));
  auto deep = run(t, {I(0)}, MAX_TRACE_DEPTH + 1);
  EXPECT_EQ(deep.result, TRACE_TOO_DEEP);
  EXPECT_EQ(run(t, {I(5)}).result, -1);  // the guard fails
  // A slot the trace only reads keeps its word: a boolean stays a boolean.
  auto kept = run(t, {word::box_bool(false)});
  EXPECT_EQ(kept.result, std::int64_t(I(0)));
  EXPECT_EQ(kept.slots[0], word::box_bool(false));
  // A guard as the last operation never reaches an exit of its own.
  auto last = make({}, {TraceOp::const_int(1), op(T::GuardTrue)}, true);
  EXPECT_EQ(run(last, {}).result, -1);
  // Running off the end is the normal exit.
  EXPECT_EQ(run(make({}, {TraceOp::const_int(3)}, true), {}).result, std::int64_t(I(3)));
}

TEST(JitCodegen, UntranslatableTracesGiveAnError) {
  const std::pair<Trace, std::string_view> cases[] = {
      {make({}, {TraceOp::fallback(bytecode::VmOpcode::GetAttr), op(T::Exit)}), "Trace is not compilable"},
      {make({}, {TraceOp::call_pure("f", 0), op(T::Exit)}), "CallPure not inlined before codegen"},
      {make({}, {op(T::AbsInt)}), "Stack underflow during unary builtin analysis"},
      {make({}, {TraceOp::const_int(1), op(T::MinInt)}), "Stack underflow during MinInt/MaxInt analysis"},
      {make({}, {op(T::PopTop)}), "Stack underflow during analysis"},
      {make({}, {}), "Trace has no operations"},
      {make({}, {local(T::LoadLocal, 0), op(T::LoopBack)}), "Stack height mismatch at loop header"},
      // A function's guard leaves at height 1; a break with an empty stack
      // cannot share that exit (a loop's exits drop the stack: they may).
      {make({}, {TraceOp::const_int(1), op(T::GuardTrue), op(T::PopTop), op(T::Break)}, true),
       "Stack height mismatch at exit"},
      {make({}, {TraceOp::const_int(1), TraceOp::call_self(1), op(T::Exit)}),
       "CallSelf in non-function trace (loop traces don't support recursion)"},
      {make({}, {TraceOp::const_int(1), local(T::StoreScope, 4), op(T::LoopBack)}),
       "StoreScope is not compiled: its store would be lost"},
      {make({}, {TraceOp::const_int(1), TraceOp::const_int(2), TraceOp::call_builtin(0, 2), op(T::Exit)}, true),
       "float() with 2 arguments is not compiled"},
      // A function's own range loop would restart the function.
      {make({}, {op(T::LoopBack)}, true), "Loop back in a function trace"},
      {make({}, {local(T::LoadLocal, 3), op(T::Exit)}), "Unknown local slot: 3"},
      {make({0}, {local(T::LoadLocal, 0), op(T::Exit)}), "Slot 0 has no type guard"},
      // A float into an integer slot, a comparison into an integer slot.
      {make({0}, {local(T::GuardInt, 0), TraceOp::const_float(1.5), local(T::StoreLocal, 0), op(T::Exit)}),
       "Slot 0 changes kind"},
      {make({0}, {local(T::GuardInt, 0), TraceOp::const_int(1), TraceOp::const_int(2), op(T::LtInt),
                  local(T::StoreLocal, 0), op(T::Exit)}),
       "Slot 0 changes kind"},
      {make({}, {TraceOp::const_int(1), op(T::LoopBack)}), "Stack height mismatch at loop header"},
  };
  Trace idle = make({}, {op(T::Exit)});
  idle.iterations = 0;
  EXPECT_EQ(gen().compile(idle).error(), "Trace is not compilable");
  for (const auto& [t, msg] : cases) {
    auto r = gen().compile(t);
    ASSERT_FALSE(r) << msg;
    EXPECT_EQ(r.error(), msg);
  }
}


// Operations with their instruction positions, for traces that jump.
Trace with_pcs(std::vector<std::pair<TraceOp, std::uint64_t>> ops, std::vector<std::uint64_t> slots,
               bool function, std::uint64_t params = 0) {
  Trace t = make(std::move(slots), {}, function);
  t.num_params = params;
  for (auto& [o, pc] : ops) t.push(std::move(o), pc);
  return t;
}

TEST(JitCodegen, BranchesJoinInsideTheTrace) {
  // r = (x < 0) ? 0 - x : x; return r * 2. Slot 1 has no guard: the stores
  // on both paths type it.
  auto t = with_pcs({{local(T::GuardInt, 0), 0}, {local(T::LoadLocal, 0), 1}, {TraceOp::const_int(0), 2},
                     {op(T::LtInt), 3}, {local(T::JumpIfFalse, 10), 4}, {TraceOp::const_int(0), 5},
                     {local(T::LoadLocal, 0), 6}, {op(T::SubInt), 7}, {local(T::StoreLocal, 1), 8},
                     {local(T::Jump, 12), 9}, {local(T::LoadLocal, 0), 10}, {local(T::StoreLocal, 1), 11},
                     {local(T::LoadLocal, 1), 12}, {TraceOp::const_int(2), 13}, {op(T::MulInt), 14},
                     {op(T::Exit), 15}},
                    {0, 1}, true, 1);
  EXPECT_EQ(run(t, {I(-4), I(0)}).result, std::int64_t(I(8)));
  EXPECT_EQ(run(t, {I(5), I(0)}).result, std::int64_t(I(10)));

  // while i < 10: if i % 2 == 0: s = s + i else: s = s - 1; i = i + 1
  auto loop = with_pcs({{local(T::GuardInt, 0), 0}, {local(T::GuardInt, 1), 0}, {local(T::LoadLocal, 0), 1},
                        {TraceOp::const_int(10), 2}, {op(T::LtInt), 3}, {op(T::GuardTrue), 4}, {op(T::PopTop), 4},
                        {local(T::LoadLocal, 0), 5}, {TraceOp::const_int(2), 6}, {op(T::ModInt), 7},
                        {TraceOp::const_int(0), 8}, {op(T::EqInt), 9}, {local(T::JumpIfFalse, 17), 10},
                        {local(T::LoadLocal, 1), 11}, {local(T::LoadLocal, 0), 12}, {op(T::AddInt), 13},
                        {local(T::StoreLocal, 1), 14}, {local(T::Jump, 21), 15}, {local(T::LoadLocal, 1), 17},
                        {TraceOp::const_int(1), 18}, {op(T::SubInt), 19}, {local(T::StoreLocal, 1), 20},
                        {local(T::LoadLocal, 0), 21}, {TraceOp::const_int(1), 22}, {op(T::AddInt), 23},
                        {local(T::StoreLocal, 0), 24}, {op(T::LoopBack), 25}},
                       {0, 1}, false);
  auto r = run(loop, {I(0), I(0)});
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.slots[0], I(10));
  EXPECT_EQ(r.slots[1], I(15));

  // A jump out of the recorded region leaves the loop to the interpreter
  // with the iteration undone.
  auto out = with_pcs({{local(T::GuardInt, 0), 0}, {local(T::LoadLocal, 0), 1}, {TraceOp::const_int(1), 2},
                       {op(T::AddInt), 3}, {local(T::StoreLocal, 0), 4}, {local(T::LoadLocal, 0), 5},
                       {TraceOp::const_int(3), 6}, {op(T::EqInt), 7}, {local(T::JumpIfTrue, 99), 8},
                       {op(T::LoopBack), 9}},
                      {0}, false);
  auto o = run(out, {I(0)});
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.slots[0], I(2));
}

// fib(n): n < 2 ? n : fib(n - 1) + fib(n - 2), with `step` in place of 1 so
// two versions under one name differ.
Trace fib(std::int64_t step = 1) {
  return with_pcs({{local(T::GuardInt, 0), 0}, {local(T::LoadLocal, 0), 1}, {TraceOp::const_int(2), 2},
                   {op(T::LtInt), 3}, {local(T::JumpIfFalse, 7), 4}, {local(T::LoadLocal, 0), 5}, {op(T::Exit), 6},
                   {local(T::LoadLocal, 0), 7}, {TraceOp::const_int(1), 8}, {op(T::SubInt), 9},
                   {TraceOp::call_self(1), 10}, {local(T::LoadLocal, 0), 11}, {TraceOp::const_int(2), 12},
                   {op(T::SubInt), 13}, {TraceOp::call_self(1), 14}, {op(T::AddInt), 15},
                   {TraceOp::const_int(step - 1), 16}, {op(T::AddInt), 17}, {op(T::Exit), 18}},
                  {0}, true, 1);
}

// sum(n, acc): n == 0 ? acc : sum(n - 1, acc + n), as a call or a tail call.
Trace sum(bool tail) {
  return with_pcs({{local(T::GuardInt, 0), 0}, {local(T::GuardInt, 1), 0}, {local(T::GuardInt, 2), 0},
                   {local(T::LoadLocal, 0), 1}, {TraceOp::const_int(0), 2}, {op(T::EqInt), 3},
                   {local(T::JumpIfFalse, 7), 4}, {local(T::LoadLocal, 1), 5}, {op(T::Exit), 6},
                   {local(T::LoadLocal, 0), 7}, {TraceOp::const_int(1), 8}, {op(T::SubInt), 9},
                   {local(T::LoadLocal, 1), 10}, {local(T::LoadLocal, 0), 11}, {op(T::AddInt), 12},
                   {TraceOp::call_self(2, tail), 13}, {op(T::Exit), 14}},
                  {0, 1, 2}, true, 2);
}

TEST(JitCodegen, SelfCallsAndMemo) {
  EXPECT_EQ(run(fib(), {I(25)}).result, std::int64_t(I(75025)));
  // Memoised: fib(60) in linear time.
  EXPECT_EQ(run(fib(), {I(60)}).result, std::int64_t(I(1548008755920)));
  // Each compiled function keeps its own results, whatever its name.
  auto f1 = gen().compile(fib(1));
  auto f2 = gen().compile(fib(2));
  ASSERT_TRUE(f1 && f2);
  std::uint64_t a[] = {I(10)}, b[] = {I(10)};
  EXPECT_EQ((*f1)(a, 0), std::int64_t(I(55)));
  EXPECT_EQ((*f2)(b, 0), std::int64_t(I(143)));

  // Plain calls: depth 9000 runs, depth past the limit gives the call back,
  // saying why from every level.
  EXPECT_EQ(run(sum(false), {I(9000), I(0), I(7)}).result, std::int64_t(I(9000 * 9001 / 2)));
  EXPECT_EQ(run(sum(false), {I(10001), I(0), I(7)}).result, TRACE_TOO_DEEP);
  // A tail call is a jump: no depth, and slot 2 is no parameter.
  auto tail = run(sum(true), {I(60000), I(0), I(7)}, 3);
  EXPECT_EQ(tail.result, std::int64_t(I(1800030000)));
  EXPECT_EQ(tail.slots[2], I(7));
  // Past 65,536 laps the VM's own entry gets the next call's arguments back
  // and enters again; a deeper one gives the call back.
  auto entry = gen().compile(sum(true));
  ASSERT_TRUE(entry) << entry.error();
  std::vector<std::uint64_t> s = {I(100000), I(0), I(7)};
  EXPECT_EQ((*entry)(s.data(), 0), TRACE_RESUME);
  std::int64_t acc = 0;
  for (std::int64_t i = 0; i <= LOOP_LAPS_PER_ENTRY; ++i) acc += 100000 - i;
  EXPECT_EQ(s, (std::vector<std::uint64_t>{I(100000 - LOOP_LAPS_PER_ENTRY - 1), I(acc), I(7)}));
  EXPECT_EQ((*entry)(s.data(), 0), std::int64_t(I(5000050000)));
  EXPECT_EQ(run(sum(true), {I(100000), I(0), I(7)}, 1).result, -1);
  // A sum past the small-integer range side-exits and the call is rerun.
  EXPECT_EQ(run(sum(true), {I(SMALL_INT_MAX), I(SMALL_INT_MAX), I(0)}).result, -1);
}

// A function's body from its bytecode, name 0 loading the function itself.
FunctionBody body(std::vector<bytecode::Instruction> code, std::vector<std::uint64_t> constants,
                  std::uint64_t nargs = 1, std::vector<bool> float_params = {false}) {
  FunctionBody b;
  b.func_id = "body";
  b.code = std::move(code);
  b.constants = std::move(constants);
  b.self_names = {true, false};
  b.nargs = nargs;
  b.nlocals = nargs;
  b.float_params = std::move(float_params);
  return b;
}

using bytecode::VmOpcode;
using Ins = bytecode::Instruction;

// fib as the compiler writes it: both branches, blocks and self calls by name.
const std::vector<Ins> FIB = {
    {VmOpcode::PushBlock, 1}, {VmOpcode::LoadLocal, 0}, {VmOpcode::LoadConst, 0}, {VmOpcode::Lt, 0},
    {VmOpcode::JumpIfFalse, 7}, {VmOpcode::LoadLocal, 0}, {VmOpcode::Jump, 18}, {VmOpcode::LoadScope, 0},
    {VmOpcode::LoadLocal, 0}, {VmOpcode::LoadConst, 1}, {VmOpcode::Sub, 0}, {VmOpcode::Call, 1},
    {VmOpcode::LoadScope, 0}, {VmOpcode::LoadLocal, 0}, {VmOpcode::LoadConst, 0}, {VmOpcode::Sub, 0},
    {VmOpcode::Call, 1}, {VmOpcode::Add, 0}, {VmOpcode::PopBlock, 0}, {VmOpcode::Return, 0}};

TEST(JitCodegen, WholeFunctionBodies) {
  auto fib = translate_function_body(body(FIB, {I(2), I(1)}));
  ASSERT_TRUE(fib) << fib.error();
  for (auto [n, want] : {std::pair<int, std::int64_t>{0, 0}, {1, 1}, {2, 1}, {30, 832040}, {60, 1548008755920}})
    EXPECT_EQ(run(*fib, {I(n)}).result, std::int64_t(I(want))) << n;
  // A float parameter and float results; a boolean constant keeps its kind.
  const std::vector<Ins> halve = {{VmOpcode::LoadLocal, 0}, {VmOpcode::LoadConst, 0}, {VmOpcode::Lt, 0},
                                  {VmOpcode::JumpIfFalse, 6}, {VmOpcode::LoadLocal, 0}, {VmOpcode::Return, 0},
                                  {VmOpcode::LoadLocal, 0}, {VmOpcode::LoadConst, 0}, {VmOpcode::Div, 0},
                                  {VmOpcode::Return, 0}};
  auto h = translate_function_body(body(halve, {F(2.0)}, 1, {true}));
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(run(*h, {F(9.0)}).result, std::int64_t(F(4.5)));
  EXPECT_EQ(run(*h, {F(-0.5)}).result, std::int64_t(F(-0.5)));
  auto yes = translate_function_body(body({{VmOpcode::LoadConst, 0}, {VmOpcode::Return, 0}}, {word::box_bool(true)}));
  ASSERT_TRUE(yes) << yes.error();
  EXPECT_EQ(run(*yes, {I(1)}).result, std::int64_t(word::box_bool(true)));

  // Two parameters, no memo: past its budget of self calls the entry gives
  // the call back, so that the interpreter can take an interrupt.
  const std::vector<Ins> doubling = {
      {VmOpcode::LoadLocal, 0}, {VmOpcode::LoadConst, 0}, {VmOpcode::Lt, 0}, {VmOpcode::JumpIfFalse, 6},
      {VmOpcode::LoadLocal, 1}, {VmOpcode::Return, 0}, {VmOpcode::LoadScope, 0}, {VmOpcode::LoadLocal, 0},
      {VmOpcode::LoadConst, 0}, {VmOpcode::Sub, 0}, {VmOpcode::LoadLocal, 1}, {VmOpcode::Call, 2},
      {VmOpcode::LoadScope, 0}, {VmOpcode::LoadLocal, 0}, {VmOpcode::LoadConst, 0}, {VmOpcode::Sub, 0},
      {VmOpcode::LoadLocal, 1}, {VmOpcode::Call, 2}, {VmOpcode::Add, 0}, {VmOpcode::Return, 0}};
  auto d = translate_function_body(body(doubling, {I(1)}, 2, {false, false}));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(run(*d, {I(20), I(3)}).result, std::int64_t(I(3 << 20)));
  EXPECT_EQ(run(*d, {I(25), I(3)}).result, -1);
  // Fewer arguments than parameters: the interpreter's error, or defaults.
  auto fewer = doubling;
  fewer[10] = {VmOpcode::Nop, 0};
  fewer[11] = {VmOpcode::Call, 1};
  EXPECT_FALSE(translate_function_body(body(fewer, {I(1)}, 2, {false, false})));

  // A call in tail position replaces the frame: a jump back to the start.
  const std::vector<Ins> count = {
      {VmOpcode::PushBlock, 2}, {VmOpcode::LoadLocal, 0}, {VmOpcode::LoadConst, 0}, {VmOpcode::Eq, 0},
      {VmOpcode::JumpIfFalse, 7}, {VmOpcode::LoadLocal, 1}, {VmOpcode::Jump, 15}, {VmOpcode::LoadScope, 0},
      {VmOpcode::LoadLocal, 0}, {VmOpcode::LoadConst, 1}, {VmOpcode::Sub, 0}, {VmOpcode::LoadLocal, 1},
      {VmOpcode::LoadLocal, 0}, {VmOpcode::Add, 0}, {VmOpcode::TailCall, 2}, {VmOpcode::PopBlock, 0},
      {VmOpcode::Return, 0}};
  auto c = translate_function_body(body(count, {I(0), I(1)}, 2, {false, false}));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(run(*c, {I(1000), I(0)}).result, std::int64_t(I(500500)));
  auto resumed = run(*c, {I(70000), I(0)});
  EXPECT_EQ(resumed.result, TRACE_RESUME);
  EXPECT_EQ(run(*c, resumed.slots).result, std::int64_t(I(70000LL * 70001 / 2)));
  auto one = count;
  one[11] = {VmOpcode::Nop, 0};
  one[12] = {VmOpcode::Nop, 0};
  one[13] = {VmOpcode::Nop, 0};
  one[14] = {VmOpcode::TailCall, 1};
  EXPECT_FALSE(translate_function_body(body(one, {I(0), I(1)}, 2, {false, false})));
}

TEST(JitCodegen, WholeFunctionBodiesCallPureFunctionsByName) {
  // fib's body with its second self call replaced by one of `g`, a pure
  // function: a CallPure for the inliner, in tail position too.
  auto code = FIB;
  code[12] = {VmOpcode::LoadScope, 1};
  auto b = body(code, {I(2), I(1)});
  EXPECT_FALSE(translate_function_body(b));  // `g` is no pure function
  b.pure_names = {"", "g"};
  std::vector<std::uint32_t> self, pure;
  auto t = translate_function_body(b, &self, &pure);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(self, std::vector<std::uint32_t>{0});
  EXPECT_EQ(pure, std::vector<std::uint32_t>{1});
  EXPECT_EQ(std::count_if(t->ops.begin(), t->ops.end(),
                          [](const TraceOp& o) { return o.tag == T::CallPure && o.text == "g" && o.num_args() == 1; }),
            1);
  code[16] = {VmOpcode::TailCall, 1};
  b.code = code;
  t = translate_function_body(b);
  ASSERT_TRUE(t) << t.error();
  auto at = std::find_if(t->ops.begin(), t->ops.end(), [](const TraceOp& o) { return o.tag == T::CallPure; });
  ASSERT_NE(at, t->ops.end());
  EXPECT_EQ((at + 1)->tag, T::Exit);
}

TEST(JitCodegen, WholeFunctionBodiesRefused) {
  auto with = [](std::size_t at, Ins ins) {
    auto code = FIB;
    code[at] = ins;
    return translate_function_body(body(code, {I(2), I(1)}));
  };
  const std::pair<std::size_t, Ins> cases[] = {
      {6, {VmOpcode::Jump, 1}},         // a loop
      {6, {VmOpcode::Jump, 40}},        // out of the body
      {7, {VmOpcode::LoadScope, 1}},    // a name that is not the function
      {9, {VmOpcode::LoadConst, 5}},    // no such constant
      {10, {VmOpcode::GetAttr, 0}},     // no arithmetic
      {11, {VmOpcode::Call, 2}},        // arguments the function value does not match
      {13, {VmOpcode::PopTop, 0}},      // the waiting function value would be taken
      {13, {VmOpcode::StoreLocal, 3}},  // beyond the locals
  };
  for (const auto& [at, ins] : cases) EXPECT_FALSE(with(at, ins)) << at;
  // A local stored in a block and read after it: the block's end gave the
  // slot its earlier value back, which compiled code does not.
  const std::vector<Ins> block = {{VmOpcode::PushBlock, 1}, {VmOpcode::LoadLocal, 0}, {VmOpcode::StoreLocal, 1},
                                  {VmOpcode::LoadLocal, 1}, {VmOpcode::PopBlock, 0}, {VmOpcode::LoadLocal, 1},
                                  {VmOpcode::Return, 0}};
  auto two = body(block, {});
  two.nlocals = 2;
  EXPECT_FALSE(translate_function_body(two));
  two.code[5] = {VmOpcode::Nop, 0};  // the value read inside the block is the result
  auto ok = translate_function_body(two);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(run(*ok, {I(4), I(0)}).result, std::int64_t(I(4)));
  two.code[0] = {VmOpcode::PushBlock, 0x80000001u};  // shadows a global
  EXPECT_FALSE(translate_function_body(two));
  // A branch joining while a function value waits for its call.
  auto code = FIB;
  code[4] = {VmOpcode::JumpIfFalse, 9};
  EXPECT_FALSE(translate_function_body(body(code, {I(2), I(1)})));
  EXPECT_FALSE(translate_function_body(body(FIB, {I(2), word::box(2, 0)})));
}

TEST(JitCodegen, FloatBuiltin) {
  auto call = [](std::vector<TraceOp> args, std::uint8_t n) {
    args.push_back(TraceOp::call_builtin(0, n));
    args.push_back(op(T::Exit));
    return run(make({}, std::move(args), true), {}).result;
  };
  EXPECT_EQ(call({TraceOp::const_int(3)}, 1), std::int64_t(F(3.0)));
  EXPECT_EQ(call({TraceOp::const_int(-7)}, 1), std::int64_t(F(-7.0)));
  EXPECT_EQ(call({TraceOp::const_float(2.5)}, 1), std::int64_t(F(2.5)));
  EXPECT_EQ(call({}, 0), std::int64_t(F(0.0)));
}

TEST(JitCodegen, MachineCodeOutlivesTheProcess) {
  const auto dir = std::filesystem::temp_directory_path() / fmt_dir();
  std::filesystem::remove_all(dir);
  auto trace = counting_loop(100);
  auto compile_in = [&](std::uint64_t expect_hits) {
    auto g = Codegen::create(dir);
    ASSERT_TRUE(g) << g.error();
    auto entry = (*g)->compile(trace);
    ASSERT_TRUE(entry) << entry.error();
    std::uint64_t slots[] = {I(0)};
    EXPECT_EQ((*entry)(slots, 0), -1);
    EXPECT_EQ(slots[0], I(99));
    EXPECT_EQ((*g)->stats().object_cache_hits, expect_hits);
  };
  compile_in(0);
  compile_in(1);
  // A damaged object is a miss, and the code is made again.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(40);
    f.put('\x5a');
  }
  compile_in(0);
  compile_in(1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ombrel::jit
