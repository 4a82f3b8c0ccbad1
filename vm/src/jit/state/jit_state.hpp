#pragma once
// Everything the trace JIT keeps for one VM: the code generator (built on
// first use), the trace cache, the compiled loops and functions, and the pure
// function registry. Loops are keyed by the code object they run in (its
// code key) and their start, so two functions' loops at one index never share
// machine code; functions by their identity, which includes that key.
// Nothing here raises or prints: failures are error texts.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vm/src/jit/codegen/codegen.hpp"
#include "vm/src/jit/state/codegen_loader.hpp"
#include "vm/src/jit/state/native_code.hpp"
#include "vm/src/jit/record/detector.hpp"
#include "vm/src/jit/record/inliner.hpp"
#include "vm/src/jit/trace/trace_file.hpp"

namespace ombrel::jit {

struct LoopKey {
  std::uint64_t code = 0;   // the running code object's key
  std::uint64_t start = 0;  // the loop's start instruction

  auto operator<=>(const LoopKey&) const = default;
};

struct CompiledLoop {
  TraceEntry entry = nullptr;
  Trace trace;  // what was compiled: the VM checks slots and scope values against it
};

struct CompiledFunction {
  TraceEntry entry = nullptr;
  std::uint64_t max_slot = 0;
  std::vector<ScopeVar> guards;
  Trace trace;
};

struct CompileTiming {
  double seconds = 0;
  std::uint64_t ops = 0;
};

class JitState {
 public:
  // Without a cache directory nothing is kept across processes.
  explicit JitState(std::uint32_t threshold, std::optional<std::filesystem::path> cache_dir = std::nullopt);
  // Waits for the cache files it handed to the writer: none is written
  // after the state that made it, into a folder its owner may remove.
  ~JitState();

  const CompiledLoop* compiled_loop(LoopKey key) const;
  const CompiledFunction* compiled_function(const std::string& id) const;

  // Compiled, not compiled (nothing to compile), or why compiling failed.
  std::expected<bool, std::string> compile_trace(LoopKey key, Trace trace);
  // As `compile_trace`, and a compiled loop is saved to the trace cache.
  // `as_guards`: when the trace's branches keep it from compiling, compile
  // the path it recorded with its branches as guards.
  std::expected<bool, std::string> compile_loop_trace(LoopKey key, Trace trace, bool as_guards = true);
  // Without `generate`, only an image an earlier process stored serves:
  // when there is none, the error is `NOT_STORED` and nothing is loaded.
  std::expected<CompiledFunction, std::string> compile_function_trace(const Trace& trace, bool generate = true);
  static constexpr const char* NOT_STORED = "No stored image of the trace";
  void register_compiled_function(const std::string& id, CompiledFunction f);

  // Compiles the loop from its cached trace, when there is one that `accept`
  // finds fits the running code.
  bool warm_start_loop(LoopKey key, const std::function<bool(const Trace&)>& accept);
  // (ran, result): the loop's entry called with the slots and depth 0.
  std::pair<bool, std::int64_t> run_compiled_loop(LoopKey key, std::uint64_t* slots) const;

  void register_pure_function(std::string id, PureFunction f) { pure_.register_function(std::move(id), std::move(f)); }

  std::uint64_t cached_traces() const;
  std::size_t compiled_loop_count() const { return loops_.size(); }
  // Traces whose stored image was mapped instead of compiled.
  std::size_t loaded_images() const { return images_.size(); }
  HotLoopDetector& detector() { return detector_; }
  const std::vector<CompileTiming>& timings() const { return timings_; }

  std::uint32_t threshold;
  bool cache_enabled = true;

 private:
  TraceCache& traces();
  std::expected<TraceEntry, std::string> generate(const Trace& t);
  // The loop's stored image mapped, or null: any failure is a miss.
  TraceEntry load_image(const Trace& t);
  void install(LoopKey key, TraceEntry entry, Trace trace);
  void inline_calls(Trace& t) const;

  std::unique_ptr<LoadedCodegen> codegen_;
  std::optional<std::filesystem::path> cache_dir_;
  TraceCache trace_cache_;
  bool traces_ready_ = false;
  HotLoopDetector detector_;
  std::map<LoopKey, CompiledLoop> loops_;
  std::unordered_map<std::string, CompiledFunction> functions_;
  PureRegistry pure_;
  std::vector<CompileTiming> timings_;
  std::vector<NativeCode> images_;
};

}  // namespace ombrel::jit
