// The JIT state: compiling recorded traces, loops keyed by their code, the
// trace cache's warm start, and a loop recorded, inlined and compiled whole.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "vm/src/jit/record/recorder.hpp"
#include "vm/src/jit/state/jit_state.hpp"
#include "vm/src/value/word.hpp"

namespace ombrel::jit {
namespace {

using bytecode::VmOpcode;
using T = TraceOpTag;

std::uint64_t I(std::int64_t v) { return word::box_small_int(v); }

struct TempDir {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("ombrel_jit_state_" + std::to_string(::getpid()));
  TempDir() { std::filesystem::remove_all(path); }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// for i in range(i, n): s = s + f(i), with f(x) = x * 3 pure: i in slot 0,
// n in slot 1, s in slot 2; the ForRangeInt at 4, its step at 9.
Trace recorded_loop(std::uint32_t loop_start = 4) {
  TraceRecorder r;
  r.start_loop_trace(loop_start, 3);
  r.record_instruction(VmOpcode::ForRangeInt, (0u << 24) | (1u << 16) | 6u, true, loop_start);
  r.record_instruction(VmOpcode::LoadLocal, 2, true, loop_start + 1);
  r.record_instruction(VmOpcode::LoadLocal, 0, true, loop_start + 2);
  r.record_call("f#1", 1, true, loop_start + 3);
  r.record_instruction(VmOpcode::Add, 0, true, loop_start + 4);
  r.record_instruction(VmOpcode::StoreLocal, 2, true, loop_start + 5);
  r.record_instruction(VmOpcode::ForRangeStep, (0u << 24) | (1u << 16) | loop_start, true, loop_start + 6);
  return *r.take();
}

PureFunction times_three() {
  return {{{VmOpcode::LoadLocal, 0}, {VmOpcode::LoadConst, 0}, {VmOpcode::Mul, 0}, {VmOpcode::Return, 0}},
          {PureConst{false, 3}}, {}, 1, 4, true};
}

TEST(JitState, CompilesRecordedLoops) {
  JitState st(2);
  auto first = st.compile_trace({1, 4}, recorded_loop());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "CallPure not inlined before codegen");  // no body to inline yet
  st.register_pure_function("f#1", times_three());
  ASSERT_TRUE(st.compile_loop_trace({1, 4}, recorded_loop()).value());
  std::uint64_t slots[] = {I(0), I(10), I(0)};
  auto [ran, result] = st.run_compiled_loop({1, 4}, slots);
  EXPECT_TRUE(ran);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(slots[0], I(10));
  EXPECT_EQ(slots[2], I(135));  // 3 * (0 + ... + 9)
  // Another code object's loop at the same index is not this one.
  EXPECT_FALSE(st.run_compiled_loop({2, 4}, slots).first);
  EXPECT_EQ(st.compiled_loop_count(), 1u);
  EXPECT_TRUE(st.detector().stats().compiled == 1);

