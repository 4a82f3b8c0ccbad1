#pragma once
// What the dispatch loop's bodies (loop.cpp and its loop_*.inc fragments)
// are made of: the counts of the words they move, the inline reads of
// numbers, items, fields and sizes, and the few helpers they call out of
// line that need the loop's own ways of counting. Included by loop.cpp
// alone, where they are the loop's own (internal linkage).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include "engine/src/value/object_table.hpp"
#include "engine/src/value/py_int.hpp"
#include "engine/src/value/py_list.hpp"
#include "engine/src/vm/dispatch/call_support.hpp"
#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/code/detach.hpp"
#include "engine/src/vm/state/nd_port.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/objects/enum_objects.hpp"
#include "engine/src/vm/jit/vm_jit.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"
#include "engine/src/binding/entry.hpp"
#include "engine/src/vm/host/seq_iter.hpp"
#include "engine/src/vm/code/native_scope.hpp"
#include "engine/src/vm/code/fusing.hpp"
#include "engine/src/vm/code/globals.hpp"
#include "engine/src/vm/dispatch/exact_types.hpp"
#include "engine/src/vm/dispatch/format_words.hpp"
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
  ObjectTable::existing().decref_held(v.handle(), !vm.may_detach);
}
// Functions count in the running state's table, as structs do: a function
// loaded from a local to be called (module code calls its functions so)
// then costs a count, not a lookup of the thread's tables. A run that may
// let the lock go takes it back out of line first.
[[gnu::always_inline]] inline void retain_in(VMState& vm, Value v) {
  if (holds_count(v.bits())) [[unlikely]] {
    if (v.is(ValueTag::Object)) ObjectTable::existing().incref_held(v.handle());
    else if (v.is(ValueTag::Struct)) retain_struct_in(vm, v);
    else if (v.is(ValueTag::Function) && !vm.may_detach) vm.functions->incref(v);
    else retain_counted(v);
  }
}
[[gnu::always_inline]] inline void release_in(VMState& vm, Value v) {
  if (holds_count(v.bits())) [[unlikely]] {
    if (v.is(ValueTag::Object)) release_object_in(vm, v);
    else if (v.is(ValueTag::Struct)) release_struct_in(vm, v);
    else if (v.is(ValueTag::Function) && !vm.may_detach) vm.functions->release(v);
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
  // A callee's body leaves the copies as they are, unless its call left
  // them for it (write_module_copies).
  if (!vm.module_copies_due || (vm.depth != 1 && !vm.callee_copies_due) ||
      (op != Op::Nop && (runs_no_code(f, op, arg) || (op == Op::Raise && raise_runs_no_code(vm, f, arg)))))
    return true;
  return write_module_copies(vm, host);
}

// Whether `v` is a number, boolean or nil, or an exact str, int, float or
// bytes: converting, formatting or measuring it runs nothing of the program's.
[[gnu::always_inline]] inline bool scalar_word(ObjectTable& objects, Value v) {
  const uint64_t w = v.bits();
  if (word::is_double(w)) return true;
  switch (word::tag_of(w)) {
    case unsigned(ValueTag::Int): case unsigned(ValueTag::Bool): case unsigned(ValueTag::Nil): case unsigned(ValueTag::BigInt):
      return true;
    case unsigned(ValueTag::Object): {
      if (w & BORROWED_BIT) return false;
      const PyTypeObject* t = Py_TYPE(objects.peek(v.handle()));
      return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || t == &PyBytes_Type;
    }
    default: return false;
  }
}

// Whether `code` (a callee's, null when unknown) of the bottom frame's call
// reads no variable by name that the frame's loops copy.
[[gnu::noinline, gnu::cold]] bool callee_reads_no_names(VMState& vm, const CodeObject* code) {
  return code && vm.frame_store[0].code && code->reads_no_lap_names(*vm.frame_store[0].code);
}
// The code of function word `callee` (borrowed or not), null when it names
// no function of this state.
[[gnu::noinline, gnu::cold]] const CodeObject* function_code(VMState& vm, Value callee) {
  const FunctionEntry* e = vm.functions->find(Value::from_bits(callee.bits() & ~BORROWED_BIT));
  return e ? e->code.get() : nullptr;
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

// The two words of fused::LoadLocalLentPair at sp[0] and sp[1], as their
// loads would leave them: an object lent (no count taken; the tally counts
// it), a word that holds no count (a number, a truth, nil) as it is, which
// is how a lent load pushes one (an index beside its list, a bound beside
// its counter). False, nothing written, when either holds a count of
// another kind or is unbound: the loads then run one by one.
[[gnu::always_inline]] inline bool lend_pair(VMState& vm, Value v, Value w, Value* sp) {
  const uint64_t a = v.bits(), b = w.bits();
  const bool lend_a = word::has_tag(a, unsigned(ValueTag::Object)), lend_b = word::has_tag(b, unsigned(ValueTag::Object));
  if ((!lend_a && is_counted_or_tag7(a)) || (!lend_b && is_counted_or_tag7(b))) [[unlikely]]
    return false;
  vm.lent_words += uint32_t(lend_a) + uint32_t(lend_b);
  sp[0] = Value::from_bits(lend_a ? a | BORROWED_BIT : a);
  sp[1] = Value::from_bits(lend_b ? b | BORROWED_BIT : b);
  return true;
}

// Drops an operand a consumer of lent words took off the stack: a lent one
// only leaves the tally. Only boxed words are lent, and a negative float's
// sign is the same bit: a lent word has the bit and the whole box set.
[[gnu::always_inline]] inline void release_operand_in(VMState& vm, Value v) {
  if (v.bits() >= (BORROWED_BIT | word::BOX_MASK)) [[likely]]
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

// A comparison that branches at once (`if kind == "num"`), on the two words
// on top of the stack: two exact strs, or exact tuples of plain items, as
// exact_compare decides it. 1 or 0 with both operands dropped; -1, nothing
// changed, for anything else, which the written comparison then runs.
[[gnu::noinline]] int branch_compare(VMState& vm, Value* sp, int op, bool may_detach) {
  if (!sp[-2].is(ValueTag::Object) || !sp[-1].is(ValueTag::Object)) return -1;
  if (may_detach) [[unlikely]]
    vm_reattach_for_slow(vm);
  int r = exact_compare(sp[-2], sp[-1], op);
  if (r >= 0) {
    release_operand_in(vm, sp[-1]);
    release_operand_in(vm, sp[-2]);
  }
  return r;
}

// `local OP constant` deciding a branch where both words are objects: two
// exact strs, or exact tuples of plain items, as exact_compare decides it,
// with no count taken or dropped. -1 for anything else, and in a run that
// may have let the lock go: the local is then loaded as written.
[[gnu::always_inline]] inline int local_const_compare(uint64_t a, uint64_t b, int op, bool may_detach) {
  if (may_detach || !word::has_tag(a, unsigned(ValueTag::Object)) || !word::has_tag(b, unsigned(ValueTag::Object)))
    return -1;
  return exact_compare(Value::from_bits(a), Value::from_bits(b), op);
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
// Whether character `k` (from the end when negative) of the exact str `s`
// is the exact str `other`, as `other == s[k]` decides it: 1 or 0; -1 for
// another kind of either or an index out of range, which the written
// instructions then take (and raise for).
inline int str_char_is(PyObject* s, int64_t k, PyObject* other) {
  if (!PyUnicode_CheckExact(s) || !PyUnicode_CheckExact(other)) return -1;
  Py_ssize_t size = PyUnicode_GET_LENGTH(s);
  if (k < 0) k += size;
  if (k < 0 || k >= size) return -1;
  return PyUnicode_GET_LENGTH(other) == 1 && PyUnicode_READ_CHAR(other, 0) == PyUnicode_READ_CHAR(s, k);
}
// Python's rich comparison of a fused test deciding a branch (fused::LtJump
// and the five after it), or -1 for any other instruction.
constexpr int branch_test_op(uint8_t op) {
  switch (op) {
    case fused::LtJump: return Py_LT;
    case fused::LeJump: return Py_LE;
    case fused::GtJump: return Py_GT;
    case fused::GeJump: return Py_GE;
    case fused::EqJump: return Py_EQ;
    case fused::NeJump: return Py_NE;
    default: return -1;
  }
}

// `xs[i] < ys[j]` (any fused test) where `first` is the item the running
// LocalLocalItem read and `next` is the LocalLocalItem that reads the
// second (its key load, its GetItem and the test follow it): 1 or 0 as
// exact_compare_objects decides them, -1 (nothing read) for anything else.
inline int item_pair_test(ObjectTable& objects, PyObject* first, const Value* lp, const Value* consts,
                          const bytecode::Instruction* next) {
  int op = branch_test_op(uint8_t(next[3].op));
  Value seq = lp[next->arg];
  const bytecode::Instruction& load = next[1];
  Value k = load.op == Op::LoadConst || uint8_t(load.op) == fused::LoadConstLent ? consts[load.arg] : lp[load.arg];
  if (op < 0 || !seq.is(ValueTag::Object) || !k.is(ValueTag::Int)) return -1;
  PyObject* second = item_at(objects.peek(seq.handle()), k.as_int());
  return second ? exact_compare_objects(first, second, op) : -1;
}

// Whether the instruction after a LocalLocalItem's GetItem may take its item
// where it stands (item_taken): a fused test, another LocalLocalItem, a
// SetItem, an UnpackSequence.
// A table, so that the plain `t = xs[i]`, asked on every read, pays one load.
inline constexpr auto TAKES_ITEM = [] {
  std::array<bool, 256> takes{};
  for (int op = 0; op < 256; ++op)
    takes[op] = branch_test_op(uint8_t(op)) >= 0 || op == fused::LocalLocalItem || op == int(Op::SetItem) ||
                op == int(Op::UnpackSequence);
  return takes;
}();
inline bool may_take_item(uint8_t next) { return TAKES_ITEM[next]; }

// What item_taken did: how many words it took off the stack (the low two
// bits), what the loop does next, and how many instructions on from the
// key's load it goes (from ITEM_SKIP_SHIFT). ITEM_MADE: the loop goes on
// with the value str_item_taken gives beside the answer.
inline constexpr int ITEM_TEST_FAILS = 4, ITEM_TEST_HOLDS = 8, ITEM_MADE = 16, ITEM_SKIP_SHIFT = 5;
// The answer and the value made, returned in registers: a value the loop's
// `made` received by reference would live in memory for every fused form.
struct ItemTaken {
  int r;
  Value made{};
};

// Puts `v` (its count already taken) in a local slot and drops the count of
// what the slot held.
inline void put_local(VMState& vm, Value& slot, Value v) {
  Value old = slot;
  slot = v;
  release_in(vm, old);
}

// Gives the new reference `o` to the object slot of `local` when its word
// holds the slot's only count: no slot taken or freed. What the slot held
// goes last, as a store as written releases what the local held. False,
// nothing changed, for any other word.
inline bool into_sole_slot(ObjectTable& objects, Value local, PyObject* o) {
  if (!local.is(ValueTag::Object)) return false;
  PyObject* was = objects.swap_if_sole(local.handle(), o);
  if (!was) return false;
  Py_DECREF(was);
  return true;
}

// An UnpackSequence of `n` from `item` whose stores follow from `first` on:
// when it is an exact tuple or list of as many plain items (numbers,
// truths, None, strs and builtin containers), each stored by a StoreLocal
// (the last one's value perhaps kept and dropped: DupStore, StoreLocal,
// PopTop), the items go straight into their locals in the stores' order,
// no word made for the pair. A str or builtin container over a local whose
// object word holds its slot's only count takes that slot in place of its
// object. How many instructions the stores take; 0, nothing changed, for
// anything else. Nothing may be lent but the pair (the caller looks).
[[gnu::always_inline]] inline int stored_unpacked(VMState& vm, PyObject* item, Value* lp, uint32_t n,
                                                  const bytecode::Instruction* first) {
  PyTypeObject* t = Py_TYPE(item);
  if ((t != &PyTuple_Type && t != &PyList_Type) || n - 1 >= 4 || Py_SIZE(item) != Py_ssize_t(n)) return 0;
  uint32_t into[4];
  const bytecode::Instruction* p = first;
  for (uint32_t i = 0; i < n; ++i) {
    if (p->op == Op::StoreLocal) {
      into[i] = uint32_t(p++->arg);
    } else if (i == n - 1 && uint8_t(p->op) == fused::DupStore && p[1].op == Op::StoreLocal &&
               p[2].op == Op::PopTop) {
      into[i] = uint32_t(p[1].arg);
      p += 3;
    } else {
      return 0;
    }
  }
  PyObject* const* items = t == &PyTuple_Type ? reinterpret_cast<PyTupleObject*>(item)->ob_item
                                              : reinterpret_cast<PyListObject*>(item)->ob_item;
  // Objects go into their locals' slots (bit i of `objects_at`); numbers,
  // truths and None are read into their words at once. Strs first: most
  // pairs hold one.
  PyObject* objects_of[4];
  Value words[4];
  uint32_t objects_at = 0;
  for (uint32_t i = 0; i < n; ++i) {
    PyObject* o = objects_of[i] = items[i];
    PyTypeObject* it = Py_TYPE(o);
    if (it == &PyUnicode_Type) objects_at |= 1u << i;
    else if (it == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o)))
      words[i] = Value::small_int(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o)));
    else if (it == &PyTuple_Type || it == &PyList_Type || it == &PyDict_Type) objects_at |= 1u << i;
    else if (it == &PyFloat_Type) words[i] = Value::from_double(PyFloat_AS_DOUBLE(o));
    else if (it == &PyBool_Type) words[i] = Value::boolean(o == Py_True);
    else if (o == Py_None) words[i] = Value::nil();
    else return 0;
  }
  // Every object is held before any store, as the written UnpackSequence
  // holds them: a release below may run code that changes the pair.
  for (uint32_t m = objects_at; m; m &= m - 1) Py_INCREF(objects_of[__builtin_ctz(m)]);
  ObjectTable& objects = ObjectTable::existing();
  for (uint32_t i = 0; i < n; ++i) {
    Value& local = lp[into[i]];
    if ((objects_at >> i) & 1) {
      PyObject* o = objects_of[i];
      if (!into_sole_slot(objects, local, o)) put_local(vm, local, Value::object(objects.insert_attached(o)));
    } else {
      put_local(vm, local, words[i]);
    }
  }
  return int(p - first);
}
// `a, b = xs[i]` where `item` is the item a LocalLocalItem read in place (ip
// at its key load) and the UnpackSequence next takes it, nothing lent:
// answers as item_taken does (how many instructions on from the key's load
// the stores end), -1, nothing changed, for anything else.
[[gnu::noinline]] int item_unpacked(VMState& vm, PyObject* item, Value* lp, const bytecode::Instruction* ip) {
  const int k = vm.lent_words ? 0 : stored_unpacked(vm, item, lp, ip[2].arg, ip + 3);
  return k ? (k + 3) << ITEM_SKIP_SHIFT : -1;
}

