#pragma once
// Turns the instructions the VM executes into a `Trace`. Recording is
// speculative: each operation records what the interpreter did with the
// values it saw, typed by those values, and whatever the JIT cannot translate
// becomes a `Fallback`, which keeps the trace interpreted. The recorder never
// changes what the interpreter computes.
//
// Functions are named by an identity that tells code objects apart (the VM
// passes the name with the code's key), so a call is a self call or a pure
// call of one particular code, never of whatever shares its name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vm/src/jit/trace/trace.hpp"
#include "vm/src/bytecode/instruction.hpp"
#include "vm/src/bytecode/opcode.hpp"

namespace ombrel::jit {

inline constexpr std::uint64_t MAX_TRACE_OPS = 10000;

class TraceRecorder {
 public:
  void start_loop_trace(std::uint64_t loop_start, std::uint64_t num_slots);
  void start_function_trace(std::string func_id, std::uint64_t num_slots, std::uint64_t num_params);
  // Range-loop bounds of the loop being traced: its `ForRangeInt` and exit.
  void set_bounds(std::uint64_t start, std::uint64_t end) {
    bound_start = start;
    bound_end = end;
  }

  // False once the recording has ended (too long, or an instruction that
  // handles exceptions); the trace is then gone.
  bool record_instruction(bytecode::VmOpcode op, std::uint32_t arg, bool operand_is_int, std::uint64_t pc);
  bool record_call(std::string_view callee, std::uint64_t num_args, bool callee_is_pure, std::uint64_t pc);
  void push_op(TraceOp op, std::uint64_t pc);
  void record_fallback(bytecode::VmOpcode op, std::uint64_t pc);
  void record_const_int(std::int64_t v, std::uint64_t pc);
  void record_const_float(double v, std::uint64_t pc);
  // A constant by its VM word: small integers, floats and booleans keep their
  // kind; anything else cannot be typed and records a `Fallback`.
  void record_const_word(std::uint64_t word, std::uint64_t pc);
  void record_loop_back(std::uint64_t pc);
  bool record_load_scope(const std::string& name, std::int64_t value, std::uint64_t pc);
  std::pair<bool, std::uint64_t> record_store_scope(const std::string& name, std::uint64_t pc, bool has_slot,
                                                    std::uint64_t slot);
  void record_branch_guard(bool truthy, std::uint64_t pc);
  // A conditional jump (`op` at `pc`, to `target`) of a loop trace, whose
  // value had the truth `truthy`: the jump the interpreter did not take
  // becomes a trace jump, so the compiled loop goes to the other side's
  // operations when the trace holds them (an inner loop's exit, an `if`'s
  // other arm) and leaves by its side exit otherwise, as a guard does. A
  // jump that kept its operand (`and`/`or` when it jumped) stays a guard.
  // A function trace's branches are guards.
  void record_branch(bytecode::VmOpcode op, std::uint64_t target, bool truthy, std::uint64_t pc);
  // A block of a loop trace's body that began with every local from its
  // first slot on unbound, and every one below bound: it records nothing,
  // and the locals it stores are its own (read only after its stores, so
  // they need no guard; the VM checks that compiled code leaves them alone).
  // Each records a jump to the next instruction, which does nothing but
  // gives a branch to it somewhere to land.
  void open_block(std::uint64_t first_slot, std::uint64_t pc);
  // False when no such block is open: the block's end is then a `Fallback`.
  bool close_block(std::uint64_t pc);
  // The test of a range loop inside the traced loop (`arg` at `pc`), its
  // variable and stop small integers, which goes on or not: the comparison
  // and a branch to the loop's exit, as a `while` loop's test records. Its
  // step records the addition and a jump back to this test. False once
  // the recording has ended.
  bool record_inner_range(std::uint32_t arg, bool goes_on, std::uint64_t pc);
  // `and` and `or`: a guard on the operand's truth, as a branch has; the
  // operand stays on the stack when the jump was taken (it is the result),
  // and only the fall-through pops it.
  void record_short_circuit(bool truthy, bool jumped, std::uint64_t pc);
  // The truth of the top value as a boolean (`not` when negated): a
  // comparison with the zero of the kind the value had, so that compiled
  // code tests it as the interpreter does (-0.0 is false, NaN true).
  enum class Truth : std::uint8_t { Bool, Int, Float };
  void record_truth(Truth kind, bool negate, std::uint64_t pc);

  // Ends the recording and hands over the trace, if there is one.
  std::optional<Trace> take();
  void abort();
  bool active() const { return trace_.has_value(); }
  // Whether the trace holds a `Fallback`: it cannot compile, whatever is
  // recorded after it.
  bool fell_back() const { return fell_back_; }
  const std::optional<Trace>& trace() const { return trace_; }
  // Scope variables stored to during this recording.

  std::optional<std::uint64_t> bound_start;
  std::optional<std::uint64_t> bound_end;
  bool recording = false;
  std::uint64_t max_ops = MAX_TRACE_OPS;

 private:
  void start(std::uint64_t num_slots);
  void use_slot(std::uint64_t slot);
  bool uses(std::uint64_t slot) const;

  std::optional<Trace> trace_;
  std::vector<std::uint8_t> guarded_;
  // A loop trace's locals stored before its lap can take two ways (a branch
  // inside the loop, or a block): every path stores them before it reads
  // them, so they need no guard, and may be unbound when the lap begins.
  std::vector<std::uint8_t> stored_first_;
  bool straight_ = true;
  bool fell_back_ = false;
  void end_straight(std::uint64_t target);
  std::unordered_map<std::string, std::uint64_t> scope_slots_;
  std::unordered_set<std::string> stored_scope_names_;
  std::vector<std::uint64_t> blocks_;  // first slots of the open blocks
  std::uint64_t next_slot_ = 0;
};

// A `CallSelf` followed, past any `DupTop` and `PopTop`, by `Exit` becomes a
// `TailCallSelf`.
void mark_tail_self_calls(std::vector<TraceOp>& ops);

// A loop trace's recorded branches as the guards they stand for: a jump
// when the value is false becomes a guard that it is true, and the pop the
// jump made. False when there was none. Code that cannot take a trace's
// branches still compiles the path it recorded.
bool branches_as_guards(Trace& t);

// Two recorded laps of one loop as one trace: the second's operations after
// the first's, so that a branch of either lands on the other's path where
// it went the other way. None when they disagree on a slot's kind or on
// what a scope variable's slot holds, or when either is not a loop trace.
std::optional<Trace> merge_laps(const Trace& a, const Trace& b);
// The first of `b`'s operations at a position `a` has none at (b's size when
// `b` goes only where `a` went, and joining it would add nothing).
std::size_t first_new_op(const Trace& a, const Trace& b);

// Whether recording `ins` could have made `op` (`constant`: the word of a
// `LoadConst`'s constant, else null). What a trace file says is checked
// with it against the running code before the trace is trusted.
// `at` is the instruction's position.
bool recorded_from(const TraceOp& op, const bytecode::Instruction& ins, std::uint64_t at,
                   const std::uint64_t* constant);

}  // namespace ombrel::jit
