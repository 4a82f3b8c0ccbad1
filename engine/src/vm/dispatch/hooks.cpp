// The execution hooks of the instruction cycle: the trace line, profile
// counts, the debugger's pauses and the interrupt poll. None of this runs
// while every hook is off, except the poll every 65,536 instructions.
#include <Python.h>

#include <cstdio>

#include "engine/src/vm/code/detach.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/jit/vm_jit.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "vm/src/value/parameter_words.hpp"

namespace ombrel {

std::vector<bool> DebugBreakpoints::bits_for(const std::vector<uint32_t>& positions) const {
  std::lock_guard lock(mutex_);
  std::vector<bool> bits(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) bits[i] = set_.contains(positions[i]);
  return bits;
}

bool BreakpointBits::hit(const DebugBreakpoints& set, const CodeRef& code, uint64_t pc) {
  if (uint64_t v = set.version(); v != version) {
    by_code.clear();
    last_code = nullptr;
    version = v;
  }
  if (code.get() != last_code) {
    auto it = by_code.find(code.get());
    if (it == by_code.end()) it = by_code.emplace(code.get(), Entry{code, set.bits_for(code->line_table)}).first;
    last_code = code.get();
    last_bits = &it->second.bits;
  }
  return pc < last_bits->size() && (*last_bits)[pc];
}

void CarriedDebugger::carry(VMState& callee) {
  VMState& outer = *t_debug_link->state;
  callee.debug_callback = outer.debug_callback;
  own_ = std::exchange(callee.breakpoints, outer.breakpoints);
  // The bits were made for the callee's own set, whose versions are not this one's.
  callee.breakpoint_bits = BreakpointBits{};
  callee.step_mode = outer.step_mode;
  callee.step_depth = outer.step_depth;
  // Each call runs its lines afresh: a sort calls its key again and again
  // with nothing of the caller's between, and the key's first position may
  // be where the last call paused.
  callee.paused_here = false;
  callee.last_pause_start = 0;
  link_ = {&callee, t_debug_link};
  t_debug_link = &link_;
}

void CarriedDebugger::give_back() {
  VMState& callee = *link_.state;
  VMState& outer = *link_.outer->state;
  t_debug_link = link_.outer;
  outer.step_mode = callee.step_mode;
  outer.step_depth = callee.step_depth;
  outer.paused_here = callee.paused_here;
  outer.last_pause_start = callee.last_pause_start;
  callee.debug_callback = {};
  callee.breakpoints = std::move(own_);
  callee.breakpoint_bits = BreakpointBits{};
  callee.step_mode = 0;
  callee.step_depth = 0;
  callee.paused_here = false;
  callee.last_pause_start = 0;
}

namespace {

// The link of `vm`'s watched run on this thread, if any.
const DebugLink* link_of(const VMState& vm) {
  const DebugLink* l = t_debug_link;
  while (l && l->state != &vm) l = l->outer;
  return l;
}

// The calls a pause of `vm` shows, outermost first, each with the text its
// call site lies in: a callback's run shows the calls of the runs it was
// called back from, then the callback itself (at the instruction that
// called out to Python), then its own. The code of the innermost frame.
const CodeObject* collect_pause_calls(VMState& vm, std::vector<CallStackEntry>& calls, std::vector<SourceRef>& sites) {
  const CodeObject* caller = vm.depth > 0 ? vm.frame_store[0].code.get() : nullptr;
  if (const DebugLink* l = link_of(vm); l && l->outer) {
    VMState& outer = *l->outer->state;
    const CodeObject* outer_code = collect_pause_calls(outer, calls, sites);
    const Frame* at = outer.depth > 0 ? &outer.current() : nullptr;
    sites.push_back(outer_code ? outer_code->source : SourceRef());
    calls.push_back({caller, at && at->code ? at->code->position(at->pc ? at->pc - 1 : 0) : 0});
  }
  vm.sync_call_stack();
  for (const CallStackEntry& c : vm.call_stack) {
    sites.push_back(caller ? caller->source : SourceRef());
    calls.push_back(c);
    caller = c.code;
  }
  return caller;
}

// The call depth stepping compares: the calls a pause of `vm` shows.
uint64_t debug_call_depth(VMState& vm) {
  vm.sync_call_stack();
  uint64_t depth = vm.call_stack.size();
  const DebugLink* l = link_of(vm);
  for (l = l ? l->outer : nullptr; l; l = l->outer) {
    l->state->sync_call_stack();
    depth += l->state->call_stack.size() + 1;
  }
  return depth;
}

}  // namespace

bool run_hooks(VMState& vm, Frame& f, uint64_t ip, uint8_t op, uint32_t arg) {
  if (vm.recording) jit_record(vm, f, ip, op, arg);
  if (vm.trace_enabled) {
    std::string_view name = op <= bytecode::OPCODE_COUNT ? bytecode::OPCODE_INFO[op].name : "?";
    if (std::fprintf(stderr, "[TRACE] ip=%llu %.*s arg=%u stack_len=%u\n", (unsigned long long)ip, int(name.size()),
                     name.data(), arg, f.stack.size()) < 0)
      heap::die("cannot write the trace line");
  }
  if (vm.profile_enabled) ++vm.profile_counts[op];
  if (!vm.debug_callback) return false;
  bool same = vm.last_pause_start == vm.current_start_byte && vm.paused_here;
  if (!same) vm.paused_here = false;
  bool is_breakpoint = bytecode::VmOpcode(op) == bytecode::VmOpcode::Breakpoint;
  if (vm.step_mode <= 1 || is_breakpoint) {
    bool hit = is_breakpoint || (!vm.breakpoints->empty() && vm.breakpoint_bits.hit(*vm.breakpoints, f.code, ip));
    return hit && !same;
  }
  if (vm.step_mode == 2) return true;
  uint64_t depth = debug_call_depth(vm);
  if (vm.step_mode == 3) return depth <= vm.step_depth;
  return depth < vm.step_depth;
}

bool debug_pause(VMState& vm, Frame& f) {
  vm.paused_here = true;
  vm.last_pause_start = vm.current_start_byte;
  vm.step_mode = 0;
  py::Owned locals = py::Owned::steal(PyDict_New());
  py::Owned stack = py::Owned::steal(PyList_New(0));
  if (!locals || !stack) return vm.fail(vm_error_from_pyerr());
  if (f.code) {
    for (const auto& [name, slot] : f.code->slotmap) {
      if (slot >= f.locals.size() || f.locals[slot].is_canary() || f.locals[slot].bits() == NOT_PASSED) continue;
      py::Owned v = py::Owned::steal(f.locals[slot].to_py());
      if (!v || PyDict_SetItemString(locals.get(), name.c_str(), v.get()) < 0) PyErr_Clear();
    }
  }
  // The callback learns which text each position lies in: the paused code
  // and the callers may be functions of imported modules.
  PauseTexts texts{f.code ? f.code->source : SourceRef(), {}};
  std::vector<CallStackEntry> calls;
  collect_pause_calls(vm, calls, texts.call_sites);
  for (const CallStackEntry& c : calls) {
    const std::string name = c.code ? c.code->name : std::string();
    py::Owned t = py::Owned::steal(Py_BuildValue("(s#I)", name.data(), Py_ssize_t(name.size()), c.start_byte));
    if (!t || PyList_Append(stack.get(), t.get()) < 0) return vm.fail(vm_error_from_pyerr());
  }
  const PauseTexts* outer = std::exchange(current_pause_texts(), &texts);
  py::Owned callback = vm.debug_callback;
  py::Owned r = py::Owned::steal(
      PyObject_CallFunction(callback.get(), "IOO", vm.current_start_byte, locals.get(), stack.get()));
  current_pause_texts() = outer;
  if (!r) return vm.fail(vm_error_from_pyerr());
  int overflow = 0;
  long action = PyLong_Check(r.get()) ? PyLong_AsLongAndOverflow(r.get(), &overflow) : -2;
  if (action == -1 && PyErr_Occurred()) PyErr_Clear();
  if (!PyLong_Check(r.get()) || overflow || action < INT32_MIN || action > INT32_MAX) vm.step_mode = 1;
  else vm.step_mode = action >= 0 && action <= 4 ? uint8_t(action) : 0;
  if (vm.step_mode == 3 || vm.step_mode == 4) vm.step_depth = calls.size();
  return true;
}

namespace {

// The bit of `PyThreadState::eval_breaker` by which a thread waiting for the
// interpreter lock asks its holder to let go (CPython 3.13's numbering).
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
constexpr uintptr_t GIL_DROP_REQUEST = 1;
#else
#error "the interpreter lock's drop-request bit is known for CPython 3.13 only"
#endif

}  // namespace

bool poll_interrupt(VMState& vm) {
  if (vm.interrupt->load(std::memory_order_relaxed)) {
    vm.interrupt->store(false, std::memory_order_relaxed);
    return vm.fail(VmError::simple(VmError::Kind::Interrupted));
  }
  if (const std::atomic<bool>* stop = nd_item_stop(); stop && stop->load(std::memory_order_relaxed)) [[unlikely]]
    return vm.fail(VmError::simple(VmError::Kind::Interrupted));
  // An ND item running with the interpreter lock released: the lock and
  // the signals wait until it takes the lock back.
  if (vm.may_detach && vm_detached()) return true;
  // Hand the interpreter lock over when another thread has asked for it, as
  // Python's own loop does: a waiter asks after a switch interval without
  // it, and releasing with the request set waits until the waiter has taken
  // the lock. Releasing on every poll instead would wake the waiter only to
  // take the lock back at once, and reset its wait each time: it could
  // starve.
  PyThreadState* ts = PyThreadState_Get();
  if (ts->eval_breaker & GIL_DROP_REQUEST) {
    PyEval_SaveThread();
    PyEval_RestoreThread(ts);
  }
  // Ctrl-C reaches Python's handler only when someone runs it: do so on the
  // main thread, so that an endless loop can be stopped.
  if (PyErr_CheckSignals() < 0) return vm.fail(vm_error_from_pyerr());
  return true;
}

}  // namespace ombrel
