#pragma once
// The out-of-line instruction bodies and the frame driver. The dispatch loop
// keeps the hot paths (small integers, floats, locals, constants, jumps,
// range loops, calls of function handles) inline and hands every other case
// to one of these, with the frame's stack size and pc written back first.
#include <Python.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/state/state.hpp"
#include "engine/src/vm/code/globals.hpp"
#include "engine/src/vm/code/native_scope.hpp"
#include "vm/src/value/internal_fault.hpp"

namespace ombrel {

// An owned reference released with a plain Py_DECREF: the dispatch loop
// always holds the interpreter lock, so the deferred-release test of
// `py::Owned` (a thread-state read) is not needed in the instruction bodies.
class LockedRef {
 public:
  LockedRef() = default;
  static LockedRef steal(PyObject* o) { return LockedRef(o); }
  LockedRef(LockedRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  LockedRef& operator=(LockedRef&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  LockedRef(const LockedRef&) = delete;
  ~LockedRef() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit LockedRef(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// What an out-of-line body asks the loop to do next.
enum class Step : uint8_t {
  Next,    // continue in the same frame (stack and pc reloaded from it)
  Switch,  // another frame is current now
  Fail,    // leave the loop with `vm.error`
};

// --- runs (driver.cpp)
std::expected<Value, VmError> run_dispatch_loop(VMState& vm, VMHost& host);
std::expected<Value, VmError> run_frames(VMState& vm, VMHost& host);
// run_frames once the loop has left with `error`.
std::expected<Value, VmError> run_frames_after(VMState& vm, VMHost& host, VmError error);
// Binds `args` (their counts move into the frame) and runs `code` as the
// bottom frame of a new run with the state's tables installed.
std::expected<Value, VmError> run_code(VMState& vm, VMHost& host, CodeRef code, Value* args, size_t nargs,
                                       NativeScopeRef closure, PyObject* kwargs = nullptr);
// run_code for a caller that runs the same code again and again on a state
// renewed after each run (VMState::renew), whose tables it has installed
// and whose arguments it has checked against the parameters: the bottom
// frame keeps `code` and `closure` from one run to the next.
std::expected<Value, VmError> run_kept_code(VMState& vm, VMHost& host, const CodeRef& code, const NativeScopeRef& closure,
                                            Value* args, size_t nargs);
// The same for a bottom frame the caller has entered and bound itself.
std::expected<Value, VmError> run_entered_kept(VMState& vm, VMHost& host);
// The bottom frame of a kept run that ended with a value: when it holds no
// more than its stack, its locals and blocks that saved nothing, its values
// go and its locals stay unbound, so that the next run of the same code
// enters it as it is (Frame::enter_kept); any other frame is left to the
// usual unwinding. Whether the frame was left so.
inline bool leave_kept_frame(VMState& vm) {
  Frame& f = vm.frame_store[0];
  // Tested together: one branch for the pointers, one for the flags (a
  // broadcast leaves a frame per element).
  if (f.super_context) return false;
  if ((unsigned(!f.keeps_refs) | unsigned(f.discard_result) | unsigned(f.has_match_bindings)) != 0) return false;
  if (f.rare && (!f.rare->handlers.empty() || !f.rare->plain())) return false;
  for (const BlockEntry& b : f.blocks)
    if (!b.saved.empty()) return false;
  uint32_t n = f.stack.size();
  f.stack.set_size(0);
  for (uint32_t i = 0; i < n; ++i) release(f.stack[i]);
  // Most locals hold numbers: only a counted word goes to release.
  for (Value& v : f.locals)
    if (Value old = std::exchange(v, Value::unbound()); holds_count(old.bits())) [[unlikely]]
      release(old);
  f.blocks.clear();
  f.pc = 0;
  f.activation = 0;
  vm.depth = 0;
  return true;
}

// Ends a kept run whose bottom frame returned: the frame is left ready for
// the next run of its code when it can be, everything else unwound. Inline:
// a broadcast ends a run per element. Whether the bottom frame was left
// ready: entered again, it is what Frame::enter_kept would make of it.
inline bool close_kept_run(VMState& vm) {
  bool ready = vm.depth == 1 && leave_kept_frame(vm);
  vm.unwind_all();
  if (!vm.unwound_codes.empty()) [[unlikely]]
    vm.unwound_codes.clear();
  return ready;
}

bool find_handler(VMState& vm, VMHost& host, Frame& f, VmError& e);
// The dispatch loop's catch of `e`, the error its current frame failed
// with: by a handler of that frame, or, when the frame has none and its
// caller's innermost handler catches it, by that one, the frame left as the
// frame driver leaves it (a record parser's callee raising on a bad line).
// False, nothing changed, for anything else, which the driver takes.
bool caught_in_loop(VMState& vm, VMHost& host, VmError& e);
// Records the error's context on the VM, and on the error the places it
// passed (this run's own, then those it brought from a nested run).
void record_error_context(VMState& vm, VmError& e);
// The places of a caught error, raised again from the frame that caught it.
ErrorPlaces raised_places(VMState& vm, const CaughtPlaces& caught);
// The `finally` record of an error that has no exception record of its own.
std::optional<ExceptionInfo> exception_info_from_error(const VmError& e);
// Whether an `except` clause naming `name` catches the catchable error `e`:
// its type or one of its ancestors has that name.
bool error_is_a(const VmError& e, std::string_view name);
VmError vm_error_from_type_name(std::string_view name, std::string message);
// The source position of the instruction before `f.pc`.
inline uint32_t position_of(const Frame& f) { return f.code && f.pc ? f.code->position(f.pc - 1) : 0; }
// Pops the finished current frame and pushes `value` (its count moves) to
// the caller unless the frame discards its result.
void return_to_caller(VMState& vm, Value value);
// Brings the module frame's slots up to the exports written since it last
// looked (vm.depth == 1).
void reread_written_exports(VMState& vm);

// Bumped by every store of a module-level variable, process-wide; a call
// into Python that saw it move re-reads the module's variables.
extern std::atomic<uint64_t> globals_generation;
// A change of this state's own to what a name reads (a module variable
// stored or unbound, an exports entry brought up to date, a closure scope
// given a new name): the generation moves, and the state's view of it with
// it when that was current.
inline void note_own_write(VMState& vm) {
  uint64_t before = globals_generation.fetch_add(1, std::memory_order_relaxed);
  if (vm.seen_generation == before) vm.seen_generation = before + 1;
}

// Pushes the value of a new Python object (the reference is consumed); a
// null object or a failed conversion fails with the Python error.
Step push_new_object(VMState& vm, PyObject* owned);

// --- frames and calls (calls.cpp)
// `args` counts move into the frame; no keywords when `kwargs` is null.
// Python's TypeError for surplus positional arguments and unknown or
// repeated keywords; none when the arguments fit (missing ones take their
// defaults or None).
std::optional<VmError> arity_error(const CodeObject& c, size_t npos, PyObject* kwargs);
// Binds arguments that fit (see `arity_error`) into a new frame's locals.
void bind_arguments(Frame& f, Value* args, size_t nargs, PyObject* kwargs);
Step call_function_handle(VMState& vm, VMHost& host, Frame& f, uint32_t argc);
Step op_call(VMState& vm, VMHost& host, uint32_t argc);
Step op_call_kw(VMState& vm, VMHost& host, uint32_t arg);
Step op_tail_call(VMState& vm, VMHost& host, uint32_t argc);
// After a call into Python that moved `globals_generation`: the module
// frame's variables read again from the host, as VM code run by the call
// may have stored them.
void refresh_module_variables(VMState& vm, VMHost& host);

// --- builtins called at once (builtin_calls.cpp)
// The everyday builtins the loop calls by the operation they run. Those
// from `Min` on are answered from the words alone or called as written.
enum class DirectBuiltin : uint8_t { None, Str, Int, Float, Bool, Len, Abs, Repr, IsInstance, Min, Max, Sum };
// What `callee` called with `argc` positional arguments is, when it is one
// of them: the builtin object itself, as `builtins` binds its name.
DirectBuiltin direct_builtin_of(PyObject* callee, uint32_t argc);
// The same whatever the number of arguments; direct_builtin_fits tells
// which numbers the builtin takes here.
DirectBuiltin direct_builtin_named(PyObject* callee);
constexpr bool direct_builtin_fits(DirectBuiltin kind, uint32_t argc) {
  switch (kind) {
    case DirectBuiltin::None: return false;
    case DirectBuiltin::Min:
    case DirectBuiltin::Max: return argc > 0;
    case DirectBuiltin::IsInstance: return argc == 2;
    default: return argc == 1;
  }
}
// The builtin's result for the `argc` argument words at `args`, when it
// follows from the words and the exact builtin objects they hold without
// running anything or making an object: small integers, floats and
// booleans stay words (`min(a, b, c)`, `abs(x)`, `isinstance(v, int)`,
// `len(xs)`, `sum(xs)` of an exact list of small integers). False, with
// nothing changed, for anything else, which the call as written answers
// (its errors included).
bool word_builtin(DirectBuiltin kind, const Value* args, uint32_t argc, Value& out);
// `isinstance(v, tuple(...))` of the `n` classes at `classes` (borrowed),
// as word_builtin answers `isinstance(v, T)`: for a word of an exact
// builtin type and classes whose metaclass is `type` itself; false, with
// nothing changed, for anything else.
bool isinstance_of_classes(Value v, PyObject* const* classes, uint32_t n, Value& out);
// The kind of a float among isinstance_word_answers' (the others are tags),
// and what it gives for a kind it does not know, and for an object's.
inline constexpr unsigned ISINSTANCE_DOUBLE = 9;
inline constexpr int8_t ISINSTANCE_UNKNOWN = -1, ISINSTANCE_TYPE = -2;
// What `isinstance(v, cls)` gives for the words v of each kind, as
// word_builtin would answer it, into `kinds` (indexed by tag, float at
// ISINSTANCE_DOUBLE): 0 or 1 for small and big integers, booleans and
// floats, ISINSTANCE_TYPE for an object (one of `cls`'s exact type is an
// instance), ISINSTANCE_UNKNOWN for the rest; every kind unknown when
// `cls` is no class whose metaclass is `type` itself nor an exact tuple of
// such (those alone check the type without running code; neither a
// class's metaclass nor a tuple changes).
void isinstance_word_answers(PyObject* cls, int8_t (&kinds)[16]);
// The index of word `w`'s kind in those answers: its tag, or
// ISINSTANCE_DOUBLE for a float (bits 62 to 51 not all set, whatever
// the sign), as one range test.
[[gnu::always_inline]] inline unsigned isinstance_kind(uint64_t w) {
  const uint64_t k = ((w << 1) >> 48) - 0xfff0;
  return k < 16 ? unsigned(k) : ISINSTANCE_DOUBLE;
}
// `min` (`max`) of two or more argument words that are all small integers,
// or all floats, as the builtin compares them (a NaN is less and greater
// than nothing; the first of equal ones is kept); false, with nothing
// changed, for any other words.
[[gnu::always_inline]] inline bool extreme_of_words(bool max, const Value* args, uint32_t argc, Value& out) {
  uint64_t tags = 0;
  bool doubles = true;
  #pragma GCC unroll 3
  for (uint32_t i = 0; i < argc; ++i) {
    tags |= (args[i].bits() & word::TAG_MASK) ^ word::prefix(unsigned(ValueTag::Int));
    doubles &= word::is_double(args[i].bits());
  }
  uint32_t at = 0;
  if (tags == 0) [[likely]] {
    int64_t best = args[0].as_int();
    #pragma GCC unroll 3
    for (uint32_t i = 1; i < argc; ++i) {
      int64_t v = args[i].as_int();
      if (max ? v > best : v < best) {
        best = v;
        at = i;
      }
    }
    out = args[at];
    return true;
  }
  if (!doubles) return false;
  double best = args[0].as_double();
  #pragma GCC unroll 3
  for (uint32_t i = 1; i < argc; ++i) {
    double v = args[i].as_double();
    if (max ? v > best : v < best) {
      best = v;
      at = i;
    }
  }
  out = args[at];
  return true;
}
// Whether word_builtin may answer `kind` when its first argument is an
// object (a container's size or truth, a type test, an extreme or sum of a
// list, a short number's text read by `int` or `float`): `str(x)` of an
// object is the call's.
constexpr bool takes_objects(DirectBuiltin kind) {
  return kind == DirectBuiltin::Bool || kind == DirectBuiltin::Len || kind == DirectBuiltin::Int ||
         kind == DirectBuiltin::Float || kind >= DirectBuiltin::IsInstance;
}
// Whether the out-of-line body of instruction `op` (`arg`), about to run
// with the operands on `f`'s stack, can run no code of the program's (no
// function, operator method, `__eq__` or `__format__` of a user's class):
// an operation of exact builtin containers, strings and numbers. A
// module-level loop's waiting copies need not be written before it.
bool runs_no_code(const Frame& f, bytecode::VmOpcode op, uint32_t arg);
// Whether the Raise of argument `arg` about to run in frame `f` runs none of
// the program's code: raising again, or a struct whose message is the text
// of a scalar first field.
bool raise_runs_no_code(VMState& vm, const Frame& f, uint32_t arg);
// The same for a method called on local `recv` of frame `f` with the
// `argc` arguments that loads `loads` (each LoadLocal or LoadConst) read,
// the method named by the call right after them (fused::LocalCallMethod).
bool local_method_runs_no_code(const Frame& f, Value recv, const bytecode::Instruction* loads, uint32_t argc);
// Calls the builtin below its `argc` arguments on the running frame's
// stack, as calling it would, and pushes the result in their place (not
// for the kinds from `Min` on).
Step call_direct_builtin(VMState& vm, VMHost& host, DirectBuiltin kind, uint32_t argc);
// The decimal text of a small integer, as `str` gives it: a new exact str,
// or null with the Python error set.
PyObject* decimal_text(int64_t n);
Step op_call_method(VMState& vm, VMHost& host, uint32_t arg);
// The method that name `name_index` of `code` finds on a string or builtin
// container type (kept with the code, one type per name), or null with no
// error set for any other type or a name it lacks: the same object an
// attribute read would bind, since such types cannot change.
// `CallMethod` (argument `arg`) on a string or builtin container whose type
// has the method: called with the receiver first, the result pushed, as the
// out-of-line body calls it. None, nothing changed, for any other receiver
// or a name its type lacks. The frame is written back. With `words_only`,
// only a method done on the words (exact_method_word), which runs no code of
// the program: none, nothing changed, for any other.
std::optional<Step> call_exact_method(VMState& vm, uint32_t arg, bool words_only = false);
const BuiltinMethodCache* builtin_method_of(const CodeObject& code, uint32_t name_index, PyTypeObject* type);
// The method `cache` holds, called with `argv[1]` (the receiver) and the
// `n - 1` arguments after it (`argv[0]` free for the vectorcall offset): a
// new reference, or null with the Python error set.
PyObject* call_cached_method(const BuiltinMethodCache& cache, PyObject** argv, size_t n, const CodeObject& code,
                             uint32_t name_index);
Step op_return_slow(VMState& vm, VMHost& host);
// Calls a Python callable with `args` (their counts are released) and pushes
// the result; `is_call` for `Call`, which re-reads module variables after it.
Step call_python(VMState& vm, VMHost& host, PyObject* callee, std::vector<Value>& args, PyObject* kwargs, bool is_call);
// Gives a method frame the `super` of `receiver` (a struct instance whose
// type has parents): the methods of the types after `owner` (or after the
// type itself) in its method resolution order.
std::optional<VmError> attach_super_context(VMState& vm, Value receiver, const std::string* owner, Frame& callee);
// The struct that defines method `name` of `type`, when another one does.
inline const std::string* method_owner(const StructType& type, std::string_view name) {
  auto it = type.method_owners.find(name);
  return it == type.method_owners.end() ? nullptr : &it->second;
}
// "'{}' has no attribute '{}'", with a close field or method name suggested.
std::string struct_attribute_error(const StructType& type, std::string_view name);
// The text of a failed attribute read, with a "Did you mean" suggestion
// from dir(object) when one is close.
std::string attribute_error_with_suggestion(PyObject* object, std::string_view name, std::string message);
Step op_make_function(VMState& vm, VMHost& host, uint32_t arg);
// Makes `code` the current frame's callee with `args` bound (their counts
// move), or fails with RecursionError past the depth limit.
Step enter_code(VMState& vm, CodeRef code, NativeScopeRef closure, std::vector<Value>& args, PyObject* kwargs);
Step op_patch_closure(VMState& vm, uint32_t arg);
// Fails with RecursionError: a call past MAX_CALL_DEPTH.
Step recursion_too_deep(VMState& vm);
// Whether a recursion handle's frame can be bound by copying its `argc`
// arguments and the handle: every parameter given, no varargs (their tuple
// is a Python object).
inline bool handle_binds_by_copy(const CodeObject& code, uint32_t argc) {
  uint32_t total = argc + 1;
  return code.vararg_idx < 0 && total == code.nargs && total <= 8 && total <= code.nlocals;
}
// The frame of a recursion handle's call (ND's, nd_port.hpp): its lambda,
// `code` over `closure`, on the `argc` values at `args` followed by the
// handle's word `self` (their counts move), with `call` noted for its
// return. Step::Switch, or Step::Fail with the arity error (`call`'s
// argument and handle word released).
Step push_handle_frame(VMState& vm, const CodeRef& code, const NativeScopeRef& closure, Value self,
                       const Value* args, uint32_t argc, uint32_t pos, NdRecurCall call);

// --- arithmetic, comparison, bitwise, type (numeric.cpp)
enum class EqOutcome : uint8_t { NotEqual = 0, Equal = 1, Undecided = 2 };
// Equality of numbers, booleans, nil and identical words, without Python.
EqOutcome eq_native(Value a, Value b);
// Python's rich comparison `op` of the two values' Python forms, as a boolean.
std::expected<Value, VmError> python_compare(Value a, Value b, int op);
// Attribute `index` of `code` read from `obj` when it is a module namespace,
// with a count for the reader, through the code's cache; none otherwise.
std::optional<Value> module_attribute(Value obj, const CodeObject& code, uint32_t index);
Step op_binary_slow(VMState& vm, VMHost& host, bytecode::VmOpcode op);
// `+`, `-`, `*`, `//`, `%` or `**` (`op`) of the two integer words on top
// of the stack `sp`, a big one among them or a result past the small ones,
// as op_binary_slow computes it (no code of the program runs): the result
// in the left operand's place, both operands released. False, nothing
// changed, for other words, an error (made again and reported by the
// written body) or operands large enough that making the result may stop
// to look for an interrupt.
[[gnu::noinline]] bool int_arith_in(VMState& vm, uint8_t op, Value* sp);
// `s = s + t` (or `s = s + t + "c" + u`, each later part a string constant
// or another local's string) whose result the next instructions store back
// where `s` is held (a local, a module variable, a closure's variable): when
// those stores overwrite every word of `s`'s slot, its string grows by the
// parts where it is and the slot keeps it. Returns
// how many of the written instructions after the Add at `at` (the later
// parts' loads and joins) are done by it, or -1, nothing changed, when the
// joins have to run as written.
int64_t grow_stored_string(VMState& vm, VMHost& host, const Frame& f, uint64_t at, Value left, PyObject* right);
// `a + b + c` of three exact, non-empty strings, `c` a constant, made at
// once: the same string the two joins make, without the one in between.
// Null, no error set, where that does not apply or the string cannot be
// made; the joins then run as written and report what fails.
PyObject* join_three(PyObject* a, PyObject* b, Value constant);
// `a = a + b + c` where `a`'s word in its local holds the slot's only count
// and the three strings have one width (an ASCII `a` only with ASCII parts,
// whose flag it keeps): the slot's string grows by `b` and `c`, in place
// when CPython may resize it (nothing else holds it and no hash is cached),
// else into a copy the slot takes. Nothing is changed, and no error is
// left, when that does not apply or the string cannot grow; the joins then
// run as written.
bool extend_sole_string(ObjectTable& objects, uint32_t handle, PyObject* a, PyObject* b, Value constant);
// What a two-operand instruction gives when no operator method answered
// (numbers, Python through the host, structural equality, or the
// instruction's own error), pushed; the operands' counts are released.
Step push_binary_fallback(VMState& vm, VMHost& host, uint8_t op, Value a, Value b);
Step op_unary_slow(VMState& vm, VMHost& host, bytecode::VmOpcode op);
// Truth of a word that is not a number, boolean or nil (Python's for
// objects; a failing test counts as true).
bool truth_slow(Value v);

// --- struct operator methods (struct_ops.cpp)
// The operator methods an instruction asks of struct operands, entered as a
// call frame with the struct first: the left operand's, then the right
// operand's (the mirrored comparison for `<` .. `>=`); none when no struct
// operand's type has one. The operands' counts move into the call.
std::optional<Step> call_struct_operator(VMState& vm, uint8_t op, Value a, Value b);
std::optional<Step> call_struct_unary(VMState& vm, uint8_t op, Value v);
// The current frame, a struct operator method's, returned `value`: a
// NotImplemented answer goes on to the right operand's method or to the
// instruction's fallback; any other value is the instruction's result.
Step return_from_operator(VMState& vm, VMHost& host, Value value);
// Both live instances: same type and pairwise equal fields.
std::expected<bool, VmError> struct_fields_equal(VMState& vm, Value a, Value b);

// The field of `inst` that name `index` of `code` reads (NO_FIELD: none),
// through the code's caches for the name: the FieldCache, which it leaves
// naming the instance's type, then the ways of the types met before.
uint32_t struct_field_index(const StructRegistry& registry, const StructInstance& inst, const CodeObject& code,
                            uint32_t index);

// --- loads, stores, names, iteration (names.cpp)
// The exports entry of `name` set to `v` (a count of its own is taken);
// cached global lookups see the change.
void set_export(VMState& vm, const std::string& name, Value v);
// The globals of the other module whose function frame `f` runs (its
// closure chain ends in them, not in the ones this host reads): its names
// are that module's variables, never this state's exports or globals. Null
// for every other frame; an ND item's copy of the program's globals is no
// other module.
Globals* foreign_globals(VMHost& host, const Frame& f);
Step op_load_scope(VMState& vm, VMHost& host, uint32_t arg);
// The globals entry that name `index` of the running frame's code, read by
// LoadScope, gives when the read reaches the globals ending its chain; the
// code's GlobalsNameCache then records why. Null when the read ends
// anywhere else, or in a chain the cache does not follow.
const Value* fill_globals_name_cache(VMState& vm, VMHost& host, Frame& f, uint32_t index);
// The same for `name` (its hash in scope maps `hash`, the code's slot of it
// `slot`, ~0 for none) into `cache`.
const Value* fill_globals_cache(VMState& vm, VMHost& host, Frame& f, std::string_view name, size_t hash,
                                uint32_t slot, GlobalsNameCache& cache);
// The globals entry a name reads while `g` still holds for the running frame
// `f` (`lp` its locals): no bound local of the name, the same closure scopes
// without new entries (or, without a closure, the host reading the same
// globals), no name bound in the exports since, and the globals' entry
// holding the same word. Null otherwise, and for a cache that records no
// entry (its exports stamp is 0, never a map's). `first_lacks`: the caller
// has found that the frame's closure scope holds no such name now.
// `own_slot`: false where the code has no slot of the name, none to look at.
// globals_cache_entry's checks of the scopes and the globals' entry, once
// those before them held; the cache's `ready` stamp is renewed when these
// hold too.
const Value* globals_cache_recheck(VMHost& host, const NativeScope* s, const GlobalsNameCache& g, bool first_lacks);
[[gnu::always_inline]] inline const Value* globals_cache_entry(const VMState& vm, VMHost& host, const Frame& f,
                                                               const Value* lp, const GlobalsNameCache& g,
                                                               bool first_lacks, bool own_slot = true) {
  if (g.exports_stamp != vm.exports_read_stamp || f.super_context) return nullptr;
  if (own_slot && g.slot < f.locals.size() && !lp[g.slot].is_canary()) return nullptr;
  const NativeScope* s = f.closure.get();
  // The same scope (its chain ends in `g.globals`, which it keeps), or the
  // host reading the same globals, with no write to them since the cache
  // was last found to hold: it holds (see Globals::writes).
  if (s ? s->id == g.scope_id : g.scope_id == 0 && g.globals == host.plain_globals) [[likely]]
    if (g.globals->writes() == g.ready) [[likely]]
      return g.entry;
  return globals_cache_recheck(host, s, g, first_lacks);
}
Step op_store_scope(VMState& vm, VMHost& host, uint32_t arg);
// The bottom frame, running: each module-level loop it is inside copies its
// variables into the module as its lap's end would (VMState::
// module_copies_due). False with vm.error set when a store fails.
bool write_module_copies(VMState& vm, VMHost& host);
// Whether the copies write_module_copies would write as error `e` fails
// the running frame can wait: a handler of the module frame catches it
// inside the loops the frame runs now, and nothing runs before the handler
// but the failing callee's own code, which goes on leaving them due.
bool copies_wait_for_handler(VMState& vm, const VmError& e);
// The same at a module-level block's end right after a loop's back edge (a
// range loop's, whose exit copies its names after the block's end): the
// names of that loop the module binds, which the end keeps.
bool write_closing_copies(VMState& vm, VMHost& host);
// Whether the top one of `open` blocks of the running frame noted names it
// shadows as it began: only then has write_closing_copies any to write.
inline bool closing_copies_due(const VMState& vm, size_t open) {
  if (vm.block_shadows.empty()) return false;
  const VMState::BlockShadows& s = vm.block_shadows.back();
  return s.depth == vm.depth && s.block + 1 == open && !s.slots.empty();
}
// How many counts of `word` the StoreScope of name `arg` in the running frame
// `f` would replace, when it stores into a closure scope whose entry holds
// that word: the entry's, the variable of the frame that made the scope
// while it runs, the frame's own slot's and the exports entry's. -1 when the
// store would go anywhere else.
int scope_store_replaces(VMState& vm, VMHost& host, const Frame& f, uint32_t arg, uint64_t word);
// Brings the exports (and the module frame's slots that hold them) up to the
// host's globals after code on another state stored some.
void refresh_exports(VMState& vm, VMHost& host);
Step op_load_global(VMState& vm, VMHost& host, uint32_t arg);
Step op_get_iter(VMState& vm, VMHost& host);
Step op_for_iter(VMState& vm, uint32_t target);
Step op_for_range(VMState& vm, uint32_t arg, uint64_t exit);
Step op_for_range_step(VMState& vm, uint32_t arg);

// --- objects, host instructions (objects.cpp)
Step op_get_attr(VMState& vm, VMHost& host, uint32_t arg);
Step op_set_attr(VMState& vm, VMHost& host, uint32_t arg);
Step op_get_item(VMState& vm, VMHost& host, uint32_t arg);
// GetItem where the loop found that an exact dict lacks the plain key on
// the stack: the KeyError the lookup raises, without looking it up again.
Step op_missing_key(VMState& vm);
Step op_set_item(VMState& vm, VMHost& host);
Step op_broadcast(VMState& vm, VMHost& host, uint32_t arg);
Step op_nd(VMState& vm, VMHost& host, uint8_t op, uint32_t arg);
Step op_globals(VMState& vm, VMHost& host, bool locals);
Step op_make_type(VMState& vm, VMHost& host, uint8_t op, uint32_t arg);

// --- collections, strings, unpacking (collections.cpp)
Step op_build(VMState& vm, uint8_t op, uint32_t arg);
Step build_string(VMState& vm, uint32_t n);
Step op_format_value(VMState& vm, uint32_t arg);
Step op_unpack(VMState& vm, uint8_t op, uint32_t arg);

// --- handlers and blocks (handlers.cpp)
Step op_handler(VMState& vm, VMHost& host, uint8_t op, uint32_t arg);
Step op_push_block(VMState& vm, VMHost& host, uint32_t arg);
// The most blocks or handlers a frame holds at once. Compiled code pops every
// block and handler it pushes before it pushes that one again, so a frame of
// it holds at most one per instruction; only crafted code that loops over a
// push goes past that, and gets the untrusted-bytecode error.
inline size_t nesting_limit(const Frame& f) { return f.code ? f.code->bytecode.size() : 0; }
Step nesting_too_deep(VMState& vm);
Step op_pop_block(VMState& vm, VMHost& host, uint32_t arg);
// Puts back the locals a block began with: its own names unbound again.
void end_block(Frame& f, BlockEntry& b);
// The block of a match guard at `slot` (fused::GuardBlock): an entry that
// saves just the locals the frame's pending bindings, which the guard's
// BindMatch stores next, replace, and with `matches` (the guard holds a
// match) the bindings too. False, nothing pushed, when no bindings are
// pending (crafted code).
bool begin_guard_block(Frame& f, uint32_t slot, bool matches);
// Removes from the globals the names the frame's innermost module-level
// block bound first; false with `vm.error` set when one cannot be removed.
// Whether a module-level block at index `block` of the frame's blocks,
// from local `slot` on, can open or end with no module variable to note or
// drop: the hints the block's last run left say that none of its names from
// that slot on is bound in the exports or the globals, and no entry of
// shadowed names stands for that block.
// Whether no entry of shadowed names stands for the running frame's block
// at index `block` or beyond.
inline bool no_block_shadows(const VMState& vm, size_t block) {
  if (vm.block_shadows.empty()) return true;
  const VMState::BlockShadows& last = vm.block_shadows.back();
  return last.depth < vm.depth || (last.depth == vm.depth && last.block < block);
}
// Whether an exports or globals entry takes word `w` straight in, or gives
// it up, with a plain count: not a struct of another VM's registry nor a
// function, whose counts live in their tables.
[[gnu::always_inline]] inline bool entry_takes(Value w, bool own_registry) {
  return !is_counted_or_tag7(w.bits()) || w.is_canary() || w.is(ValueTag::Object) || w.is(ValueTag::BigInt) ||
         (w.is(ValueTag::Struct) && own_registry);
}
// The exports entry, bound or a hole, that a name's cache names (null: no
// entry), kept in the cache for the next time; false for a hint of another
// layout.
inline bool kept_export_entry(VMState& vm, GlobalCache& c, Value*& entry) {
  if (c.exports_at_stamp == vm.exports_stamp) [[likely]] {
    entry = c.exports_at;
    return true;
  }
  if (c.exports.stamp != vm.exports_stamp) return false;
  if (c.exports.index == EntryHint::MISSING) entry = nullptr;
  else if (c.exports.index < vm.exports.size()) entry = &vm.exports.nth(c.exports.index).value();
  else return false;
  c.exports_at = entry;
  c.exports_at_stamp = vm.exports_stamp;
  return true;
}
// The same in the globals.
inline bool kept_global_entry(Globals& globals, GlobalCache& c, Value*& entry) {
  if (c.globals_at_stamp == globals.stamp()) [[likely]] {
    entry = c.globals_at;
    return true;
  }
  if (c.globals.stamp != globals.stamp()) return false;
  if (c.globals.index == EntryHint::MISSING) entry = nullptr;
  else if (!(entry = globals.entry_at(c.globals))) return false;
  c.globals_at = entry;
  c.globals_at_stamp = globals.stamp();
  return true;
}
// Whether neither the exports nor the globals bind local `i`'s name, as its
// cache says; false too when a hint is of another layout.
inline bool block_name_unbound(VMState& vm, Globals& globals, const CodeObject& code, size_t i) {
  GlobalCache& c = code.block_global_cache(uint32_t(i));
  Value* e;
  if (!kept_export_entry(vm, c, e) || (e && !e->is_canary())) return false;
  return kept_global_entry(globals, c, e) && (!e || e->is_canary());
}
// Whether every local below `slot` that is unbound in the frame (`lp`) has
// its name unbound in the exports and the globals too, as
// block_name_unbound finds it; `unbound` gets those locals (below 64, none
// past: false then). A name seen unbound under the current bound stamps is
// noted on the code and not looked up again while they hold.
[[gnu::always_inline]] inline bool block_low_unbound(VMState& vm, Globals& globals, const CodeObject& code,
                                                     const Value* lp, size_t slot, uint64_t& unbound) {
  unbound = 0;
  const size_t low = slot < 64 ? slot : 64;
  // The locals the module's opening lines bind stay bound: only the others are looked at.
  const uint64_t below = low == 64 ? ~uint64_t{0} : (uint64_t{1} << low) - 1;
  for (uint64_t m = below & ~code.opening_bound(); m; m &= m - 1) {
    const size_t i = size_t(__builtin_ctzll(m));
    unbound |= uint64_t(lp[i].is_canary()) << i;
  }
  for (size_t i = low; i < slot; ++i)
    if (lp[i].is_canary()) return false;
  LowUnbound& seen = code.low_unbound();
  const uint64_t exports = vm.exports_bound_stamp, bound = globals.bound_stamp();
  if (seen.exports != exports || seen.globals != bound) [[unlikely]]
    seen = {0, exports, bound};
  for (uint64_t m = unbound & ~seen.mask; m; m &= m - 1) {
    const size_t i = size_t(__builtin_ctzll(m));
    if (!block_name_unbound(vm, globals, code, i)) return false;
    seen.mask |= uint64_t(1) << i;
  }
  return true;
}
// Whether no name from module code's local `slot` on is bound in the
// exports or the globals, each looked up; noted on the slot's block cache
// when none is.
[[gnu::noinline]] inline bool block_names_unbound(VMState& vm, Globals& globals, const CodeObject& code,
                                                  size_t slot) {
  for (size_t i = slot; i < code.varnames.size(); ++i)
    if (!block_name_unbound(vm, globals, code, i)) return false;
  GlobalCache& from = code.block_global_cache(uint32_t(slot));
  from.unbound_from_exports = vm.exports_bound_stamp;
  from.unbound_from_globals = globals.bound_stamp();
  return true;
}
[[gnu::always_inline]] inline bool module_block_plain(VMState& vm, Globals& globals, const Frame& f, size_t slot,
                                                      size_t block) {
  if (!no_block_shadows(vm, block)) return false;
  const CodeObject& code = *f.code;
  if (slot >= code.varnames.size()) return true;
  const GlobalCache& from = code.block_global_cache(uint32_t(slot));
  if (from.unbound_from_exports == vm.exports_bound_stamp && from.unbound_from_globals == globals.bound_stamp())
    return true;
  return block_names_unbound(vm, globals, code, slot);
}
bool forget_block_globals(VMState& vm, VMHost& host, Frame& f);
// The end of module-level block `b` of the running frame: its names leave
// the module, its locals from its slot on go back to what it saved (unbound
// past them), and those below it that it bound first are unbound. False,
// with the names left so far unbound, where the out-of-line end must do it.
bool end_module_block(VMState& vm, VMHost& host, Globals& globals, Frame& f, BlockEntry& b);
// Whether the module variable named by module code's local `slot` is bound
// in the exports or the host's globals (a callee or Python may bind one
// whose slot is unbound).
bool module_name_bound(VMState& vm, VMHost& host, const CodeObject& code, uint32_t slot);
// Unbinds the module variable of local `i`'s name in the exports (the entry
// stays as a hole) and in the host's globals; false with `vm.error` set when
// the host refuses.
bool forget_module_variable(VMState& vm, VMHost& host, const CodeObject& code, uint32_t i);
// A local read while it holds the unset word (a name out of its block or
// loop): NameError with the slot's name.
Step op_unbound_local(VMState& vm, VMHost& host, uint32_t slot);

// --- patterns (patterns.cpp)
Step op_pattern(VMState& vm, VMHost& host, uint8_t op, uint32_t arg);
// The type name an operand error gives for a value: a struct's own name,
// else its Python type's.
std::string operand_type_name(VMState& vm, Value v);
enum class QuickMatch : uint8_t { Miss, Hit, Undecided };
// The test of `subject` against the frame code's pattern `index` where it
// needs no Python code: a Hit sets the frame's bindings, a Miss clears them;
// Undecided (Python must iterate, compare or convert) changes nothing.
QuickMatch match_arm_quick(VMState& vm, VMHost& host, Frame& f, uint32_t index, Value subject);
// Whether an enum pattern's cached symbol still stands for the running
// frame `f`: its name finds the word it found when the symbol was cached
// (see EnumPatternSite).
inline bool enum_pattern_ready(VMState& vm, VMHost& host, const Frame& f, const VMPattern& p) {
  using Source = EnumPatternSite::Source;
  EnumPatternSite& s = p.enum_site;
  const NativeScope* c = f.closure.get();
  const uint64_t generation = globals_generation.load(std::memory_order_relaxed);
  // Checked before at this generation, in this exports layout and scope.
  if (s.ready_generation == generation && s.ready_stamp == vm.exports_stamp && s.scope_id == (c ? c->id : 0) &&
      s.symbols_uid == vm.symbols.uid()) [[likely]]
    return true;
  if (s.symbols_uid != vm.symbols.uid()) return false;
  if (s.name_slot >= 0) {
    if (size_t(s.name_slot) >= f.locals.size() || f.locals[size_t(s.name_slot)].bits() != s.slot_bits) return false;
    if (s.source == Source::Slot) return true;
  }
  switch (s.source) {
    case Source::Exports: {
      if (c ? c->id != s.scope_id || c->entries != s.scope_size : s.scope_id != 0) return false;
      if (s.exports_stamp != vm.exports_stamp || s.exports_at->bits() != s.word) return false;
      // A slot of the name, unbound now, may be bound without a store
      // that moves the generation: such a site is checked every time.
      if (s.name_slot < 0) {
        s.ready_generation = generation;
        s.ready_stamp = vm.exports_stamp;
      }
      return true;
    }
    case Source::Globals: return globals_cache_entry(vm, host, f, f.locals.data(), s.globals, false) != nullptr;
    case Source::Generation: return s.generation == generation;
    default: return false;
  }
}
inline bool enum_pattern_ready(VMState& vm, VMHost& host, const VMPattern& p) {
  return enum_pattern_ready(vm, host, vm.current(), p);
}
// BindMatch's stores of the frame's bindings into its locals.
void bind_match(Frame& f);

// --- hooks (hooks.cpp)
// Trace line and profile count of the instruction at `ip`; whether the
// debugger pauses after it.
bool run_hooks(VMState& vm, Frame& f, uint64_t ip, uint8_t op, uint32_t arg);
// The debugger pause; false with `vm.error` when the callback raised.
bool debug_pause(VMState& vm, Frame& f);
// The interrupt poll: the cell, then Python's signal handlers on the main
// thread. False with `vm.error` = Interrupted.
bool poll_interrupt(VMState& vm);

// The runs on this thread that a debugger watches, innermost first. A VM
// function Python calls back (a sort's key, `map`, a broadcast's elements,
// an operator method) runs on a state of its own: while a watched run waits
// for such a call, the callee's run is watched too, through the same
// callback, breakpoints and step, and its pauses show the calls of the
// runs it was called from.
struct DebugLink {
  VMState* state;
  DebugLink* outer;
};
inline thread_local DebugLink* t_debug_link = nullptr;

// A run of `vm` that a debugger watches, made the innermost while it lasts
// (none when it is so already, or nothing watches it).
class WatchedRun {
 public:
  explicit WatchedRun(VMState& vm) {
    if (vm.debug_callback && !(t_debug_link && t_debug_link->state == &vm)) [[unlikely]] {
      link_ = {&vm, t_debug_link};
      t_debug_link = &link_;
    }
  }
  ~WatchedRun() {
    if (link_.state) [[unlikely]]
      t_debug_link = link_.outer;
  }
  WatchedRun(const WatchedRun&) = delete;
  WatchedRun& operator=(const WatchedRun&) = delete;

 private:
  DebugLink link_{};
};

// A VM function's call from Python on `callee`: while a watched run waits
// for it on this thread, the callee takes up that run's debugger (its
// callback, breakpoints and step) for the call, and gives the step back as
// the call ends, so that stepping goes on in whichever run comes next.
class CarriedDebugger {
 public:
  explicit CarriedDebugger(VMState& callee) {
    if (t_debug_link) [[unlikely]]
      carry(callee);
  }
  ~CarriedDebugger() {
    if (link_.state) [[unlikely]]
      give_back();
  }
  CarriedDebugger(const CarriedDebugger&) = delete;
  CarriedDebugger& operator=(const CarriedDebugger&) = delete;

 private:
  void carry(VMState& callee);
  void give_back();
  DebugLink link_{};
  std::shared_ptr<DebugBreakpoints> own_;  // the callee's own set, put back after
};

}  // namespace ombrel
