// Machine code for hand-written traces: results and written-back slots
// against what the VM computes.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "core/src/jit/codegen/codegen.hpp"
#include "vm/src/value/word.hpp"

namespace ombrel::jit {
namespace {

using T = TraceOpTag;

TraceOp local(T tag, std::uint64_t slot) { return TraceOp::with_index(tag, slot); }
TraceOp op(T tag) { return TraceOp::plain(tag); }

Trace make(std::vector<std::uint64_t> slots, std::vector<TraceOp> ops, bool function = false) {
  Trace t;
  t.is_function_trace = function;
  t.used_slots = std::move(slots);
  for (auto& o : ops) t.push(std::move(o), 0);
  return t;
}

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

// a op b with a and b in slots 0 and 1; the result in slot 2, then Exit.
Run binary(T tag, std::uint64_t a, std::uint64_t b, std::uint64_t out_word) {
  const bool fa = word::is_double(a), fb = word::is_double(b), fo = word::is_double(out_word);
  auto t = make({0, 1, 2}, {local(fa ? T::GuardFloat : T::GuardInt, 0), local(fb ? T::GuardFloat : T::GuardInt, 1),
                            local(fo ? T::GuardFloat : T::GuardInt, 2), local(T::LoadLocal, 0),
                            local(T::LoadLocal, 1), op(tag), local(T::StoreLocal, 2), op(T::Exit)});
  return run(t, {a, b, out_word});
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
      {T::ModInt, F(-7.5), F(2.0), F(0), 0, F(0.5)},            // a - b * floor(a / b)
      {T::ModInt, F(1.0), F(0.1), F(0), 0, F(1.0 - 0.1 * std::floor(1.0 / 0.1))},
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
  EXPECT_EQ(deep.result, -1);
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
      {make({}, {TraceOp::fallback(bytecode::VmOpcode::GetAttr), op(T::Exit)}), "Trace contains fallback operations"},
      {make({}, {TraceOp::call_pure("f", 0), op(T::Exit)}), "CallPure not inlined before codegen"},
      {make({}, {op(T::AbsInt)}), "Stack underflow"},
      {make({}, {op(T::RoundInt)}), "Stack underflow on RoundInt/IntCastInt"},
      {make({}, {op(T::PopTop)}), "Stack underflow on PopTop"},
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
  for (const auto& [t, msg] : cases) {
    auto r = gen().compile(t);
    ASSERT_FALSE(r) << msg;
    EXPECT_EQ(r.error(), msg);
  }
}

}  // namespace
}  // namespace ombrel::jit