// UnpackSequence of `n` from its operand `seq`, ip past it, `out` the
// operand's place: an exact tuple or list of as many plain items whose
// stores follow (stored_unpacked), nothing lent but the operand, goes
// straight into the locals, no word left; otherwise the items as
// exact_unpack leaves them. How many words it leaves (from bit 8) and how
// many instructions ip passes (the low byte); -1, nothing changed, where
// exact_unpack takes none.
[[gnu::noinline]] int unpack_at(VMState& vm, Value seq, uint32_t n, Value* out, Value* lp,
                                const bytecode::Instruction* ip, bool own_symbols, bool hooks) {
  if (!hooks && ip->op == Op::StoreLocal && seq.is(ValueTag::Object) &&
      vm.lent_words == ((seq.bits() & BORROWED_BIT) ? 1u : 0u))
    if (int k = stored_unpacked(vm, ObjectTable::instance().peek_held(seq.handle()), lp, n, ip)) return k;
  return exact_unpack(vm, seq, n, out, own_symbols) ? int(n) << 8 : -1;
}

// The item `item` a LocalLocalItem read in place (ip at its key load) used
// where it stands, no word made for it: a tuple or string compared with the
// one below it (a heap's `h[i] < h[p]`) or with the item the next
// LocalLocalItem reads (item_pair_test), the test's branch then taken as
// its fused form takes it; stored straight into the exact list the next
// SetItem names (`h[i] = h[p]`); or unpacked into locals (item_unpacked).
// The operands it takes are released. -1, nothing changed, for anything
// else.
[[gnu::noinline]] int item_taken(VMState& vm, PyObject* item, Value* sp, const Value* sb, Value* lp,
                                 const Value* consts, const bytecode::Instruction* ip) {
  ObjectTable& objects = ObjectTable::instance();
  const uint8_t next = uint8_t(ip[2].op);
  if (next == uint8_t(Op::UnpackSequence)) return item_unpacked(vm, item, lp, ip);
  if (next == uint8_t(Op::SetItem)) {
    if (sp - sb < 2 || !exact_list_put(sp[-2], sp[-1], item)) return -1;
    release_operand_in(vm, sp[-1]);
    release_operand_in(vm, sp[-2]);
    return 2 | 3 << ITEM_SKIP_SHIFT;
  }
  if (!PyTuple_CheckExact(item) && !PyUnicode_CheckExact(item)) return -1;
  int holds, r;
  if (int op = branch_test_op(next); op >= 0) {
    if (sp == sb || !sp[-1].is(ValueTag::Object) ||
        (holds = exact_compare_objects(objects.peek(sp[-1].handle()), item, op)) < 0)
      return -1;
    release_operand_in(vm, sp[-1]);
    r = 1 | 2 << ITEM_SKIP_SHIFT;
  } else {
    if (next != fused::LocalLocalItem || (holds = item_pair_test(objects, item, lp, consts, ip + 2)) < 0) return -1;
    r = 5 << ITEM_SKIP_SHIFT;
  }
  return r | (holds ? ITEM_TEST_HOLDS : ITEM_TEST_FAILS);
}

// `t = xs[a]; xs[a] = xs[b]; xs[b] = t` as the compilers write it (fused::
// ItemSwap, ip at a's load, which follows xs's; t is none of the others'
// locals), on an exact list by small integers in range whose item at a is
// a number, a truth, None, or an exact str or builtin container: the three
// steps run as their written instructions would, without their loads,
// words or dispatches. t takes the item as the fused item read stores it;
// when what t held may run code as it goes (its last count), the stores
// run as written after that. Neither store drops a last reference: the
// item each replaces is held by t or by the list's other place. How many
// instructions on from ip the loop goes on; -1, nothing changed, for
// anything else.
[[gnu::noinline]] int item_swap(VMState& vm, const Frame& f, Value* lp, const bytecode::Instruction* ip,
                                bool may_detach) {
  if (vm.lent_words) return -1;  // the store below may run code
  if (may_detach) [[unlikely]]
    vm_reattach_for_slow(vm);
  // The written sequence (fusing.cpp checked its shape): its loads say
  // which operand is a local and which a constant.
  const bytecode::Instruction* w = f.code->bytecode.data() + (ip - f.insns) - 1;
  const uint32_t o = w[3].op == Op::StoreLocal ? 4 : 6, t = o == 4 ? w[3].arg : w[4].arg;
  auto load = [&](const bytecode::Instruction& l) { return l.op == Op::LoadConst ? f.consts[l.arg] : lp[l.arg]; };
  const Value xs = lp[w[0].arg], a = load(w[1]), b = load(w[o + 3]);
  if (!xs.is(ValueTag::Object) || !a.is(ValueTag::Int) || !b.is(ValueTag::Int)) return -1;
  ObjectTable& objects = ObjectTable::instance();
  PyObject* list = objects.peek_held(xs.handle());  // the local's count keeps it
  if (!PyList_CheckExact(list)) return -1;
  const Py_ssize_t n = PyList_GET_SIZE(list);
  int64_t ia = a.as_int(), ib = b.as_int();
  if (ia < 0) ia += n;
  if (ib < 0) ib += n;
  if (ia < 0 || ia >= n || ib < 0 || ib >= n) return -1;
  PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;
  PyObject* item = items[ia];
  PyTypeObject* it = Py_TYPE(item);
  const bool object = it == &PyTuple_Type || it == &PyUnicode_Type || it == &PyList_Type || it == &PyDict_Type;
  Value v;
  if (object) v = Value::object(0);
  else if (it == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(item)))
    v = Value::small_int(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(item)));
  else if (it == &PyFloat_Type) v = Value::from_double(PyFloat_AS_DOUBLE(item));
  else if (it == &PyBool_Type) v = Value::boolean(item == Py_True);
  else if (item == Py_None) v = Value::nil();
  else return -1;
  // `t = xs[a]`.
  Value& local = lp[t];
  bool quiet;  // what t held went without running code
  if (PyObject* old = object && local.is(ValueTag::Object) ? objects.swap_if_sole(local.handle(), item) : nullptr) {
    Py_INCREF(item);
    quiet = Py_REFCNT(old) > 1;
    Py_DECREF(old);
  } else {
    if (object) v = Value::object(objects.insert_attached(Py_NewRef(item)));
    const Value was = local;
    local = v;
    quiet = !holds_count(was.bits());
    release_in(vm, was);
  }
  if (!quiet) return int(o) - 1;
  // `xs[a] = xs[b]`: the list as it was.
  PyObject* from = items[ib];
  items[ia] = Py_NewRef(from);
  Py_DECREF(item);
  // `xs[b] = t`: t's object, or a number as the item store makes one.
  if (!object) return exact_set_item(xs, b, local) ? int(o) + 9 : int(o) + 5;
  items[ib] = Py_NewRef(item);
  Py_DECREF(from);
  return int(o) + 9;
}

