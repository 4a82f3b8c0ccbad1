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
#include "engine/src/vm/dispatch/counting.hpp"
#include "engine/src/vm/dispatch/detach.hpp"
#include "engine/src/vm/dispatch/ops.hpp"
#include "engine/src/vm/enums/enum_objects.hpp"
#include "engine/src/vm/jit/vm_jit.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "engine/src/vm/structs/struct_objects.hpp"
#include "engine/src/vm/host/seq_iter.hpp"
#include "engine/src/vm/frame/native_scope.hpp"
#include "core/src/arith/arith.hpp"

namespace ombrel {

namespace {

using Op = bytecode::VmOpcode;
using word::BOX_MASK;
using word::PAYLOAD_MASK;
using word::TAG_MASK;

inline int64_t unbox_int(uint64_t w) { return int64_t(w << 17) >> 17; }
inline Value box_int(int64_t v) { return Value::from_bits(BOX_MASK | (uint64_t(v) & PAYLOAD_MASK)); }
inline bool is_small(uint64_t w) { return (w & TAG_MASK) == BOX_MASK; }
inline bool both_small(uint64_t a, uint64_t b) { return (((a & TAG_MASK) ^ BOX_MASK) | ((b & TAG_MASK) ^ BOX_MASK)) == 0; }
inline bool is_dbl(uint64_t w) { return (w & BOX_MASK) != BOX_MASK; }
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

// An operand of a field update (OP_FIELD_UPDATE) as a double, when it is a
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
  if (!is_dbl(w)) return false;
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

// An item of an exact list or tuple as the loop reads it in place, as the
// out-of-line body would: a float, a one-digit int, a string or a builtin
// container (a new handle), an instance of the running registry (counted
// there), or a variant of the running state's enums (`own_symbols`: its
// symbol table is the thread's). None for anything else.
inline std::optional<Value> item_in_place(VMState& vm, PyObject* item, bool own_symbols) {
  PyTypeObject* t = Py_TYPE(item);
  if (t == &PyFloat_Type) return Value::from_double(PyFloat_AS_DOUBLE(item));
  if (t == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(item)))
    return Value::small_int(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(item)));
  if (t == &PyUnicode_Type || t == &PyList_Type || t == &PyTuple_Type || t == &PyDict_Type)
    return Value::object(ObjectTable::instance().insert_attached(Py_NewRef(item)));
  if (t == OmbrelStructType::type_object_raw()) return struct_proxy_in(item, *vm.structs);
  if (t == OmbrelEnumVariantType::type_object_raw() && own_symbols &&
      OmbrelEnumVariantType::record(item).symbols_uid == vm.symbols.uid())
    return Value::symbol(OmbrelEnumVariantType::record(item).symbol_id);
  return std::nullopt;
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

// Both operands as doubles when each is a float or a small integer.
inline bool as_doubles(uint64_t a, uint64_t b, double& x, double& y) {
  if (is_dbl(a)) x = std::bit_cast<double>(a);
  else if (is_small(a)) x = double(unbox_int(a));
  else return false;
  if (is_dbl(b)) y = std::bit_cast<double>(b);
  else if (is_small(b)) y = double(unbox_int(b));
  else return false;
  return true;
}

// The float forms of the arithmetic instructions, shaped like arith's
// (an empty result sends the instruction out of line).
inline std::optional<double> float_add(double x, double y) { return x + y; }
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
  return (a & 0x8000) ? unbox_int(v) > unbox_int(s) : unbox_int(v) < unbox_int(s);
}

