#include <gtest/gtest.h>

#include "vm/src/compiler/peephole.hpp"

namespace ombrel {
namespace {

using bytecode::Instruction;
using bytecode::VmOpcode;
using enum bytecode::VmOpcode;

std::vector<Instruction> code(std::initializer_list<std::pair<VmOpcode, std::uint32_t>> ins) {
  std::vector<Instruction> out;
  for (auto [op, arg] : ins) out.push_back({op, arg});
  return out;
}

TEST(Peephole, EmptyStaysEmpty) {
  auto r = peephole_optimize({}, {});
  EXPECT_TRUE(r.code.empty());
  EXPECT_TRUE(r.lines.empty());
}

TEST(Peephole, ThreadsJumpChainsAndKeepsCycles) {
  // Jump 5 at 2, 5 is Jump 9, 9 is Return: 2 goes straight to 9.
  auto r = peephole_optimize(code({{LoadConst, 0},
                                   {JumpIfFalse, 3},
                                   {Jump, 5},
                                   {Jump, 9},
                                   {Nop, 0},
                                   {Jump, 9},
                                   {Nop, 0},
                                   {Nop, 0},
                                   {Nop, 0},
                                   {Return, 0}}),
                             {});
  // Only unconditional jumps are threaded.
  EXPECT_EQ(r.code, code({{LoadConst, 0}, {JumpIfFalse, 3}, {Jump, 4}, {Jump, 4}, {Return, 0}}));
  auto self = peephole_optimize(code({{Jump, 0}}), {7});
  EXPECT_EQ(self.code, code({{Jump, 0}}));
  // Two jumps at each other: the first becomes a jump to the next
  // instruction and goes; the loop that is left still loops.
  auto pair = peephole_optimize(code({{JumpIfTrue, 2}, {Jump, 2}, {Jump, 1}}), {});
  EXPECT_EQ(pair.code, code({{JumpIfTrue, 1}, {Jump, 1}}));
}

TEST(Peephole, DropsNextJumpsDeadCodeAndDupPopPairs) {
  auto r = peephole_optimize(code({{LoadConst, 0},
                                   {Jump, 2},
                                   {DupTop, 0},
                                   {PopTop, 0},
                                   {DupTop, 0},
                                   {StoreLocal, 0},
                                   {Halt, 0},
                                   {LoadConst, 1}}),
                             {10, 11, 12, 13, 14, 15, 16, 17});
  EXPECT_EQ(r.code, code({{LoadConst, 0}, {DupTop, 0}, {StoreLocal, 0}, {Halt, 0}}));
  EXPECT_EQ(r.lines, (bytecode::LineTable{10, 14, 15, 16}));
  // Short line tables read as 0.
  auto s = peephole_optimize(code({{LoadConst, 0}, {PopTop, 0}, {Halt, 0}}), {5});
  EXPECT_EQ(s.lines, (bytecode::LineTable{5, 0, 0}));
}

// `x = e` as a statement stores its value alone: the copy a DupTop made for
// the PopTop after it, or for the PopTop a branch's Jump lands on, goes. Not
// where a jump lands after the DupTop.
TEST(Peephole, StoresADroppedValueAlone) {
  auto r = peephole_optimize(code({{LoadConst, 0},
                                   {DupTop, 0},
                                   {StoreLocal, 0},
                                   {PopTop, 0},
                                   {LoadConst, 1},
                                   {JumpIfFalse, 10},
                                   {LoadConst, 2},
                                   {DupTop, 0},
                                   {StoreLocal, 1},
                                   {Jump, 11},
                                   {LoadConst, 3},
                                   {PopTop, 0},
                                   {Halt, 0}}),
                             {});
  EXPECT_EQ(r.code, code({{LoadConst, 0},
                          {StoreLocal, 0},
                          {LoadConst, 1},
                          {JumpIfFalse, 7},
                          {LoadConst, 2},
                          {StoreLocal, 1},
                          {Jump, 9},
                          {LoadConst, 3},
                          {PopTop, 0},
                          {Halt, 0}}));
  // A jump to the store, or to the PopTop, keeps the copy.
  auto kept = code({{LoadConst, 0}, {JumpIfTrue, 3}, {DupTop, 0}, {StoreLocal, 0}, {PopTop, 0}, {Halt, 0}});
  EXPECT_EQ(peephole_optimize(kept, {}).code, kept);
  auto kept_pop = code({{LoadConst, 0}, {JumpIfTrue, 4}, {DupTop, 0}, {StoreLocal, 0}, {PopTop, 0}, {Halt, 0}});
  EXPECT_EQ(peephole_optimize(kept_pop, {}).code, kept_pop);
}

TEST(Peephole, BranchTargetsStayReachable) {
  auto r = peephole_optimize(code({{LoadConst, 0}, {JumpIfNotNoneOrPop, 3}, {Halt, 0}, {Halt, 0}}), {});
  EXPECT_EQ(r.code.size(), 4u);
}

// A jump whose target was removed goes on to the next kept instruction,
// not to whatever moved into the old index.
TEST(Peephole, RemovedTargetsMapToTheNextKeptInstruction) {
  auto r = peephole_optimize(code({{LoadConst, 0},
                                   {JumpIfFalse, 4},
                                   {LoadConst, 1},
                                   {PopTop, 0},
                                   {Nop, 0},
                                   {LoadConst, 2},
                                   {Halt, 0}}),
                             {});
  EXPECT_EQ(r.code,
            code({{LoadConst, 0}, {JumpIfFalse, 4}, {LoadConst, 1}, {PopTop, 0}, {LoadConst, 2}, {Halt, 0}}));
}

TEST(Peephole, RangeLoopsKeepTheirStartAndExitAcrossRemovals) {
  // 0 PushBlock; 1 ForRangeInt exit +5 -> 6; 2 Nop; 3 DupTop; 4 PopTop;
  // 5 ForRangeStep -> 1; 6 PopBlock; 7 Halt.
  auto loop = *bytecode::pack_for_range_int(0, 1, false, 5);
  auto step = *bytecode::pack_for_range_step(0, 1, 1);
  auto r = peephole_optimize(code({{PushBlock, 0},
                                   {ForRangeInt, loop},
                                   {Nop, 0},
                                   {DupTop, 0},
                                   {PopTop, 0},
                                   {ForRangeStep, step},
                                   {PopBlock, 0},
                                   {LoadConst, 0},
                                   {Halt, 0}}),
                             {});
  ASSERT_EQ(r.code.size(), 6u);
  EXPECT_EQ(bytecode::unpack_for_range_int(r.code[1].arg).exit_offset, 2u);  // 1 + 2 = PopBlock
  EXPECT_EQ(r.code[3].op, PopBlock);
  EXPECT_EQ(bytecode::unpack_for_range_step(r.code[2].arg).loop_start, 1u);
  EXPECT_EQ(bytecode::unpack_for_range_step(r.code[2].arg).step, 1);
  // A removed loop start (a Nop where the loop began) maps forward too.
  auto s = peephole_optimize(code({{Nop, 0},
                                   {ForRangeInt, *bytecode::pack_for_range_int(0, 1, true, 3)},
                                   {ForRangeStep, *bytecode::pack_for_range_step(0, -1, 0)},
                                   {Halt, 0},
                                   {Halt, 0}}),
                             {});
  EXPECT_EQ(bytecode::unpack_for_range_step(s.code[1].arg).loop_start, 0u);
  EXPECT_TRUE(bytecode::unpack_for_range_int(s.code[0].arg).descending);
}

}  // namespace
}  // namespace ombrel