// Character `k` (from the end when negative) of the exact str `s`, which a
// LocalLocalItem reads (ip at its key load), used where it stands without
// the generic item read: compared at once with the string below it (`x ==
// s[i]`, sp above it) by the fused test next, whose branch is then taken as
// item_taken takes it; tested at once by the character-class method
// called next on it (`s[j].isdigit()`), the test's boolean in `made` and no
// string made; stored into the local the next StoreLocal names, when that
// local's object word holds its slot's only count and nothing is lent, the
// slot taking the character in place of its object (no slot taken or
// freed); else the character as a new word in `made`. -1, nothing changed,
// for an index out of range, which the written instructions raise for.
// Answers as item_taken does.
[[gnu::always_inline]] inline int str_item_taken_into(VMState& vm, const CodeObject& code, PyObject* s, int64_t k,
                                                      Value* sp, const Value* sb, Value* lp,
                                                      const bytecode::Instruction* ip, Value& made) {
  Py_ssize_t size = PyUnicode_GET_LENGTH(s);
  if (k < 0) k += size;
  if (k < 0 || k >= size) return -1;
  Py_UCS4 ch = PyUnicode_READ_CHAR(s, k);
  const bytecode::Instruction next = ip[2];
  if (const int op = branch_test_op(uint8_t(next.op)); (op == Py_EQ || op == Py_NE) && sp != sb &&
                                                         sp[-1].is(ValueTag::Object))
    if (PyObject* x = ObjectTable::instance().peek_held(sp[-1].handle()); PyUnicode_CheckExact(x)) {
      const bool same = PyUnicode_GET_LENGTH(x) == 1 && PyUnicode_READ_CHAR(x, 0) == ch;
      release_operand_in(vm, sp[-1]);
      return 1 | 2 << ITEM_SKIP_SHIFT | (same == (op == Py_EQ) ? ITEM_TEST_HOLDS : ITEM_TEST_FAILS);
    }
  if (next.op == Op::CallMethod && (next.arg & 0xffff) == 0 && ch < 128) {
    const BuiltinMethodCache* m = builtin_method_of(code, next.arg >> 16, &PyUnicode_Type);
    // As exact_method_word tests an ASCII str, on its one character.
    switch (m ? m->on_words : BuiltinMethodCache::ON_WORDS_NONE) {
      case BuiltinMethodCache::STR_ISDIGIT: made = Value::boolean(Py_ISDIGIT(ch)); break;
      case BuiltinMethodCache::STR_ISALPHA: made = Value::boolean(Py_ISALPHA(ch)); break;
      case BuiltinMethodCache::STR_ISALNUM: made = Value::boolean(Py_ISALNUM(ch)); break;
      case BuiltinMethodCache::STR_ISSPACE: made = Value::boolean(Py_UNICODE_ISSPACE(ch)); break;
      default: goto plain;
    }
    return ITEM_MADE | 3 << ITEM_SKIP_SHIFT;
  }
plain:
  // One character: Latin-1 ones are Python's shared strings.
  PyObject* c = PyUnicode_FromOrdinal(int(ch));
  if (!c) [[unlikely]] {
    PyErr_Clear();
    return -1;
  }
  ObjectTable& objects = ObjectTable::instance();
  if (next.op == Op::StoreLocal && !vm.lent_words) {
    const Value local = lp[next.arg];
    if (local.is(ValueTag::Object) && objects.peek_held(local.handle()) != s && into_sole_slot(objects, local, c))
      return 3 << ITEM_SKIP_SHIFT;
  }
  made = Value::object(objects.insert_attached(c));
  return ITEM_MADE | 2 << ITEM_SKIP_SHIFT;
}

// What a LocalLocalItem at `ip` does with the item of `o` it read in place
// (item_taken), or with the character of the exact str `o` when there was
// no item (str_item_taken): one call out of the loop for both.
[[gnu::noinline]] ItemTaken taken_in_place(VMState& vm, const CodeObject& code, PyObject* o, PyObject* item, int64_t k,
                                           Value* sp, const Value* sb, Value* lp, const Value* consts,
                                           const bytecode::Instruction* ip) {
  // The everyday `kind, text = toks[pos]` first, before this frame saves anything.
  if (item && uint8_t(ip[2].op) == uint8_t(Op::UnpackSequence)) [[likely]]
    return ItemTaken{item_unpacked(vm, item, lp, ip)};
  ItemTaken t{-1};
  t.r = item ? item_taken(vm, item, sp, sb, lp, consts, ip) : str_item_taken_into(vm, code, o, k, sp, sb, lp, ip, t.made);
  return t;
}

// fused::DictItem's read (dict_item_read), with the lock held: none with
// hooks on, which stop at each instruction.
[[gnu::always_inline]] inline ConstKeyAnswer dict_item_at(VMState& vm, const Frame& f, Value* lp,
                                                          const bytecode::Instruction* ip, bool may_detach,
                                                          bool hooks) {
  if (hooks) return {};
  if (may_detach) [[unlikely]]
    vm_reattach_for_slow(vm);
  return dict_item_read(vm, f, lp, ip);
}

// `xs.append(x)` (a CallMethod of one argument, sp above its operands, the
// receiver an object) where exact_append takes the item: both operands
// released and None left in the receiver's place. False, nothing changed,
// for anything else.
[[gnu::noinline]] bool append_in_general(VMState& vm, const CodeObject& code, uint32_t name_index, Value* sp,
                                         bool may_detach) {
  if (may_detach) [[unlikely]]
    vm_reattach_for_slow(vm);
  // The everyday case read here: an exact list whose method the code's
  // cache knows for the type's own append, and an object or a small
  // integer; every other as exact_append takes it (a cache to fill
  // included).
  ObjectTable& objects = ObjectTable::instance();
  PyObject* self = objects.peek_held(sp[-2].handle());  // an object the operand holds: the caller looked
  const Value item = sp[-1];
  PyObject* o = nullptr;
  if (Py_TYPE(self) == &PyList_Type && name_index < code.names.size()) [[likely]] {
    const BuiltinMethodCache& m = code.builtin_method_cache(name_index);
    if (m.type == &PyList_Type && m.list_append) [[likely]] {
      if (item.is(ValueTag::Object)) o = Py_NewRef(objects.peek(item.handle()));
      else if (item.is(ValueTag::Int) && !(o = int_to_py(item.as_int()))) [[unlikely]]
        PyErr_Clear();
    }
  }
  if (o) {
    // A failed growth (out of memory) is made again as written, which reports it.
    if (append_taking(self, o) < 0) [[unlikely]] {
      PyErr_Clear();
      return false;
    }
  } else if (!exact_append(code, name_index, sp[-2], item)) {
    return false;
  }
  release_operand_in(vm, sp[-1]);
  release_operand_in(vm, sp[-2]);
  sp[-2] = Value::nil();
  return true;
}
// Its everyday case without the general one's checks (`cur.append(min(...))`,
// `out.append(text)`): an exact list whose append the code's cache knows,
// with room for the item, a small integer of Python's own or an object,
// and a receiver whose release frees no slot (a local holds the list). An
// item whose word holds its slot's only count gives the list that
// reference, the slot freed. Everything is checked before anything
// changes; anything else goes to append_in_general.
[[gnu::noinline]] bool append_in(VMState& vm, const CodeObject& code, uint32_t name_index, Value* sp,
                                 bool may_detach) {
#ifdef Py_GIL_DISABLED
  return append_in_general(vm, code, name_index, sp, may_detach);  // counts other threads may change meanwhile
#else
  ObjectTable& objects = ObjectTable::existing();
  const Value recv = sp[-2], item = sp[-1];
  auto* list = reinterpret_cast<PyListObject*>(objects.peek_held(recv.handle()));
  const auto lent = [](Value v) { return v.bits() >= (BORROWED_BIT | word::BOX_MASK); };
  if (may_detach || Py_TYPE(list) != &PyList_Type || name_index >= code.names.size() ||
      Py_SIZE(list) >= list->allocated || !(lent(recv) || objects.count_held(recv.handle()) > 1))
    return append_in_general(vm, code, name_index, sp, may_detach);
  const BuiltinMethodCache& m = code.running_method_cache(name_index);
  PyObject* const* ints = small_int_objects;  // int_to_py's own
  const bool small = item.is(ValueTag::Int) && ints && uint64_t(item.as_int() - SMALL_INT_LOW) < SMALL_INT_HIGH - SMALL_INT_LOW;
  // The same slot twice (`xs.append(xs)`) is counted by the general path.
  const bool object = item.is(ValueTag::Object) && (lent(item) || item.handle() != recv.handle());
  if (m.type != &PyList_Type || !m.list_append || !(small || object))
    return append_in_general(vm, code, name_index, sp, may_detach);
  PyObject* o;
  if (small) {
    o = Py_NewRef(ints[item.as_int() - SMALL_INT_LOW]);
  } else if (lent(item)) {
    o = Py_NewRef(objects.peek_held(item.handle()));
    --vm.lent_words;
  } else if (objects.count_held(item.handle()) > 1) {
    o = Py_NewRef(objects.peek_held(item.handle()));
    objects.decref_held(item.handle(), true);  // a pool thread may have dropped its own count since
  } else {
    o = objects.take_if_sole(item.handle());  // the operand's count was the slot's last
  }
  list->ob_item[Py_SIZE(list)] = o;
  Py_SET_SIZE(list, Py_SIZE(list) + 1);
  if (lent(recv)) --vm.lent_words;
  else objects.decref_held(recv.handle(), true);  // as the item's: the last count frees the slot
  sp[-2] = Value::nil();
  return true;
#endif
}

