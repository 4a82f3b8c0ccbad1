#pragma once
// Machine code for loop and function traces through LLVM's ORC JIT. Compiled
// code computes what the VM computes; anything it cannot type or translate
// exactly is an error text, and the trace stays interpreted.
// LLVM stays behind this header: nothing that includes it needs LLVM's.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vm/src/jit/trace/trace.hpp"

namespace ombrel::jit {

struct CacheWriter;

// The slot buffer holds one VM word per local slot and must cover every used
// slot; depth is 0 from the VM. The result is -1 for a side exit (for a loop
// the interpreter goes on from the loop header, the slots as they were when
// the failing iteration began; for a function it reruns the call), otherwise
// the boxed return value of a function. A loop trace leaves only by its side
// exit, or gives control back at the start of a lap after many (TRACE_RESUME,
// the slots those of that lap's start): the interpreter then decides where
// the loop goes.
using TraceEntry = std::int64_t (*)(std::uint64_t* slots, std::int32_t depth);

inline constexpr std::int32_t MAX_TRACE_DEPTH = 10000;
// A loop trace leaves by its side exit after this many iterations at most,
// or at the start of the first iteration after its inner loops have gone
// round as many times in all (nothing is undone there).
inline constexpr std::int64_t LOOP_LAPS_PER_ENTRY = 65536;
// An inner loop going round more often than this in one iteration leaves
// at once, undoing that iteration, so that an endless one still gives
// control back.
inline constexpr std::int64_t INNER_LAPS_PER_ENTRY = std::int64_t{1} << 20;
// A function's tail calls of itself are a loop, which gives control back
// after as many laps: entered by the VM (depth 0), it answers this word (no
// value's) with the next call's arguments, boxed, in the first slots, and
// the VM goes on with them; deeper, it leaves by the side exit. A loop trace
// answers it when it gives control back where no path has left it.
inline constexpr std::int64_t TRACE_RESUME = -2;
// A function trace's answer when its recursion went deeper than
// MAX_TRACE_DEPTH: the VM reruns the call as after a side exit, and learns
// that this recursion does not fit compiled code.
inline constexpr std::int64_t TRACE_TOO_DEEP = -3;
// A function trace's self calls leave by the side exit beyond this many in
// one entry from the VM: the interpreter then runs the call, and can take an
// interrupt, which compiled code cannot.
inline constexpr std::int64_t SELF_CALLS_PER_ENTRY = std::int64_t{1} << 24;

using NativeKey = std::array<std::uint8_t, 16>;

struct CodegenStats {
  std::uint64_t compiled = 0;
  std::uint64_t object_cache_hits = 0;
};

class Codegen {
 public:
  // With a directory, compiled objects are kept there across processes
  // (a file-system failure is only a miss), written through `writer` when
  // there is one; without a directory nothing is kept.
  static std::expected<std::unique_ptr<Codegen>, std::string> create(
      std::optional<std::filesystem::path> cache_dir = std::nullopt, CacheWriter* writer = nullptr);
  ~Codegen();
  Codegen(const Codegen&) = delete;
  Codegen& operator=(const Codegen&) = delete;

  // The entry of the compiled trace, valid for the life of this generator.
  // With a key and a store, the trace's code is also stored under it as a
  // `NativeImage`, which a later process maps without this generator (but
  // not code that memoises its calls: its memo keys are this process's).
  std::expected<TraceEntry, std::string> compile(const Trace& trace, const NativeKey* image_key = nullptr);
  CodegenStats stats() const;

 private:
  struct Impl;
  explicit Codegen(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrel::jit
