// The call-backs generated code resolves by name.
#include <gtest/gtest.h>

#include <bit>
#include <thread>

#include "vm/src/jit/callbacks/callbacks.hpp"
#include "vm/src/value/word.hpp"

namespace ombrel {
namespace {

// Calls the run-time helpers directly with raw 64-bit words, as plain functions and without
// compiling a trace. The unboxing helpers answer zero for a word of the wrong kind, while the
// builtin call and the memo lookup use -1 for failure or a miss. Only the memo test leaves state
// behind, in its thread's table.
TEST(JitCallbacks, UnboxInt) {
  EXPECT_EQ(ombrel_unbox_int(word::box_small_int(-5)), -5);
  EXPECT_EQ(ombrel_unbox_int(word::box_small_int(SMALL_INT_MAX)), SMALL_INT_MAX);
  EXPECT_EQ(ombrel_unbox_int(word::box_small_int(SMALL_INT_MIN)), SMALL_INT_MIN);
  EXPECT_EQ(ombrel_unbox_int(word::box_small_int(7) | (uint64_t{1} << 63)), 7);  // bit 63 is not a tag bit
  // With all bits set the payload sign-extends to -1.
  EXPECT_EQ(ombrel_unbox_int(~uint64_t{0}), -1);
  EXPECT_EQ(ombrel_unbox_int(word::box_bool(true)), 0);
  EXPECT_EQ(ombrel_unbox_int(std::bit_cast<uint64_t>(2.5)), 0);
}

TEST(JitCallbacks, UnboxFloat) {
  EXPECT_EQ(ombrel_unbox_float(std::bit_cast<uint64_t>(2.5)), 2.5);
  EXPECT_EQ(ombrel_unbox_float(std::bit_cast<uint64_t>(-0.0)), 0.0);
  // Compared as bits because == would also accept -0.0.
  for (uint64_t w : {word::box_small_int(3), word::NIL, word::box_bool(true), ~uint64_t{0}})
    EXPECT_EQ(std::bit_cast<uint64_t>(ombrel_unbox_float(w)), std::bit_cast<uint64_t>(0.0)) << w;
}

TEST(JitCallbacks, CallBuiltin) {
  // The double comes back as its bit pattern in an integer, so 7 yields the bits of 7.0.
  EXPECT_EQ(ombrel_call_builtin(0, word::box_small_int(7), 0, 1), std::bit_cast<int64_t>(7.0));
  EXPECT_EQ(ombrel_call_builtin(0, word::box_small_int(-3), 0, 1), std::bit_cast<int64_t>(-3.0));
  EXPECT_EQ(ombrel_call_builtin(0x100, word::box_small_int(7), 0, 1), std::bit_cast<int64_t>(7.0));  // only the low byte
  EXPECT_EQ(ombrel_call_builtin(1, word::box_small_int(7), 0, 1), -1);
  EXPECT_EQ(ombrel_call_builtin(0xff, 0, 0, 0), -1);
}

TEST(JitCallbacks, MemoTableIsPerThread) {
  EXPECT_EQ(memo_lookup(11, 22), -1);
  memo_store(11, 22, 42);
  memo_store(11, 23, 43);
  EXPECT_EQ(memo_lookup(11, 22), 42);
  EXPECT_EQ(memo_lookup(22, 11), -1);
  memo_store(11, 22, 44);  // replaces
  EXPECT_EQ(memo_lookup(11, 22), 44);
  // Starts at 0 so that -1 can only come from the other thread's lookup.
  int64_t elsewhere = 0;
  std::thread([&] { elsewhere = memo_lookup(11, 22); }).join();
  EXPECT_EQ(elsewhere, -1);
  EXPECT_EQ(memo_lookup(11, 23), 43);
}

}  // namespace
}  // namespace ombrel