// fused::WordsCall: `min(a[i] + 1, b)`, an everyday builtin called on the
// ARGC words above its callee (sp above them all), answered from the words
// as the Call's inline path answers it: the answer in the callee's place,
// every operand released. False, nothing changed, for another callee or
// words only the call as written takes. The builtin last met is known by
// its method entry, which lives as long as the interpreter.
template <uint32_t ARGC>
[[gnu::always_inline]] inline bool words_call_of(VMState& vm, Value* sp) {
  static const PyMethodDef* last_entry = nullptr;
  static DirectBuiltin last_kind = DirectBuiltin::None;
  Value* at = sp - int64_t(ARGC) - 1;
  if (!at->is(ValueTag::Object)) return false;
  PyObject* callee = ObjectTable::instance().peek(at->handle());
  DirectBuiltin kind;
  if (PyCFunction_CheckExact(callee) && reinterpret_cast<PyCFunctionObject*>(callee)->m_ml == last_entry) {
    kind = last_kind;
  } else {
    kind = direct_builtin_named(callee);
    if (kind != DirectBuiltin::None && PyCFunction_CheckExact(callee)) {
      last_entry = reinterpret_cast<PyCFunctionObject*>(callee)->m_ml;
      last_kind = kind;
    }
  }
  if (!direct_builtin_fits(kind, ARGC)) return false;
  Value answer;
  if constexpr (ARGC > 1) {
    // Small integers or floats alone, which hold no counts: only a lent
    // word's tally to settle.
    if ((kind == DirectBuiltin::Min || kind == DirectBuiltin::Max) &&
        extreme_of_words(kind == DirectBuiltin::Max, sp - ARGC, ARGC, answer)) [[likely]] {
      #pragma GCC unroll 3
      for (uint32_t i = 0; i < ARGC; ++i)
        if (sp[-1 - int64_t(i)].bits() >= (BORROWED_BIT | word::BOX_MASK)) [[unlikely]]
          --vm.lent_words;
      release_operand_in(vm, *at);
      *at = answer;
      return true;
    }
  }
  if ((sp[-int64_t(ARGC)].is(ValueTag::Object) && !takes_objects(kind)) || !word_builtin(kind, sp - ARGC, ARGC, answer))
    return false;
  #pragma GCC unroll 4
  for (uint32_t i = 0; i <= ARGC; ++i) release_operand_in(vm, sp[-1 - int64_t(i)]);
  *at = answer;
  return true;
}
[[gnu::noinline]] bool words_call(VMState& vm, Value* sp, uint32_t argc) {
  switch (argc) {
    case 1: return words_call_of<1>(vm, sp);
    case 2: return words_call_of<2>(vm, sp);
    case 3: return words_call_of<3>(vm, sp);
    default: return false;
  }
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

// A frame Return may leave on its plain path: a function's frame whose
// code keeps it plain, or one that holds no more than a plain frame.
inline bool leaves_plainly(const Frame& f) {
  return (f.fn_word && f.plain_code) || (f.keeps_refs && !f.has_handlers() && plain_frame(f));
}

// The body's own locals, from `from` on, unbound in order, as the block's
// end as written unbinds them. Apart, in one call: most hold small
// integers or strs, a few instructions each here.
[[gnu::noinline]] void unbind_body_locals(VMState& vm, Frame& f, uint32_t from) {
  Value* end = f.locals.data() + f.locals.size();
  for (Value* x = f.locals.data() + from; x < end; ++x) release_in(vm, std::exchange(*x, Value::unbound()));
}

// Whether the caller frame goes on with an UnpackSequence of `n` (its pc is
// past the call).
inline bool unpacks_at_once(const Frame& caller, uint32_t n) {
  return caller.insns && caller.pc < caller.ncode && caller.insns[caller.pc].op == Op::UnpackSequence &&
         caller.insns[caller.pc].arg == n;
}

// Whether a tuple of the `n` words at `items` would be unpacked into the
// same words (a new handle for an object, naming the same object): small
// integers, floats, booleans, nil, and strs and builtin containers, which
// the unpacking reads back as objects. Anything else (a struct, a function,
// an object the unpacking would read as another kind) is made a tuple.
inline bool returned_as_is(const Value* items, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    Value v = items[i];
    if (v.is(ValueTag::Int) || v.is_double() || v.is(ValueTag::Bool) || v.is(ValueTag::Nil)) continue;
    if (!v.is(ValueTag::Object)) return false;
    PyTypeObject* t = Py_TYPE(ObjectTable::existing().peek_held(v.handle()));  // an operand's
    if (t != &PyUnicode_Type && t != &PyTuple_Type && t != &PyList_Type && t != &PyDict_Type) return false;
  }
  return true;
}

