// What the three files of the VM's JIT share: its data on the state, the
// "[JIT]" lines, the detector's key of a loop, and the steps one file's
// paths take in another's (a loop's recording starts where the driver finds
// it hot; a recorded call looks up its callee's site).
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/jit/vm_jit.hpp"
#include "vm/src/jit/trace/trace.hpp"

namespace ombrel::vm_jit {

// The state's JIT data as the JIT's own type; null while it has none.
inline VmJit* made_data(VMState& vm) { return static_cast<VmJit*>(vm.jit_data.get()); }
// The same, made on first use.
inline VmJit& data(VMState& vm) {
  if (!vm.jit_data) vm.jit_data = std::make_unique<VmJit>();
  return *made_data(vm);
}

// The "[JIT]" progress lines, only under the VM's trace flag.
template <typename... A>
void say(const VMState& vm, fmt::format_string<A...> text, A&&... a) {
  if (!vm.trace_enabled) return;
  std::string line = fmt::format("[JIT] {}\n", fmt::format(text, std::forward<A>(a)...));
  std::fwrite(line.data(), 1, line.size(), stderr);
}

inline std::string detector_key(jit::LoopKey key) { return fmt::format("{}@{:016x}", jit::loop_key(key.start), key.code); }

inline void release_guards(std::vector<CalleeGuard>& guards) {
  for (const auto& g : guards) release(Value::from_bits(g.word));
  guards.clear();
}

// How a loop trace was closed: at a while loop's back edge, at a range loop's
// step, or back at a range loop's own test. Each speaks its own lines.
enum class Closed { While, Step, Header };

// The value a scope name holds now, held for as long as this lives: a
// Python host makes a new handle at each load, which must not be freed (and
// its slot given to another object) while its word is compared or kept.
class ScopeValue {
 public:
  ScopeValue() = default;
  explicit ScopeValue(Value v) : v_(v), held_(true) {}
  ScopeValue(const ScopeValue&) = delete;
  ScopeValue& operator=(const ScopeValue&) = delete;
  ScopeValue(ScopeValue&& o) noexcept : v_(o.v_), held_(std::exchange(o.held_, false)) {}
  ScopeValue& operator=(ScopeValue&& o) noexcept {
    if (this != &o) {
      drop();
      v_ = o.v_;
      held_ = std::exchange(o.held_, false);
    }
    return *this;
  }
  ~ScopeValue() { drop(); }
  // 0, never a value's word, when the name could not be found.
  std::uint64_t word() const { return held_ ? v_.bits() : 0; }
  Value value() const { return v_; }

 private:
  void drop() {
    if (std::exchange(held_, false)) release(v_);
  }
  Value v_ = Value::nil();
  bool held_ = false;
};

// The driver (vm_jit.cpp).
ScopeValue scope_value(VMState& vm, VMHost& host, Frame& f, std::uint32_t name);

// Recording (vm_jit_recording.cpp).
void clear_recording_marks(VmJit& j);
void start_recording(VMState& vm, VmJit& j, Frame& f, jit::LoopKey key, std::optional<std::uint64_t> end,
                     bool quiet = false);
void finish_recording(VMState& vm, VmJit& j, Closed how);
void start_function_recording(VMState& vm, VmJit& j, FunctionSite& s, const CodeObject& code, const char* how);

// Function sites (vm_jit_functions.cpp).
FunctionSite& function_site(VmJit& j, const CodeObject& code);
const CodeObject* code_of_value(VMState& vm, Value v);
std::optional<jit::TraceOp> builtin_op(Value v, std::uint32_t argc);
void register_snapshot(VmJit& j, FunctionSite& s, const CodeObject& code);
// Gives the calls of a function the JIT left alone back to it, those the
// frames now running it make of themselves included.
void release_function(VMState& vm, const CodeObject& code);

}  // namespace ombrel::vm_jit