// The truth of numbers, booleans, nil, struct and function handles without
// Python; -1 for the rest.
inline int native_truth(Value v) {
  uint64_t w = v.bits();
  if (is_dbl(w)) return std::bit_cast<double>(w) != 0.0;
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

// A frame that holds nothing beyond its stack, locals and blocks that saved
// no locals.
inline bool plain_frame(const Frame& f) {
  // Tested together: one branch for the pointers, one for the flags.
  if ((uintptr_t(f.pending.get()) | uintptr_t(f.py_ref.get()) | uintptr_t(f.super_context.get())) != 0) return false;
  if ((unsigned(f.discard_result) | unsigned(f.has_match_bindings) | unsigned(f.operator_call.has_value())) != 0)
    return false;
  if (!f.saved_exceptions.empty()) return false;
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
  for (Value& x : f.locals) release_in(vm, std::exchange(x, Value::unbound()));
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

// The value `scope` holds for name `index` of `c`, through the code's
// cache; null when it holds none.
inline const Value* closure_value(const NativeScope& scope, const CodeObject& c, uint32_t index) {
  ScopeCache& cache = c.scope_cache(index);
  if (cache.scope_id == scope.id && (cache.value || cache.missing_at_size == scope.captured.size())) [[likely]]
    return cache.value;
  auto it = scope.captured.find(c.names[index], c.name_hash(index));
  if (it == scope.captured.end()) {
    cache = {scope.id, 0, nullptr, false, uint32_t(scope.captured.size())};
    return nullptr;
  }
  cache = {scope.id, uint32_t(it - scope.captured.begin()), &it->second,
           !scope.self_name.empty() && it->first == scope.self_name};
  return &it->second;
}

// Whether the code's `len` still resolves where its LenCache found the
// builtin: the same closure scopes without new entries, exports of the same
// layout and the globals' entry holding the same word.
inline bool len_still_builtin(const VMState& vm, const Frame& f, const LenCache& lc) {
  const NativeScope* s = f.closure.get();
  if (!s || s->id != lc.scope_id || s->captured.size() != lc.scope_size || vm.exports_stamp != lc.exports_stamp)
    return false;
  if (lc.outer && lc.outer->captured.size() != lc.outer_size) return false;
  const Value* v = lc.globals->at(lc.entry);
  return v && v->bits() == lc.bits && !f.super_context;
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
  if (is_dbl(w)) return v.to_py();  // every NaN is one object
  switch (word::tag_of(w)) {
    case unsigned(ValueTag::Object): return Py_NewRef(objects.peek(v.handle()));
    case unsigned(ValueTag::Int): return PyLong_FromLongLong(unbox_int(w));
    case unsigned(ValueTag::Bool): return Py_NewRef((w & 1) ? Py_True : Py_False);
    case unsigned(ValueTag::Nil): return Py_NewRef(Py_None);
    default: return nullptr;
  }
}

}  // namespace

// The executable copy's private opcodes and their bodies. OP_END is 0, below
// the written opcodes; the rest take numbers of their own above them.
#define OMBREL_PRIVATE_OPCODES(X)              \
  X(OP_END, implicit_return)                   \
  X(OP_PUSH_NIL, L_PushNil)                    \
  X(OP_LOAD_LOCAL_ATTR, L_LoadLocalAttr)       \
  X(OP_BODY_BLOCK, L_Nop)                      \
  X(OP_CONST_POP, L_ConstPop)                  \
  X(OP_COPY_LOCAL, L_CopyLocal)                \
  X(OP_DUP_STORE, L_DupStore)                  \
  X(OP_LOCAL_CONST_ADD, L_LocalConstAdd)       \
  X(OP_LOCAL_CONST_SUB, L_LocalConstSub)       \
  X(OP_LOCAL_CONST_LT, L_LocalConstLt)         \
  X(OP_LOCAL_CONST_MOD, L_LocalConstMod)       \
  X(OP_LOCAL_CONST_LT_JUMP, L_LocalConstLtJump) \
  X(OP_LOAD_SCOPE_CALLEE, L_LoadScopeCallee)   \
  X(OP_MATCH_ARM, L_MatchArm)                  \
  X(OP_MATCH_ARM_BIND, L_MatchArm)             \
  X(OP_LOAD_LOCAL_RECV, L_LoadLocalRecv)       \
  X(OP_LOCAL_LOCAL_ADD, L_LocalLocalAdd)       \
  X(OP_LOCAL_LOCAL_SUB, L_LocalLocalSub)       \
  X(OP_LOCAL_LOCAL_MUL, L_LocalLocalMul)       \
  X(OP_LOCAL_LOCAL_ITEM, L_LocalLocalItem)      \
  X(OP_ADD_STORE, L_AddStore)                   \
  X(OP_SUB_STORE, L_SubStore)                   \
  X(OP_MUL_STORE, L_MulStore)                   \
  X(OP_DIV_STORE, L_DivStore)                   \
  X(OP_LOCAL_CALL_METHOD, L_LocalCallMethod)    \
  X(OP_LOCAL_CALL_METHOD + 1, L_LocalCallMethod) \
  X(OP_LOCAL_CALL_METHOD + 2, L_LocalCallMethod) \
  X(OP_LOCAL_CALL_METHOD + 3, L_LocalCallMethod) \
  X(OP_LOAD_LOCAL_LENT, L_LoadLocalLent)        \
  X(OP_LOAD_CONST_LENT, L_LoadConstLent)        \
  X(OP_LOAD_LOCAL_LENT_PAIR, L_LoadLocalLentPair) \
  X(OP_LOCAL_CONST_EQ_JUMP, L_LocalConstEqJump) \
  X(OP_BLOCK_ELIDED, L_BlockElided)             \
  X(OP_END_ELIDED, L_EndElided)                \
  X(OP_LEN_LOCAL, L_LenLocal)                  \
  X(OP_LOOP_BLOCK, L_LoopBlock)                \
  X(OP_FOR_ITER_STORE, L_ForIterStore)         \
  X(OP_CONST_MOD, L_ConstMod)                  \
  X(OP_FIELD_UPDATE, L_FieldUpdate)

// Two opcodes given one number would run one body for both: refused when
// the engine is built, not when it first runs.
static_assert([] {
  constexpr int ops[] = {
#define OMBREL_X(op, label) op,
      OMBREL_PRIVATE_OPCODES(OMBREL_X)
#undef OMBREL_X
  };
  for (std::size_t i = 0; i < std::size(ops); ++i) {
    if (i > 0 && ops[i] <= bytecode::OPCODE_COUNT) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (ops[i] == ops[j]) return false;
  }
  return ops[0] == 0;
}(), "each private opcode needs a number of its own, above the written opcodes");

std::expected<Value, VmError> run_dispatch_loop(VMState& vm, VMHost& host) {
  static void* LABELS[256];
  static bool labels_ready = false;
  if (!labels_ready) [[unlikely]] {
    for (void*& l : LABELS) l = &&op_invalid;
#define OMBREL_X(n, name, ...) LABELS[n] = &&L_##name;
    OMBREL_VM_OPCODES(OMBREL_X)
#undef OMBREL_X
#define OMBREL_X(op, label) LABELS[op] = &&label;
    OMBREL_PRIVATE_OPCODES(OMBREL_X)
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
  // A jump taken: one going back ticks (a loop, even in crafted code).
#define JUMP_TO(target)                                \
  do {                                                 \
    const bytecode::Instruction* to_ = (target);       \
    bool back_ = to_ < ip;                             \
    ip = to_;                                          \
    if (back_) TICK_DISPATCH();                        \
    DISPATCH();                                        \
  } while (0)
  // An out-of-line body: write the frame back, run it, continue as it says.
#define SLOW(call)                  \
  do {                              \
    SYNC();                         \
    if (may_detach) [[unlikely]] \
      vm_reattach_for_slow(vm);     \
    if (vm.lent_words) [[unlikely]] \
      count_lent_words(vm, *f);   \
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
  // locals sized (a recursion's every level after the first). The JIT
  // being off, no loop marks are read.
#define SELF_FRAME_POOLED()                                                                       \
  (f + 1 < std::to_address(vm.frame_store.end()) && vm.depth < MAX_CALL_DEPTH && !vm.jit_enabled && \
   f[1].code.get() == f->code.get() && f[1].closure == f->closure && f[1].insns &&                \
   f[1].locals.size() == f->code->nlocals)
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
    jit_marks = nullptr;                                          \
    LOAD_LOCALS();                                                \
    sb = sp = f->stack.data();                                    \
    se = sb + f->stack.capacity();                                \
    ip = f->insns;                                                \
    if (uint8_t(ip->op) == OP_BODY_BLOCK && !hooks) ++ip;         \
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
        if (auto r = INT_FN(unbox_int(a), unbox_int(b)); r && word::fits_small_int(*r)) [[likely]] { \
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

  goto frame_switch;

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
  if (hooks && uint8_t(ins.op) != OP_END) {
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

  // ---------------------------------------------------------------- arithmetic
  // The string a `+` made, stored at once when the `+` runs for Add;
  // StoreLocal (OP_ADD_STORE) and no hook would stop at the store.
#define STORE_FUSED_STRING()                              \
  do {                                                    \
    if (uint8_t(ins.op) == OP_ADD_STORE && !hooks) {      \
      put_local(vm, lp[ip->arg], *--sp);                  \
      ++ip;                                               \
    }                                                     \
  } while (0)
L_Add : {
  static_assert(bytecode::info(Op::Add).op_class == bytecode::OpClass::Arith);
  if (sp - sb >= 2) [[likely]] {
    uint64_t a = sp[-2].bits(), b = sp[-1].bits();
    if (both_small(a, b)) [[likely]] {
      if (auto r = arith::add(unbox_int(a), unbox_int(b)); r && word::fits_small_int(*r)) [[likely]] {
        sp[-2] = box_int(*r);
        --sp;
        DISPATCH();
      }
    } else if (double x, y; as_doubles(a, b, x, y)) {
      sp[-2] = Value::from_double(x + y);
      --sp;
      DISPATCH();
    } else if (word::has_tag(a, unsigned(ValueTag::Object)) && word::has_tag(b, unsigned(ValueTag::Object))) {
      // Two exact strings concatenate here: building a string is the
      // commonest `+` of objects. A failed concatenation goes out of line,
      // which makes the same call again and reports its error in place.
      HOLD_LOCK();
      ObjectTable& objects = ObjectTable::instance();
      PyObject* x = objects.peek(sp[-2].handle());
      PyObject* y = objects.peek(sp[-1].handle());
      if (PyUnicode_CheckExact(x) && PyUnicode_CheckExact(y)) {
        Value left = sp[-2], right = sp[-1];
        if (!(left.bits() & BORROWED_BIT) && objects.count(left.handle()) == 1) {
          // The left string is a temporary only this word holds (the
          // first `+` of `s + t + u`): appending to it gives the same
          // string, resized in place when CPython allows it.
          sp -= 2;
          if (!objects.append_unicode(left.handle(), y)) [[unlikely]] {
            SYNC();
            fail_releasing_operand(vm, right);
            goto fail;
          }
          ++sp;
          if (right.bits() & BORROWED_BIT) --vm.lent_words;
          else objects.decref_attached(right.handle());
          STORE_FUSED_STRING();
          DISPATCH();
        }
        if (PyObject* r = PyUnicode_Concat(x, y)) [[likely]] {
          sp[-2] = Value::object(objects.insert_attached(r));
          --sp;
          // Either may be lent by its local or constant (OP_LOAD_LOCAL_LENT).
          if (left.bits() & BORROWED_BIT) --vm.lent_words;
          else objects.decref_attached(left.handle());
          if (right.bits() & BORROWED_BIT) --vm.lent_words;
          else objects.decref_attached(right.handle());
          STORE_FUSED_STRING();
          DISPATCH();
        }
        PyErr_Clear();
      }
    }
  }
  SLOW(op_binary_slow(vm, host, Op::Add));
}
#undef STORE_FUSED_STRING
L_Sub : { BINARY_ARITH(arith::sub, float_sub, Sub); }
L_Mul : { BINARY_ARITH(arith::mul, float_mul, Mul); }
L_Div : {
  if (sp - sb >= 2) [[likely]] {
    double x, y;
    if (as_doubles(sp[-2].bits(), sp[-1].bits(), x, y) && y != 0.0) [[likely]] {
      sp[-2] = Value::from_double(x / y);
      --sp;
      DISPATCH();
    }
  }
  SLOW(op_binary_slow(vm, host, Op::Div));
}
L_FloorDiv : { BINARY_ARITH(arith::floordiv, arith::float_floordiv, FloorDiv); }
L_Mod : { BINARY_ARITH(arith::mod, arith::float_mod, Mod); }
L_Pow : {
  if (sp - sb >= 2) [[likely]] {
    uint64_t a = sp[-2].bits(), b = sp[-1].bits();
    if (both_small(a, b) && unbox_int(b) >= 0) {
      if (auto r = arith::pow(unbox_int(a), unbox_int(b)); r && word::fits_small_int(*r)) {
        sp[-2] = box_int(*r);
        --sp;
        DISPATCH();
      }
    } else if (is_dbl(a) && is_dbl(b)) {
      if (double r; arith::float_pow(std::bit_cast<double>(a), std::bit_cast<double>(b), r)) {
        sp[-2] = Value::from_double(r);
        --sp;
        DISPATCH();
      }
    }
  }
  SLOW(op_binary_slow(vm, host, Op::Pow));
}
L_Neg : {
  if (sp > sb) [[likely]] {
    uint64_t a = sp[-1].bits();
    if (is_small(a) && unbox_int(a) != SMALL_INT_MIN) {
      sp[-1] = box_int(-unbox_int(a));
      DISPATCH();
    }
    if (is_dbl(a)) {
      sp[-1] = Value::from_double(-std::bit_cast<double>(a));
      DISPATCH();
    }
  }
  SLOW(op_unary_slow(vm, host, Op::Neg));
}
L_Pos : {
  if (!TOP().is(ValueTag::Struct)) DISPATCH();
  SLOW(op_unary_slow(vm, host, Op::Pos));
}

  // ---------------------------------------------------------------- comparison
#define COMPARE(NAME, OP)                                                      \
  {                                                                            \
    static_assert(bytecode::info(Op::NAME).op_class == bytecode::OpClass::Compare); \
    if (sp - sb >= 2) [[likely]] {                                             \
      uint64_t a = sp[-2].bits(), b = sp[-1].bits();                           \
      if (both_small(a, b)) [[likely]] {                                       \
        sp[-2] = Value::boolean(unbox_int(a) OP unbox_int(b));                 \
        --sp;                                                                  \
        DISPATCH();                                                            \
      }                                                                        \
      if (double x, y; as_doubles(a, b, x, y)) {                               \
        sp[-2] = Value::boolean(x OP y);                                       \
        --sp;                                                                  \
        DISPATCH();                                                            \
      }                                                                        \
    }                                                                          \
    SLOW(op_binary_slow(vm, host, Op::NAME));                                  \
  }
L_Lt:
  COMPARE(Lt, <)
L_Le:
  COMPARE(Le, <=)
L_Gt:
  COMPARE(Gt, >)
L_Ge:
  COMPARE(Ge, >=)
L_Eq : {
  if (sp - sb >= 2) [[likely]] {
    uint64_t a = sp[-2].bits(), b = sp[-1].bits();
    if (both_small(a, b)) [[likely]] {
      sp[-2] = Value::boolean(a == b);
      --sp;
      DISPATCH();
    }
    if (double x, y; as_doubles(a, b, x, y)) {
      sp[-2] = Value::boolean(x == y);
      --sp;
      DISPATCH();
    }
  }
  SLOW(op_binary_slow(vm, host, Op::Eq));
}
L_Ne : {
  if (sp - sb >= 2) [[likely]] {
    uint64_t a = sp[-2].bits(), b = sp[-1].bits();
    if (both_small(a, b)) [[likely]] {
      sp[-2] = Value::boolean(a != b);
      --sp;
      DISPATCH();
    }
    if (double x, y; as_doubles(a, b, x, y)) {
      sp[-2] = Value::boolean(x != y);
      --sp;
      DISPATCH();
    }
  }
  SLOW(op_binary_slow(vm, host, Op::Ne));
}
#undef COMPARE

  // ---------------------------------------------------------------- bitwise
#define BITWISE(NAME, OP)                                    \
  {                                                          \
    static_assert(bytecode::info(Op::NAME).op_class == bytecode::OpClass::Bitwise); \
    if (sp - sb >= 2) [[likely]] {                           \
      uint64_t a = sp[-2].bits(), b = sp[-1].bits();         \
      if (both_small(a, b)) [[likely]] {                     \
        sp[-2] = box_int(unbox_int(a) OP unbox_int(b));      \
        --sp;                                                \
        DISPATCH();                                          \
      }                                                      \
    }                                                        \
    SLOW(op_binary_slow(vm, host, Op::NAME));                \
  }
L_BAnd:
  BITWISE(BAnd, &)
L_BOr:
  BITWISE(BOr, |)
L_BXor:
  BITWISE(BXor, ^)
#undef BITWISE
L_BNot : {
  if (sp > sb && is_small(sp[-1].bits())) {
    sp[-1] = box_int(~unbox_int(sp[-1].bits()));
    DISPATCH();
  }
  SLOW(op_unary_slow(vm, host, Op::BNot));
}
L_LShift : {
  if (sp - sb >= 2) {
    uint64_t a = sp[-2].bits(), b = sp[-1].bits();
    if (both_small(a, b) && unbox_int(b) >= 0 && unbox_int(b) < 64) {
      if (auto r = arith::lshift(unbox_int(a), unbox_int(b)); r && word::fits_small_int(*r)) {
        sp[-2] = box_int(*r);
        --sp;
        DISPATCH();
      }
    }
  }
  SLOW(op_binary_slow(vm, host, Op::LShift));
}
L_RShift : {
  if (sp - sb >= 2) {
    uint64_t a = sp[-2].bits(), b = sp[-1].bits();
    if (both_small(a, b) && unbox_int(b) >= 0) {
      int64_t n = unbox_int(b);
      sp[-2] = box_int(n >= 64 ? (unbox_int(a) < 0 ? -1 : 0) : unbox_int(a) >> n);
      --sp;
      DISPATCH();
    }
  }
  SLOW(op_binary_slow(vm, host, Op::RShift));
}

  // ---------------------------------------------------------------- logic, identity, membership, type
L_Not : {
  Value v = POP();
  bool t = truth(v);
  release_in(vm, v);
  PUSH(Value::boolean(!t));
  DISPATCH();
}
L_ToBool : {
  // Python's truth, as `Not` and the jumps see it: `"" and x` is false.
  Value v = POP();
  bool t = truth(v);
  release_in(vm, v);
  PUSH(Value::boolean(t));
  DISPATCH();
}
L_Is:
L_IsNot : {
  Value b = POP(), a = POP();
  // Only two object handles can name one object without being one word.
  bool same = a.bits() == b.bits() || (a.is(ValueTag::Object) && b.is(ValueTag::Object) && Value::identical(a, b));
  release_in(vm, a);
  release_in(vm, b);
  PUSH(Value::boolean(ins.op == Op::Is ? same : !same));
  DISPATCH();
}
L_In:
L_NotIn:
L_TypeOf:
  SLOW(op_binary_slow(vm, host, ins.op));

  // ---------------------------------------------------------------- loads and stores
  // Indices were checked when the code was first run (CodeObject::executable).
L_LoadConst : {
  Value v = f->consts[ins.arg];
  retain_in(vm, v);
  PUSH(v);
  DISPATCH();
}
L_PushNil:
  PUSH(Value::nil());
  DISPATCH();
L_LoadLocal : {
  Value v = lp[ins.arg];
  // The unbound word has tag 7 (functions): one tag test covers it and the
  // counted words, so a plain number costs no more than before.
  if (is_counted_or_tag7(v.bits())) [[unlikely]] {
    if (v.is_canary()) [[unlikely]]
      SLOW(op_unbound_local(vm, host, ins.arg));
    retain_in(vm, v);
  }
  PUSH(v);
  DISPATCH();
}
L_LoadLocalRecv : {
  // A SetAttr's receiver, lent by its local when it is an instance.
  Value v = lp[ins.arg];
  if (v.is(ValueTag::Struct)) [[likely]] {
    ++vm.lent_words;
    PUSH(Value::from_bits(v.bits() | BORROWED_BIT));
    // `a.f = a.f ...`: a fused field read of the same local next is taken
    // here, the local known to hold an instance (a miss runs it as it is).
    if (uint8_t(ip->op) == OP_LOAD_LOCAL_ATTR && ip->arg == ins.arg && !hooks) [[likely]] {
      HOLD_LOCK();
      if (const Value* field = cached_field(vm, f->field_caches, v, ip[1].arg)) [[likely]] {
        Value read = *field;
        retain_in(vm, read);
        PUSH(read);
        ip += 2;
      }
    }
    DISPATCH();
  }
  goto L_LoadLocal;
}
L_FieldUpdate : {
  // `r.f = r.f - x * y` on floats (OP_FIELD_UPDATE): the SetAttr's inline
  // store of the result, none of the words between pushed. No count
  // changes: the field gives up a float for a float. ip is at the receiver's
  // field read (LoadLocal r; GetAttr f).
  Value r = lp[ins.arg & FIELD_UPDATE_LOCAL_MASK];
  if (r.is(ValueTag::Struct) && !hooks) [[likely]] {
    HOLD_LOCK();
    StructInstance* inst = vm.structs->instance_mut(r.handle());
    const FieldCache& cache = f->field_caches[ip[1].arg];
    if (inst && cache.type_uid == inst->type_uid && cache.index < inst->fields.size()) [[likely]] {
      Value& field = inst->fields[cache.index];
      if (field.is_double() && !inst->hashed) [[likely]] {
        const FieldUpdate& u = f->field_updates[ins.arg >> FIELD_UPDATE_INDEX_SHIFT];
        double x, y, result;
        if (field_operand(vm, f->field_caches, lp, f->consts, u.x, x) &&
            (u.inner == FieldUpdate::NO_OP ||
             (field_operand(vm, f->field_caches, lp, f->consts, u.y, y) && float_arith(u.inner, x, y, x))) &&
            float_arith(u.outer, std::bit_cast<double>(field.bits()), x, result)) [[likely]] {
          field = Value::from_double(result);
          ip += u.length - 1;
          DISPATCH();
        }
      }
      // Anything else runs as written from the receiver's field read on,
      // which is taken here as OP_LOAD_LOCAL_RECV takes it.
      ++vm.lent_words;
      PUSH(Value::from_bits(r.bits() | BORROWED_BIT));
      Value read = field;
      retain_in(vm, read);
      PUSH(read);
      ip += 2;
      DISPATCH();
    }
  }
  ins.arg &= FIELD_UPDATE_LOCAL_MASK;
  goto L_LoadLocalRecv;
}
L_LoadLocalLent : {
  // An object read only by a later `+`, item read or item store, lent by
  // its local (see OP_LOAD_LOCAL_LENT).
  Value v = lp[ins.arg];
  if (v.is(ValueTag::Object)) [[likely]] {
    ++vm.lent_words;
    PUSH(Value::from_bits(v.bits() | BORROWED_BIT));
    DISPATCH();
  }
  goto L_LoadLocal;
}
L_LoadLocalLentPair : {
  // ip is at the second load, which a hook would stop at.
  Value v = lp[ins.arg], w = lp[ip->arg];
  if (v.is(ValueTag::Object) && w.is(ValueTag::Object) && se - sp >= 2 && !hooks) [[likely]] {
    vm.lent_words += 2;
    sp[0] = Value::from_bits(v.bits() | BORROWED_BIT);
    sp[1] = Value::from_bits(w.bits() | BORROWED_BIT);
    sp += 2;
    ++ip;
    DISPATCH();
  }
  goto L_LoadLocalLent;
}
L_LoadConstLent : {
  // The same for an object constant, which the code holds.
  ++vm.lent_words;
  PUSH(Value::from_bits(f->consts[ins.arg].bits() | BORROWED_BIT));
  DISPATCH();
}
// A loop's save and restore of its variable copy the slot whatever it
// holds: the unbound word too, so a name unbound before the loop is unbound
// after it.
L_LoadLocalAny : {
  Value v = lp[ins.arg];
  retain_in(vm, v);
  PUSH(v);
  DISPATCH();
}
L_LoadLocalAttr : {
  // Hooks and the slow cycle see both instructions as written: the pair
  // runs fused only when neither would stop at the GetAttr.
  Value v = lp[ins.arg];
  if (v.is(ValueTag::Struct)) HOLD_LOCK();
  if (v.is(ValueTag::Struct) && !hooks) [[likely]] {
    if (const StructInstance* inst = vm.structs->instance(v.handle())) [[likely]] {
      const FieldCache& cache = f->field_caches[ip->arg];
      if (cache.type_uid == inst->type_uid && cache.index < inst->fields.size()) [[likely]] {
        Value field = inst->fields[cache.index];
        retain_in(vm, field);
        PUSH(field);
        ++ip;
        DISPATCH();
      }
    }
  }
  // An unbound local reads as the name outside, as LoadLocal does.
  goto L_LoadLocal;
}
  // Fused forms (CodeObject::executable): ip points at the first partner,
  // whose argument is read from the executable copy; each form runs as
  // written when a partner would start a slow cycle.
// With hooks on, every instruction stops in the slow cycle.
#define PARTNERS_FREE(N) (!hooks)
L_ConstPop:
  if (PARTNERS_FREE(1)) [[likely]] {
    ++ip;
    DISPATCH();
  }
  goto L_LoadConst;
L_CopyLocal:
  // An unbound source is read as LoadLocal reads it (the name outside, or
  // a NameError naming it), never copied as the unbound word.
  if (PARTNERS_FREE(1) && !lp[ins.arg].is_canary()) [[likely]] {
    Value v = lp[ins.arg];
    retain_in(vm, v);
    put_local(vm, lp[ip->arg], v);
    ++ip;
    DISPATCH();
  }
  goto L_LoadLocal;
L_DupStore:
  if (sp > sb && PARTNERS_FREE(1)) [[likely]] {
    Value v = sp[-1];
    retain_in(vm, v);
    put_local(vm, lp[ip->arg], v);
    ++ip;
    DISPATCH();
  }
  goto L_DupTop;
#define LOCAL_CONST(INT_FN, RESULT)                                                        \
  {                                                                                         \
    uint64_t a = lp[ins.arg].bits(), b = f->consts[ip->arg].bits();                           \
    if (both_small(a, b) && PARTNERS_FREE(2)) [[likely]] {                                  \
      if (auto r = INT_FN(unbox_int(a), unbox_int(b)); r) [[likely]] {                      \
        PUSH(RESULT);                                                                       \
        ip += 2;                                                                            \
        DISPATCH();                                                                         \
      }                                                                                     \
    }                                                                                       \
    goto L_LoadLocal;                                                                       \
  }
L_LocalConstAdd:
  LOCAL_CONST(small_add, box_int(*r))
L_LocalConstSub:
  LOCAL_CONST(small_sub, box_int(*r))
L_LocalConstLt:
  LOCAL_CONST(small_lt, Value::boolean(*r))
L_LocalConstMod:
  LOCAL_CONST(small_mod, box_int(*r))
#undef LOCAL_CONST
L_ConstMod : {
  // ip is at the Mod; a zero divisor and every other operand run as written.
  if (sp > sb && PARTNERS_FREE(1)) [[likely]] {
    uint64_t a = sp[-1].bits(), b = f->consts[ins.arg].bits();
    if (both_small(a, b)) [[likely]] {
      if (auto r = small_mod(unbox_int(a), unbox_int(b))) [[likely]] {
        sp[-1] = box_int(*r);
        ++ip;
        DISPATCH();
      }
    }
  }
  goto L_LoadConst;
}
#define LOCAL_LOCAL(OP, INT_FN)                                          \
  {                                                                      \
    uint64_t a = lp[ins.arg].bits(), b = lp[ip->arg].bits();             \
    if (is_dbl(a) && is_dbl(b) && PARTNERS_FREE(2)) [[likely]] {         \
      PUSH(Value::from_double(std::bit_cast<double>(a) OP std::bit_cast<double>(b))); \
      ip += 2;                                                           \
      icount += 2;                                                       \
      DISPATCH();                                                        \
    }                                                                    \
    if (both_small(a, b) && PARTNERS_FREE(2)) {                          \
      if (auto r = INT_FN(unbox_int(a), unbox_int(b)); r) [[likely]] {   \
        PUSH(box_int(*r));                                               \
        ip += 2;                                                         \
        icount += 2;                                                     \
        DISPATCH();                                                      \
      }                                                                  \
    }                                                                    \
    goto L_LoadLocal;                                                    \
  }
L_LocalLocalAdd:
  LOCAL_LOCAL(+, small_add)
L_LocalLocalSub:
  LOCAL_LOCAL(-, small_sub)
L_LocalLocalMul:
  LOCAL_LOCAL(*, small_mul)
#undef LOCAL_LOCAL
// The result of two numbers, floats or small integers, goes into the local
// the next StoreLocal names; anything else (a big or overflowing integer, a
// zero divisor, objects) runs both as written.
#define STORE_RESULT(v)                       \
  do {                                        \
    sp -= 2;                                  \
    put_local(vm, lp[ip->arg], (v));          \
    ++ip;                                     \
    DISPATCH();                               \
  } while (0)
#define ARITH_STORE(INT_FN, FLOAT_OP, WRITTEN)                                \
  {                                                                          \
    if (sp - sb >= 2 && PARTNERS_FREE(1)) [[likely]] {                       \
      uint64_t a = sp[-2].bits(), b = sp[-1].bits();                         \
      if (both_small(a, b)) {                                                \
        if (auto r = INT_FN(unbox_int(a), unbox_int(b)); r) [[likely]]       \
          STORE_RESULT(box_int(*r));                                         \
      } else if (double x, y; as_doubles(a, b, x, y)) [[likely]] {           \
        STORE_RESULT(Value::from_double(x FLOAT_OP y));                      \
      }                                                                      \
    }                                                                        \
    goto WRITTEN;                                                            \
  }
L_AddStore:
  ARITH_STORE(small_add, +, L_Add)
L_SubStore:
  ARITH_STORE(small_sub, -, L_Sub)
L_MulStore:
  ARITH_STORE(small_mul, *, L_Mul)
#undef ARITH_STORE
L_DivStore:
  // True division makes a float of two integers too, as the written Div.
  if (sp - sb >= 2 && PARTNERS_FREE(1)) [[likely]] {
    double x, y;
    if (as_doubles(sp[-2].bits(), sp[-1].bits(), x, y) && y != 0.0) [[likely]]
      STORE_RESULT(Value::from_double(x / y));
  }
  goto L_Div;
#undef STORE_RESULT
L_LocalLocalItem : {
  // As GetItem's inline path, the sequence lent by its local.
  Value seq = lp[ins.arg], k = lp[ip->arg];
  if (seq.is(ValueTag::Object) && k.is(ValueTag::Int) && PARTNERS_FREE(2)) {
    HOLD_LOCK();
    if (std::optional<Value> v =
            index_in_place(vm, ObjectTable::instance().peek(seq.handle()), k.as_int(), own_symbols)) {
      PUSH(*v);
      ip += 2;
      icount += 2;
      DISPATCH();
    }
  }
  goto L_LoadLocal;
}
L_LocalCallMethod : {
  // ip is at the first argument's load (the CallMethod itself without
  // arguments). The receiver and arguments are read where they stand and
  // held by Python references for the call, so code it runs may rebind the
  // locals; nothing enters the object table but the result.
  static_assert(LOCAL_CALL_METHOD_MAX_ARGS == 3);
  uint32_t argc = uint8_t(ins.op) - OP_LOCAL_CALL_METHOD;
  Value recv = lp[ins.arg];
  if (recv.is(ValueTag::Object) && !hooks && !vm.lent_words) [[likely]] {
    HOLD_LOCK();
    ObjectTable& objects = ObjectTable::instance();
    PyObject* self = objects.peek(recv.handle());
    const CodeObject& c = *f->code;
    uint32_t name_index = ip[argc].arg >> 16;
    // The code's cache answers at once for the type it last met.
    const BuiltinMethodCache* method = &c.builtin_method_cache(name_index);
    if (method->type != Py_TYPE(self)) [[unlikely]]
      method = builtin_method_of(c, name_index, Py_TYPE(self));
    if (method) [[likely]] {
      // `xs.append(x)` as a statement: the item goes in and the None that
      // is dropped next (or past a forward jump, as an `if` without `else`
      // leaves it) is never made. Nothing else can run under the store, so
      // the loop stays on its inline paths.
      if (argc == 1 && method->list_append) {
        const bytecode::Instruction* drop = ip + 2;
        if (drop->op == Op::Jump && drop->arg > uint64_t(drop - f->insns)) drop = f->insns + drop->arg;
        if (drop->op == Op::PopTop) {
          Value v = ip->op == Op::LoadConst ? f->consts[ip->arg] : lp[ip->arg];
          if (PyObject* item = call_operand(objects, v)) [[likely]] {
            if (append_taking(self, item) < 0) [[unlikely]] {
              ip += 2;
              SYNC();
              vm.fail(vm_error_from_pyerr());
              goto fail;
            }
            ip = drop + 1;
            // Ticks once, as the call's way back into the loop does.
            TICK_DISPATCH();
          }
          if (PyErr_Occurred()) PyErr_Clear();
          goto L_LoadLocal;
        }
      }
      PyObject* argv[LOCAL_CALL_METHOD_MAX_ARGS + 2];
      argv[1] = self;
      uint32_t n = 1;
      for (; n <= argc; ++n) {
        const bytecode::Instruction& load = ip[n - 1];
        Value v = load.op == Op::LoadConst ? f->consts[load.arg] : lp[load.arg];
        if (!(argv[n + 1] = call_operand(objects, v))) break;
      }
      if (n > argc) [[likely]] {
        Py_INCREF(self);
        ip += argc + 1;
        SYNC();
        PyObject* r = call_cached_method(*method, argv, n, c, name_index);
        if (!r) [[unlikely]] {
          fail_releasing(vm, argv + 1, n);
          goto fail;
        }
        for (uint32_t j = 1; j <= n; ++j) Py_DECREF(argv[j]);
        // As call_builtin_method gives its result.
        if (r == Py_None ||
            (Py_TYPE(r) == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(r)))) {
          Value v = r == Py_None ? Value::nil()
                                 : Value::small_int(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(r)));
          Py_DECREF(r);
          if (ip->op == Op::StoreLocal) {
            // `n = counts.get(w, 0)`: a result that holds no count goes
            // straight into the local the next instruction stores.
            put_local(vm, f->locals.data()[ip->arg], v);
            f->pc = uint64_t(++ip - f->insns);
          } else {
            f->stack.push(v);
          }
          step = Step::Next;
        } else {
          step = push_new_object(vm, r);
        }
        goto after_slow;
      }
      // A word of another kind, or a failed conversion, which the call as
      // written makes again and reports.
      for (uint32_t j = 2; j <= n; ++j) Py_DECREF(argv[j]);
      if (PyErr_Occurred()) PyErr_Clear();
    }
  }
  goto L_LoadLocal;
}
  // Where the test's jump lands on a constant dropped at once (the value of
  // an `if` without `else`, after a branch that returned), it lands past
  // both: they do nothing.
#define PAST_CONST_POP(target) (uint8_t((target)->op) == OP_CONST_POP ? (target) + 2 : (target))
L_LocalConstLtJump : {
  // ip is at the LoadConst; the JumpIfFalse is two further on.
  uint64_t a = lp[ins.arg].bits(), b = f->consts[ip->arg].bits();
  if (both_small(a, b) && PARTNERS_FREE(3)) [[likely]] {
    if (unbox_int(a) < unbox_int(b)) {
      ip += 3;
      DISPATCH();
    }
    JUMP_TO(PAST_CONST_POP(f->insns + ip[2].arg));
  }
  goto L_LoadLocal;
}
L_LocalConstEqJump : {
  // As above for Eq: two small integers are equal when their words are.
  uint64_t a = lp[ins.arg].bits(), b = f->consts[ip->arg].bits();
  if (both_small(a, b) && PARTNERS_FREE(3)) [[likely]] {
    if (a == b) {
      ip += 3;
      DISPATCH();
    }
    JUMP_TO(PAST_CONST_POP(f->insns + ip[2].arg));
  }
  goto L_LoadLocal;
}
#undef PAST_CONST_POP
L_MatchArm : {
  // ip: MatchPatternVM p, DupTop, JumpIfNone t (then BindMatch, PopTop for
  // the binding form). A test that needs Python runs as written.
  if (sp > sb && PARTNERS_FREE(3)) [[likely]] {
    HOLD_LOCK();
    QuickMatch q;
    const CodeObject& mc = *f->code;
    const VMPattern* mp = ip->arg < mc.patterns.size() ? &mc.patterns[ip->arg] : nullptr;
    if (mp && mp->kind == VMPattern::Kind::Enum && mp->symbols_uid == vm.symbols.uid()) {
      // An enum pattern resolved in this state's table: one word to compare.
      if (sp[-1] == Value::symbol(mp->symbol_id)) {
        f->reset_match_bindings();
        q = QuickMatch::Hit;
      } else {
        f->clear_match_bindings();
        q = QuickMatch::Miss;
      }
    } else {
      q = match_arm_quick(vm, *f, ip->arg, sp[-1]);
    }
    if (q == QuickMatch::Miss) {
      const bytecode::Instruction* target = f->insns + ip[2].arg;
      if (target->op == Op::PopTop && PARTNERS_FREE(4)) {
        // The PopTop there would drop the nil this leaves unpushed.
        JUMP_TO(target + 1);
      }
      PUSH(Value::nil());
      JUMP_TO(target);
    }
    if (q == QuickMatch::Hit) {
      if (uint8_t(ins.op) == OP_MATCH_ARM_BIND && PARTNERS_FREE(5)) {
        // BindMatch pops the result (never pushed), PopTop the subject.
        Value subject = *--sp;
        bind_match(*f);
        release_in(vm, subject);
        ip += 5;
        DISPATCH();
      }
      PUSH(Value::boolean(true));
      ip += 3;
      DISPATCH();
    }
  }
  goto L_DupTop;
}
L_ForIterStore : {
  // ip is at the StoreLocal. Any iterator or item the store cannot take
  // runs as written.
  if (sp > sb && sp[-1].is(ValueTag::Object) && PARTNERS_FREE(1)) [[likely]] {
    HOLD_LOCK();
    int stepped = seq_iter_store(vm, sp[-1], lp[ip->arg], own_symbols);
    if (stepped > 0) [[likely]] {
      ++ip;
      DISPATCH();
    }
    if (stepped == 0) goto for_iter_done;
  }
  goto L_ForIter;
}
#undef PARTNERS_FREE
L_StoreLocal : {
  put_local(vm, lp[ins.arg], POP());
  DISPATCH();
}
L_LoadScope : {
  // A name the function's own closure holds (itself, a captured variable).
  HOLD_LOCK();
  const CodeObject& c = *f->code;
  if (f->closure && !f->super_context && ins.arg < c.names.size()) [[likely]] {
    const Value* v = closure_value(*f->closure, c, ins.arg);
    if (v && !v->is_canary()) {
      Value held = *v;
      // A recursive function finds itself here on every call.
      if (held.is(ValueTag::Function)) vm.functions->incref(held);
      else retain_in(vm, held);
      PUSH(held);
      DISPATCH();
    }
    // A module variable (a struct type, another function) that the closure
    // does not hold, where the code's hint still names its exports entry:
    // read as the out-of-line body would, a local of that name first.
    const GlobalCache& g = c.global_cache(ins.arg);
    if (!v && !(g.slot < f->locals.size() && !lp[g.slot].is_canary()) && g.exports.stamp == vm.exports_stamp &&
        g.exports.index < vm.exports.size()) [[likely]] {
      Value held = vm.exports.nth(g.exports.index)->second;
      if (held.is(ValueTag::Function)) vm.functions->incref(held);
      else retain_in(vm, held);
      PUSH(held);
      DISPATCH();
    }
  }
  SLOW(op_load_scope(vm, host, ins.arg));
}
L_LoadScopeCallee : {
  // A recursive function finds itself here on every call: its own binding
  // in the scope this frame holds goes on the stack borrowed, and the call
  // gives back nothing. With hooks on (a recording) this runs as LoadScope.
  HOLD_LOCK();
  if (f->closure && !f->super_context && !hooks) [[likely]] {
    const ScopeCache& cache = f->code->scope_cache(ins.arg);
    if (cache.scope_id == f->closure->id && cache.self && !f->closure->self_name.empty()) [[likely]] {
      uint64_t word = cache.value->bits();
      // `f(n - 1)` (or `+`) in the function itself, its one parameter: the
      // argument goes straight into the next frame's local, the callee and
      // the argument never touch the stack, and the caller goes on after
      // the Call, as the four instructions as written would leave it.
      if (word == f->fn_word && f->fn_argc == 1 &&
          (uint8_t(ip->op) == OP_LOCAL_CONST_SUB || uint8_t(ip->op) == OP_LOCAL_CONST_ADD) &&
          uint8_t(ip[3].op) == uint8_t(Op::Call) && ip[3].arg == 1) {
        uint64_t a = lp[ip->arg].bits(), b = f->consts[ip[1].arg].bits();
        if (both_small(a, b) && SELF_FRAME_POOLED()) [[likely]] {
          auto r = uint8_t(ip->op) == OP_LOCAL_CONST_SUB ? small_sub(unbox_int(a), unbox_int(b))
                                                         : small_add(unbox_int(a), unbox_int(b));
          if (r) [[likely]] {
            ip += 4;
            SYNC();
            f[1].locals[0] = box_int(*r);
            ENTER_SELF(1);
          }
        }
      }
      PUSH(Value::from_bits(word | BORROWED_BIT));
      DISPATCH();
    }
  }
  goto L_LoadScope;
}
L_LenLocal : {
  // ip is at the LoadLocal; the Call after it ticks as a call does. A local
  // of the name bound (module code), a run that may let the lock go (an ND
  // item reads its own copy of the globals) or a cache to fill take the
  // general path first.
  Value arg = lp[ip->arg];
  if (arg.is(ValueTag::Object) && !hooks && !may_detach) [[likely]] {
    const CodeObject& c = *f->code;
    uint32_t slot = c.global_cache(ins.arg).slot;
    if ((slot >= f->locals.size() || lp[slot].is_canary()) &&
        (len_still_builtin(vm, *f, c.len_cache()) || fill_len_cache(vm, *f, ins.arg))) [[likely]] {
      Py_ssize_t n = exact_size(ObjectTable::instance().peek(arg.handle()));
      if (n >= 0) [[likely]] {
        PUSH(Value::small_int(n));
        ip += 2;
        TICK_DISPATCH();
      }
    }
  }
  goto L_LoadScopeCallee;
}
L_StoreScope:
  SLOW(op_store_scope(vm, host, ins.arg));
L_LoadGlobal:
  SLOW(op_load_global(vm, host, ins.arg));
L_PopTop : {
  release_in(vm, POP());
  DISPATCH();
}
L_DupTop : {
  Value v = TOP();
  retain_in(vm, v);
  PUSH(v);
  DISPATCH();
}
L_RotTwo : {
  if (sp - sb >= 2) std::swap(sp[-1], sp[-2]);
  DISPATCH();
}

  // ---------------------------------------------------------------- jumps and loops
L_Jump:
  if (may_detach && ins.arg < uint64_t(ip - f->insns)) [[unlikely]]
    BACK_EDGE();
  if (jit_marks && ins.arg < uint64_t(ip - f->insns) && !jit_marks[ins.arg].load(std::memory_order_relaxed)) [[unlikely]] {
    SYNC();
    HOLD_LOCK();
    vm.note_slow();
    if (!jit_back_edge(vm, host, *f, uint64_t(ip - f->insns) - 1, ins.arg)) goto fail;
    LOAD_LOCALS();
    SET_HOOKS();
  }
  JUMP_TO(f->insns + ins.arg);
L_JumpIfFalse : {
  Value v = POP();
  bool t = truth(v);
  release_in(vm, v);
  if (!t) JUMP_TO(f->insns + ins.arg);
  DISPATCH();
}
L_JumpIfTrue : {
  Value v = POP();
  bool t = truth(v);
  release_in(vm, v);
  if (t) JUMP_TO(f->insns + ins.arg);
  DISPATCH();
}
L_JumpIfFalseOrPop : {
  if (!truth(TOP())) JUMP_TO(f->insns + ins.arg);
  if (sp > sb) release_in(vm, *--sp);
  DISPATCH();
}
L_JumpIfTrueOrPop : {
  if (truth(TOP())) JUMP_TO(f->insns + ins.arg);
  if (sp > sb) release_in(vm, *--sp);
  DISPATCH();
}
L_JumpIfNone : {
  Value v = POP();
  if (v.is(ValueTag::Nil)) JUMP_TO(f->insns + ins.arg);
  release_in(vm, v);
  DISPATCH();
}
L_JumpIfNotNoneOrPop : {
  if (!TOP().is(ValueTag::Nil)) JUMP_TO(f->insns + ins.arg);
  if (sp > sb) --sp;
  DISPATCH();
}
L_GetIter : {
  // An exact list or tuple gets its sequence iterator here; anything else
  // (subclasses, other iterables, errors) is made out of line.
  if (sp > sb && sp[-1].is(ValueTag::Object) && !(sp[-1].bits() & BORROWED_BIT) && !may_detach) {
    PyObject* seq = ObjectTable::instance().peek(sp[-1].handle());
    if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
      if (PyObject* it = make_seq_iter(seq)) [[likely]] {
        Value was = sp[-1];
        sp[-1] = Value::object(ObjectTable::instance().insert_attached(it));
        release_object_in(vm, was);
        DISPATCH();
      }
      PyErr_Clear();
    }
  }
  SLOW(op_get_iter(vm, host));
}
L_ForIter : {
  if (sp > sb && sp[-1].is(ValueTag::Object)) {
    HOLD_LOCK();
    Value v;
    int stepped = seq_iter_step(vm, sp[-1], v, own_symbols);
    if (stepped > 0) {
      PUSH(v);
      DISPATCH();
    }
    if (stepped == 0) goto for_iter_done;
  }
  SLOW(op_for_iter(vm, ins.arg));
}
for_iter_done:
  // The iterator gave its last item: dropped, and the loop left (the
  // argument of ForIter and of its fused form alike).
  release_in(vm, *--sp);
  ip = f->insns + std::min<uint64_t>(ins.arg, f->ncode);
  DISPATCH();
L_ForRangeInt : {
  if (jit_marks && !jit_marks[ip - f->insns - 1].load(std::memory_order_relaxed)) [[unlikely]] {
    SYNC();
    HOLD_LOCK();
    vm.note_slow();
    if (!jit_loop_header(vm, host, *f, uint64_t(ip - f->insns) - 1)) goto fail;
    LOAD_LOCALS();
    SET_HOOKS();
  }
  if (range_goes_on(ins.arg, lp)) [[likely]]
    DISPATCH();
  // The exit offset counts from the ForRangeInt itself: it lands on the
  // loop's closing PopBlock.
  const bytecode::Instruction* exit = ip - 1 + (ins.arg & bytecode::RANGE_EXIT_MASK);
  if (!both_small(lp[ins.arg >> 24].bits(), lp[(ins.arg >> 16) & 0xff].bits())) [[unlikely]]
    SLOW(op_for_range(vm, ins.arg, uint64_t(exit - f->insns)));
  JUMP_TO(exit);
}
L_ForRangeStep : {
  uint32_t a = ins.arg;
  Value old = lp[a >> 24];
  int64_t next = unbox_int(old.bits()) + int8_t(uint8_t(a >> 16));
  // A sum leaving the small integers, or a variable that is not one, steps
  // out of line.
  if (!is_small(old.bits()) || !word::fits_small_int(next)) [[unlikely]]
    SLOW(op_for_range_step(vm, a));
  lp[a >> 24] = box_int(next);
  ip = f->insns + (a & 0xffff);
  if (may_detach) [[unlikely]]
    BACK_EDGE();
  // The loop's header, when the loop goes on and neither a hook nor the
  // JIT would stop at it, is passed at once: its test is the one it runs.
  if (ip->op == Op::ForRangeInt && !hooks && !jit_marks && range_goes_on(ip->arg, lp)) [[likely]]
    ++ip;
  TICK_DISPATCH();
}

  // ---------------------------------------------------------------- calls and returns
  // Runs `f`, the frame a call has just entered.
#define ENTER_CALLEE()                                       \
  do {                                                       \
    if (f->insns) [[likely]] {                               \
      /* A pooled frame: its stack is empty and its pc 0. */ \
      LOAD_CODE();                                           \
      sb = sp = f->stack.data();                             \
      se = sb + f->stack.capacity();                         \
      ip = f->insns;                                            \
      TICK_DISPATCH();                                       \
    }                                                        \
    goto frame_switch;                                       \
  } while (0)
L_Call : {
  uint32_t argc = ins.arg;
  if (uint64_t(sp - sb) > argc && sp[-int64_t(argc) - 1].is(ValueTag::Function)) [[likely]] {
    // Counting the callee takes the lock (ND items' released runs too).
    HOLD_LOCK();
    // Every parameter given, into a pooled frame: the arguments are copied
    // into its locals and nothing is allocated; the frame keeps the code and
    // closure, so the callee's count goes at once.
    Value given = sp[-int64_t(argc) - 1];
    Value callee = Value::from_bits(given.bits() & ~BORROWED_BIT);
    // The function running here calling itself: the word is live (it is on
    // the stack, or borrowed from the scope this frame holds), so it still
    // names this frame's code and closure. The next frame, pooled from the
    // level below, most often holds them already.
    if (callee.bits() == f->fn_word && argc == f->fn_argc && SELF_FRAME_POOLED()) [[likely]] {
      sp -= argc + 1;
      SYNC();
      // A loop, as below: copy_n becomes a call of memmove.
      for (uint32_t i = 0; i < argc; ++i) f[1].locals[i] = sp[1 + i];
      if (given.bits() == callee.bits()) vm.functions->release(callee);
      ENTER_SELF(argc);
    }
    const FunctionEntry* e = vm.functions->find(callee);
    // The frames are one array and `f` the current one: the callee's is the
    // next, pooled when the array goes on past it.
    if (e && f + 1 < std::to_address(vm.frame_store.end()) && vm.depth < MAX_CALL_DEPTH) [[likely]] {
      const CodeObject& c = *e->code;
      // With the JIT on, a function it has not given up on is counted,
      // compiled or run compiled on the plain path.
      if (argc == c.fast_argc() && (!vm.jit_enabled || c.jit_function_given_up())) [[likely]] {
        sp -= argc + 1;
        SYNC();
        ++vm.depth;
        ++f;
        enter_entry(*f, *e, sp + 1, argc);
        f->fn_word = callee.bits();
        f->fn_argc = argc;
        // Its call-stack entry is written when something reads the stack.
        f->lazy_entry = true;
        ++vm.lazy_entries;
        if (given.bits() == callee.bits()) vm.functions->release_found(callee);
        ENTER_CALLEE();
      }
    }
    // The general path takes a counted callee.
    if (given.bits() != callee.bits()) [[unlikely]] {
      sp[-int64_t(argc) - 1] = callee;
      vm.functions->incref(callee);
    }
    HOLD_LOCK();
    SYNC();
    step = call_function_handle(vm, host, *f, argc);
    goto after_slow;
  }
  if (uint64_t(sp - sb) > argc && construct_remembered(vm, sp, argc)) DISPATCH();
  if (may_detach) [[unlikely]] {
    SYNC();
    if (auto s = call_handle_detached(vm, *f, argc)) {
      step = *s;
      goto after_slow;
    }
  }
  SLOW(op_call(vm, host, argc));
}
L_CallKw:
  SLOW(op_call_kw(vm, host, ins.arg));
L_CallMethod : {
  // A struct's own VM method taking every parameter, found through the
  // call's cache, runs as a plain frame as a call of a function handle does:
  // the receiver and arguments move into its first locals. Everything else
  // (a miss, defaults to fill, `super`, a field holding a function) goes
  // out of line, which fills the cache.
  uint32_t argc = ins.arg & 0xffff, name_index = ins.arg >> 16;
  if (uint64_t(sp - sb) > argc && sp[-int64_t(argc) - 1].is(ValueTag::Struct)) {
    HOLD_LOCK();
    const StructInstance* inst = vm.structs->instance(sp[-int64_t(argc) - 1].handle());
    if (inst && name_index < f->code->names.size()) [[likely]] {
      const MethodCache& mc = f->code->method_cache(name_index);
      if (mc.type_uid == inst->type_uid && mc.code && inst->fields.size() >= mc.fields &&
          f + 1 < std::to_address(vm.frame_store.end()) && vm.depth < MAX_CALL_DEPTH) [[likely]] {
        const CodeRef& code = *mc.code;
        if (argc + 1 == code->fast_argc()) [[likely]] {
          sp -= argc + 1;
          SYNC();
          ++vm.depth;
          ++f;
          f->enter_kept(code, *mc.closure);
          for (uint32_t i = 0; i <= argc; ++i) f->locals[i] = sp[i];
          // Its call-stack entry is written when something reads the stack.
          f->lazy_entry = true;
          ++vm.lazy_entries;
          ENTER_CALLEE();
        }
      }
    }
  }
  SLOW(op_call_method(vm, host, ins.arg));
}
L_TailCall:
  // A struct type in tail position: its instance is the call's value.
  if (uint64_t(sp - sb) > ins.arg && construct_remembered(vm, sp, ins.arg)) DISPATCH();
  SLOW(op_tail_call(vm, host, ins.arg));
L_Return : {
  // A function-table call returning to its caller: the frame has only its
  // stack, locals and scope-less blocks to drop, and its code and closure
  // stay with it in the pool. A frame the loop's plain call entered, running
  // code that opens nothing, is one without testing it; the bottom frame (a
  // broadcast's element returns from one) is told apart first.
  if (vm.depth > 1 && ((f->fn_word && f->plain_code) || (f->keeps_refs && f->handlers.empty() && plain_frame(*f))) &&
      vm.nd_recur_calls.empty()) [[likely]] {
    Value v = POP();
    leave_plain_frame(vm, *f, sb, sp);
    // The caller has run before: its instructions are known.
    --f;
    if (vm.depth == 1 && vm.exports_written()) [[unlikely]] {
      f->stack.push(v);
      if (vm.may_detach) vm_reattach();
      reread_written_exports(vm);
      goto frame_switch;
    }
    LOAD_CODE();
    LOAD_STACK();
    PUSH(v);
    LOAD_PC();
    // The call that entered the frame ticked for both.
    DISPATCH();
  }
  if (!f->handlers.empty()) [[unlikely]]
    SLOW(op_return_slow(vm, host));
  Value v = POP();
  SYNC();
  if (vm.depth == 1) {
    result = v;
    goto bottom_return;
  }
  if (f->operator_call) [[unlikely]]
    SLOW(return_from_operator(vm, host, v));
  if (!(may_detach && plain_frame(*f) && nd_return_is_detached(vm, v))) HOLD_LOCK();
  return_to_caller(vm, v);
  goto frame_switch;
}
implicit_return : {
  Value v = POP();
  SYNC();
  if (vm.depth == 1) {
    result = v;
    goto bottom_return;
  }
  if (f->operator_call) [[unlikely]]
    SLOW(return_from_operator(vm, host, v));
  if (!(may_detach && plain_frame(*f) && nd_return_is_detached(vm, v))) HOLD_LOCK();
  return_to_caller(vm, v);
  goto frame_switch;
}
L_MakeFunction:
  SLOW(op_make_function(vm, host, ins.arg));
L_PatchClosure:
  SLOW(op_patch_closure(vm, ins.arg));

  // ---------------------------------------------------------------- objects and the host
L_GetAttr:
  SLOW(op_get_attr(vm, host, ins.arg));
L_SetAttr : {
  HOLD_LOCK();
  // A struct field the code has cached for the instance's type; hashed
  // instances, other objects and misses go out of line.
  if (sp - sb >= 2 && sp[-2].is(ValueTag::Struct)) [[likely]] {
    Value obj = sp[-2];
    StructInstance* inst = vm.structs->instance_mut(obj.handle());
    // A lent receiver's store names one of the code's names (see
    // OP_LOAD_LOCAL_RECV).
    if (inst && !inst->hashed && ((obj.bits() & BORROWED_BIT) || ins.arg < f->code->names.size())) [[likely]] {
      const FieldCache& cache = f->field_caches[ins.arg];
      if (cache.type_uid == inst->type_uid && cache.index < inst->fields.size()) [[likely]] {
        Value old = std::exchange(inst->fields[cache.index], sp[-1]);  // the stack's count moves in
        sp -= 2;
        // A lent receiver is the only one on the stack (see
        // OP_LOAD_LOCAL_RECV) and holds no count.
        if (obj.bits() & BORROWED_BIT) {
          --vm.lent_words;
          release_in(vm, old);
          DISPATCH();
        }
        release_in(vm, old);
        release_in(vm, obj);
        DISPATCH();
      }
    }
  }
  SLOW(op_set_attr(vm, host, ins.arg));
}
L_GetItem : {
  // An exact list or tuple indexed by a small integer in range, its item
  // read in place.
  if (ins.arg != 1 && sp - sb >= 2 && sp[-2].is(ValueTag::Object) && sp[-1].is(ValueTag::Int)) {
    HOLD_LOCK();
    ObjectTable& objects = ObjectTable::instance();
    // The sequence is lent by the operand.
    PyObject* item = item_at(objects.peek(sp[-2].handle()), sp[-1].as_int());
    // A string item whose only reader is the next `+`, after a string
    // (`line + words[k]`): joined straight from the sequence, without a
    // word of its own. Hooks would stop at the Add, so it runs as written
    // under them, and a failed join leaves both to run as written.
    if (item && uint8_t(ip->op) == uint8_t(Op::Add) && !hooks && sp - sb >= 3 && sp[-3].is(ValueTag::Object) &&
        PyUnicode_CheckExact(item)) {
      if (PyObject* left = objects.peek(sp[-3].handle()); PyUnicode_CheckExact(left)) {
        // `line + words[k] + " "`: with a string constant joined after
        // it, the three are joined at once.
        // The written code, which fused forms may have renamed.
        uint32_t joined = 1;
        PyObject* r = nullptr;
        const CodeObject& code = *f->code;
        const bytecode::Instruction* written = code.bytecode.data() + (ip - f->insns);
        if (uint64_t(ip - f->insns) + 2 < f->ncode && written[1].op == Op::LoadConst && written[2].op == Op::Add &&
            written[1].arg < code.constants.size()) {
          // `s = s + xs[k] + "c"` with `s` lent by the local the store
          // names, which alone holds it: the string grows where it is and
          // the store, which would put the same word back, is passed.
          Value l = sp[-3];
          if (uint64_t(ip - f->insns) + 3 < f->ncode && ip[3].op == Op::StoreLocal && (l.bits() & BORROWED_BIT) &&
              lp[ip[3].arg].bits() == (l.bits() & ~BORROWED_BIT) && objects.count(l.handle()) == 1 &&
              extend_sole_string(objects, l.handle(), left, item, f->consts[written[1].arg])) {
            Value obj = sp[-2];
            sp -= 3;
            ip += 4;
            icount += 4;
            --vm.lent_words;
            release_operand_in(vm, obj);
            DISPATCH();
          }
          if ((r = join_three(left, item, f->consts[written[1].arg]))) joined = 3;
        }
        if (!r) r = PyUnicode_Concat(left, item);
        if (r) [[likely]] {
          Value l = sp[-3], obj = sp[-2];
          sp[-3] = Value::object(objects.insert_attached(r));
          sp -= 2;
          ip += joined;
          icount += joined;
          release_operand_in(vm, l);
          release_operand_in(vm, obj);
          DISPATCH();
        }
        PyErr_Clear();
      }
    }
    if (std::optional<Value> v = item ? item_in_place(vm, item, own_symbols) : std::nullopt) {
      Value obj = sp[-2];
      sp[-2] = *v;
      --sp;
      release_operand_in(vm, obj);  // it may be lent (OP_LOAD_LOCAL_LENT)
      DISPATCH();
    }
  }
  SLOW(op_get_item(vm, host, ins.arg));
}
L_SetItem : {
  // An exact dict under an exact string key, given a small integer or an
  // object: stored as the out-of-line body stores it. Neither a string's
  // hash nor its comparison runs code; a failed store goes out of line,
  // which stores again and reports the error in place.
  if (sp - sb >= 3 && sp[-3].is(ValueTag::Object) && sp[-2].is(ValueTag::Object) &&
      (sp[-1].is(ValueTag::Int) || sp[-1].is(ValueTag::Object))) {
    HOLD_LOCK();
    ObjectTable& objects = ObjectTable::instance();
    PyObject* dict = objects.peek(sp[-3].handle());
    PyObject* key = objects.peek(sp[-2].handle());
    if (PyDict_CheckExact(dict) && PyUnicode_CheckExact(key)) {
      Value value = sp[-1];
      PyObject* v = value.is(ValueTag::Int) ? PyLong_FromLongLong(value.as_int()) : Py_NewRef(objects.peek(value.handle()));
      if (v && PyDict_SetItem(dict, key, v) == 0) [[likely]] {
        Py_DECREF(v);
        Value k = sp[-2], obj = sp[-3];
        sp -= 3;
        if (!value.is(ValueTag::Int)) release_in(vm, value);
        // The key and the dict may be lent (OP_LOAD_LOCAL_LENT).
        release_operand_in(vm, k);
        release_operand_in(vm, obj);  // last: it may hold the dict's only count
        DISPATCH();
      }
      Py_XDECREF(v);
      PyErr_Clear();
    }
  }
  SLOW(op_set_item(vm, host));
}
L_Broadcast:
  SLOW(op_broadcast(vm, host, ins.arg));
L_NdRecursion:
L_NdMap:
L_NdEmptyTopos:
  SLOW(op_nd(vm, host, uint8_t(ins.op), ins.arg));
L_Globals:
  SLOW(op_globals(vm, host, false));
L_Locals:
  SLOW(op_globals(vm, host, true));
L_MakeStruct:
L_MakeTrait:
L_MakeEnum:
L_MakeUnion:
  SLOW(op_make_type(vm, host, uint8_t(ins.op), ins.arg));

  // ---------------------------------------------------------------- collections, strings, unpacking
L_BuildTuple : {
  // A few small integers (a match subject such as tuple(i % 3, i % 5)):
  // the tuple is made here, as the out-of-line body would make it.
  uint32_t n = ins.arg;
  if (n - 1 < 4 && uint64_t(sp - sb) >= n) {
    bool small = true;
    for (uint32_t i = 1; i <= n; ++i) small = small && is_small(sp[-int64_t(i)].bits());
    if (small) {
      HOLD_LOCK();
      PyObject* t = PyTuple_New(Py_ssize_t(n));
      for (uint32_t i = 0; t && i < n; ++i) {
        PyObject* item = PyLong_FromLongLong(unbox_int(sp[int64_t(i) - int64_t(n)].bits()));
        if (!item) Py_CLEAR(t);  // the items not filled in are null, which its release skips
        else PyTuple_SET_ITEM(t, i, item);
      }
      if (!t) [[unlikely]] {
        SYNC();
        vm.fail(vm_error_from_pyerr());
        goto fail;
      }
      // The integers held no counts.
      sp -= n;
      *sp++ = Value::object(ObjectTable::instance().insert(t));
      DISPATCH();
    }
  }
  SLOW(op_build(vm, uint8_t(ins.op), ins.arg));
}
L_BuildList:
L_BuildDict:
  // An empty list or dict (`seen = []`, `counts = dict()`), made here as
  // the out-of-line body makes it.
  if (ins.arg == 0) {
    HOLD_LOCK();
    if (PyObject* c = ins.op == Op::BuildList ? PyList_New(0) : PyDict_New()) [[likely]] {
      PUSH(Value::object(ObjectTable::instance().insert_attached(c)));
      DISPATCH();
    }
    PyErr_Clear();
  }
  SLOW(op_build(vm, uint8_t(ins.op), ins.arg));
L_BuildSet:
L_BuildSlice:
  SLOW(op_build(vm, uint8_t(ins.op), ins.arg));
L_BuildString:
  SLOW(build_string(vm, ins.arg));
L_FormatValue:
  SLOW(op_format_value(vm, ins.arg));
L_UnpackSequence:
L_UnpackEx:
  SLOW(op_unpack(vm, uint8_t(ins.op), ins.arg));

  // ---------------------------------------------------------------- blocks, handlers, signals
L_PushBlock : {
  // A block past every local, or one whose locals are all unbound (a loop
  // body entered again: its last end unbound them), saves nothing: its end
  // unbinds every local from its slot on, which restores them. It only
  // notes which locals below it are still unbound.
  if (!(ins.arg >> 31) && f->blocks.size() < nesting_limit(*f)) [[likely]] {
    size_t n = f->locals.size(), below = std::min<size_t>(ins.arg, n);
    bool fresh = true;
    for (size_t i = below; i < n && fresh; ++i) fresh = lp[i].is_canary();
    if (fresh) [[likely]] {
      BlockEntry& b = f->blocks.emplace_back();
      b.slot = ins.arg;
      note_unbound_locals(b, lp, below);
      DISPATCH();
    }
    // One that saves a few (an arm's body before the names of later arms)
    // keeps them in its entry.
    if (n - below <= 4 && ins.arg <= n) {
      BlockEntry& b = f->blocks.emplace_back();
      b.slot = ins.arg;
      b.saved.assign(lp + below, lp + n);
      for (size_t i = below; i < n; ++i) retain_in(vm, lp[i]);
      note_unbound_locals(b, lp, below);
      DISPATCH();
    }
  }
  // A block that shadows no global saves and restores locals only.
  if (!(ins.arg >> 31)) FRAME_SLOW(op_push_block(vm, host, ins.arg));
  SLOW(op_push_block(vm, host, ins.arg));
}
L_PopBlock : {
  if (ins.arg == 0 && !f->blocks.empty() && f->blocks.back().saved.empty()) [[likely]] {
    // What a block that saved nothing restores: every local from its slot
    // on, and those below it that were unbound when it began, unbound.
    BlockEntry& b = f->blocks.back();
    size_t n = f->locals.size();
    if (b.only) {
      b.each_only([&](uint32_t i) {
        if (i < n) put_local(vm, lp[i], Value::unbound());
      });
      f->blocks.pop_back();
      DISPATCH();
    }
    for (size_t i = b.slot; i < n; ++i) put_local(vm, lp[i], Value::unbound());
    b.each_unbound([&](uint32_t i) {
      if (i < n) put_local(vm, lp[i], Value::unbound());
    });
    f->blocks.pop_back();
    DISPATCH();
  }
  if (ins.arg == 0 && !f->blocks.empty() && f->blocks.back().saved.size() <= 4 &&
      f->blocks.back().unbound_high.empty()) {
    end_block(*f, f->blocks.back());
    f->blocks.pop_back();
    DISPATCH();
  }
  if (ins.arg == 0) FRAME_SLOW(op_pop_block(vm, host, ins.arg));
  SLOW(op_pop_block(vm, host, ins.arg));
}
L_BlockElided : {
  uint32_t stored = ins.arg >> 16;
  if (vm.depth > 1 && (stored == ELIDED_NO_STORE || !lp[stored].is_canary())) [[likely]] {
    f->block_elided = true;
    DISPATCH();
  }
  f->block_elided = false;
  ins.arg &= 0xffff;
  goto L_PushBlock;
}
L_LoopBlock : {
  // The block's end will unbind just the locals its body stores, when those
  // from its slot on are unbound now and those below it bound: what every
  // other local holds stays as it is. The bottom frame's locals are module
  // variables a callee may store; there, or otherwise, it runs as written.
  const LoopBlock& b = f->code->loop_block(ins.arg);
  if (vm.depth > 1 && !hooks && b.top < f->locals.size() && f->blocks.size() < nesting_limit(*f)) [[likely]] {
    bool fits = true;
    for (uint64_t m = b.above; m && fits; m &= m - 1) fits = lp[b.slot + __builtin_ctzll(m)].is_canary();
    for (uint64_t m = b.below; m && fits; m &= m - 1) fits = !lp[__builtin_ctzll(m)].is_canary();
    if (fits) [[likely]] {
      BlockEntry& e = f->blocks.emplace_back();
      e.slot = b.slot;
      e.only = b.above | BlockEntry::ONLY_STORED;
      DISPATCH();
    }
  }
  ins.arg = b.slot;
  goto L_PushBlock;
}
L_EndElided:
  if (f->block_elided) [[likely]] {
    f->block_elided = false;
    DISPATCH();
  }
  goto L_PopBlock;
L_SetupExcept:
L_SetupFinally:
  if (f->handlers.size() >= nesting_limit(*f)) [[unlikely]]
    SLOW(nesting_too_deep(vm));
  f->handlers.push_back({ins.arg, uint64_t(sp - sb), f->blocks.size(), ins.op == Op::SetupFinally});
  DISPATCH();
L_PopHandler:
  if (!f->handlers.empty()) f->handlers.pop_back();
  DISPATCH();
L_Break:
L_Continue:
L_Raise:
L_CheckExcMatch:
L_LoadException:
L_ResumeUnwind:
L_ClearException:
  SLOW(op_handler(vm, host, uint8_t(ins.op), ins.arg));

  // ---------------------------------------------------------------- patterns
L_MatchPattern:
L_MatchPatternVM:
L_MatchAssignPatternVM:
L_BindMatch:
L_MatchFail:
  SLOW(op_pattern(vm, uint8_t(ins.op), ins.arg));

  // ---------------------------------------------------------------- cycle steering
L_Breakpoint:
  if (!hooks && vm.debug_callback) {
    HOLD_LOCK();
    // No hook saw it fetched: pause here, after it has run (it does nothing).
    vm.current_start_byte = f->code->position(uint64_t(ip - f->insns) - 1);
    SYNC();
    if (!debug_pause(vm, *f)) goto fail;
    SET_HOOKS();
  }
  DISPATCH();
L_Nop:
  DISPATCH();
L_Halt : {
  Value v = POP();
  SYNC();
  if (vm.depth == 1 && f->code) {
    // Module-level values flow back into the exports they came from.
    for (const auto& [name, slot] : f->code->slotmap) {
      auto it = vm.exports.find(name);
      if (it == vm.exports.end() || slot >= f->locals.size() || lp[slot].is_canary()) continue;
      Value nv = lp[slot];
      retain_in(vm, nv);
      Value old = it->second;
      it.value() = nv;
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
        if (uint8_t(ip->op) == OP_BODY_BLOCK) ++ip;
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
  vm.instruction_count = icount;
  if (vm.depth) vm.current_start_byte = position_of(vm.current());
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
}

}  // namespace ombrel