// Leaves `f`, the current and plain frame of a function-table call, for its
// caller. Inline now that struct counts call out of line: the call's saved
// registers cost more than the body.
// A body's end run just before (fused::BodyEnd, its locals from `body` on)
// unbinds those first, as written, and the rest then skips them.
[[gnu::always_inline]] inline void leave_plain_frame(VMState& vm, Frame& f, Value* stack, Value* top,
                                                     uint32_t body = ~0u) {
  Value* x = f.locals.data();
  Value* end = x + f.locals.size();
  if (body < f.locals.size()) {
    unbind_body_locals(vm, f, body);
    end = x + body;
  }
  f.stack.set_size(0);
  for (Value* p = stack; p != top; ++p) release_in(vm, *p);
  // The locals stay, unbound: the next call of the same code finds them
  // ready (Frame::enter_kept).
  if (f.lent_first) {
    f.lent_first = false;
    *x++ = Value::unbound();
  }
  for (; x < end; ++x) release_in(vm, std::exchange(*x, Value::unbound()));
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

// The builtin (or other name of the globals) a LoadScopeCallee of name
// `name` reads while its globals cache holds, the closure chain's size
// unchanged since the cache found it missing there; null otherwise, and in
// a run that may let the lock go.
inline const Value* callee_global(const VMState& vm, VMHost& host, const Frame& f, const Value* lp, uint32_t name,
                                  bool may_detach) {
  if (may_detach || name >= f.code->names.size()) return nullptr;
  return cached_global(vm, host, f, lp, *f.code, name, false);
}

// The word a LoadScope of name `name` reads in frame `f`, which has a
// closure scope, from that chain or a module variable's exports entry, as
// its inline paths read them; null for anything else. Apart: the
// everyday builtins' arguments are names of the globals.
[[gnu::noinline]] inline const Value* closure_or_module_word(VMState& vm, const Frame& f, const Value* lp,
                                                             uint32_t name) {
  const CodeObject& c = *f.code;
  if (const Value* v = closure_chain_value(*f.closure, c, name)) return v->is_canary() ? nullptr : v;
  GlobalCache& m = c.global_cache(name);
  Value* e = nullptr;
  if ((m.slot < f.locals.size() && !lp[m.slot].is_canary()) || !kept_export_entry(vm, m, e) || !e || e->is_canary())
    return nullptr;
  return e;
}
// The word a LoadScope argument of fused::BuiltinCall reads while it
// holds, borrowed: through its globals cache when that recorded the places
// the callee's did and the entry still holds its word (the callee's checks
// then hold for it too; `object` gets the object the cache keeps), or, in a
// frame with a closure scope, from that chain or a module variable's
// exports entry (a type a program names once, `LIST = [].__class__`), as
// LoadScope's inline paths read them. Null otherwise.
[[gnu::always_inline]] inline const Value* scope_argument(VMState& vm, const Frame& f, const Value* lp, uint32_t name,
                                                          const GlobalsNameCache* names, const GlobalsNameCache& callee,
                                                          const GlobalsNameCache*& from) {
  const GlobalsNameCache& g = names[name];
  // Places found the callee's at these fillings of both stay so; otherwise,
  // without a closure, the callee's check found none of these scopes, nor
  // an outer one, so only the other places need comparing.
  bool places = g.same_as == callee.serial;
  if (!places) [[unlikely]] {
    places = f.closure ? g.same_places(callee)
                       : g.scope_id == 0 && g.globals == callee.globals && g.exports_stamp == callee.exports_stamp &&
                             g.globals_stamp == callee.globals_stamp;
    if (places && g.scope_id == callee.scope_id && g.scope_size == callee.scope_size &&
        g.outer_size == callee.outer_size && g.outer == callee.outer)
      g.same_as = callee.serial;
  }
  from = nullptr;
  if (places && !(g.slot < f.locals.size() && !lp[g.slot].is_canary()) && g.entry->bits() == g.value.bits()) {
    from = &g;
    return g.entry;
  }
  return f.closure && !f.super_context ? closure_or_module_word(vm, f, lp, name) : nullptr;
}
// The word a load among fused::BuiltinCall's arguments reads (LoadLocal,
// LoadConst or LoadScope, see scope_argument); false for an unbound local
// or a name that does not hold. `from`: the name's cache when it gave the
// word (its `object` the object the word names), else null.
[[gnu::always_inline]] inline bool argument_word(VMState& vm, const Frame& f, const Value* lp,
                                                 const bytecode::Instruction& load, const GlobalsNameCache* names,
                                                 const GlobalsNameCache& callee, Value& out,
                                                 const GlobalsNameCache*& from) {
  from = nullptr;
  if (load.op == Op::LoadLocal) {
    out = lp[load.arg];
    return !out.is_canary();
  }
  if (load.op == Op::LoadConst) {
    out = f.consts[load.arg];
    return true;
  }
  const Value* w = scope_argument(vm, f, lp, load.arg, names, callee, from);
  if (w) out = *w;
  return w != nullptr;
}

// The type of value `v` for an `isinstance` test: its object's (held by
// the local, constant or entry the word was read from), or a number's.
[[gnu::always_inline]] inline PyTypeObject* tested_type(Value v) {
  const uint64_t w = v.bits();
  return word::has_tag(w, unsigned(ValueTag::Object)) ? Py_TYPE(ObjectTable::instance().peek_held(v.handle()))
         : word::is_double(w)                         ? &PyFloat_Type
         : word::has_tag(w, unsigned(ValueTag::Int))  ? &PyLong_Type
                                                      : word_type(v);
}
// What the builtin that name `name` of the running code reads gives for the
// ARGC loads at `ip` (fused::BuiltinCall), when the name's cache still
// holds, every load reads a bound word (argument_word) and the words give
// the answer without running anything; false otherwise, nothing changed.
template <uint32_t ARGC>
[[gnu::always_inline]] inline bool builtin_answer(VMState& vm, VMHost& host, const Frame& f, const Value* lp,
                                                  const bytecode::Instruction* ip, uint32_t name, Value& out) {
  const GlobalsNameCache* names = f.code->globals_name_caches();
  const GlobalsNameCache& callee = names[name];
  if (!globals_cache_entry(vm, host, f, lp, callee, false)) return false;
  const auto kind = DirectBuiltin(callee.builtin);
  if (!direct_builtin_fits(kind, ARGC)) return false;
  Value args[ARGC];
  const GlobalsNameCache* last_from = nullptr;  // the last argument's name cache, when it gave the word
  #pragma GCC unroll 3
  for (uint32_t i = 0; i < ARGC; ++i)
    if (!argument_word(vm, f, lp, ip[i], names, callee, args[i], last_from)) return false;
  if constexpr (ARGC == 2) {
    // `isinstance(v, T)` with T a name: v's kind or its object's type, against
    // the answers T's cache worked out once.
    if (kind == DirectBuiltin::IsInstance && last_from) {
      const int8_t a = last_from->isinstance_kinds[isinstance_kind(args[0].bits())];
      if (a >= 0 || (a == ISINSTANCE_TYPE && Py_TYPE(ObjectTable::instance().peek_held(args[0].handle())) ==
                                                  reinterpret_cast<PyTypeObject*>(last_from->object))) {
        out = Value::boolean(a != 0);
        return true;
      }
    }
  }
  // Small integers or floats alone, the most common arguments.
  if constexpr (ARGC > 1)
    if ((kind == DirectBuiltin::Min || kind == DirectBuiltin::Max) &&
        extreme_of_words(kind == DirectBuiltin::Max, args, ARGC, out))
      return true;
  // The size of an exact list, str, tuple or dict.
  if constexpr (ARGC == 1) {
    if (kind == DirectBuiltin::Len && args[0].is(ValueTag::Object)) {
      PyObject* o = ObjectTable::instance().peek(args[0].handle());
      PyTypeObject* t = Py_TYPE(o);
      Py_ssize_t n = t == &PyList_Type      ? PyList_GET_SIZE(o)
                     : t == &PyUnicode_Type ? PyUnicode_GET_LENGTH(o)
                     : t == &PyTuple_Type   ? PyTuple_GET_SIZE(o)
                     : t == &PyDict_Type    ? PyDict_GET_SIZE(o)
                                            : -1;
      if (n >= 0) [[likely]] {
        out = Value::small_int(n);
        return true;
      }
    }
  }
  if constexpr (ARGC == 2) {
    if (kind == DirectBuiltin::IsInstance && args[1].is(ValueTag::Object)) {
      PyObject* cls = last_from ? last_from->object : ObjectTable::instance().peek(args[1].handle());
      // An instance of the very class asked about is one, whatever the
      // class (Python answers so before anything else).
      if (reinterpret_cast<PyObject*>(tested_type(args[0])) == cls) {
        out = Value::boolean(true);
        return true;
      }
      // Another plain class, as a tuple of one is tried; anything else as
      // the other builtins are.
      if (isinstance_of_classes(args[0], &cls, 1, out)) return true;
    }
  }
  return word_builtin(kind, args, ARGC, out);
}

// fused::BuiltinCall's last number: `isinstance(v, tuple(A, B))` as
// written, the load of v, a LoadScope of each name, the BuildTuple and the
// Call 2, answered from v's word and the classes the names read
// (isinstance_of_classes) without the tuple made; `skip` gets how many
// instructions from `ip` that takes. False otherwise, nothing changed.
[[gnu::always_inline]] inline bool isinstance_names_answer(VMState& vm, VMHost& host, const Frame& f, const Value* lp,
                                                           const bytecode::Instruction* ip, uint32_t name,
                                                           uint32_t& skip, Value& out) {
  const GlobalsNameCache* names = f.code->globals_name_caches();
  const GlobalsNameCache& callee = names[name];
  if (!globals_cache_entry(vm, host, f, lp, callee, false) || DirectBuiltin(callee.builtin) != DirectBuiltin::IsInstance)
    return false;
  Value v, w;
  PyObject* classes[ISINSTANCE_NAMES_MAX];
  const GlobalsNameCache* from;
  if (!argument_word(vm, f, lp, ip[0], names, callee, v, from)) return false;  // its object unread
  uint32_t m = 0;
  for (; m < ISINSTANCE_NAMES_MAX && ip[1 + m].op == Op::LoadScope; ++m) {  // as many as the BuildTuple takes
    if (!argument_word(vm, f, lp, ip[1 + m], names, callee, w, from) || !w.is(ValueTag::Object)) return false;
    classes[m] = from ? from->object : ObjectTable::instance().peek(w.handle());
  }
  skip = m + 3;
  return isinstance_of_classes(v, classes, m, out);
}

// A boolean stored into a local, what the local held released.
[[gnu::always_inline]] inline void store_boolean(VMState& vm, Value& local, bool b) {
  if (Value old = std::exchange(local, Value::boolean(b)); !old.is(ValueTag::Bool) && holds_count(old.bits()))
    [[unlikely]] release_in(vm, old);
}

// fused::IsInstanceName: `isinstance(v, T)` with v a local and T a name (ip
// at v's load), answered as builtin_answer answers it on its everyday road,
// with fewer looks: the callee's cache holds and names the builtin, T's
// cache was found to share its places at this filling of both (same_as,
// which scope_argument sets on the road as written) and still reads its
// word, and v's object is of T's exact type (an instance whatever T's
// metaclass) or T's answers for v's kind give 0 or 1. -1, nothing changed,
// for anything else (an unbound v included: its word is of no kind the
// answers know). The code has no slot of either name (the fusing pass
// looked), so neither is looked at.
[[gnu::always_inline]] inline int isinstance_name_answer(const VMState& vm, VMHost& host, const Frame& f,
                                                         const Value* lp, const bytecode::Instruction* ip,
                                                         uint32_t name) {
  const GlobalsNameCache* names = f.code->globals_name_caches();
  const GlobalsNameCache &callee = names[name], &t = names[ip[1].arg];
  const Value v = lp[ip->arg];
  if (callee.builtin != uint8_t(DirectBuiltin::IsInstance) || t.same_as != callee.serial) return -1;
  // globals_cache_entry's first road, whose entry is never null (a cache is
  // ready only once its entry was read); the others through it.
  const NativeScope* s = f.closure.get();
  if (!(callee.exports_stamp == vm.exports_read_stamp && !f.super_context &&
        (s ? s->id == callee.scope_id : callee.scope_id == 0 && callee.globals == host.plain_globals) &&
        callee.globals->writes() == callee.ready) &&
      !globals_cache_entry(vm, host, f, lp, callee, false, false))
    return -1;
  // T's entry is read once the callee's cache holds: the globals' layout
  // has not changed since both were filled, so the entry is where it was.
  if (t.entry->bits() != t.value.bits()) return -1;
  if (v.is(ValueTag::Object))
    return Py_TYPE(ObjectTable::existing().peek_held(v.handle())) == reinterpret_cast<PyTypeObject*>(t.object) ? 1 : -1;
  const int8_t a = t.isinstance_kinds[isinstance_kind(v.bits())];
  return a >= 0 ? a : -1;
}

// The item the VM's iterator over an exact list or tuple gives next,
// borrowed from its sequence, without stepping it: 1 with the item in
// `out`, 0 at the end, -1 for anything else (another iterator, or an
// iterator borrowed elsewhere), which the out-of-line body handles.
inline int seq_iter_peek(PyObject* it, PyObject*& out) {
  if (Py_TYPE(it) != seq_iter_type.load(std::memory_order_relaxed)) return -1;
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
// seq_iter_peek, the iterator unstepped. Any other iterator is stepped by
// exact_iter_next (`pair` as it takes it). Out of line: inline, its
// registers cost the loop's other bodies more than the call costs here.
[[gnu::noinline]] int seq_iter_step(VMState& vm, Value iterator, Value& out, Value* pair, bool own_symbols) {
  PyObject* it = ObjectTable::instance().peek_held(iterator.handle());  // lent by the operand
  if (Py_TYPE(it) != seq_iter_type.load(std::memory_order_relaxed))
    return exact_iter_next(vm, iterator, out, pair, own_symbols);
  PyObject* item;
  if (int peeked = seq_iter_peek(it, item); peeked <= 0) return peeked;
  std::optional<Value> v = item_in_place(vm, item, own_symbols);
  if (!v) return -1;
  out = *v;
  ++SeqIterType::record(it).index;
  return 1;
}

// The iterator a finished loop drops (for_iter_done): the VM's iterator over
// a list or tuple, held by nothing else, is kept for the next loop to take
// (keep_seq_iter) rather than freed.
[[gnu::noinline]] void drop_iterator(VMState& vm, Value it, bool may_detach) {
  if (!may_detach && it.is(ValueTag::Object) && !(it.bits() & BORROWED_BIT)) {
    ObjectTable& objects = ObjectTable::instance();
    PyObject* o = objects.peek_held(it.handle());  // the operand's count holds it
    // The slot's reference, the iterator's only one, goes with the slot.
    if (Py_REFCNT(o) == 1 && Py_TYPE(o) == seq_iter_type.load(std::memory_order_relaxed) &&
        objects.take_if_sole(it.handle())) {
      if (!keep_seq_iter(o)) {
        Py_DECREF(o);  // as the slot's release drops it
        if (py::detail::deferred_pending.load(std::memory_order_relaxed)) [[unlikely]]
          py::detail::apply_deferred();
      }
      return;
    }
  }
  release_in(vm, it);
}

// GetIter of the exact list or tuple `seq` the operand `top` holds (not
// lent): the VM's iterator over it in the operand's place. An operand whose
// count is its slot's only one gives the slot to the iterator, which holds
// the sequence now: no slot taken or freed. False, nothing changed, when no
// iterator could be made (the body out of line makes it again and reports).
[[gnu::noinline]] bool seq_iter_into(VMState& vm, Value& top, PyObject* seq) {
  PyObject* it = make_seq_iter(seq);
  if (!it) [[unlikely]] {
    PyErr_Clear();
    return false;
  }
  ObjectTable& objects = ObjectTable::instance();
  if (PyObject* was = objects.swap_if_sole(top.handle(), it)) {
    Py_DECREF(was);  // the sequence, which the iterator holds: nothing is freed
    return true;
  }
  Value was = top;
  top = Value::object(objects.insert_attached(it));
  release_object_in(vm, was);
  return true;
}

// The same step with the item stored into a local (ForIter; StoreLocal).
// An item that is a string or builtin container, over a local whose object
// word holds the slot's only count (nothing lent), takes that slot in place
// of the local's object: the step neither frees a slot nor takes one, and
// changes no count.
[[gnu::noinline]] int seq_iter_store_item(VMState& vm, PyObject* it, PyObject* item, Value& local, bool own_symbols) {
  std::optional<Value> v = item_in_place(vm, item, own_symbols);
  if (!v) return -1;
  ++SeqIterType::record(it).index;
  put_local(vm, local, *v);
  return 1;
}
[[gnu::noinline]] int seq_iter_store(VMState& vm, Value iterator, Value& local, bool own_symbols) {
  ObjectTable& objects = ObjectTable::existing();
  PyObject* it = objects.peek_held(iterator.handle());  // held by the operand
  PyObject* item;
  if (int peeked = seq_iter_peek(it, item); peeked <= 0) return peeked;
  PyTypeObject* t = Py_TYPE(item);
  const Value old = local;
  // A small integer over a local that holds no count (a number, or unbound
  // as the loop begins): the store is the word's copy, nothing released.
  if (t == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(item)) &&
      !holds_count(old.bits())) {
    local = Value::small_int(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(item)));
    ++SeqIterType::record(it).index;
    return 1;
  }
  if ((t == &PyUnicode_Type || t == &PyList_Type || t == &PyTuple_Type || t == &PyDict_Type) &&
      old.is(ValueTag::Object) && !vm.lent_words) {
    if (PyObject* was = objects.swap_if_sole_held(old.handle(), item)) {
      Py_INCREF(item);
      ++SeqIterType::record(it).index;
      // Released last, as the store as written releases what the local held.
      Py_DECREF(was);
      return 1;
    }
  }
  return seq_iter_store_item(vm, it, item, local, own_symbols);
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

// `math.sqrt(d)` as LocalCallMethod meets it: the builtin function of a
// module namespace that the method's name last read from `attr.module`,
// called with the one argument word `operand` by vectorcall, the result
// pushed onto `f`. None, no error left, when the cached answer is no such
// function or the operand is of another kind (the call as written runs).
[[gnu::noinline]] std::optional<Step> module_function_local(VMState& vm, Frame& f, ObjectTable& objects,
                                                            const ModuleAttrCache& attr, Value operand) {
  PyObject* callee = attr.value.is(ValueTag::Object) ? objects.peek(attr.value.handle()) : nullptr;
  PyObject* arg = callee && PyCFunction_CheckExact(callee) ? call_operand(objects, operand) : nullptr;
  if (!arg) {
    if (PyErr_Occurred()) PyErr_Clear();
    return std::nullopt;
  }
  Py_INCREF(callee);  // the call may replace the cache's answer
  PyObject* r = PyObject_Vectorcall(callee, &arg, 1, nullptr);
  Step step;
  if (r && PyFloat_CheckExact(r)) [[likely]] {
    f.stack.push(Value::from_double(PyFloat_AS_DOUBLE(r)));
    Py_DECREF(r);
    step = Step::Next;
  } else if (r) {
    step = push_new_object(vm, r);
  } else {
    PyObject* refs[2] = {arg, callee};
    fail_releasing(vm, refs, 2);
    return Step::Fail;
  }
  Py_DECREF(arg);
  Py_DECREF(callee);
  return step;
}

// fused::LocalCallMethod's general call, at f.pc the first argument's load:
// the cached method of `self` called with the words its loads read, held by
// Python references for the call so that code it runs may rebind the
// locals. A result that holds no count goes straight into the local a
// StoreLocal next stores (`n = counts.get(w, 0)`). None, nothing changed,
// when an argument is a word of another kind: the call as written makes it
// and reports it.
[[gnu::noinline]] std::optional<Step> call_local_method(VMState& vm, Frame& f, const BuiltinMethodCache& method,
                                                        PyObject* self, uint32_t argc, uint32_t name_index) {
  ObjectTable& objects = ObjectTable::instance();
  const bytecode::Instruction* ip = f.insns + f.pc;
  PyObject* argv[LOCAL_CALL_METHOD_MAX_ARGS + 2];
  argv[1] = self;
  uint32_t n = 1;
  for (; n <= argc; ++n) {
    const bytecode::Instruction& load = ip[n - 1];
    Value v = load.op == Op::LoadConst ? f.consts[load.arg] : f.locals.data()[load.arg];
    if (!(argv[n + 1] = call_operand(objects, v))) break;
  }
  if (n <= argc) {
    for (uint32_t j = 2; j <= n; ++j) Py_DECREF(argv[j]);
    if (PyErr_Occurred()) PyErr_Clear();
    return std::nullopt;
  }
  Py_INCREF(self);
  ip += argc + 1;
  f.pc = uint64_t(ip - f.insns);
  PyObject* r = call_cached_method(method, argv, n, *f.code, name_index);
  if (!r) [[unlikely]] {
    fail_releasing(vm, argv + 1, n);
    return Step::Fail;
  }
  for (uint32_t j = 1; j <= n; ++j) Py_DECREF(argv[j]);
  // As call_builtin_method gives its result.
  if (r != Py_None && !(Py_TYPE(r) == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(r))))
    return push_new_object(vm, r);
  Value v =
      r == Py_None ? Value::nil() : Value::small_int(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(r)));
  Py_DECREF(r);
  if (ip->op == Op::StoreLocal) {
    put_local(vm, f.locals.data()[ip->arg], v);
    f.pc = uint64_t(ip + 1 - f.insns);
  } else {
    f.stack.push(v);
  }
  return Step::Next;
}

