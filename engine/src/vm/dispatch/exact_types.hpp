#pragma once
// The dispatch loop's answers for Python's exact built-in types (list,
// tuple, str, dict, set) that no code of the program can change: items,
// membership and comparisons read straight off the objects, without the
// conversions and the host's generic calls of the out-of-line bodies.
// Each answers only where it gives what the out-of-line body gives and no
// code of the program can run; for anything else (a subclass, a user
// class, a miss that raises, a key of another kind) it says so and changes
// nothing, and the out-of-line body runs as before, errors and all.
// The caller holds the interpreter lock; the words are lent by the
// operands, which keep their objects alive.
#include <Python.h>

#include <optional>

#include "engine/src/value/object_table.hpp"
#include "engine/src/vm/code/code_object.hpp"
#include "engine/src/vm/objects/enum_objects.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"
#include "engine/src/vm/state/state.hpp"

namespace ombrel {

// An item of an exact list or tuple as the loop reads it in place, as the
// out-of-line body would: a float, a one-digit int, a boolean, None, a string or a builtin
// container (a new handle), an instance of the running registry (counted
// there), or a variant of the running state's enums (`own_symbols`: its
// symbol table is the thread's). None for anything else.
inline std::optional<Value> item_in_place(VMState& vm, PyObject* item, bool own_symbols) {
  PyTypeObject* t = Py_TYPE(item);
  if (t == &PyFloat_Type) return Value::from_double(PyFloat_AS_DOUBLE(item));
  if (t == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(item)))
    return Value::small_int(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(item)));
  // A sieve's flags, a grid's empty cells: before the class tests below.
  if (t == &PyBool_Type) return Value::boolean(item == Py_True);
  if (item == Py_None) return Value::nil();
  if (t == &PyUnicode_Type || t == &PyList_Type || t == &PyTuple_Type || t == &PyDict_Type)
    return Value::object(ObjectTable::instance().insert_attached(Py_NewRef(item)));
  if (is_proxy_class(t)) return struct_proxy_in(item, *vm.structs);
  if (is_variant_class(t) && own_symbols &&
      OmbrelEnumVariantType::record(item).symbols_uid == vm.symbols.uid())
    return Value::symbol(OmbrelEnumVariantType::record(item).symbol_id);
  return std::nullopt;
}

// `obj[key]` (GetItem, not a slice) of an exact list or tuple by a small
// integer in range, an exact str by a small integer in range, or an exact
// dict holding a key of a kind whose hash and comparison run no code: the
// item as a word with a count of its own. None for anything else, an index
// out of range included; `missing` is set when an exact dict lacks such a
// key, whose KeyError op_missing_key raises without a second lookup.
[[gnu::noinline]] std::optional<Value> exact_get_item(VMState& vm, Value obj, Value key, bool own_symbols,
                                                      bool& missing);
// Its everyday case alone, small enough to need no frame: an exact dict by
// an exact str or a small integer, read by the table's small probe
// (dict_probe.hpp), whose item is a number, a truth, nil, or an exact str,
// list, tuple or dict. 1 with the item's word
// (a count of its own) in `out`, 0 when the dict lacks the key, -1 for
// anything else, which exact_get_item then reads.
[[gnu::noinline]] int exact_dict_item(Value obj, Value key, Value& out);
// The two in the order the loop asks them.
[[gnu::always_inline]] inline std::optional<Value> exact_item(VMState& vm, Value obj, Value key, bool own_symbols,
                                                              bool& missing) {
  Value out;
  if (int r = exact_dict_item(obj, key, out); r >= 0) {
    missing = r == 0;
    return r ? std::optional<Value>(out) : std::nullopt;
  }
  return exact_get_item(vm, obj, key, own_symbols, missing);
}

// `recv.get(key)` or `recv.get(key, dflt)` (`dflt` nil when not given),
// the `argc` arguments loaded by the LoadLocal or LoadConst at `ip` on
// (fused::LocalCallMethod's) from the locals `lp` and the constants, of
// an exact dict, whose `get` method `method` is: the item, or the default,
// as a word with a count of its own. None, nothing changed, for anything
// else (another receiver or method, a key of another kind, a default that
// would not come back from Python as the same word).
[[gnu::noinline]] std::optional<Value> exact_dict_get(VMState& vm, const BuiltinMethodCache& method, Value recv,
                                                      const Value* lp, const Value* consts,
                                                      const bytecode::Instruction* ip, uint32_t argc,
                                                      bool own_symbols);

