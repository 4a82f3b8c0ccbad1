// The dispatch loop: one body per opcode, reached through a 256-entry table
// of label addresses, each body ending in its own indirect jump. The program
// counter, the operand stack pointers, the locals and the constants of the
// current frame live in locals of this function and are written back only
// where a body leaves the inline path. Small integers, floats, locals,
// constants, jumps, range loops and calls of function handles stay inline;
// every other case goes to an out-of-line body (ops.hpp).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "engine/src/value/object_table.hpp"
#include "engine/src/value/py_list.hpp"
#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/code/detach.hpp"
#include "engine/src/vm/state/nd_port.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/objects/enum_objects.hpp"
#include "engine/src/vm/jit/vm_jit.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"
#include "engine/src/vm/host/seq_iter.hpp"
#include "engine/src/vm/code/native_scope.hpp"
#include "engine/src/vm/code/globals.hpp"
#include "engine/src/vm/dispatch/exact_types.hpp"
#include "core/src/arith/arith.hpp"

namespace ombrel {

namespace {

using Op = bytecode::VmOpcode;
using word::BOX_MASK;
using word::PAYLOAD_MASK;
using word::TAG_MASK;

using word::unbox_small_int;
inline Value box_int(int64_t v) { return Value::from_bits(word::box_small_int(v)); }
inline bool is_small(uint64_t w) { return word::has_tag(w, 0); }
inline bool both_small(uint64_t a, uint64_t b) { return (((a & TAG_MASK) ^ BOX_MASK) | ((b & TAG_MASK) ^ BOX_MASK)) == 0; }
// Counts of the words the loop moves. Struct handles count in the running
// state's registry, reached through the state rather than the thread's
// tables: inside the loop they are the same registry, and the thread-local
// lookup from the shared object costs more than the count itself.
[[gnu::noinline]] void retain_struct_in(VMState& vm, Value v) {
  vm_reattach();
  vm.structs->incref(v.handle());
}
[[gnu::noinline]] void release_struct_in(VMState& vm, Value v) {
  vm_reattach();
  vm.structs->release(v.handle());
}
// Python objects count inline. A run that never lets the interpreter lock
// go holds it here, so a last count frees its slot without asking which
// thread holds the lock.
[[gnu::always_inline]] inline void release_object_in(VMState& vm, Value v) {
  ObjectTable::instance().decref_attached(v.handle(), !vm.may_detach);
}
[[gnu::always_inline]] inline void retain_in(VMState& vm, Value v) {
  if (holds_count(v.bits())) [[unlikely]] {
    if (v.is(ValueTag::Object)) ObjectTable::instance().incref(v.handle());
    else if (v.is(ValueTag::Struct)) retain_struct_in(vm, v);
    else retain_counted(v);
  }
}
[[gnu::always_inline]] inline void release_in(VMState& vm, Value v) {
  if (holds_count(v.bits())) [[unlikely]] {
    if (v.is(ValueTag::Object)) release_object_in(vm, v);
    else if (v.is(ValueTag::Struct)) release_struct_in(vm, v);
    else release_counted(v);
  }
}

// A call (or tail call) of the struct type a call last made an instance of,
// without `init`, given its required fields by position: the instance replaces the
// callee and its arguments, whose counts become its fields. False, with
// nothing changed, for anything else: the out-of-line call then remembers
// the type it builds.
[[gnu::always_inline]] inline bool construct_remembered(VMState& vm, Value*& sp, uint32_t argc) {
  Value callee = sp[-int64_t(argc) - 1];
  // Lent words go out of line, which counts them first.
  if (!callee.is(ValueTag::Object) || (callee.bits() & BORROWED_BIT) || vm.lent_words || vm.may_detach) return false;
  PyObject* obj = ObjectTable::instance().peek(callee.handle());
  if (obj != vm.last_constructed.object) return false;
  const StructType* t = vm.structs->type(vm.last_constructed.type_id);
  if (!t || t->object.get() != obj || t->init || argc < t->required_end || argc > t->fields.size() ||
      !t->abstract_methods.empty() ||
      OmbrelStructTypeType::record(obj).uid != t->uid) [[unlikely]]
    return false;
  Value made = Value::struct_slot(vm.structs->alloc_instance_of(sp - argc, argc, *t));
  sp -= argc;
  sp[-1] = made;
  // The type holds its object: this is never the last count.
  release_object_in(vm, callee);
  return true;
}

// Counts the struct and object words the frame's stack holds lent by their
// locals or constants: out-of-line code may rebind the local, and releases
// what it pops. (A function word borrowed by a call stays as it is.)
[[gnu::noinline, gnu::cold]] void count_lent_words(VMState& vm, Frame& f) {
  vm_reattach();
  Value* stack = f.stack.data();
  for (uint32_t i = 0, n = f.stack.size(); i < n; ++i) {
    uint64_t w = stack[i].bits();
    if (!(w & BORROWED_BIT) || !(stack[i].is(ValueTag::Struct) || stack[i].is(ValueTag::Object))) continue;
    stack[i] = Value::from_bits(w & ~BORROWED_BIT);
    retain_in(vm, stack[i]);
  }
  vm.lent_words = 0;
}

// What anything out of line needs first: the lent words counted, and a
// module-level loop's variables in the module, unless the body of the
// instruction about to run (`op`, `arg`) runs none of the program's code
// (runs_no_code). False, with vm.error set, when a copy fails.
[[gnu::noinline, gnu::cold]] bool before_slow(VMState& vm, VMHost& host, Frame& f, Op op = Op::Nop,
                                              uint32_t arg = 0) {
  if (vm.lent_words) count_lent_words(vm, f);
  // A callee's body leaves the copies as they are (write_module_copies).
  if (!vm.module_copies_due || vm.depth != 1 || (op != Op::Nop && runs_no_code(f, op, arg))) return true;
  return write_module_copies(vm, host);
}

// The field that name `name` of the running code reads from instance `v`
// when the code has it cached for the instance's type; null otherwise.
[[gnu::always_inline]] inline const Value* cached_field(VMState& vm, const FieldCache* caches, Value v,
                                                        uint32_t name) {
  const StructInstance* inst = vm.structs->instance(v.handle());
  if (!inst) [[unlikely]]
    return nullptr;
  const FieldCache& cache = caches[name];
  if (cache.type_uid != inst->type_uid || cache.index >= inst->fields.size()) [[unlikely]]
    return nullptr;
  return &inst->fields[cache.index];
}

// An operand of a field update (fused::FieldUpdate) as a double, when it is a
// float: a local, a field read through the code's cache, or a constant.
[[gnu::always_inline]] inline bool field_operand(VMState& vm, const FieldCache* caches, const Value* lp,
                                                 const Value* consts, const FieldOperand& o, double& out) {
  uint64_t w;
  if (o.kind == FieldOperand::Local) {
    w = lp[o.index].bits();
  } else if (o.kind == FieldOperand::Field) {
    Value v = lp[o.index];
    if (!v.is(ValueTag::Struct)) return false;
    const Value* field = cached_field(vm, caches, v, o.name);
    if (!field) return false;
    w = field->bits();
  } else {
    w = consts[o.index].bits();
  }
  if (!word::is_double(w)) return false;
  out = std::bit_cast<double>(w);
  return true;
}

// Add, Sub, Mul and Div (numbered as FieldUpdate numbers them) of two
// floats, as the written instructions compute them; false for a zero
// divisor, which only the written Div reports.
[[gnu::always_inline]] inline bool float_arith(uint8_t op, double x, double y, double& out) {
  switch (op) {
    case 0: out = x + y; return true;
    case 1: out = x - y; return true;
    case 2: out = x * y; return true;
    default:
      if (y == 0.0) return false;
      out = x / y;
      return true;
  }
}

// Drops an operand a consumer of lent words took off the stack: a lent one
// only leaves the tally.
[[gnu::always_inline]] inline void release_operand_in(VMState& vm, Value v) {
  if (v.bits() & BORROWED_BIT) [[likely]]
    --vm.lent_words;
  else
    release_in(vm, v);
}

// Before an out-of-line body: the loop's next back edge keeps the lock (an
// iteration that needed it will likely need it again). Out of line, as the
// macros that call them are on every back edge and slow path.
[[gnu::noinline]] void vm_reattach_for_slow(VMState& vm) {
  vm.slow_since_edge = true;
  vm_reattach();
}

// A loop's back edge: lets the lock go when the iteration just ended ran
// entirely on the inline paths.
[[gnu::noinline]] void vm_back_edge(VMState& vm) {
  if (vm.slow_since_edge) {
    vm.slow_since_edge = false;
    return;
  }
  vm_release_lock();
}

// `a + b + c` of three exact, non-empty strings, `c` a constant, made at
// once: the same string the two joins make, without the one in between.
// Null, no error set, where that does not apply or the string cannot be
// made; the joins then run as written and report what fails.
// Copies the characters of `from` into `to` at `at`: bytes as they are
// when both strings have one width, else through the checked conversion.
inline bool copy_chars(PyObject* to, Py_ssize_t at, PyObject* from) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(from);
  int kind = PyUnicode_KIND(to);
  if (PyUnicode_KIND(from) == kind) {
    std::memcpy(static_cast<char*>(PyUnicode_DATA(to)) + at * kind, PyUnicode_DATA(from), size_t(n) * kind);
    return true;
  }
  return PyUnicode_CopyCharacters(to, at, from, 0, n) >= 0;
}

[[gnu::noinline]] PyObject* join_three(PyObject* a, PyObject* b, Value constant) {
  if (!constant.is(ValueTag::Object)) return nullptr;
  PyObject* c = ObjectTable::instance().peek(constant.handle());
  if (!PyUnicode_CheckExact(c)) return nullptr;
  Py_ssize_t la = PyUnicode_GET_LENGTH(a), lb = PyUnicode_GET_LENGTH(b), lc = PyUnicode_GET_LENGTH(c);
  // An empty part makes the join hand back the other string itself.
  if (!la || !lb || !lc || la > PY_SSIZE_T_MAX - lb - lc) return nullptr;
  Py_UCS4 widest = std::max({PyUnicode_MAX_CHAR_VALUE(a), PyUnicode_MAX_CHAR_VALUE(b), PyUnicode_MAX_CHAR_VALUE(c)});
  PyObject* r = PyUnicode_New(la + lb + lc, widest);
  if (!r || !copy_chars(r, 0, a) || !copy_chars(r, la, b) || !copy_chars(r, la + lb, c)) {
    Py_XDECREF(r);
    PyErr_Clear();
    return nullptr;
  }
  return r;
}

// `a = a + b + c` where `a`'s word in its local holds the slot's only count
// and the three strings have one width (an ASCII `a` only with ASCII parts,
// whose flag it keeps): the slot's string grows by `b` and `c`, in place
// when CPython may resize it (nothing else holds it and no hash is cached),
// else into a copy the slot takes. Nothing is changed, and no error is
// left, when that does not apply or the string cannot grow; the joins then
// run as written.
[[gnu::noinline]] bool extend_sole_string(ObjectTable& objects, uint32_t handle, PyObject* a, PyObject* b,
                                           Value constant) {
  if (!constant.is(ValueTag::Object)) return false;
  PyObject* c = objects.peek(constant.handle());
  if (!PyUnicode_CheckExact(c)) return false;
  int kind = PyUnicode_KIND(a);
  if (PyUnicode_KIND(b) != kind || PyUnicode_KIND(c) != kind ||
      (PyUnicode_IS_ASCII(a) && !(PyUnicode_IS_ASCII(b) && PyUnicode_IS_ASCII(c))))
    return false;
  Py_ssize_t la = PyUnicode_GET_LENGTH(a), lb = PyUnicode_GET_LENGTH(b), lc = PyUnicode_GET_LENGTH(c);
  if (la > PY_SSIZE_T_MAX - lb - lc) return false;
  // The resize takes over the slot's reference; on failure it leaves the
  // string as it was.
  PyObject* grown = a;
  if (PyUnicode_Resize(&grown, la + lb + lc) < 0) {
    PyErr_Clear();
    return false;
  }
  char* at = static_cast<char*>(PyUnicode_DATA(grown)) + la * kind;
  std::memcpy(at, PyUnicode_DATA(b), size_t(lb) * kind);
  std::memcpy(at + lb * kind, PyUnicode_DATA(c), size_t(lc) * kind);
  objects.swap_if_sole(handle, grown);
  return true;
}

// Item `k` (from the end when negative) of an exact list or tuple when it
// is in range, borrowed; null for anything else.
inline PyObject* item_at(PyObject* seq, int64_t k) {
  Py_ssize_t size;
  PyObject* const* items;
  if (PyList_CheckExact(seq)) {
    size = PyList_GET_SIZE(seq);
    items = reinterpret_cast<PyListObject*>(seq)->ob_item;
  } else if (PyTuple_CheckExact(seq)) {
    size = PyTuple_GET_SIZE(seq);
    items = reinterpret_cast<PyTupleObject*>(seq)->ob_item;
  } else {
    return nullptr;
  }
  if (k < 0) k += size;
  if (k < 0 || k >= size) return nullptr;
  return items[k];
}
// The same item when it reads in place.
inline std::optional<Value> index_in_place(VMState& vm, PyObject* seq, int64_t k, bool own_symbols) {
  PyObject* item = item_at(seq, k);
  if (!item) return std::nullopt;
  return item_in_place(vm, item, own_symbols);
}

// Puts `v` (its count already taken) in a local slot and drops the count of
// what the slot held.
inline void put_local(VMState& vm, Value& slot, Value v) {
  Value old = slot;
  slot = v;
  release_in(vm, old);
}

// The end of a module-level block for the name of local `i`: when the
// exports or the globals hold it, it leaves them, a plain word in place (its
// entry a hole), anything else through forget_module_variable. False when a
// hint is of another layout (or the host refuses, `vm.error` set): the
// out-of-line end then does it all, the names taken out here already being
// unbound.
[[gnu::always_inline]] inline bool forget_block_name(VMState& vm, VMHost& host, Globals& globals, const CodeObject& code,
                                                     size_t i) {
  GlobalCache& c = code.block_global_cache(uint32_t(i));
  Value* e;
  if (!kept_export_entry(vm, c, e)) return false;
  if (e && !e->is_canary()) {
    // A counted word, or the squeeze of holes coming due.
    if (is_counted_or_tag7(e->bits()) || squeeze_due(vm.export_holes + 1, vm.exports.size()))
      return forget_module_variable(vm, host, code, uint32_t(i));
    *e = Value::unbound();
    ++vm.export_holes;
  }
  if (!kept_global_entry(globals, c, e)) return false;
  if (e && !e->is_canary() && !globals.unbind_plain(*e)) return forget_module_variable(vm, host, code, uint32_t(i));
  return true;
}

// The end of module-level block `b`, which saved nothing, of the running
// frame: its names leave the module and its locals from its slot on, and
// those below it that it bound first, are unbound. False, with the names
// left so far unbound, where the out-of-line end must do it.
[[gnu::noinline]] bool end_module_block(VMState& vm, VMHost& host, Globals& globals, Frame& f, const BlockEntry& b) {
  const CodeObject& c = *f.code;
  Value* lp = f.locals.data();
  const size_t n = f.locals.size();
  // Its names were unbound in the module as it began, and none has become
  // bound there since: there is nothing to take out.
  if (b.exports_bound != vm.exports_bound_stamp || b.globals_bound != globals.bound_stamp()) {
    for (size_t i = b.slot; i < c.varnames.size(); ++i)
      if (!forget_block_name(vm, host, globals, c, i)) return false;
    for (uint64_t m = b.unbound_low; m; m &= m - 1) {
      size_t i = __builtin_ctzll(m);
      if (i < c.varnames.size() && i < n && !lp[i].is_canary() && !forget_block_name(vm, host, globals, c, i))
        return false;
    }
  }
  auto unbind = [&](size_t i) {
    Value old = lp[i];
    if (old.is_canary()) return;
    lp[i] = Value::unbound();
    release_in(vm, old);
  };
  for (size_t i = b.slot; i < n; ++i) unbind(i);
  for (uint64_t m = b.unbound_low; m; m &= m - 1)
    if (size_t i = __builtin_ctzll(m); i < n) unbind(i);
  return true;
}

// Both operands as doubles when each is a float or a small integer.
inline bool as_doubles(uint64_t a, uint64_t b, double& x, double& y) {
  if (word::is_double(a)) x = std::bit_cast<double>(a);
  else if (is_small(a)) x = double(unbox_small_int(a));
  else return false;
  if (word::is_double(b)) y = std::bit_cast<double>(b);
  else if (is_small(b)) y = double(unbox_small_int(b));
  else return false;
  return true;
}

// The float forms of the arithmetic instructions, shaped like arith's
// (an empty result sends the instruction out of line).
inline std::optional<double> float_sub(double x, double y) { return x - y; }
inline std::optional<double> float_mul(double x, double y) { return x * y; }

// Add, Sub and Lt of two small integers as the loop's fused forms take
// them: empty when the sum or difference leaves the small range (the
// instructions as written then give the big integer).
inline std::optional<int64_t> small_add(int64_t x, int64_t y) {
  auto r = arith::add(x, y);
  if (r && word::fits_small_int(*r)) return r;
  return std::nullopt;
}
inline std::optional<int64_t> small_sub(int64_t x, int64_t y) {
  auto r = arith::sub(x, y);
  if (r && word::fits_small_int(*r)) return r;
  return std::nullopt;
}
inline std::optional<int64_t> small_mod(int64_t x, int64_t y) {
  auto r = arith::mod(x, y);
  if (r && word::fits_small_int(*r)) return r;
  return std::nullopt;
}
inline std::optional<int64_t> small_mul(int64_t x, int64_t y) {
  auto r = arith::mul(x, y);
  if (r && word::fits_small_int(*r)) return r;
  return std::nullopt;
}
inline std::optional<bool> small_lt(int64_t x, int64_t y) { return x < y; }

// Whether the range loop a ForRangeInt with argument `a` heads runs its body
// again: its variable and stop both small integers, the variable short of
// the stop in the loop's direction.
inline bool range_goes_on(uint32_t a, const Value* lp) {
  uint64_t v = lp[a >> 24].bits(), s = lp[(a >> 16) & 0xff].bits();
  if (!both_small(v, s)) [[unlikely]]
    return false;
  return (a & 0x8000) ? unbox_small_int(v) > unbox_small_int(s) : unbox_small_int(v) < unbox_small_int(s);
}

// The truth of numbers, booleans, nil, struct and function handles without
// Python; -1 for the rest.
inline int native_truth(Value v) {
  uint64_t w = v.bits();
  if (word::is_double(w)) return std::bit_cast<double>(w) != 0.0;
  // Switched on the raw tag: a switch on the narrowed ValueTag costs the
  // loop's bodies their register assignment.
  switch (word::tag_of(w)) {
    case unsigned(ValueTag::Int): return (w & PAYLOAD_MASK) != 0;
    case unsigned(ValueTag::Bool): return int(w & 1);
    case unsigned(ValueTag::Nil): return 0;
    case unsigned(ValueTag::Struct):
    case unsigned(ValueTag::Function): return 1;
    default: return -1;
  }
}

inline bool truth(Value v) {
  int t = native_truth(v);
  if (t >= 0) [[likely]]
    return t != 0;
  return truth_slow(v);
}

// A call's frame for a function-table entry, its arguments (whose counts
// move) in the first locals. The frame keeps the entry's references, which
// a pooled frame most often already holds.
inline void enter_entry(Frame& nf, const FunctionEntry& e, const Value* args, uint32_t argc) {
  nf.enter_kept(e.code, e.closure);
  Value* dst = nf.locals.data();
  for (uint32_t i = 0; i < argc; ++i) dst[i] = args[i];
}

// Builds the frame above `f`, the top of the array, as a recursion's level
// leaves it for the next call of the same code: its first descent then
// takes the call's plain path too. False when the array has no room left
// without moving its frames.
[[gnu::noinline]] bool build_self_frame(VMState& vm, const Frame& f) {
  return vm.build_frame_again(f) != nullptr;
}

// A frame that holds nothing beyond its stack, locals and blocks that saved
// no locals.
inline bool plain_frame(const Frame& f) {
  if (f.super_context) return false;
  // Tested together: one branch for the flags.
  if ((unsigned(f.discard_result) | unsigned(f.has_match_bindings)) != 0) return false;
  if (!f.rare_plain()) return false;
  if (f.blocks.empty()) [[likely]]
    return true;
  for (const BlockEntry& b : f.blocks)
    if (!b.saved.empty()) return false;
  return true;
}

// Leaves `f`, the current and plain frame of a function-table call, for its
// caller. Inline now that struct counts call out of line: the call's saved
// registers cost more than the body.
[[gnu::always_inline]] inline void leave_plain_frame(VMState& vm, Frame& f, Value* stack, Value* top) {
  f.stack.set_size(0);
  for (Value* p = stack; p != top; ++p) release_in(vm, *p);
  // The locals stay, unbound: the next call of the same code finds them
  // ready (Frame::enter_kept).
  Value* x = f.locals.data();
  Value* end = x + f.locals.size();
  if (f.lent_first) {
    f.lent_first = false;
    *x++ = Value::unbound();
  }
  for (; x != end; ++x) release_in(vm, std::exchange(*x, Value::unbound()));
  f.blocks.clear();
  f.pc = 0;
  f.activation = 0;
  if (f.lazy_entry) [[likely]] {
    f.lazy_entry = false;
    --vm.lazy_entries;
  } else {
    vm.pop_call_entry();
  }
  --vm.depth;
}

// The globals entry name `index` of the running code reads while the code's
// GlobalsNameCache still holds (see globals_cache_entry).
[[gnu::always_inline]] inline const Value* cached_global(const VMState& vm, VMHost& host, const Frame& f,
                                                         const Value* lp, const CodeObject& c, uint32_t index,
                                                         bool first_lacks) {
  return globals_cache_entry(vm, host, f, lp, c.globals_name_cache(index), first_lacks);
}

// The size builtin `len` gives an exact list, tuple, str or dict; -1 for
// anything else.
inline Py_ssize_t exact_size(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  if (t == &PyList_Type) return PyList_GET_SIZE(o);
  if (t == &PyUnicode_Type) return PyUnicode_GET_LENGTH(o);
  if (t == &PyDict_Type) return PyDict_GET_SIZE(o);
  if (t == &PyTuple_Type) return PyTuple_GET_SIZE(o);
  return -1;
}

// The item the VM's iterator over an exact list or tuple gives next,
// borrowed from its sequence, without stepping it: 1 with the item in
// `out`, 0 at the end, -1 for anything else (another iterator, or an
// iterator borrowed elsewhere), which the out-of-line body handles.
inline int seq_iter_peek(PyObject* it, PyObject*& out) {
  if (Py_TYPE(it) != SeqIterType::type_object_raw()) return -1;
  // Nothing the callers do runs Python code or lets the interpreter lock go
  // before the step, so an iterator nobody has borrowed is read without
  // taking it; a borrowed one goes to the body out of line, which reports it.
  if (SeqIterType::flag_value(it) != 0) return -1;
  SeqIterRecord& r = SeqIterType::record(it);
  if (r.index >= r.len) return 0;
  PyObject* seq = r.seq.get();
  PyObject* item = nullptr;
  if (PyList_CheckExact(seq)) {
    if (Py_ssize_t(r.index) < PyList_GET_SIZE(seq)) item = PyList_GET_ITEM(seq, Py_ssize_t(r.index));
  } else if (PyTuple_CheckExact(seq)) {
    item = PyTuple_GET_ITEM(seq, Py_ssize_t(r.index));
  }
  if (!item) return -1;
  out = item;
  return 1;
}

// One step of the VM's iterator over an exact list or tuple when the item
// is one read in place (item_in_place): 1 with the item in `out`, else as
// seq_iter_peek, the iterator unstepped. Out of line: inline, its registers
// cost the loop's other bodies more than the call costs here.
[[gnu::noinline]] int seq_iter_step(VMState& vm, Value iterator, Value& out, bool own_symbols) {
  PyObject* it = ObjectTable::instance().peek(iterator.handle());  // lent by the operand
  PyObject* item;
  if (int peeked = seq_iter_peek(it, item); peeked <= 0) return peeked;
  std::optional<Value> v = item_in_place(vm, item, own_symbols);
  if (!v) return -1;
  out = *v;
  ++SeqIterType::record(it).index;
  return 1;
}

// The same step with the item stored into a local (ForIter; StoreLocal).
// An item that is a string or builtin container, over a local whose object
// word holds the slot's only count (nothing lent), takes that slot in place
// of the local's object: the step neither frees a slot nor takes one, and
// changes no count.
[[gnu::noinline]] int seq_iter_store(VMState& vm, Value iterator, Value& local, bool own_symbols) {
  ObjectTable& objects = ObjectTable::instance();
  PyObject* it = objects.peek(iterator.handle());
  PyObject* item;
  if (int peeked = seq_iter_peek(it, item); peeked <= 0) return peeked;
  PyTypeObject* t = Py_TYPE(item);
  Value old = local;
  if ((t == &PyUnicode_Type || t == &PyList_Type || t == &PyTuple_Type || t == &PyDict_Type) &&
      old.is(ValueTag::Object) && !vm.lent_words) {
    if (PyObject* was = objects.swap_if_sole(old.handle(), item)) {
      Py_INCREF(item);
      ++SeqIterType::record(it).index;
      // Released last, as the store as written releases what the local held.
      Py_DECREF(was);
      return 1;
    }
  }
  std::optional<Value> v = item_in_place(vm, item, own_symbols);
  if (!v) return -1;
  ++SeqIterType::record(it).index;
  put_local(vm, local, *v);
  return 1;
}

// Whether the top handler of `f` is an `except` handler that takes `e`.
inline bool caught_here(const Frame& f, const VmError& e) {
  return e.kind >= VmError::Kind::NameError && e.kind <= VmError::Kind::UserException && f.has_handlers() &&
         !f.rare->handlers.back().is_finally;
}

// Fails with the Python error set, taken before the `n` references are
// released (a release may run code).
[[gnu::cold, gnu::noinline]] void fail_releasing(VMState& vm, PyObject** refs, uint32_t n) {
  VmError error = vm_error_from_pyerr();
  for (uint32_t j = 0; j < n; ++j) Py_DECREF(refs[j]);
  vm.fail(std::move(error));
}

// Fails with the Python error set, taken before the operand is released.
[[gnu::cold, gnu::noinline]] void fail_releasing_operand(VMState& vm, Value v) {
  VmError error = vm_error_from_pyerr();
  release_operand_in(vm, v);
  vm.fail(std::move(error));
}

// A method call's argument as a new reference, read from the word a local
// or a constant holds: objects, numbers, booleans and nil. Null (no error
// set) for anything else, which the call as written converts.
[[gnu::always_inline]] inline PyObject* call_operand(ObjectTable& objects, Value v) {
  uint64_t w = v.bits();
  if (word::is_double(w)) return v.to_py();  // every NaN is one object
  switch (word::tag_of(w)) {
    case unsigned(ValueTag::Object): return Py_NewRef(objects.peek(v.handle()));
    case unsigned(ValueTag::Int): return PyLong_FromLongLong(unbox_small_int(w));
    case unsigned(ValueTag::Bool): return Py_NewRef((w & 1) ? Py_True : Py_False);
    case unsigned(ValueTag::Nil): return Py_NewRef(Py_None);
    default: return nullptr;
  }
}

}  // namespace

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
  // Loop headers the JIT gave up on; none while the JIT is off. A switch
  // made while a run goes on is seen at its next call or return (the JIT's
  // hooks check the state themselves).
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
  Value result;
  Step step;

