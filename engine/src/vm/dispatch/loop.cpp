// The dispatch loop: one body per opcode, reached through a 256-entry table
// of label addresses, each body ending in its own indirect jump. The program
// counter, the operand stack pointers, the locals and the constants of the
// current frame live in locals of this function and are written back only
// where a body leaves the inline path. Small integers, floats, locals,
// constants, jumps, range loops and calls of function handles stay inline;
// every other case goes to an out-of-line body (ops.hpp).
#include "engine/src/vm/dispatch/loop_support.hpp"

// A body no table row names is never reached: that fails the build.
#pragma GCC diagnostic error "-Wunused-label"

namespace ombrel {

std::expected<Value, VmError> run_dispatch_loop(VMState& vm, VMHost& host) {
  static void* LABELS[256];
  static bool labels_ready = false;
  if (!labels_ready) [[unlikely]] {
    for (void*& l : LABELS) l = &&op_invalid;
#define OMBREL_X(n, name, ...) LABELS[n] = &&L_##name;
    OMBREL_VM_OPCODES(OMBREL_X)
#undef OMBREL_X
    // Each fused form's body is L_ and its name in the table, for every
    // number the form takes.
#define OMBREL_X(name, width, ...) \
  for (int k = 0; k < width; ++k) LABELS[fused::name + k] = &&L_##name;
    OMBREL_FUSED_OPCODES(OMBREL_X)
#undef OMBREL_X
    labels_ready = true;
  }

  Frame* f;
  const bytecode::Instruction* ip = nullptr;
  // Loop headers the JIT gave up on; none while the JIT is off (the frame's
  // Frame::jit_marks). A switch made while a run goes on is seen at its next
  // call or return (the JIT's hooks check the state themselves).
  const std::atomic<uint8_t>* jit_marks = nullptr;
  Value* lp = nullptr;
  Value *sb = nullptr, *sp = nullptr, *se = nullptr;
  bytecode::Instruction ins{};
  // Ticks: taken jumps, calls, returns and out-of-line bodies, the points
  // every endless run passes again and again; every TICK_MASK + 1-th polls
  // for interrupts. Straight-line instructions count nothing.
  uint64_t icount = vm.instruction_count;
  // With a hook on, every instruction goes through the slow cycle: the
  // table sends every opcode there. A debugger with nothing to watch (no
  // breakpoint, no step, no pause to move away from) sets no hook: the
  // Breakpoint instruction pauses on its own, and the slow cycle takes up a
  // change of watch.
  // A recording left by an earlier run that ended inside it is dropped.
  if (vm.recording) [[unlikely]]
    jit_stop_recording(vm);
  // Whether this run may hold the interpreter lock released (an ND
  // thread-mode item): fixed for the run, so every lock check below is a
  // test of a local rather than a load through the state.
  const bool may_detach = vm.may_detach != 0;
  // The symbol table conversions from Python use on this thread for the
  // run: an enum variant read inline gives its symbol in this state's table
  // only when that is the one.
  const bool own_symbols = current_tables().symbols == &vm.symbols;
  // Back edges of a released run call out only when there is something to
  // do: take note of a slow iteration, or let the lock go.
  PyThreadState* const* released = may_detach ? vm_released_slot() : nullptr;
#define BACK_EDGE()                                \
  do {                                             \
    if (vm.slow_since_edge || !*released) vm_back_edge(vm); \
  } while (0)
  static void* HOOKED[256];
  static bool hooked_ready = false;
  if (!hooked_ready) [[unlikely]] {
    for (void*& l : HOOKED) l = &&cycle_slow;
    hooked_ready = true;
  }
  constexpr uint64_t TICK_MASK = 0x1fff;
  uint8_t hooks = vm.hook_bits();
  bool pause_due = false;
  void* const* table = hooks ? HOOKED : LABELS;
#define SET_HOOKS()                                   \
  do {                                                \
    hooks = vm.hook_bits();                           \
    table = (hooks || pause_due) ? HOOKED : LABELS;   \
  } while (0)
  Value result, made;  // made: a fused form's value (made_value)
  Step step;
  Op arith_op = Op::Nop;  // the arithmetic arith_slow takes

#define SYNC() (f->stack.set_size(uint32_t(sp - sb)), f->pc = uint64_t(ip - f->insns))
#define LOAD_STACK() (sb = f->stack.data(), sp = sb + f->stack.size(), se = sb + f->stack.capacity())
#define LOAD_LOCALS() (lp = f->locals.data())
#define LOAD_PC() (ip = f->insns + std::min<uint64_t>(f->pc, f->ncode))
// The registers a frame's code fixes, once `f` is a frame that has run.
#define LOAD_CODE()                                      \
  (pause_due = false, \
   jit_marks = f->jit_marks, LOAD_LOCALS())
#define POP() (sp > sb ? *--sp : Value::nil())
#define TOP() (sp > sb ? sp[-1] : Value::nil())
#define PUSH(v)                                      \
  do {                                               \
    Value pushed_ = (v);                             \
    if (sp == se) [[unlikely]] {                     \
      SYNC();                                        \
      f->stack.reserve(f->stack.capacity() * 2 + 32); \
      LOAD_STACK();                                  \
    }                                                \
    *sp++ = pushed_;                                 \
  } while (0)
#define DISPATCH()                 \
  do {                             \
    ins = *ip++;                   \
    goto* table[uint8_t(ins.op)];  \
  } while (0)
  // The next instruction after a tick.
#define TICK_DISPATCH()                                   \
  do {                                                    \
    ins = *ip++;                                          \
    if (((++icount) & TICK_MASK) == 0) [[unlikely]]       \
      goto cycle_slow;                                    \
    goto* table[uint8_t(ins.op)];                         \
  } while (0)
  // A call into the JIT, which may run compiled code over the frame's
  // locals or hand the lock over: the frame is synced before and reloaded after.
#define ASK_JIT(call)           \
  do {                          \
    SYNC();                     \
    HOLD_LOCK();                \
    WRITE_MODULE_COPIES();      \
    vm.note_slow();             \
    if (!(call)) goto fail;     \
    LOAD_LOCALS();              \
    SET_HOOKS();                \
  } while (0)
  // A block pushed: when it is a while loop's, whose compiled code this VM
  // may enter at once, the JIT is asked first.
#define BLOCK_PUSHED()                                                                               \
  do {                                                                                               \
    if (jit_marks && (jit_marks[ip - f->insns - 1].load(std::memory_order_relaxed) & JIT_LOOP_AFTER)) \
        [[unlikely]]                                                                                 \
      goto jit_loop_arrival;                                                                         \
    DISPATCH();                                                                                      \
  } while (0)
  // A jump taken: one going back ticks (a loop, even in crafted code).
#define JUMP_TO(target)                                \
  do {                                                 \
    const bytecode::Instruction* to_ = (target);       \
    bool back_ = to_ < ip;                             \
    ip = to_;                                          \
    if (back_) TICK_DISPATCH();                        \
    DISPATCH();                                        \
  } while (0)
  // A module-level loop's variables copied into the module before anything
  // but the frame's inline code may read it.
#define WRITE_MODULE_COPIES()                                    \
  do {                                                           \
    if (vm.module_copies_due) [[unlikely]]                       \
      if (!write_module_copies(vm, host)) goto fail;             \
  } while (0)
  // A call about to enter its callee inline, which may read the module:
  // a module-level loop's variables go there first, and lent words get
  // their counts, as for a body out of line. A callee whose code (`code`,
  // null when unknown) reads no variable by name is entered at once: the
  // copies wait until it runs something out of line (write_module_copies).
#define COPIES_BEFORE_CALL(code)                                                       \
  do {                                                                                 \
    if (vm.module_copies_due) [[unlikely]] {                                           \
      SYNC();                                                                          \
      HOLD_LOCK();                                                                     \
      if (vm.depth == 1 && !hooks && !may_detach && callee_reads_no_names(vm, code)) { \
        vm.callee_copies_due = 1;                                                      \
        break;                                                                         \
      }                                                                                \
      vm.note_slow();                                                                  \
      if (!before_slow(vm, host, *f)) goto fail;                                       \
      LOAD_LOCALS();                                                                   \
    }                                                                                  \
  } while (0)
  // An out-of-line body: write the frame back, run it, continue as it says.
#define SLOW(call)                  \
  do {                              \
    SYNC();                         \
    if (may_detach) [[unlikely]] \
      vm_reattach_for_slow(vm);     \
    if (vm.lent_words | vm.module_copies_due) [[unlikely]] \
      if (!before_slow(vm, host, *f, ins.op, ins.arg)) goto fail; \
    step = (call);                  \
    goto after_slow;                \
  } while (0)
  // An out-of-line body that touches only the frame: it runs without the
  // interpreter lock when the run has let it go.
#define FRAME_SLOW(call) \
  do {                   \
    SYNC();              \
    if (vm.lent_words) [[unlikely]] \
      count_lent_words(vm, *f); \
    step = (call);       \
    goto after_slow;     \
  } while (0)
  // Inline paths that read a table or cache other threads may be writing
  // take the interpreter lock back first when the run has let it go.
#define HOLD_LOCK()                 \
  do {                              \
    if (may_detach) [[unlikely]] \
      vm_reattach_for_slow(vm);     \
  } while (0)

  // The running function calling itself, where the next frame, pooled from
  // the level below, still holds this frame's code and closure with its
  // locals sized (a recursion's every level after the first). With the JIT
  // on, a frame has a `fn_word` only while the JIT leaves its function's
  // calls uncounted (it clears it when it takes them back).
#define SELF_FRAME_POOLED()                                                                          \
  (vm.depth < MAX_CALL_DEPTH &&                                                                        \
   (f + 1 < std::to_address(vm.frame_store.end())                                                      \
        ? f[1].code.get() == f->code.get() && f[1].closure == f->closure && f[1].insns &&             \
              f[1].locals.size() == f->code->nlocals                                                   \
        : build_self_frame(vm, *f)))
  // Runs that frame, its arguments in its first locals and the caller
  // written back. Without hooks, its body's opening no-op block is not
  // dispatched.
#define ENTER_SELF(argc)                                          \
  do {                                                            \
    Frame* nf_ = f + 1;                                           \
    ++vm.depth;                                                   \
    nf_->keeps_refs = true;                                       \
    nf_->fn_word = f->fn_word;                                    \
    nf_->fn_argc = (argc);                                        \
    /* Its call-stack entry is written when something reads the stack. */ \
    nf_->lazy_entry = true;                                       \
    ++vm.lazy_entries;                                            \
    f = nf_;                                                      \
    pause_due = false;                                            \
    /* The same code: the same JIT marks. */                      \
    LOAD_LOCALS();                                                \
    sb = sp = f->stack.data();                                    \
    se = sb + f->stack.capacity();                                \
    ip = f->insns;                                                \
    if (uint8_t(ip->op) == fused::BodyBlock && !hooks) ++ip;         \
    TICK_DISPATCH();                                              \
  } while (0)
  // The inline forms of a binary arithmetic instruction: two small integers
  // whose result stays small, or two numbers read as doubles. Big integers,
  // complex numbers, overflow and operator methods go out of line.
#define BINARY_ARITH(INT_FN, FLOAT_FN, NAME)                                                       \
  do {                                                                                             \
    static_assert(bytecode::info(Op::NAME).op_class == bytecode::OpClass::Arith);                \
    if (sp - sb >= 2) [[likely]] {                                                                 \
      uint64_t a = sp[-2].bits(), b = sp[-1].bits();                                               \
      if (both_small(a, b)) [[likely]] {                                                           \
        if (auto r = INT_FN(unbox_small_int(a), unbox_small_int(b)); r && word::fits_small_int(*r)) [[likely]] { \
          sp[-2] = box_int(*r);                                                                    \
          --sp;                                                                                    \
          DISPATCH();                                                                              \
        }                                                                                          \
      } else if (double x, y; as_doubles(a, b, x, y)) {                                            \
        if (auto r = FLOAT_FN(x, y)) {                                                             \
          sp[-2] = Value::from_double(*r);                                                         \
          --sp;                                                                                    \
          DISPATCH();                                                                              \
        }                                                                                          \
      }                                                                                            \
    }                                                                                              \
    arith_op = Op::NAME; goto arith_slow;                                                          \
  } while (0)

  // A state renewed after inline bodies alone, entered with just the
  // function's frame pushed (a callback served on a kept state), is as a
  // broadcast's next element finds it: its entry switches no frame of a
  // run, and the state may still be renewed quickly after it.
  if (vm.depth != 1) vm.note_slow();
  goto element_entered;

after_slow:
  vm.note_slow();
  if (step == Step::Next) [[likely]] {
    if (globals_generation.load(std::memory_order_relaxed) != vm.seen_generation) [[unlikely]] {
      HOLD_LOCK();
      refresh_exports(vm, host);
    }
    LOAD_STACK();
    LOAD_LOCALS();
    LOAD_PC();
    TICK_DISPATCH();
  }
  if (step == Step::Switch) {
    // A call may have started a recording.
    SET_HOOKS();
    goto frame_switch;
  }
  goto fail;

frame_switch:
  vm.note_slow();
element_entered:
  f = &vm.current();
  if (!f->insns) [[unlikely]] {
    if (!f->code) {
      result = Value::nil();
      goto finish;
    }
    const CodeObject& c = *f->code;
    f->insns = c.executable();
    f->ncode = c.bytecode.size();
    f->consts = c.constants.data();
    f->jit_marks = vm.jit_enabled ? c.jit_marks() : nullptr;
    f->field_caches = c.field_caches();
    f->field_updates = c.field_updates();
    f->plain_code = c.frames_stay_plain();
  }
  LOAD_CODE();
  LOAD_STACK();
  LOAD_PC();
  TICK_DISPATCH();

cycle_slow : {
  vm.note_slow();
  // Hooks, pauses and interrupt handlers may look at or rebind a local.
  if (vm.lent_words) {
    SYNC();
    count_lent_words(vm, *f);
  }
  // The interrupt poll alone runs without the lock (it reads only the flag).
  if (pause_due || hooks) HOLD_LOCK();
  // A pause or a signal handler may read the module.
  if (vm.module_copies_due && (pause_due || (icount & TICK_MASK) == 0)) {
    SYNC();
    HOLD_LOCK();
    WRITE_MODULE_COPIES();
  }
  if (pause_due) {
    pause_due = false;
    SYNC();
    if (!debug_pause(vm, *f)) goto fail;
  }
  if ((icount & TICK_MASK) == 0) {
    vm.instruction_count = icount;
    if (vm.jit_enabled) [[unlikely]] {
      // A function handed back may be the last holder of its code.
      if (jit_has_waiting(vm)) HOLD_LOCK();
      jit_poll(vm);
    }
    if (!poll_interrupt(vm)) {
      SYNC();
      goto fail;
    }
  }
  if (hooks && uint8_t(ins.op) != fused::End) {
    uint64_t at = uint64_t(ip - f->insns) - 1;
    vm.current_start_byte = f->code->position(at);
    SYNC();
    // Hooks see the instruction as it was written, not its checked form.
    bytecode::Instruction written = f->code->bytecode[at];
    pause_due = run_hooks(vm, *f, at, uint8_t(written.op), written.arg);
  }
  // A recording ends inside its hook; a debugger changes what it watches.
  if ((vm.debug_callback && !pause_due) || (hooks & HOOK_RECORDING)) hooks = vm.hook_bits();
  table = (hooks || pause_due) ? HOOKED : LABELS;
  goto* LABELS[uint8_t(ins.op)];
}

op_invalid:
  SYNC();
  HOLD_LOCK();
  vm.instruction_count = icount;
  internal_fault("invalid opcode " + std::to_string(unsigned(uint8_t(ins.op))) + " at " +
                 std::to_string(ip - f->insns - 1));

  // The bodies, by family. Each family ends in a jump of its own, so none
  // falls into the next; the fused forms come last, since they reach into
  // the others' macros and labels.
#include "engine/src/vm/dispatch/loop_arith.inc"
#include "engine/src/vm/dispatch/loop_names.inc"
#include "engine/src/vm/dispatch/loop_iteration.inc"
#include "engine/src/vm/dispatch/loop_calls.inc"
#include "engine/src/vm/dispatch/loop_containers.inc"
#include "engine/src/vm/dispatch/loop_handlers.inc"
#include "engine/src/vm/dispatch/loop_fused.inc"

  // ---------------------------------------------------------------- cycle steering
L_Breakpoint:
  if (!hooks && vm.debug_callback) {
    HOLD_LOCK();
    // No hook saw it fetched: pause here, after it has run (it does nothing).
    vm.current_start_byte = f->code->position(uint64_t(ip - f->insns) - 1);
    SYNC();
    WRITE_MODULE_COPIES();
    if (!debug_pause(vm, *f)) goto fail;
    SET_HOOKS();
  }
  DISPATCH();
L_Nop:
L_BodyBlock:
  DISPATCH();
L_BodyEnd:
  unbind_body_locals(vm, *f, ins.arg);
  DISPATCH();
L_Halt : {
  Value v = POP();
  SYNC();
  if (vm.depth == 1 && f->code) write_back_exports(vm, *f);
  result = v;
  goto finish;
}
L_Exit:
  SYNC();
  exit_with_status(vm, *f, ins.arg);
  goto fail;

  // The bottom frame returned: the run ends, unless a broadcast goes on to
  // its next element on this state, in a fresh frame.
bottom_return:
  if (vm.module_copies_due) [[unlikely]] {
    HOLD_LOCK();
    if (!write_module_copies(vm, host)) {
      release_in(vm, result);
      goto fail;
    }
  }
  if (vm.element_run) [[unlikely]] {
    bool more = vm.element_run->next(*vm.element_run, vm, result);
    icount = vm.instruction_count;  // the renewed state's
    if (more) {
      // A renewed state has no hooks on and nothing to pause for.
      hooks = 0;
      table = LABELS;
      f = &vm.current();
      if (f->insns && !f->pc) [[likely]] {
        // The frame the last element left, entered again: its code is
        // looked up already, and its body's opening no-op block is not
        // dispatched (as a recursion's call skips it).
        LOAD_CODE();
        LOAD_STACK();
        ip = f->insns;
        if (uint8_t(ip->op) == fused::BodyBlock) ++ip;
        TICK_DISPATCH();
      }
      goto element_entered;
    }
    result = Value::nil();
  }
finish:
  if (vm.may_detach == 1) vm_reattach();
  vm.instruction_count = icount;
  return result;

fail:
  vm.note_slow();
  if (may_detach) vm_reattach();
  // Unwinding releases what the stack holds: lent words get their counts.
  if (vm.lent_words && vm.depth) [[unlikely]]
    count_lent_words(vm, vm.current());
  // A module-level loop's variables are in the module before the error
  // leaves the loop; a store failing there gives way to the error at hand.
  if (vm.module_copies_due && !copies_wait_for_handler(vm, *vm.error)) [[unlikely]]
    write_copies_keeping_error(vm, host);
  vm.instruction_count = icount;
  if (vm.depth) vm.current_start_byte = position_of(vm.current());
  // An error the failing frame, or the caller it leaves, catches goes to its
  // handler here, as the frame driver would send it, without leaving the
  // loop: a loop that catches an error on every pass pays for the catch
  // alone. A recording
  // ends when the loop is left, so one in progress takes the driver's road.
  if (!vm.recording && caught_in_loop(vm, host, *vm.error)) {
    vm.error.reset();
    pause_due = false;
    SET_HOOKS();
    goto frame_switch;
  }
  {
    VmError e = std::move(*vm.error);
    vm.error.reset();
    return std::unexpected(std::move(e));
  }

#undef SYNC
#undef SELF_FRAME_POOLED
#undef ENTER_SELF
#undef BACK_EDGE
#undef LOAD_STACK
#undef LOAD_LOCALS
#undef LOAD_PC
#undef POP
#undef TOP
#undef PUSH
#undef DISPATCH
#undef TICK_DISPATCH
#undef JUMP_TO
#undef SET_HOOKS
#undef SLOW
#undef HOLD_LOCK
#undef FRAME_SLOW
#undef ASK_JIT
#undef BLOCK_PUSHED
}

}  // namespace ombrel