// fused::ConstKeyItem (ip at its first partner) of frame `f`, its locals
// at `lp`, on an exact dict, whose table the probes read for the constant
// str, the entry the read guesses (see ConstKey) looked at first: `r` 0,
// nothing changed, for anything else (the form it stands in for runs),
// else how many instructions from ip on it covers, shifted left by one,
// the low bit set when the answer is `made` (a count of its own) rather
// than stored into the local of the StoreLocal it covers last. Returned
// in registers, as ItemTaken is.
struct ConstKeyAnswer {
  int r = 0;
  Value made{};
};
[[gnu::noinline]] ConstKeyAnswer const_key_read(VMState& vm, const Frame& f, Value* lp,
                                                const bytecode::Instruction* ip);
// fused::DictItem (ip at its key's load, a LoadLocal or LoadConst, lent or
// not) of frame `f`, its locals at `lp`, on an exact dict by a small
// integer, an exact str or another key whose hash and comparison run no
// code: the item read in place and answered as const_key_read answers
// it, a str or builtin container stored next into a local whose object
// word holds its slot's only count taking that slot. `r` 0, nothing
// changed, for anything else, a missing key included.
[[gnu::noinline]] ConstKeyAnswer dict_item_read(VMState& vm, const Frame& f, Value* lp,
                                                const bytecode::Instruction* ip);

// `obj[start:stop]` (GetItem's slice form, no step or a step of 1) of an
// exact str, list or tuple, its bounds small integers or nil: the slice as
// a new word, made as Python makes it. None for anything else.
[[gnu::noinline]] std::optional<Value> exact_slice(Value obj, Value start, Value stop, Value step);

// BuildTuple or BuildList (`list`) of the `n` words at `items`, each an
// object, a number, a boolean or nil: the container as a new word, the
// items' words released. None, nothing changed, when a word is of another
// kind or the container cannot be made.
[[gnu::noinline]] std::optional<Value> exact_build(Value* items, uint32_t n, bool list);
// The same for the `n` words below `sp` (at least one, nothing lent), the
// container left in their place. Appended as a statement to the exact list
// below them (`toks.append(tuple(kind, text))`: a CallMethod of the list
// type's own append `ip` stands at, a PopTop), with room for it, it goes
// straight into the list instead, no word made for it, the list's word
// released as the call releases it and both instructions passed. A tuple
// stored at once into a local (`lp` the frame's locals) whose word holds
// its slot's only count of an exact tuple of as many items that nothing
// else holds refills that tuple, the store passed. How far sp goes down
// (from bit 2) and how many instructions ip passes (the low two bits); -1,
// nothing changed, where exact_build gives none.
[[gnu::noinline]] int exact_build_at(const CodeObject& code, Value* sp, const Value* sb, Value* lp, uint32_t n, bool list,
                                     const bytecode::Instruction* ip, bool hooks);

// BuildString of the `n` words at `items`, each an exact str: the joined
// string as a new word, the items' words released. None, nothing changed,
// for a part of another kind or a wide string.
[[gnu::noinline]] std::optional<Value> exact_join_strs(Value* items, uint32_t n);

// FormatValue (`arg` as the instruction has it) of `value`, with the format
// spec `spec` when `arg` says there is one: for a small integer, a float or
// an exact str, formatted with an exact str spec, no conversion or `!s`,
// the text as a new word (the operands' words are the caller's to release);
// `same` (no new word) where the text is `value` itself, an exact str with
// no spec. None for anything else, a spec the type refuses included.
[[gnu::noinline]] std::optional<Value> exact_format(Value value, Value spec, uint32_t arg, bool& same);

