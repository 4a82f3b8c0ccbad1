// The frame driver: runs the dispatch loop, offers the errors that leave it
// to the handlers of the failing frame and then of its callers, and ends a
// run with a value or an error. Also the handler search and the record of
// the last error.
#include <Python.h>

#include <algorithm>
#include <span>

#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/state/nd_port.hpp"
#include "engine/src/vm/state/module_runs.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/code/native_scope.hpp"
#include "vm/src/jit/trace/trace_file.hpp"

namespace ombrel {

namespace {

using Kind = VmError::Kind;

bool catchable(Kind k) { return k >= Kind::NameError && k <= Kind::UserException; }

struct BuiltinName {
  const char* name;
  ExceptionKind::Id kind;
};

// The builtin exception type of each catchable variant NameError..MemoryLimitExceeded.
BuiltinName builtin_of(Kind k) {
  switch (k) {
    case Kind::NameError: return {"NameError", ExceptionKind::NameError};
    case Kind::AttributeError: return {"AttributeError", ExceptionKind::AttributeError};
    case Kind::TypeError: return {"TypeError", ExceptionKind::TypeError};
    case Kind::RuntimeError: return {"RuntimeError", ExceptionKind::RuntimeError};
    case Kind::ValueError: return {"ValueError", ExceptionKind::ValueError};
    case Kind::IndexError: return {"IndexError", ExceptionKind::IndexError};
    case Kind::KeyError: return {"KeyError", ExceptionKind::KeyError};
    case Kind::ZeroDivisionError: return {"ZeroDivisionError", ExceptionKind::ZeroDivisionError};
    default: return {"MemoryError", ExceptionKind::MemoryError};
  }
}

// Cuts the frame's operand and block stacks back to a handler's depths.
// `carried`: a value on its way to the handler (a return's), which crafted
// code whose handler lies deeper than its stacks would otherwise leave held.
void truncate_to(VMState& vm, VMHost& host, Frame& f, const HandlerEntry& h, Value* carried = nullptr) {
  if (h.stack_depth > f.stack.size() || h.block_depth > f.blocks.size()) [[unlikely]] {
    if (carried) release(std::exchange(*carried, Value::nil()));
    internal_fault("handler depth beyond the frame's stacks");
  }
  f.block_elided = false;
  while (f.stack.size() > h.stack_depth) release(f.stack.pop());
  // A block an exception leaves ends as if it had run to its end.
  while (f.blocks.size() > h.block_depth) {
    // A module-level block none of whose names became a module variable,
    // as its end in the loop finds them, has none to take out.
    BlockEntry& top = f.blocks.back();
    if (top.module_level && f.code && !top.has_unbound() && host.plain_globals &&
        module_block_plain(vm, *host.plain_globals, f, top.slot, f.blocks.size() - 1)) {
      end_block(f, top);
      f.blocks.pop_back();
      continue;
    }
    if (f.blocks.back().module_level && f.code && !forget_block_globals(vm, host, f)) {
      // The error being handled goes on; a name that stays a global is the lesser fault.
      vm.error.reset();
      PyErr_Clear();
    }
    BlockEntry b = std::move(f.blocks.back());
    f.blocks.pop_back();
    end_block(f, b);
  }
}

}  // namespace


std::optional<ExceptionInfo> exception_info_from_error(const VmError& e) {
  if (e.kind == Kind::UserException) return *e.exception;
  if (e.kind < Kind::NameError || e.kind > Kind::MemoryLimitExceeded) return std::nullopt;
  BuiltinName b = builtin_of(e.kind);
  return ExceptionInfo{b.name, std::string(e.text()), exception_mro(b.kind)};
}

bool error_is_a(const VmError& e, std::string_view name) {
  if (e.kind == Kind::UserException) return std::ranges::find(e.exception.mro(), name) != e.exception.mro().end();
  for (std::optional<ExceptionKind> k = ExceptionKind(builtin_of(e.kind).kind); k; k = k->parent())
    if (k->name() == name) return true;
  return false;
}

VmError vm_error_from_type_name(std::string_view name, std::string message) {
  static constexpr std::pair<std::string_view, Kind> KINDS[] = {
      {"KeyError", Kind::KeyError},         {"TypeError", Kind::TypeError},
      {"NameError", Kind::NameError},       {"ValueError", Kind::ValueError},
      {"IndexError", Kind::IndexError},     {"MemoryError", Kind::MemoryLimitExceeded},
      {"AttributeError", Kind::AttributeError}, {"ZeroDivisionError", Kind::ZeroDivisionError}};
  for (auto [n, k] : KINDS)
    if (n == name) return VmError::with_message(k, std::move(message));
  return VmError::with_message(Kind::RuntimeError, std::move(message));
}

namespace {

// The places of this run, outermost first: each call's site in the code of
// its caller (the calls `live`, then those `left`), then the place the
// error stands at; the places the error brought from a run nested in this
// one follow.
ErrorPlaces places_of(const VMState& vm, std::span<const CallStackEntry> live, std::span<const CallStackEntry> left,
                      uint32_t start_byte, const ErrorPlaces& nested) {
  auto places = std::make_shared<std::vector<ErrorPlace>>();
  places->reserve(live.size() + left.size() + 1 + (nested ? nested->size() : 0));
  const CodeObject* code = vm.depth > 0 ? vm.frame_store[0].code.get() : nullptr;
  for (std::span<const CallStackEntry> calls : {live, left})
    for (const CallStackEntry& c : calls) {
      places->push_back({code ? code->source : SourceRef(), c.start_byte, c.code ? c.code->name : "", {}});
      code = c.code;
    }
  places->push_back({code ? code->source : SourceRef(), start_byte, {}, {}});
  if (nested && !nested->empty()) {
    // The operation that ran a nested run's item names it.
    size_t outer = places->size();
    places->back().item = nested->front().item;
    places->insert(places->end(), nested->begin(), nested->end());
    (*places)[outer].item.clear();
  }
  return places;
}

// The places of the error `e` as it stands now in this run.
ErrorPlaces error_places(VMState& vm, const VmError& e) {
  // Caught and raised again: where it first passed.
  if (e.places_arose) return e.places;
  vm.sync_call_stack();
  return places_of(vm, vm.call_stack, {}, vm.current_start_byte, e.places);
}

// What a handler of the current frame keeps of the places of the error it
// catches: little, since most caught errors are never raised again.
CaughtPlaces caught_places(VMState& vm, const VmError& e) {
  CaughtPlaces c;
  if (e.places_arose) {
    c.whole = e.places;
    return c;
  }
  vm.sync_call_stack();
  c.nested = e.places;
  c.start_byte = vm.current_start_byte;
  if (vm.call_stack.size() > vm.callers()) {
    c.left.assign(std::span<const CallStackEntry>(vm.call_stack).subspan(vm.callers()), vm.unwound_codes);
  }
  return c;
}

}  // namespace

ErrorPlaces raised_places(VMState& vm, const CaughtPlaces& caught) {
  if (caught.whole) return caught.whole;
  vm.sync_call_stack();
  std::span<const CallStackEntry> live(vm.call_stack.data(), std::min(vm.call_stack.size(), vm.callers()));
  return places_of(vm, live, caught.left.calls(), caught.start_byte, caught.nested);
}

bool find_handler(VMState& vm, VMHost& host, Frame& f, VmError& e) {
  if (!f.has_handlers()) return false;
  FrameRare& r = *f.rare;
  if (catchable(e.kind) && !r.handlers.back().is_finally) {
    // Compiled code clears each caught exception as its clause ends, so no
    // more are active than the code nests handlers; crafted code catching
    // in a loop without clearing would keep every one.
    if (r.saved_exceptions.size() >= nesting_limit(f)) [[unlikely]] {
      e = runtime_error("malformed bytecode: blocks or handlers nested deeper than the code");
      return false;
    }
    HandlerEntry h = r.handlers.back();
    r.handlers.pop_back();
    r.saved_places.push_back(caught_places(vm, e));
    r.saved_exceptions.push_back(std::move(e));
    truncate_to(vm, host, f, h);
    if (!vm.block_shadows.empty()) [[unlikely]]
      vm.drop_block_shadows(f.blocks.size());
    f.pc = h.target;
    return true;
  }
  while (!r.handlers.empty() && !r.handlers.back().is_finally) r.handlers.pop_back();
  if (r.handlers.empty()) return false;
  HandlerEntry h = r.handlers.back();
  r.handlers.pop_back();
  PendingAction p;
  switch (e.kind) {
    case Kind::Return: p.kind = PendingAction::Kind::Return; break;
    case Kind::Break: p.kind = PendingAction::Kind::Break; break;
    case Kind::Continue: p.kind = PendingAction::Kind::Continue; break;
    case Kind::Exit:
    case Kind::Interrupted:
      // The signal itself resumes after the finally block (ResumeUnwind
      // re-raises the pending error): exit and Ctrl-C stay uncatchable.
      p.kind = PendingAction::Kind::Signal;
      p.signal = VmError::simple(e.kind);
      p.signal.exit_code = e.exit_code;
      break;
    default:
      p.kind = PendingAction::Kind::Exception;
      if (auto info = exception_info_from_error(e)) p.info = std::move(*info);
      else p.info = ExceptionInfo::from_type_name("RuntimeError", e.fmt());
      p.places = caught_places(vm, e);
  }
  r.pending = std::make_unique<PendingAction>(std::move(p));
  truncate_to(vm, host, f, h, e.kind == Kind::Return ? &e.value : nullptr);
  if (!vm.block_shadows.empty()) [[unlikely]]
    vm.drop_block_shadows(f.blocks.size());
  if (e.kind == Kind::Return) f.stack.push(e.value);  // the count moves with it
  f.pc = h.target;
  return true;
}

bool caught_in_loop(VMState& vm, VMHost& host, VmError& e) {
  if (!catchable(e.kind) || !vm.depth) return false;
  auto catches = [](const Frame& f) { return f.has_handlers() && !f.rare->handlers.back().is_finally; };
  if (catches(vm.current())) {
    vm.sync_call_stack();
    return find_handler(vm, host, vm.current(), e);
  }
  if (vm.depth < 2 || vm.current().has_handlers() || !catches(vm.frame_store[vm.depth - 2])) return false;
  // As run_frames_after leaves a frame on its way to a caller's handler.
  vm.sync_call_stack();
  vm.unwound_codes.push_back(vm.current().code);
  vm.pop_frame();
  if (!vm.nd_recur_calls.empty()) [[unlikely]]
    drop_nd_recur_calls(vm, vm.callers());
  if (vm.depth == 1 && vm.exports_written()) reread_written_exports(vm);
  const bool taken = find_handler(vm, host, vm.current(), e);
  if (vm.call_stack.size() > vm.callers()) vm.call_stack.resize(vm.callers());
  vm.unwound_codes.clear();
  return taken;
}

void record_error_context(VMState& vm, VmError& e) {
  std::string type, message;
  switch (e.kind) {
    case Kind::StackUnderflow:
    case Kind::FrameOverflow: type = "RuntimeError", message = e.fmt(); break;
    case Kind::MemoryLimitExceeded: type = "MemoryError", message = e.text(); break;
    case Kind::UserException: type = e.exception->type_name, message = e.exception->message; break;
    case Kind::Interrupted: type = "KeyboardInterrupt", message = "execution interrupted"; break;
    case Kind::Exit:
    case Kind::Return:
    case Kind::Break:
    case Kind::Continue: return;
    default: type = builtin_of(e.kind).name, message = e.text();
  }
  vm.sync_call_stack();
  LastErrorContext ctx{std::move(type), std::move(message), {}, vm.current_start_byte, error_places(vm, e)};
  ctx.call_stack.reserve(vm.call_stack.size());
  for (const CallStackEntry& c : vm.call_stack) ctx.call_stack.emplace_back(c.code ? c.code->name : "", c.start_byte);
  // Leaving the run, the places become those a run that meets the error
  // next puts after its own.
  e.places = ctx.places;
  e.places_arose = false;
  vm.last_error = std::move(ctx);
}

void return_to_caller(VMState& vm, Value value) {
  vm.pop_call_entry();
  bool discard = vm.current().discard_result;
  vm.pop_frame();
  if (!vm.nd_recur_calls.empty()) [[unlikely]]
    finish_nd_recur_call(vm, value);
  Frame& caller = vm.current();
  if (discard) release(value);
  else caller.stack.push(value);
  if (vm.depth == 1 && vm.exports_written()) reread_written_exports(vm);
}

void reread_written_exports(VMState& vm) {
  // Back in the module frame: module-level variables stored meanwhile show
  // in its slots.
  Frame& bottom = vm.frame_store[0];
  std::vector<uint32_t> written;
  written.swap(vm.written_exports);
  bool all = vm.all_exports_written;
  vm.forget_written_exports();
  if (!bottom.code) return;
  auto reread = [&](uint32_t slot, Value nv) {
    if (slot >= bottom.locals.size()) return;
    retain(nv);
    Value old = bottom.locals[slot];
    bottom.locals[slot] = nv;
    release(old);
  };
  if (all) {
    for (const auto& [name, slot] : bottom.code->slotmap)
      if (auto it = vm.find_export(name); it != vm.exports.end()) reread(slot, it->second);
    return;
  }
  for (uint32_t index : written) {
    if (index >= vm.exports.size()) continue;
    auto it = vm.exports.nth(index);
    if (it->second.is_canary()) continue;
    if (auto s = bottom.code->slotmap.find(it->first); s != bottom.code->slotmap.end()) reread(s->second, it->second);
  }
}

namespace {

// Writes the waiting copies of the module runs on this thread other than
// `callee`'s, before a run of the program begins on `callee`.
[[gnu::noinline]] void write_copies_for_callee(const VMState& callee) {
  for (ModuleRunLink* run = t_module_run; run; run = run->outer) {
    VMState& vm = *run->state;
    if (&vm == &callee || !vm.module_copies_due) continue;
    // The module frame may be mid-instruction, its pc where it last went
    // out of line or entered a loop, inside the loops it runs: the copies go
    // in as they stand, through its own tables, and a copy that fails waits
    // for the frame's own next write.
    ThreadTables& t = current_tables();
    ThreadTables saved = t;
    t = vm.tables();
    // Only the frame's own writes, which know where it is, say it has left
    // its loops.
    const uint32_t due = vm.module_copies_due;
    if (!write_module_copies(vm, *run->host)) {
      vm.error.reset();
      PyErr_Clear();
    }
    vm.module_copies_due = due;
    t = saved;
  }
}

inline void copies_before_run(const VMState& callee) {
  if (module_runs_in_progress.load(std::memory_order_relaxed)) [[unlikely]]
    write_copies_for_callee(callee);
}

}  // namespace

std::expected<Value, VmError> run_frames(VMState& vm, VMHost& host) {
  if (vm.depth == 0) return Value::nil();
  auto r = run_dispatch_loop(vm, host);
  if (r) [[likely]]
    return r;
  return run_frames_after(vm, host, std::move(r.error()));
}

std::expected<Value, VmError> run_frames_after(VMState& vm, VMHost& host, VmError error) {
  std::optional<VmError> carried = std::move(error);  // an error that arose outside the loop
  for (;;) {
    // No error is made until one arises: most runs end with a value.
    if (!carried) {
      auto r = run_dispatch_loop(vm, host);
      if (r) return *r;
      carried = std::move(r.error());
    }
    VmError e = std::move(*carried);
    carried.reset();
    // Frames about to be left take their positions with them.
    vm.sync_call_stack();
    if (find_handler(vm, host, vm.current(), e)) continue;
    // An exit or a Ctrl-C is caught by no handler, but the finally blocks
    // of the callers it leaves run on its way out, as those of its own frame.
    if (catchable(e.kind) || e.kind == Kind::Exit || e.kind == Kind::Interrupted) {
      bool taken = false;
      while (vm.depth > 1) {
        vm.unwound_codes.push_back(vm.current().code);
        vm.pop_frame();
        if (!vm.nd_recur_calls.empty()) [[unlikely]]
          drop_nd_recur_calls(vm, vm.callers());
        // A callee that stored module variables and then raised: the module
        // frame sees the stores as after a return.
        if (vm.depth == 1 && vm.exports_written()) reread_written_exports(vm);
        if (find_handler(vm, host, vm.current(), e)) {
          taken = true;
          break;
        }
      }
      if (!taken) return std::unexpected(std::move(e));
      // The frames that were left are gone from the call stack too, so that
      // loops catching callee errors do not grow it.
      if (vm.call_stack.size() > vm.callers()) vm.call_stack.resize(vm.callers());
      vm.unwound_codes.clear();
      continue;
    }
    if (e.kind == Kind::Return) {
      if (vm.depth == 1) return e.value;
      if (!vm.current().has_operator_call()) {
        return_to_caller(vm, e.value);
      } else if (return_from_operator(vm, host, e.value) == Step::Fail) {
        // The operator's fallback failed in the caller's frame.
        carried = std::move(*vm.error);
        vm.error.reset();
        vm.current_start_byte = position_of(vm.current());
      }
      continue;
    }
    return std::unexpected(std::move(e));
  }
}

namespace {

// How a run of run_code ends, whichever way it takes (a value, an error, an
// exception thrown through it): ND recursion calls dropped, no frame left,
// and the thread given back the tables it had before the run.
class RunExit {
 public:
  // One lookup of the thread's tables: a lambda broadcast runs this per element.
  explicit RunExit(VMState& vm) : vm_(vm), tls_(current_tables()), saved_(tls_) { tls_ = vm.tables(); }
  RunExit(const RunExit&) = delete;
  RunExit& operator=(const RunExit&) = delete;
  ~RunExit() {
    leave_frames();
    // The struct registry and function table stay, so that the result can
    // still be converted.
    tls_.symbols = saved_.symbols;
    tls_.enums = saved_.enums;
  }
  // Before what needs the frames gone; the exit itself leaves them no more.
  void leave_frames() {
    if (left_) return;
    left_ = true;
    drop_nd_recur_calls(vm_, 0);
    vm_.unwind_all();
    vm_.unwound_codes.clear();
  }