// fused::DictIncrement's `d[k] = d.get(k, a) + b` on an exact dict and str
// key, `a` and `b` small integers, at f.pc the `get`: the dict and the key
// are held by Python references across the lookups, which may run code (a
// stored key's `__eq__`) that rebinds the locals. `stored`: the sum is in,
// f.pc past the store. A count of any other kind leaves the written code to
// go on from its `+`, with what it would have on the stack.
[[gnu::noinline]] Step dict_increment(VMState& vm, Frame& f, Value dw, Value kw, bool& stored) {
  const bytecode::Instruction* at = f.insns + f.pc - 6;
  ObjectTable& objects = ObjectTable::instance();
  PyObject* d = Py_NewRef(objects.peek(dw.handle()));
  PyObject* k = Py_NewRef(objects.peek(kw.handle()));
  PyObject* refs[2] = {d, k};
  const int64_t added = unbox_small_int(f.consts[at[6].arg].bits());
  int64_t base = unbox_small_int(f.consts[at[4].arg].bits());
  PyObject* count = PyDict_GetItemWithError(d, k);  // borrowed
  if (count && !(Py_TYPE(count) == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(count)))) {
    auto got = Value::from_py(count);
    if (!got) {
      std::move(got.error()).restore();
      fail_releasing(vm, refs, 2);
      return Step::Fail;
    }
    retain_in(vm, dw);
    retain_in(vm, kw);
    f.stack.push(dw);
    f.stack.push(kw);
    f.stack.push(*got);
    Py_DECREF(d);
    Py_DECREF(k);
    return Step::Next;
  }
  if (count) {
    base = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(count));
  } else if (PyErr_Occurred()) {
    fail_releasing(vm, refs, 2);
    return Step::Fail;
  }
  f.pc += 3;  // the item store, whose error is reported at the store
  PyObject* sum = PyLong_FromLongLong(base + added);  // both within 47 bits: no overflow
  const int done = sum ? PyDict_SetItem(d, k, sum) : -1;
  Py_XDECREF(sum);
  if (done < 0) {
    fail_releasing(vm, refs, 2);
    return Step::Fail;
  }
  Py_DECREF(d);
  Py_DECREF(k);
  stored = true;
  return Step::Next;
}

// `line + words[k]` as GetItem meets it, `item` a string item of the
// sequence and `left` the string below it: joined straight from the
// sequence, without a word of its own. `line + words[k] + " "`, a string
// constant joined after it, is joined at once; `s = s + xs[k] + "c"` with
// `s` lent by the local the store names, which alone holds it, grows the
// string where it is and passes the store, which would put the same word
// back. The written instructions passed: 4 when the store is passed (the
// three operands gone), 3 or 1 when the result takes the left's place (the
// sequence and key gone), 0 when a failed join leaves both to run as
// written.
[[gnu::noinline]] uint32_t join_string_item(VMState& vm, const Frame& f, Value* sp, const bytecode::Instruction* ip,
                                            PyObject* left, PyObject* item) {
  ObjectTable& objects = ObjectTable::instance();
  uint32_t joined = 1;
  PyObject* r = nullptr;
  // The written code, which fused forms may have renamed.
  const CodeObject& code = *f.code;
  const bytecode::Instruction* written = code.bytecode.data() + (ip - f.insns);
  if (uint64_t(ip - f.insns) + 2 < f.ncode && written[1].op == Op::LoadConst && written[2].op == Op::Add &&
      written[1].arg < code.constants.size()) {
    Value l = sp[-3];
    if (uint64_t(ip - f.insns) + 3 < f.ncode && ip[3].op == Op::StoreLocal && (l.bits() & BORROWED_BIT) &&
        f.locals.data()[ip[3].arg].bits() == (l.bits() & ~BORROWED_BIT) && objects.count(l.handle()) == 1 &&
        extend_sole_string(objects, l.handle(), left, item, f.consts[written[1].arg])) {
      --vm.lent_words;
      release_operand_in(vm, sp[-2]);
      return 4;
    }
    if ((r = join_three(left, item, f.consts[written[1].arg]))) joined = 3;
  }
  if (!r) r = PyUnicode_Concat(left, item);
  if (!r) {
    PyErr_Clear();
    return 0;
  }
  Value l = sp[-3], obj = sp[-2];
  sp[-3] = Value::object(objects.insert_attached(r));
  release_operand_in(vm, l);
  release_operand_in(vm, obj);
  return joined;
}

// The bottom frame halting: its module-level values flow back into the
// exports they came from.
[[gnu::cold, gnu::noinline]] void write_back_exports(VMState& vm, Frame& f) {
  for (const auto& [name, slot] : f.code->slotmap) {
    auto it = vm.find_export(name);
    if (it == vm.exports.end() || slot >= f.locals.size() || f.locals[slot].is_canary()) continue;
    Value nv = f.locals[slot];
    retain_in(vm, nv);
    Value old = it->second;
    it.value() = nv;
    if (old.bits() != nv.bits()) note_own_write(vm);
    release_in(vm, old);
  }
}

// A module-level loop's copies written as an error leaves or is caught; a
// store failing there gives way to the error at hand.
[[gnu::cold, gnu::noinline]] void write_copies_keeping_error(VMState& vm, VMHost& host) {
  std::optional<VmError> first = std::move(vm.error);
  vm.error.reset();
  write_module_copies(vm, host);
  vm.error = std::move(first);
}