// `obj[key] = value` into an exact list by a small integer in range, or an
// exact dict under a key of such a kind: whether it was stored (the list or
// dict holds a reference of its own; the words keep theirs).
[[gnu::noinline]] bool exact_set_item(Value obj, Value key, Value value);
// The same for an item a list or tuple lends (`xs[i] = ys[j]`), into an
// exact list only.
[[gnu::noinline]] bool exact_list_put(Value obj, Value key, PyObject* item);

// `recv.append(item)` where `recv` is an exact list and the code's name
// `name_index` finds the type's own append: whether the item went in (the
// list holds a reference of its own; the words keep theirs). False, nothing
// changed, for another receiver or method, or an item word a call would
// convert by running code.
[[gnu::noinline]] bool exact_append(const CodeObject& code, uint32_t name_index, Value recv, Value item);

// `item in container` for an exact dict, set or frozenset and a key of such
// a kind, an exact str and a str, or an exact list or tuple whose items and
// `item` compare without code (numbers, strings, booleans, None): 1 or 0;
// -1 for anything else.
[[gnu::noinline]] int exact_contains(Value item, Value container);

// `a OP b` (OP one of Python's rich comparisons) of two exact strs, or of
// two exact tuples whose items compare without code: 1 or 0; -1 for
// anything else. The words are held meanwhile (operands, bound locals,
// constants), so their slots are read without checks.
[[gnu::noinline]] int exact_compare(Value a, Value b, int op);
// The same for two objects the caller lends.
[[gnu::noinline]] int exact_compare_objects(PyObject* x, PyObject* y, int op);

// UnpackSequence of `n` (at least 1) from an exact tuple or list of exactly
// `n` items: the items as words with counts of their own, the last at
// `out[0]` and the first at `out[n - 1]`, as the instruction leaves them on
// the stack. False, nothing written at `out[0]` and nothing left counted,
// for anything else.
[[gnu::noinline]] bool exact_unpack(VMState& vm, Value seq, uint32_t n, Value* out, bool own_symbols);

// GetIter of an exact dict, dict view, set, frozenset or str: Python's own
// iterator over it, as a new word (the operand's word is the caller's to
// release). `same` (no new word) for an iterator of Python's own over one
// of those, an enumerate of one included, which is its own iterator. None
// for anything else.
[[gnu::noinline]] std::optional<Value> exact_get_iter(Value obj, bool& same);

// `enumerate(obj)` of an exact list, tuple, str, dict, set or frozenset, or
// of an iterator of Python's own over one: Python's enumerate over it, as a
// new word (the operand's word is the caller's to release). None for
// anything else. `iterated`: GetIter comes next, and the host's `iter` is
// the interpreter's own; a list or tuple is then walked by the loop's own
// iterator, no enumerate made (nothing else could see it).
[[gnu::noinline]] std::optional<Value> exact_enumerate(Value obj, bool iterated);

// The next item of an iterator of Python's own over a builtin container
// (a dict's keys, values or items, a str, a set, a range, or an enumerate
// of one of those): 1 with the item as a word with a count of its own in
// `out`, 0 at its end, -2 when the step failed (the Python error set: a
// dict changed size), -1, nothing stepped, for any other iterator. With
// `pair` (room for two words, for the UnpackSequence of 2 that comes
// next), an item that is an exact pair, or an enumerate's index and item,
// gives 2 with its two words at `pair` as that instruction leaves them,
// the first on top.
[[gnu::noinline]] int exact_iter_next(VMState& vm, Value iterator, Value& out, Value* pair, bool own_symbols);

// A call of a method `method` marks as done on the words (`on_words`), on
// `self` of the method's exact type with the `argc` words at `args`: what
// the C function gives, as a word with a count of its own. None, nothing
// changed and no error set, for arguments of another kind or count, and
// for a call the C function would fail or that would make the list give
// memory back (`xs.pop()` on an empty or shrinking list).
// `iterated`: GetIter comes next, and the host's `iter` is the
// interpreter's own; a dict's keys, values or items are then walked
// without their view made (nothing else could see it).
[[gnu::noinline]] std::optional<Value> exact_method_word(VMState& vm, const BuiltinMethodCache& method, PyObject* self,
                                                         const Value* args, uint32_t argc, bool own_symbols,
                                                         bool iterated = false);

}  // namespace ombrel
