#include "vm/src/jit/state/jit_state.hpp"

#include <chrono>

#include <fmt/format.h>

#include "vm/src/jit/record/recorder.hpp"

namespace ombrel::jit {

namespace {
std::string loop_detector_key(LoopKey key) { return fmt::format("{}@{:016x}", loop_key(key.start), key.code); }
}  // namespace

JitState::JitState(std::uint32_t threshold, std::optional<std::filesystem::path> cache_dir)
    : threshold(threshold), cache_dir_(std::move(cache_dir)), detector_(threshold) {
  trace_cache_.dir = cache_dir_.value_or(std::filesystem::path());
  trace_cache_.enabled = false;
  trace_cache_.writer = shared_cache_writer();
  cache_enabled = cache_dir_.has_value();
}

// The build's identity is worked out when a trace is first saved or looked
// for: a run that never finds anything hot does not pay for it. Without an
// identity of its own a build could read another's traces: then it keeps
// none.
TraceCache& JitState::traces() {
  if (!traces_ready_) {
    traces_ready_ = true;
    auto version = cache_dir_ ? trace_cache_version() : std::nullopt;
    if (version) trace_cache_.version = std::move(*version);
    trace_cache_.enabled = version.has_value();
  }
  return trace_cache_;
}

JitState::~JitState() { flush_cache_writes(trace_cache_.writer); }

const CompiledLoop* JitState::compiled_loop(LoopKey key) const {
  auto it = loops_.find(key);
  return it == loops_.end() ? nullptr : &it->second;
}

const CompiledFunction* JitState::compiled_function(const std::string& id) const {
  auto it = functions_.find(id);
  return it == functions_.end() ? nullptr : &it->second;
}

std::expected<TraceEntry, std::string> JitState::generate(const Trace& t) {
  if (!codegen_) {
    auto g = LoadedCodegen::create(cache_dir_, shared_cache_writer());
    if (!g) return std::unexpected(g.error());
    codegen_ = std::move(*g);
  }
  std::optional<NativeKey> image_key;
  if (cache_enabled) image_key = native_image_key(t);
  const auto start = std::chrono::steady_clock::now();
  auto entry = codegen_->compile(t, image_key ? &*image_key : nullptr);
  timings_.push_back({std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), t.ops.size()});
  return entry;
}

// An inlining that fails leaves the trace as it was; its calls then keep it
// from compiling.
void JitState::inline_calls(Trace& t) const {
  if (!pure_.empty()) (void)inline_pure_calls(t, pure_);
}

std::expected<bool, std::string> JitState::compile_trace(LoopKey key, Trace trace) {
  if (trace.iterations == 0 || trace.fallback_count() != 0 || trace.is_function_trace) return false;
  inline_calls(trace);
  // A loop recorded afresh may still be one an earlier process stored the
  // image of (its cached trace did not fit, or it was recorded again): that
  // spares loading the code generator for it.
  if (TraceEntry image = load_image(trace)) {
    install(key, image, std::move(trace));
    return true;
  }
  auto entry = generate(trace);
  if (!entry) return std::unexpected(entry.error());
  install(key, *entry, std::move(trace));
  return true;
}

void JitState::install(LoopKey key, TraceEntry entry, Trace trace) {
  loops_.insert_or_assign(key, CompiledLoop{entry, std::move(trace)});
  detector_.mark_compiled(loop_detector_key(key));
}

TraceEntry JitState::load_image(const Trace& t) {
  if (!cache_dir_) return nullptr;
  CodeCacheStore store{*cache_dir_};
  store.writer = shared_cache_writer();
  // A cold cache: the key (the build's identity first of all) is not worked out.
  if (!store.may_hold_any()) return nullptr;
  auto key = native_image_key(t);
  if (!key) return nullptr;
  auto bytes = store.get(*key);
  if (!bytes) return nullptr;
  auto image = read_native_image(*bytes);
  if (!image) return nullptr;
  auto code = NativeCode::map(*image);
  if (!code) return nullptr;
  images_.push_back(std::move(*code));
  return images_.back().entry();
}

std::expected<bool, std::string> JitState::compile_loop_trace(LoopKey key, Trace trace, bool as_guards) {
  detector_.tracing.erase(key.start);
  Trace copy = trace;
  auto r = compile_trace(key, std::move(trace));
  // Paths that cannot join (a slot or value of another kind on the other
  // side of a branch) still compile as the one path recorded, its branches
  // guards.
  if ((!r || !*r) && as_guards && branches_as_guards(copy)) r = compile_trace(key, copy);
  // The form that compiled is the one kept, so that a warm start compiles
  // it (or finds its image) at once.
  if (r && *r) traces().save(key.code, key.start, copy);
  return r;
}

std::expected<CompiledFunction, std::string> JitState::compile_function_trace(const Trace& trace, bool generate) {
  if (trace.iterations == 0 || trace.fallback_count() != 0) return std::unexpected("Trace is not compilable");
  Trace copy = trace;
  inline_calls(copy);
  // As for a loop: the image an earlier process stored for the trace spares
  // loading the code generator.
  TraceEntry image = load_image(copy);
  if (!image && !generate) return std::unexpected(NOT_STORED);
  auto entry = image ? std::expected<TraceEntry, std::string>(image) : this->generate(copy);
  if (!entry) return std::unexpected(entry.error());
  CompiledFunction f;
  f.entry = *entry;
  f.max_slot = copy.max_used_slot();
  f.guards = copy.scope_vars;
  f.trace = std::move(copy);
  return f;
}

void JitState::register_compiled_function(const std::string& id, CompiledFunction f) {
  functions_.insert_or_assign(id, std::move(f));
}

bool JitState::warm_start_loop(LoopKey key, const std::function<bool(const Trace&)>& accept) {
  if (!cache_enabled || loops_.contains(key)) return false;
  auto trace = traces().load(key.code, key.start);
  if (!trace || trace->is_function_trace || trace->loop_start != key.start) return false;
  if (accept && !accept(*trace)) return false;
  // The image the first process stored for this trace, when there is one,
  // saves loading the code generator at all (compile_trace looks first).
  auto r = compile_trace(key, std::move(*trace));
  return r && *r;
}

std::pair<bool, std::int64_t> JitState::run_compiled_loop(LoopKey key, std::uint64_t* slots) const {
  auto it = loops_.find(key);
  if (it == loops_.end()) return {false, 0};
  return {true, it->second.entry(slots, 0)};
}

std::uint64_t JitState::cached_traces() const {
  return cache_dir_ ? count_cached_traces(*cache_dir_) : 0;
}

}  // namespace ombrel::jit