  Trace idle = recorded_loop();
  idle.iterations = 0;
  EXPECT_FALSE(st.compile_trace({3, 4}, idle).value());
  EXPECT_EQ(st.compile_function_trace(idle).error(), "Trace is not compilable");
  Trace with_fallback = recorded_loop();
  with_fallback.push(TraceOp::fallback(VmOpcode::GetAttr), 0);
  EXPECT_FALSE(st.compile_trace({3, 4}, with_fallback).value());
  EXPECT_EQ(st.compiled_loop_count(), 1u);
}

TEST(JitState, WarmStartFromTheTraceCache) {
  TempDir dir;
  {
    JitState st(2, dir.path);
    st.register_pure_function("f#1", times_three());
    ASSERT_TRUE(st.compile_loop_trace({0xabc, 4}, recorded_loop()).value());
    EXPECT_EQ(st.cached_traces(), 1u);
    EXPECT_FALSE(st.warm_start_loop({0xabc, 4}, {}));  // already compiled: the cache is not read
  }
  // From i = 5 to 7, s = 1 gains 15 + 18; one exit when the range ends.
  auto expect_sum = [](const JitState& st) {
    std::uint64_t slots[] = {I(5), I(7), I(1)};
    EXPECT_EQ(st.run_compiled_loop({0xabc, 4}, slots).second, -1);
    EXPECT_EQ(slots[2], I(1 + 15 + 18));
  };
  JitState next(2, dir.path);
  EXPECT_FALSE(next.warm_start_loop({0xabd, 4}, {}));  // other code
  EXPECT_FALSE(next.warm_start_loop({0xabc, 4}, [](const Trace&) { return false; }));
  // The cached trace was saved before inlining: without the registry it
  // cannot compile; with it, it warm-starts.
  EXPECT_FALSE(next.warm_start_loop({0xabc, 4}, {}));
  next.register_pure_function("f#1", times_three());
  ASSERT_TRUE(next.warm_start_loop({0xabc, 4}, {}));
  // The first state stored the loop's image: the code generator is not used.
  EXPECT_EQ(next.loaded_images(), 1u);
  expect_sum(next);

  // A damaged image is compiled again instead, with the same result.
  for (const auto& f : std::filesystem::directory_iterator(dir.path)) {
    std::fstream io(f.path(), std::ios::in | std::ios::out | std::ios::binary);
    char magic[4] = {};
    io.read(magic, 4);
    if (std::string(magic, 4) != "OMBN") continue;
    io.seekg(-1, std::ios::end);
    const char last = char(io.get());
    io.seekp(-1, std::ios::end);
    io.put(char(last ^ 0x20));
  }
  JitState again(2, dir.path);
  again.register_pure_function("f#1", times_three());
  ASSERT_TRUE(again.warm_start_loop({0xabc, 4}, {}));
  EXPECT_EQ(again.loaded_images(), 0u);
  expect_sum(again);

  JitState off(2);
  EXPECT_FALSE(off.warm_start_loop({0xabc, 4}, {}));
  EXPECT_EQ(off.cached_traces(), 0u);
}

// An image mapped by hand: code reading a constant of its own through an
// absolute address of the image, and a data word it counts in.
TEST(JitState, NativeCodeIsMappedAndRun) {
  NativeImage im;
  // movabs rax, <image + 16>; mov rax, [rax]; movabs rcx, <data>; add [rcx], rax; ret
  im.code = {0x48, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0x48, 0x8b, 0x00, 0x48, 0xb9, 0, 0, 0, 0, 0, 0, 0, 0,
             0x48, 0x01, 0x01, 0xc3};
  im.code.resize(40);
  const std::uint64_t constant = 42;
  std::memcpy(im.code.data() + 32, &constant, 8);
  im.data.assign(8, 0);
  im.relocs = {{2, 0, 32}, {15, 0, std::int64_t(im.data_start())}};
  auto code = NativeCode::map(im);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->entry()(nullptr, 0), 42);
  EXPECT_EQ(code->entry()(nullptr, 0), 42);
  EXPECT_EQ(*reinterpret_cast<std::uint64_t*>(reinterpret_cast<std::uint8_t*>(code->entry()) + im.data_start()), 84u);

  im.entry = 40;
  EXPECT_FALSE(NativeCode::map(im));
}

TEST(JitState, FunctionTraces) {
  JitState st(1);
  // f(x) = x * 3 + 1, recorded as a call.
  TraceRecorder r;
  r.start_function_trace("g#7", 1, 1);
  r.record_instruction(VmOpcode::LoadLocal, 0, true, 0);
  r.record_const_word(I(3), 1);
  r.record_instruction(VmOpcode::Mul, 0, true, 2);
  r.record_const_word(I(1), 3);
  r.record_instruction(VmOpcode::Add, 0, true, 4);
  r.record_instruction(VmOpcode::Return, 0, true, 5);
  auto f = st.compile_function_trace(*r.take());
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->max_slot, 0u);
  st.register_compiled_function("g#7", *f);
  ASSERT_NE(st.compiled_function("g#7"), nullptr);
  EXPECT_EQ(st.compiled_function("g#8"), nullptr);
  std::uint64_t slots[] = {I(4)};
  EXPECT_EQ(st.compiled_function("g#7")->entry(slots, 0), std::int64_t(I(13)));
}

}  // namespace
}  // namespace ombrel::jit
