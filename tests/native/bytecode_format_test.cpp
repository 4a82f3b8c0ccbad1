/*
 * Pins the numbering of the opcodes, the bit layouts of packed operands and the targets control
 * can reach after an instruction. The first tests walk the opcode tables; the later ones pack
 * values, compare the raw bits or unpack them again, and try values just past a field's limit to
 * see them refused.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "vm/src/bytecode/instruction.hpp"

namespace ombrel::bytecode {
namespace {

TEST(OpcodeTable, EveryNumberNamedOnce) {
  std::set<std::string_view> names, python;
  for (int n = 1; n <= OPCODE_COUNT; ++n) {
    const OpcodeInfo& i = OPCODE_INFO[n];
    ASSERT_FALSE(i.name.empty()) << n;
    EXPECT_TRUE(names.insert(i.name).second) << i.name;
    if (!i.python_name.empty()) EXPECT_TRUE(python.insert(i.python_name).second) << i.python_name;
  }
  EXPECT_EQ(python.size(), 64u);
  EXPECT_EQ(info(VmOpcode::LoadScope).python_name, "LOAD_NAME");
  EXPECT_EQ(info(VmOpcode::ForRangeInt).name, "ForRangeInt");
  EXPECT_EQ(int(VmOpcode::PatchClosure), 99);
  EXPECT_FALSE(opcode_from_number(0));
  EXPECT_EQ(opcode_from_number(100), VmOpcode::LoadLocalAny);
  EXPECT_FALSE(opcode_from_number(OPCODE_COUNT + 1));
  EXPECT_EQ(opcode_from_number(86), VmOpcode::Halt);
}

TEST(OpcodeTable, PythonOrderCoversEveryPythonName) {
  std::set<VmOpcode> seen(PYTHON_OPCODE_ORDER.begin(), PYTHON_OPCODE_ORDER.end());
  EXPECT_EQ(seen.size(), 64u);
  for (VmOpcode op : PYTHON_OPCODE_ORDER) EXPECT_FALSE(info(op).python_name.empty()) << info(op).name;
  EXPECT_EQ(info(PYTHON_OPCODE_ORDER.front()).python_name, "LOAD_CONST");
  EXPECT_EQ(info(PYTHON_OPCODE_ORDER.back()).python_name, "HALT");
}

TEST(PackedArgs, LayoutsAndLimits) {
  EXPECT_EQ(pack_call_method(3, 2), 3u | (2u << 16));
  EXPECT_EQ(unpack_call_method(*pack_call_method(3, 2)).name, 2u);
  EXPECT_FALSE(pack_call_method(65536, 0));
  EXPECT_FALSE(pack_call_method(0, 65536));

  // The second argument goes into the low byte and the first above it, the reverse of the order
  // they are passed in.
  EXPECT_EQ(pack_call_kw(2, 1), 1u | (2u << 8));
  EXPECT_FALSE(pack_call_kw(0, 256));

  auto step = *pack_for_range_step(4, -1, 7);
  // The step is a signed byte in bits 16 to 23: -1 is stored as 0xff, and 127 is the largest that
  // fits.
  EXPECT_EQ((step >> 16) & 0xff, 0xffu);
  EXPECT_EQ(unpack_for_range_step(step).step, -1);
  EXPECT_EQ((*pack_for_range_step(4, 127, 7) >> 16) & 0xff, 0x7fu);
  EXPECT_FALSE(pack_for_range_step(256, 1, 0));
  EXPECT_FALSE(pack_for_range_step(0, 128, 0));
  EXPECT_FALSE(pack_for_range_step(0, 1, 65536));

  auto loop = *pack_for_range_int(1, 2, true, 9);
  // Bit 15 holds the direction, which leaves 15 bits for the exit, so 32768 is refused. Rewriting
  // the exit must leave that bit alone.
  EXPECT_TRUE(loop & 0x8000);
  EXPECT_EQ(loop & RANGE_EXIT_MASK, 9u);
  EXPECT_EQ(unpack_for_range_int(with_range_exit(loop, 5)).exit_offset, 5u);
  EXPECT_TRUE(unpack_for_range_int(with_range_exit(loop, 5)).descending);
  EXPECT_FALSE(pack_for_range_int(0, 0, false, 32768));

  EXPECT_EQ(pack_make_function(std::nullopt), 0u);
  // Operand 0 means no index, so index 0 is stored as 1.
  EXPECT_EQ(unpack_make_function(1), 0u);
  EXPECT_EQ(unpack_unpack_ex(*pack_unpack_ex(3, 2)).before, 3u);
  EXPECT_FALSE(pack_unpack_ex(0, 256));
  EXPECT_EQ(unpack_push_block(*pack_push_block(5, true)).first_slot, 5u);
  EXPECT_EQ(unpack_format_value(pack_format_value(true, Conversion::Repr)).conversion, Conversion::Repr);
}

TEST(Successors, FollowTheFlowKinds) {
  auto s = successors({VmOpcode::ForRangeInt, *pack_for_range_int(0, 1, false, 6)}, 10);
  ASSERT_EQ(s.count, 2);
  // The exit is relative, 10 + 6 = 16, with the next instruction second; the target of
  // ForRangeStep below is absolute.
  EXPECT_EQ(s.target[0], 16u);
  EXPECT_EQ(s.target[1], 11u);
  EXPECT_EQ(successors({VmOpcode::ForRangeStep, *pack_for_range_step(0, 1, 3)}, 20).target[0], 3u);
  EXPECT_EQ(successors({VmOpcode::Return, 0}, 1).count, 0);
  EXPECT_EQ(successors({VmOpcode::MatchFail, 0}, 1).count, 1);
  EXPECT_EQ(successors({VmOpcode::JumpIfNotNoneOrPop, 8}, 2).target[0], 8u);
}

}  // namespace
}  // namespace ombrel::bytecode