// Copies the `n` one-byte strs at `parts` end to end from `to`: most are a
// few characters, fewer than a call to copy them costs.
inline void copy_string_parts(char* to, PyObject* const* parts, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const char* from = static_cast<const char*>(PyUnicode_DATA(parts[i]));
    const size_t m = size_t(PyUnicode_GET_LENGTH(parts[i]));
    if (m <= 16) {
      for (size_t k = 0; k < m; ++k) to[k] = from[k];
    } else {
      std::memcpy(to, from, m);
    }
    to += m;
  }
}

// The last FormatValue of an f-string (argument `arg`, the value below
// `top` and its format above it when the argument's low bit says so) whose
// written code at `at` goes on with string constants and the BuildString
// of its `n` parts, the others (strs) below the value: a small integer, a
// float or a Latin-1 str formatted as exact_format does, straight into one
// string with the other parts, none made for the value alone. The string
// goes in the first part's place, the words above it released. How many
// words the stack drops, and from bit 8 how many written instructions are
// done after the FormatValue; -1, nothing changed, for anything else.
[[gnu::noinline]] int format_joined(VMState& vm, const CodeObject& code, Value* top, uint64_t depth, uint32_t arg,
                                    uint64_t at) {
  const std::vector<bytecode::Instruction>& written = code.bytecode;
  ObjectTable& objects = ObjectTable::existing();
  PyObject* parts[16];
  uint64_t i = at;
  size_t after = 0;
  for (; i < written.size() && written[i].op == Op::LoadConst && after < std::size(parts); ++i, ++after) {
    if (written[i].arg >= code.constants.size()) return -1;
    const Value c = code.constants[written[i].arg];
    if (!c.is(ValueTag::Object)) return -1;
    PyObject* p = parts[after] = objects.peek_held(c.handle());
    if (!PyUnicode_CheckExact(p) || PyUnicode_KIND(p) != PyUnicode_1BYTE_KIND) return -1;
  }
  const uint32_t k = arg & 1, conversion = (arg >> 1) & 3;
  if (i >= written.size() || written[i].op != Op::BuildString || written[i].arg > std::size(parts) ||
      written[i].arg < std::max<size_t>(after + 1, 2) || conversion > 1 || (k && conversion))
    return -1;
  const size_t below = written[i].arg - after - 1;
  if (depth < below + 1 + k) return -1;
  // The value's text: a str's own characters, or written here.
  char text[128];
  const char* chars = text;
  ptrdiff_t length = -1;
  bool ascii = true;
  const Value value = top[-1 - int(k)];
  PyObject* spec = nullptr;
  if (k) {
    if (!top[-1].is(ValueTag::Object)) return -1;
    spec = objects.peek(top[-1].handle());
    if (!PyUnicode_CheckExact(spec)) return -1;
    if (PyUnicode_GET_LENGTH(spec) == 0) spec = nullptr;  // as no spec
  }
  if (value.is(ValueTag::Int)) {
    length = spec ? format_int_chars(value.as_int(), spec, text, sizeof text)
                  : std::to_chars(text, text + sizeof text, value.as_int()).ptr - text;
  } else if (value.is_double()) {
    length = spec ? format_float_chars(value.as_double(), spec, text, sizeof text)
                  : ptrdiff_t(float_chars(value.as_double(), text));
  } else if (value.is(ValueTag::Object)) {
    PyObject* o = objects.peek(value.handle());
    if (!PyUnicode_CheckExact(o) || PyUnicode_KIND(o) != PyUnicode_1BYTE_KIND) return -1;
    ascii = PyUnicode_IS_ASCII(o);
    if (spec) {
      length = format_str_chars(o, spec, text, sizeof text);
    } else {
      chars = static_cast<const char*>(PyUnicode_DATA(o));
      length = PyUnicode_GET_LENGTH(o);
    }
  }
  if (length < 0) return -1;
  // The parts below, then the lengths of all.
  Value* first = top - 1 - int(k) - int(below);
  PyObject* under[16];
  Py_ssize_t total = length;
  bool empty = length == 0;
  for (size_t j = 0; j < below; ++j) {
    if (!first[j].is(ValueTag::Object)) return -1;
    PyObject* p = under[j] = objects.peek_held(first[j].handle());
    if (!PyUnicode_CheckExact(p) || PyUnicode_KIND(p) != PyUnicode_1BYTE_KIND) return -1;
    total += PyUnicode_GET_LENGTH(p);
    empty |= PyUnicode_GET_LENGTH(p) == 0;
    ascii &= PyUnicode_IS_ASCII(p) != 0;
  }
  for (size_t j = 0; j < after; ++j) {
    total += PyUnicode_GET_LENGTH(parts[j]);
    empty |= PyUnicode_GET_LENGTH(parts[j]) == 0;
    ascii &= PyUnicode_IS_ASCII(parts[j]) != 0;
  }
  // Two parts, one empty: the join gives back the other string itself.
  if (empty && written[i].arg == 2) return -1;
  PyObject* r = PyUnicode_New(total, ascii ? 127 : 255);
  if (!r) [[unlikely]] {
    PyErr_Clear();  // the written instructions make it again and report it
    return -1;
  }
  char* to = static_cast<char*>(PyUnicode_DATA(r));
  copy_string_parts(to, under, below);
  for (size_t j = 0; j < below; ++j) to += PyUnicode_GET_LENGTH(under[j]);
  std::memcpy(to, chars, size_t(length));
  copy_string_parts(to + length, parts, after);
  // The parts' words and the format's are objects; the value's may be a number.
  const bool attached = !vm.may_detach;
  for (size_t j = 0; j < below; ++j) objects.decref_attached(first[j].handle(), attached);
  release_in(vm, value);
  if (k) objects.decref_attached(top[-1].handle(), attached);
  *first = Value::object(objects.insert_attached(r));
  return int(below + k) | int((i + 1 - at) << 8);
}

// The FormatValue before `ip` over the words below `top` (the value, and its
// format above it when the argument's low bit says so), down to `sb`: the last value of an f-string joined with
// its other parts at once (format_joined) when no hook would stop between
// them, or a number or a str formatted without code of the program
// (exact_format), the result in the value's place. The words the stack
// drops (the format's) and from bit 8 the written instructions done after
// it, or -1 when it is formatted as written.
[[gnu::noinline]] int format_in_place(VMState& vm, const Frame& f, Value* top, const Value* sb,
                                      const bytecode::Instruction* ip, bool hooks) {
  const uint32_t arg = ip[-1].arg;
  const uint64_t at = uint64_t(ip - f.insns), depth = uint64_t(top - sb);
  // Texts of one value alone, or another value next, are formatted alone.
  const std::vector<bytecode::Instruction>& written = f.code->bytecode;
  if (!hooks && at < written.size() && (written[at].op == Op::LoadConst || written[at].op == Op::BuildString))
    if (int r = format_joined(vm, *f.code, top, depth, arg, at); r >= 0) return r;
  const int k = int(arg & 1);
  bool same = false;
  std::optional<Value> s = exact_format(top[-1 - k], k ? top[-1] : Value::nil(), arg, same);
  if (!s && !same) return -1;
  if (k) release_in(vm, top[-1]);
  if (s) {
    release_in(vm, top[-1 - k]);
    top[-1 - k] = *s;
  }
  return k;
}

// `ca == b[j - 1]` as GetItem meets it, the string below the sequence and
// its index: 1 when that character of the sequence is the string, 0 when
// not, the three operands released; -1, nothing done, when it is not a
// string's character and a one-character string. `seq` is the sequence's
// object, which GetItem has read already.
[[gnu::always_inline]] inline int char_compared(VMState& vm, ObjectTable& objects, Value* top, PyObject* seq) {
  int same = str_char_is(seq, top[-1].as_int(), objects.peek_held(top[-3].handle()));
  if (same >= 0) {
    release_operand_in(vm, top[-1]);
    release_operand_in(vm, top[-3]);
    release_operand_in(vm, top[-2]);
  }
  return same;
}

// `str(n)` of a small integer, the callee and `n` on top of the stack: its
// text goes in place of the callee, whose count goes back, with nothing else
// to run; or into the local `into` when that word holds its slot's only
// count, its object going last. 1 when the local took it, 0 when the stack
// did, -1 when the text could not be made (the call as written fails again
// and reports it).
[[gnu::always_inline]] inline int str_of_int(VMState& vm, ObjectTable& objects, Value* top, Value* into) {
  PyObject* text = decimal_text(top[-1].as_int());
  if (!text) [[unlikely]] {
    PyErr_Clear();
    return -1;
  }
  Value was = top[-2];
  if (into && into->is(ValueTag::Object))
    if (PyObject* old = objects.swap_if_sole(into->handle(), text)) {
      release_operand_in(vm, was);
      Py_DECREF(old);
      return 1;
    }
  top[-2] = Value::object(objects.insert_attached(text));
  release_operand_in(vm, was);
  return 0;
}

// A module-level block from slot `s` whose names from its slot on are no
// module variables, as the hints of the block's last run still say: there
// is nothing it shadows to note. It saves the locals from its slot on when
// they are few, and nothing when they are all unbound (a loop body entered
// again: its last end unbound them), whatever their number; a local below it
// unbound, whose name no module variable holds either, is one its end
// unbinds again. False, nothing pushed, for any other block.
[[gnu::always_inline]] inline bool push_module_block(VMState& vm, Globals& globals, Frame& f, size_t s) {
  Value* lp = f.locals.data();
  const size_t n = f.locals.size();
  bool fresh = s <= n;
  for (size_t i = s; i < n && fresh; ++i) fresh = lp[i].is_canary();
  uint64_t unbound;
  if (!(fresh || (s <= n && n - s <= 4)) || !module_block_plain(vm, globals, f, s, f.blocks.size()) ||
      !block_low_unbound(vm, globals, *f.code, lp, s, unbound)) [[unlikely]]
    return false;
  BlockEntry& b = f.blocks.emplace_back();
  b.slot = s;
  b.module_level = true;
  b.unbound_low = unbound;
  b.exports_bound = vm.exports_bound_stamp;
  b.globals_bound = globals.bound_stamp();
  if (!fresh) {
    b.saved.assign(lp + s, lp + n);
    for (size_t i = s; i < n; ++i) retain_in(vm, lp[i]);
  }
  return true;
}

