// The JIT's function compilation: a function object's calls counted and,
// once hot, recorded through the hook and compiled for its later calls; a
// function handle's body compiled whole from its bytecode, with its self
// calls and the pure functions it calls by name checked at every entry; and
// the entry of both kinds of compiled code in place of the interpreter's call.
#include <algorithm>

#include <fmt/format.h>

#include "engine/src/vm/jit/vm_jit.hpp"
#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/state/state.hpp"
#include "engine/src/vm/state/py_classes.hpp"
#include "engine/src/vm/jit/vm_jit_support.hpp"
#include "engine/src/vm/code/host.hpp"
#include "vm/src/jit/record/function_body.hpp"
#include "vm/src/jit/trace/opcode_forms.hpp"

namespace ombrel {

using bytecode::VmOpcode;
using T = jit::TraceOpTag;
using namespace vm_jit;

namespace vm_jit {

FunctionSite& function_site(VmJit& j, const CodeObject& code) {
  FunctionSite& s = j.functions[&code];
  if (const std::uint64_t h = code.code_hash(); s.id.empty() || s.code_hash != h) [[unlikely]] {
    release_guards(s.pure_callees);
    s = FunctionSite{};
    s.code_hash = h;
    // The fingerprint names the function; the code key tells two functions
    // of one name and body but other constants apart.
    s.id = fmt::format("{}@{:016x}", code.fingerprint(), h);
  }
  return s;
}

// The code a function value runs: a handle of the function table, a
// VMFunction or an object with `vm_code`; null for anything else.
const CodeObject* code_of_value(VMState& vm, Value v) {
  if (v.is(ValueTag::Function)) {
    const FunctionEntry* e = vm.functions->find(v);
    return e ? e->code.get() : nullptr;
  }
  if (!v.is(ValueTag::Object)) return nullptr;
  py::Owned obj = py::Owned::steal(v.to_py());
  if (!obj) {
    PyErr_Clear();
    return nullptr;
  }
  const VMFunctionRecord* g = vm_function_record(obj.get());
  if (!g) return nullptr;
  // The record outlives the call: the function value stays on the stack.
  return code_of(g->code.get()).get();
}

// The typed operation of a call of one of Python's own builtins with
// `argc` arguments (any count when 0 is asked: is it one of them at all).
// The object must be the builtin itself, not something of its name.
std::optional<jit::TraceOp> builtin_op(Value v, std::uint32_t argc) {
  if (!v.is(ValueTag::Object)) return std::nullopt;
  static PyObject* const builtins = [] {
    PyObject* m = PyImport_ImportModule("builtins");
    PyObject* d = m ? PyModule_GetDict(m) : nullptr;  // kept for the process
    if (!d) PyErr_Clear();
    return d;
  }();
  if (!builtins) return std::nullopt;
  py::Owned obj = py::Owned::steal(v.to_py());
  if (!obj) {
    PyErr_Clear();
    return std::nullopt;
  }
  for (const auto& b : jit::BUILTIN_FORMS) {
    if (PyDict_GetItemString(builtins, b.name.data()) != obj.get()) continue;
    if (argc == 0 || argc == b.argc) return b.op();
    return std::nullopt;
  }
  return std::nullopt;
}

// What the inliner may put in place of a call of a pure function.
void register_snapshot(VmJit& j, FunctionSite& s, const CodeObject& code) {
  if (s.snapshot || !code.is_pure) return;
  s.snapshot = true;
  jit::PureFunction f;
  f.code = code.bytecode;
  f.names = code.names;
  f.nargs = code.nargs;
  f.complexity = code.complexity;
  f.is_pure = true;
  for (Value c : code.constants) {
    if (c.is_double()) f.constants.push_back(jit::PureConst{true, c.bits()});
    else if (c.is(ValueTag::Int)) f.constants.push_back(jit::PureConst{false, std::uint64_t(c.as_int())});
    else f.constants.push_back(std::nullopt);
  }
  std::lock_guard lock(j.mu);
  if (j.state) j.state->register_pure_function(s.id, std::move(f));
}

void release_function(VMState& vm, const CodeObject& code) {
  code.jit_release_function();
  // The loop calls a frame's function again on its plain path, uncounted,
  // only from a frame with a `fn_word` (one the plain path entered).
  for (std::size_t d = 0; d < vm.depth; ++d)
    if (vm.frame_store[d].code.get() == &code) vm.frame_store[d].fn_word = 0;
}

}  // namespace vm_jit

namespace {

// What a compiled function gave: its result word, or none after a side
// exit, when the call runs in the interpreter.
std::optional<Value> compiled_result(const VMState& vm, const CodeObject& code, std::int64_t r) {
  if (r == -1 || r == jit::TRACE_TOO_DEEP) {
    if (vm.trace_enabled)
      say(vm, "Guard failure in compiled function {}, falling back to interpreter", code.fingerprint());
    return std::nullopt;
  }
  if (vm.trace_enabled) say(vm, "Called compiled function: {}, result_raw = {:#x}", code.fingerprint(), std::uint64_t(r));
  return Value::from_bits(std::uint64_t(r));
}

bool frame_runs(const VMState& vm, const CodeObject& code) {
  for (std::size_t d = 0; d < vm.depth; ++d)
    if (vm.frame_store[d].code.get() == &code) return true;
  return false;
}

}  // namespace

std::optional<Value> jit_call_function(VMState& vm, const CodeObject& code, const Value* args, std::uint32_t argc) {
  if (!vm.jit_enabled) return std::nullopt;
  VmJit& j = data(vm);
  FunctionSite& s = function_site(j, code);
  register_snapshot(j, s, code);
  if (s.compiled) {
    // Only what the trace was typed for enters: every parameter given, each
    // of the kind its guard names.
    if (argc != code.nargs || code.vararg_idx >= 0) return std::nullopt;
    for (auto p : s.int_params)
      if (!args[p].is(ValueTag::Int)) return std::nullopt;
    for (auto p : s.float_params)
      if (!args[p].is_double()) return std::nullopt;
    const std::size_t n = std::max<std::size_t>(s.compiled->max_slot + 1, code.nlocals);
    if (j.slots.size() < n) j.slots.resize(n);
    std::fill(j.slots.begin(), j.slots.begin() + n, 0);
    for (std::uint32_t i = 0; i < argc && i < n; ++i) j.slots[i] = args[i].bits();
    std::int64_t r;
    {
      std::lock_guard lock(j.mu);
      if (!j.state) return std::nullopt;
      r = s.compiled->entry(j.slots.data(), 0);
    }
    return compiled_result(vm, code, r);
  }
  if (vm.recording) return std::nullopt;  // the recording hook sees the call
  if (s.trace_stage == FunctionStage::Pending && !frame_runs(vm, code)) {
    start_function_recording(vm, j, s, code, "pending \u2192 top-level");
    return std::nullopt;
  }
  if (s.trace_stage != FunctionStage::Counting || ++s.calls < j.detector.threshold) return std::nullopt;
  // The fingerprint is worked out only for the line.
  if (vm.trace_enabled) say(vm, "Function '{}' became hot (id: {})", code.name, code.fingerprint());
  if (frame_runs(vm, code)) {
    s.trace_stage = FunctionStage::Pending;
    say(vm, "Function became hot during recursion, pending trace for next top-level call");
    return std::nullopt;
  }
  start_function_recording(vm, j, s, code, "top-level");
  return std::nullopt;
}

namespace {

// Compiles the function's body for calls through its handles, typed by this
// call's arguments; its self calls are the loads of names that give the
// function now, and every entry checks them again.
// Without `generate`, only a stored image of the body serves: `Wait` when
// there is none.
enum class BodyCompile : std::uint8_t { Compiled, Failed, Wait };

BodyCompile compile_body(VMState& vm, VMHost& host, VmJit& j, FunctionSite& s, Frame& f, Value callee,
                         std::uint32_t argc, bool generate) {
  const CodeObject& code = *f.code;
  if (!generate && vm.trace_enabled) say(vm, "Function '{}' became hot (id: {})", code.name, code.fingerprint());
  constexpr BodyCompile fail = BodyCompile::Failed;
  if (argc != code.nargs || code.vararg_idx >= 0 || code.nargs > f.locals.size()) return fail;
  jit::FunctionBody b;
  b.func_id = s.id + "/body";
  b.code = code.bytecode;
  b.nargs = code.nargs;
  b.nlocals = code.nlocals;
  for (Value c : code.constants) b.constants.push_back(c.bits());
  for (std::uint64_t p = 0; p < code.nargs; ++p) {
    if (!f.locals[p].is(ValueTag::Int) && !f.locals[p].is_double()) return fail;
    b.float_params.push_back(f.locals[p].is_double());
  }
  b.self_names.assign(code.names.size(), false);
  b.pure_names.assign(code.names.size(), {});
  // The names' values stay held until the compiled code keeps what it
  // uses of them.
  std::vector<ScopeValue> values(code.names.size());
  std::vector<bool> asked(code.names.size(), false);
  for (const auto& ins : code.bytecode) {
    if (ins.op != VmOpcode::LoadScope || ins.arg >= code.names.size() || asked[ins.arg]) continue;
    asked[ins.arg] = true;
    // A name the function binds as a local of its own is read from there.
    if (code.global_cache(ins.arg).slot < f.locals.size()) continue;
    values[ins.arg] = scope_value(vm, host, f, ins.arg);
    const std::uint64_t word = values[ins.arg].word();
    b.self_names[ins.arg] = word == callee.bits();
    if (b.self_names[ins.arg] || word == 0) continue;
    // A pure function called by name: its snapshot is what the inliner
    // puts in place of the call.
    const CodeObject* pure = code_of_value(vm, values[ins.arg].value());
    if (!pure || !pure->is_pure || pure == &code) continue;
    FunctionSite& ps = function_site(j, *pure);
    register_snapshot(j, ps, *pure);
    b.pure_names[ins.arg] = ps.id;
  }
  std::vector<std::uint32_t> used, pure_used;
  auto trace = jit::translate_function_body(b, &used, &pure_used);
  if (!trace) {
    say(vm, "Function compilation failed: {}", trace.error());
    return fail;
  }
  // A body that does not call itself gains little over the interpreter's
  // own call, and compiling it would load the code generator for that.
  if (used.empty()) return fail;
  std::lock_guard lock(j.mu);
  if (!j.state) return fail;
  auto r = j.state->compile_function_trace(*trace, generate);
  if (!r && !generate && r.error() == jit::JitState::NOT_STORED) {
    say(vm, "Function '{}' waits for its compile", code.name);
    return BodyCompile::Wait;
  }
  if (!r) {
    say(vm, "Function compilation failed: {}", r.error());
    return fail;
  }
  say(vm, "Function compiled successfully: {} (max_slot: {}, guards: {})", b.func_id, r->max_slot, used.size());
  s.body_int_params.clear();
  s.body_float_params.clear();
  for (std::uint64_t p = 0; p < code.nargs; ++p) (b.float_params[p] ? s.body_float_params : s.body_int_params).push_back(p);
  s.self_names = std::move(used);
  release_guards(s.pure_callees);
  for (auto name : pure_used) {
    retain(values[name].value());
    s.pure_callees.push_back({name, values[name].word()});
  }
  j.state->register_compiled_function(b.func_id, std::move(*r));
  s.body = j.state->compiled_function(b.func_id);
  return BodyCompile::Compiled;
}

}  // namespace

void jit_held_call(VMState& vm, const CodeObject& code) {
  FunctionSite& s = function_site(data(vm), code);
  if (s.body_stage != FunctionStage::Held || vm.depth > s.hold_base) return;
  // The first call from outside the recursion it was found hot in: how deep
  // that recursion went is known now, as the frames built for it (they stay
  // built while the run lasts). This call runs interpreted; the next is the
  // JIT's again, or the plain path's for good.
  s.body_stage = FunctionStage::Released;
  const std::size_t built = vm.frame_store.size();
  if (built >= s.hold_base && built - s.hold_base + 1 >= std::size_t(jit::MAX_TRACE_DEPTH))
    code.jit_give_up_function();
  else
    release_function(vm, code);
}

bool jit_has_waiting(VMState& vm) {
  const VmJit* j = made_data(vm);
  return j && !j->waiting.empty();
}

void jit_poll(VMState& vm) {
  VmJit* j = made_data(vm);
  if (!j) return;
  ++j->polls;
  if (j->waiting.empty()) return;
  std::erase_if(j->waiting, [&](VmJit::WaitingBody& w) {
    if (w.due > j->polls) return false;
    FunctionSite& s = function_site(*j, *w.code);
    if (s.body_stage == FunctionStage::Waiting) {
      s.body_stage = FunctionStage::Due;
      release_function(vm, *w.code);
    }
    return true;
  });
}

std::expected<std::optional<Value>, VmError> jit_enter_frame(VMState& vm, VMHost& host, Frame& f, Value callee,
                                                             std::uint32_t argc) {
  const CodeObject& code = *f.code;
  if (code.jit_function_given_up()) {
    if (code.jit_function_held()) jit_held_call(vm, code);
    return std::nullopt;
  }
  VmJit& j = data(vm);
  FunctionSite& s = function_site(j, code);
  if (!s.body) {
    if (s.body_stage == FunctionStage::Tried || s.body_stage == FunctionStage::Waiting) return std::nullopt;
    if (s.body_stage != FunctionStage::Due && ++s.handle_calls < j.detector.threshold) return std::nullopt;
    // Found hot deep inside its own recursion, a chain of calls whose length
    // is not known yet: compiled code would serve only the levels it can
    // reach, and deeper chains would only waste its compile and its
    // descents. Its calls take the plain path until one from outside that
    // recursion shows how deep it went.
    if (s.body_stage == FunctionStage::Counting) {
      std::size_t outermost = 0, nested = 0;
      for (std::size_t d = vm.depth; d-- > 0;)
        if (vm.frame_store[d].code.get() == &code) ++nested, outermost = d + 1;
      if (nested >= DEEP_WHEN_HOT) {
        s.body_stage = FunctionStage::Held;
        s.hold_base = outermost;
        code.jit_hold_function();
        return std::nullopt;
      }
    }
    // A threshold the user set says when to compile, image or not.
    const bool due = s.body_stage == FunctionStage::Due || j.detector.threshold != jit::DEFAULT_HOT_THRESHOLD;
    s.body_stage = FunctionStage::Tried;
    const BodyCompile got = compile_body(vm, host, j, s, f, callee, argc, due);
    if (got == BodyCompile::Wait) {
      // Its calls take the plain path meanwhile, uncounted.
      s.body_stage = FunctionStage::Waiting;
      code.jit_give_up_function();
      j.waiting.push_back({f.code, j.polls + COMPILE_WAIT_POLLS});
      return std::nullopt;
    }
    if (got == BodyCompile::Failed) {
      code.jit_give_up_function();
      return std::nullopt;
    }
  }
  if (vm.depth > s.interpreted_from) return std::nullopt;
  s.interpreted_from = SIZE_MAX;
  // Calls that mostly do not fit the body (other kinds of arguments) only
  // pay for the checks: they go back to the plain path.
  auto miss = [&]() -> std::optional<Value> {
    if (++s.body_misses >= BODY_MISS_FLOOR && s.body_misses > BODY_MISS_RATIO * s.body_runs) {
      s.body = nullptr;
      code.jit_give_up_function();
    }
    return std::nullopt;
  };
  if (argc != code.nargs || code.vararg_idx >= 0) return miss();
  for (auto p : s.body_int_params)
    if (!f.locals[p].is(ValueTag::Int)) return miss();
  for (auto p : s.body_float_params)
    if (!f.locals[p].is_double()) return miss();
  // Compiled self calls nest without frames, as deep as the compiled
  // code's own limit: that must fit below the VM's, or a recursion the
  // interpreter refuses could succeed.
  if (vm.depth + std::size_t(jit::MAX_TRACE_DEPTH) + COMPILED_DEPTH_MARGIN >= MAX_CALL_DEPTH) return std::nullopt;
  for (auto name : s.self_names)
    if (scope_value(vm, host, f, name).word() != callee.bits()) return std::nullopt;
  for (const auto& g : s.pure_callees)
    if (scope_value(vm, host, f, g.name).word() != g.word) return std::nullopt;
  const std::size_t n = std::max<std::size_t>(s.body->max_slot + 1, code.nlocals);
  if (j.slots.size() < n) j.slots.resize(n);
  std::fill(j.slots.begin(), j.slots.begin() + n, 0);
  for (std::uint32_t i = 0; i < argc && i < n; ++i) j.slots[i] = f.locals[i].bits();
  std::int64_t r;
  {
    std::lock_guard lock(j.mu);
    if (!j.state) return std::nullopt;
    r = s.body->entry(j.slots.data(), 0);
  }
  // A tail recursion gives control back now and then with its next call's
  // arguments: the frame takes them (a side exit reruns the call from
  // there), the interpreter polls, and the compiled loop goes on.
  while (r == jit::TRACE_RESUME) {
    for (std::uint32_t i = 0; i < code.nargs; ++i) {
      Value old = f.locals[i];
      f.locals[i] = Value::from_bits(j.slots[i]);
      release(old);
    }
    if (!poll_interrupt(vm)) {
      VmError e = std::move(*vm.error);
      vm.error.reset();
      return std::unexpected(std::move(e));
    }
    std::fill(j.slots.begin(), j.slots.begin() + n, 0);
    for (std::uint32_t i = 0; i < code.nargs && i < n; ++i) j.slots[i] = f.locals[i].bits();
    std::lock_guard lock(j.mu);
    if (!j.state) return std::nullopt;
    r = s.body->entry(j.slots.data(), 0);
  }
  ++s.body_runs;
  if (r == -1 || r == jit::TRACE_TOO_DEEP) {
    s.interpreted_from = vm.depth;
    // A body that mostly leaves, or whose recursion keeps going deeper than
    // compiled code goes, goes back to the plain path.
    const bool deep = r == jit::TRACE_TOO_DEEP && ++s.body_deep * DEEP_EXIT_SHARE > s.body_runs;
    if (deep || (++s.body_exits >= BODY_EXIT_FLOOR && s.body_exits * 2 > s.body_runs)) {
      s.body = nullptr;
      code.jit_give_up_function();
    }
  }
  return compiled_result(vm, code, r);
}

}  // namespace ombrel