#define SYNC() (f->stack.set_size(uint32_t(sp - sb)), f->pc = uint64_t(ip - f->insns))
#define LOAD_STACK() (sb = f->stack.data(), sp = sb + f->stack.size(), se = sb + f->stack.capacity())
#define LOAD_LOCALS() (lp = f->locals.data())
#define LOAD_PC() (ip = f->insns + std::min<uint64_t>(f->pc, f->ncode))
// The registers a frame's code fixes, once `f` is a frame that has run.
#define LOAD_CODE()                                      \
  (pause_due = false, \
   jit_marks = vm.jit_enabled ? f->jit_marks : nullptr, LOAD_LOCALS())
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
  // their counts, as for a body out of line.
#define COPIES_BEFORE_CALL()                         \
  do {                                               \
    if (vm.module_copies_due) [[unlikely]] {         \
      SYNC();                                        \
      HOLD_LOCK();                                   \
      vm.note_slow();                                \
      if (!before_slow(vm, host, *f)) goto fail;     \
      LOAD_LOCALS();                                 \
    }                                                \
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
  // on, only a function it has given up on: its calls are not counted.
#define SELF_FRAME_POOLED()                                                                          \
  (vm.depth < MAX_CALL_DEPTH &&                                                                        \
   (!jit_marks || (jit_marks[0].load(std::memory_order_relaxed) & JIT_FUNCTION_GAVE_UP)) &&          \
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
    jit_marks = vm.jit_enabled ? f->jit_marks : nullptr;          \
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
    SLOW(op_binary_slow(vm, host, Op::NAME));                                                      \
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
    f->jit_marks = c.jit_marks();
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
L_Halt : {
  Value v = POP();
  SYNC();
  if (vm.depth == 1 && f->code) {
    // Module-level values flow back into the exports they came from.
    for (const auto& [name, slot] : f->code->slotmap) {
      auto it = vm.find_export(name);
      if (it == vm.exports.end() || slot >= f->locals.size() || lp[slot].is_canary()) continue;
      Value nv = lp[slot];
      retain_in(vm, nv);
      Value old = it->second;
      it.value() = nv;
      if (old.bits() != nv.bits()) note_own_write(vm);
      release_in(vm, old);
    }
  }
  result = v;
  goto finish;
}
L_Exit : {
  int32_t code = 0;
  if (ins.arg == 1) {
    Value v = POP();
    code = v.is(ValueTag::Int) ? int32_t(uint32_t(uint64_t(v.as_int()))) : 1;
    release_in(vm, v);
  }
  SYNC();
  vm.error = VmError::exit(code);
  goto fail;
}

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
  // leaves or is caught; a store failing there gives way to the error at
  // hand.
  if (vm.module_copies_due) [[unlikely]] {
    std::optional<VmError> first = std::move(vm.error);
    vm.error.reset();
    write_module_copies(vm, host);
    vm.error = std::move(first);
  }
  vm.instruction_count = icount;
  if (vm.depth) vm.current_start_byte = position_of(vm.current());
  // An error the failing frame catches itself goes to its handler here, as
  // the frame driver would send it, without leaving the loop: a loop that
  // catches an error on every pass pays for the catch alone. A recording
  // ends when the loop is left, so one in progress takes the driver's road.
  if (vm.depth && !vm.recording && caught_here(vm.current(), *vm.error)) {
    vm.sync_call_stack();
    if (find_handler(vm, host, vm.current(), *vm.error)) {
      vm.error.reset();
      pause_due = false;
      SET_HOOKS();
      goto frame_switch;
    }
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