// fused::ModuleBlock (argument `arg`) at `pc` (past it) of the bottom frame
// `f`, no hooks on (`quiet`): true, the block left out, when every local
// lies below it (its slot is past the code's, checked as it was fused) and
// each is bound, no name shadowed from its index on. Its end would then
// unbind nothing and take no name out of the module, as the block as written
// (push_module_block) would note; its start still marks a module loop's
// copies due. False, the level's bit cleared, for the block as written.
[[gnu::always_inline]] inline bool module_block_left_out(VMState& vm, VMHost& host, Frame& f, uint32_t arg,
                                                         bool quiet, uint64_t pc) {
  const uint64_t bit = uint64_t{1} << (arg & MODULE_BLOCK_LEVEL);
  const size_t n = f.locals.size();
  if (quiet && vm.depth == 1 && host.plain_globals && n == f.code->nlocals && no_block_shadows(vm, f.blocks.size()))
      [[likely]] {
    // The locals the module's opening lines bound stay bound: only the others are looked at.
    uint64_t m = arg >> MODULE_BLOCK_CHECKS_SHIFT;
    if (arg & MODULE_BLOCK_MANY)
      m = n > 64 ? 0 : (n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1) & ~f.code->opening_bound();
    const Value* lp = f.locals.data();
    for (; m; m &= m - 1)
      if (lp[__builtin_ctzll(m)].is_canary()) break;
    if (!m && n <= 64) [[likely]] {
      if (arg & MODULE_BLOCK_LAPS) vm.module_copies_due = 1, f.pc = pc;
      f.module_left_out |= bit;
      return true;
    }
  }
  f.module_left_out &= ~bit;
  return false;
}

// The parts of `a + b + c + ...` from `a` and `b`, two exact strs of one
// byte a character: `b` and the strs the written loads after the Add at
// `at` push, each joined by an Add of its own (a constant, or a local
// holding a str), at most `most` in all. How many there are; `end` is
// where the written code goes on after the last of them.
inline size_t string_chain(const CodeObject& code, const Frame& f, uint64_t at, PyObject** parts, size_t most,
                           uint64_t& end) {
  const std::vector<bytecode::Instruction>& written = code.bytecode;
  ObjectTable& objects = ObjectTable::existing();
  size_t n = 2;
  end = at;
  while (n < most && end + 1 < written.size() && written[end + 1].op == Op::Add) {
    const uint32_t arg = written[end].arg;
    Value part;
    if (written[end].op == Op::LoadConst && arg < code.constants.size()) part = code.constants[arg];
    else if (written[end].op == Op::LoadLocal && arg < f.locals.size()) part = f.locals[arg];
    else break;
    if (!part.is(ValueTag::Object)) break;
    PyObject* p = objects.peek_held(part.handle());
    if (!PyUnicode_CheckExact(p) || PyUnicode_KIND(p) != PyUnicode_1BYTE_KIND) break;
    parts[n++] = p;
    end += 2;
  }
  return n;
}

// An operand word of add_strings released: a lent one leaves the tally.
[[gnu::always_inline]] inline void release_string_operand(VMState& vm, ObjectTable& objects, Value v) {
  if (v.bits() & BORROWED_BIT) --vm.lent_words;
  else objects.decref_attached(v.handle(), !vm.may_detach);
}

// Whether the written code from `at` on, past the later parts of a sum
// (loads each joined by an Add), stores the sum back where its left string
// `left` is held (a local, a module variable, a closure's variable), so
// that grow_stored_string may grow that string.
inline bool sum_stored_back(const Frame& f, uint64_t at, Value left) {
  const std::vector<bytecode::Instruction>& written = f.code->bytecode;
  uint64_t stored = at;
  while (stored + 1 < written.size() && written[stored + 1].op == Op::Add) stored += 2;
  if (stored >= written.size()) return false;
  const bytecode::Instruction store = written[stored];
  return store.op == Op::StoreLocal
             ? store.arg < f.locals.size() && f.locals[store.arg].bits() == (left.bits() & ~BORROWED_BIT)
             : store.op == Op::DupTop || store.op == Op::StoreScope;
}

// The joined length of a sum's `n` parts, whether all are ASCII and
// whether one is empty.
struct PartsMeasure {
  Py_ssize_t length = 0;
  bool ascii = true, empty = false;
};
inline PartsMeasure measured_parts(PyObject* const* parts, size_t n) {
  PartsMeasure m;
  for (size_t i = 0; i < n; ++i) {
    m.length += PyUnicode_GET_LENGTH(parts[i]);
    m.empty |= PyUnicode_GET_LENGTH(parts[i]) == 0;
    m.ascii &= PyUnicode_IS_ASCII(parts[i]) != 0;
  }
  return m;
}

// add_strings for the sums it does not make at once: a temporary left
// string, a sum stored back into the left string's place, a wide string,
// a hook that may stop between the parts.
[[gnu::noinline]] int64_t add_strings_other(VMState& vm, VMHost& host, Frame& f, Value* sp, uint64_t at, bool hooks) {
  ObjectTable& objects = ObjectTable::existing();
  const Value left = sp[-2], right = sp[-1];
  PyObject* x = objects.peek_held(left.handle());
  PyObject* y = objects.peek_held(right.handle());
  PyObject* parts[8];
  parts[0] = x, parts[1] = y;
  uint64_t end = at;
  const bool narrow = PyUnicode_KIND(x) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(y) == PyUnicode_1BYTE_KIND;
  const size_t n = narrow && !hooks ? string_chain(*f.code, f, at, parts, std::size(parts), end) : 2;
  const auto [length, ascii, empty] = measured_parts(parts, n);
  if (!(left.bits() & BORROWED_BIT) && objects.count(left.handle()) == 1) {
    // A temporary string only this word holds: one nothing else holds
    // either grows where it is, resized in place when CPython can.
    if (!narrow) {
      if (!objects.append_unicode(left.handle(), y)) [[unlikely]] {
        f.stack.set_size(f.stack.size() - 2);
        fail_releasing_operand(vm, right);
        return -2;
      }
      release_string_operand(vm, objects, right);
      return 0;
    }
    if (Py_REFCNT(x) == 1 && (ascii || !PyUnicode_IS_ASCII(x))) {
      PyObject* grown = x;
      const Py_ssize_t from = PyUnicode_GET_LENGTH(x);
      if (PyUnicode_Resize(&grown, length) == 0) [[likely]] {
        copy_string_parts(static_cast<char*>(PyUnicode_DATA(grown)) + from, parts + 1, n - 1);
        objects.replace(left.handle(), grown);
        release_string_operand(vm, objects, right);
        return int64_t(end - at);
      }
      PyErr_Clear();  // the string is as it was
    }
  }
  // `s = s + t` storing back where `s` alone is held: `s` grows where it
  // is, so that building a string is linear. A lent word holds no count,
  // so only the operands may be lent.
  if (!hooks && vm.lent_words == (left.bits() >> 63) + (right.bits() >> 63) && sum_stored_back(f, at, left))
    if (int64_t done = grow_stored_string(vm, host, f, at, left, y); done >= 0) {
      if (left.bits() & BORROWED_BIT) {
        --vm.lent_words;
        objects.incref(left.handle());
        sp[-2] = Value::object(left.handle());
      }
      release_string_operand(vm, objects, right);
      return done;
    }
  // One string for all the parts, unless one of them is empty (the join
  // then gives back the other string itself) or wider than a byte.
  PyObject* r = nullptr;
  if (narrow && !empty && (r = PyUnicode_New(length, ascii ? 127 : 255)))
    copy_string_parts(static_cast<char*>(PyUnicode_DATA(r)), parts, n);
  if (!r) {
    end = at;
    r = PyUnicode_Concat(x, y);
  }
  if (!r) [[unlikely]] {
    PyErr_Clear();  // the written Add makes it again and reports it
    return -1;
  }
  sp[-2] = Value::object(objects.insert_attached(r));
  release_string_operand(vm, objects, left);
  release_string_operand(vm, objects, right);
  return int64_t(end - at);
}

// `x + y` (the words on top of `sp`, both objects) where both are exact
// strs, with the later parts of the same sum string_chain finds when no
// hook would stop between them: the sum in the left operand's place, both
// operands released. A left string nothing else holds, a temporary, grows
// where it is (`f(s) + t`); a sum stored back into the local or variable
// holding the left string grows that string (grow_stored_string); any
// other is made at once, one string for the whole run of parts, as the
// joins one by one make it. Returns how many written instructions after
// the Add at `at` it did; -1, nothing changed, for other operands or a sum
// to make as written; -2 when the append failed (its slot freed), the
// error taken. The everyday sum of Latin-1 strs is made here, the others
// by add_strings_other.
[[gnu::noinline]] int64_t add_strings(VMState& vm, VMHost& host, Frame& f, Value* sp, uint64_t at, bool hooks) {
  ObjectTable& objects = ObjectTable::existing();
  const Value left = sp[-2], right = sp[-1];
  PyObject* x = objects.peek_held(left.handle());
  PyObject* y = objects.peek_held(right.handle());
  if (!PyUnicode_CheckExact(x) || !PyUnicode_CheckExact(y)) return -1;
  if (hooks || PyUnicode_KIND(x) != PyUnicode_1BYTE_KIND || PyUnicode_KIND(y) != PyUnicode_1BYTE_KIND ||
      (!(left.bits() & BORROWED_BIT) && objects.count(left.handle()) == 1) ||
      (vm.lent_words == (left.bits() >> 63) + (right.bits() >> 63) && sum_stored_back(f, at, left)))
    return add_strings_other(vm, host, f, sp, at, hooks);
  PyObject* parts[8];
  parts[0] = x, parts[1] = y;
  uint64_t end = at;
  const size_t n = string_chain(*f.code, f, at, parts, std::size(parts), end);
  const auto [length, ascii, empty] = measured_parts(parts, n);
  if (empty) return add_strings_other(vm, host, f, sp, at, hooks);
  PyObject* r = PyUnicode_New(length, ascii ? 127 : 255);
  if (!r) [[unlikely]] {
    PyErr_Clear();  // the written Add makes it again and reports it
    return -1;
  }
  copy_string_parts(static_cast<char*>(PyUnicode_DATA(r)), parts, n);
  sp[-2] = Value::object(objects.insert_attached(r));
  release_string_operand(vm, objects, left);
  release_string_operand(vm, objects, right);
  return int64_t(end - at);
}

// Exit, its status popped when the argument says so: an integer's low 32
// bits, 1 for anything else.
[[gnu::cold, gnu::noinline]] void exit_with_status(VMState& vm, Frame& f, uint32_t arg) {
  int32_t code = 0;
  if (arg == 1) {
    Value v = f.stack.size() ? f.stack.pop() : Value::nil();
    code = v.is(ValueTag::Int) ? int32_t(uint32_t(uint64_t(v.as_int()))) : 1;
    release_in(vm, v);
  }
  vm.error = VmError::exit(code);
}

}  // namespace

}  // namespace ombrel