 private:
  VMState& vm_;
  ThreadTables& tls_;
  ThreadTables saved_;
  bool left_ = false;
};

}  // namespace

std::expected<Value, VmError> run_code(VMState& vm, VMHost& host, CodeRef code, Value* args, size_t nargs,
                                       NativeScopeRef closure, PyObject* kwargs) {
  vm.unwind_all();
  copies_before_run(vm);
  RunExit leaving(vm);
  WatchedRun watched(vm);
  if (auto err = arity_error(*code, nargs, kwargs)) {
    for (size_t i = 0; i < nargs; ++i) release(args[i]);
    vm.call_stack.clear();
    record_error_context(vm, *err);
    return std::unexpected(std::move(*err));
  }
  Frame& f = vm.push_frame(std::move(code));
  bind_arguments(f, args, nargs, kwargs);
  f.closure = std::move(closure);
  vm.last_error.reset();
  vm.call_stack.clear();
  vm.forget_written_exports();
  std::expected<Value, VmError> result = run_frames(vm, host);
  if (!result) record_error_context(vm, result.error());
  leaving.leave_frames();
  // Types the run replaced go once nothing holds them; a state over a
  // caller's registry leaves that to the caller's run.
  if (vm.own_structs && vm.own_structs->has_replaced_types()) vm.own_structs->collect_types();
  // Cache files the JIT handed to its writer during the run are on disk when
  // the run returns, for whoever looks there next.
  if (vm.jit_enabled) jit::flush_cache_writes();
  return result;
}

std::expected<Value, VmError> run_kept_code(VMState& vm, VMHost& host, const CodeRef& code, const NativeScopeRef& closure,
                                            Value* args, size_t nargs) {
  // A renewed state has no frames, no call stack, no last error and no
  // written exports: what run_code clears first is clear already.
  copies_before_run(vm);
  Frame& f = vm.push_frame_kept(code, closure);
  const CodeObject& c = *code;
  bool vararg = c.vararg_idx >= 0;
  if (!vararg && nargs == c.nargs && nargs <= f.locals.size()) [[likely]] {
    // The frame's locals are all unbound.
    for (size_t i = 0; i < nargs; ++i) f.locals[i] = args[i];
  } else {
    bind_arguments(f, args, nargs, nullptr);
  }
  return run_entered_kept(vm, host);
}

std::expected<Value, VmError> run_entered_kept(VMState& vm, VMHost& host) {
  auto result = [&] {
    try {
      auto r = run_dispatch_loop(vm, host);
      if (!r) [[unlikely]]
        r = run_frames_after(vm, host, std::move(r.error()));
      return r;
    } catch (...) {
      drop_nd_recur_calls(vm, 0);
      vm.unwind_all();
      vm.unwound_codes.clear();
      throw;
    }
  }();
  if (!result) [[unlikely]] {
    record_error_context(vm, result.error());
    drop_nd_recur_calls(vm, 0);
    vm.unwind_all();
    if (!vm.unwound_codes.empty()) vm.unwound_codes.clear();
    return result;
  }
  close_kept_run(vm);
  return result;
}

}  // namespace ombrel
