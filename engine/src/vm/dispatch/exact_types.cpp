#include "engine/src/vm/dispatch/exact_types.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/src/value/py_int.hpp"
#include "engine/src/value/py_list.hpp"
#include "engine/src/vm/dispatch/dict_probe.hpp"
#include "engine/src/vm/dispatch/format_words.hpp"
#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/state/ops.hpp"

namespace ombrel {

namespace {

// Objects whose hash and comparisons with each other are Python's own and
// run no code: numbers, strings, bytes, booleans and None.
inline bool plain_scalar(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || o == Py_None ||
         t == &PyBytes_Type;
}

// The same, or a tuple of them (nested up to a few levels), whose hash and
// comparisons are its items'.
[[gnu::noinline]] bool plain_key_slow(PyObject* o, int depth) {
  if (plain_scalar(o)) return true;
  if (Py_TYPE(o) != &PyTuple_Type || depth == 4) return false;
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(o); i < n; ++i)
    if (!plain_key_slow(PyTuple_GET_ITEM(o, i), depth + 1)) return false;
  return true;
}
inline bool plain_key(PyObject* o) { return Py_TYPE(o) == &PyUnicode_Type || plain_key_slow(o, 0); }

// A word's object as a plain key: borrowed from the word's slot, or made
// from a number, boolean or nil as the out-of-line body converts it.
class PlainKey {
 public:
  explicit PlainKey(Value v) {
    if (v.is(ValueTag::Object)) [[likely]] {
      PyObject* o = ObjectTable::instance().peek(v.handle());
      if (plain_key(o)) key_ = o;
    } else if (v.is(ValueTag::Int)) {
      key_ = int_to_py(v.as_int());
      owned_ = true;
      if (!key_) PyErr_Clear();
    } else if (v.is_double() || v.is(ValueTag::Bool) || v.is(ValueTag::Nil)) {
      key_ = v.to_py();
      owned_ = true;
      if (!key_) PyErr_Clear();
    }
  }
  ~PlainKey() {
    if (owned_) Py_XDECREF(key_);
  }
  PlainKey(const PlainKey&) = delete;
  PlainKey& operator=(const PlainKey&) = delete;
  PyObject* get() const { return key_; }

 private:
  PyObject* key_ = nullptr;
  bool owned_ = false;
};

[[gnu::noinline]] std::optional<Value> word_of_other(VMState& vm, PyObject* item, bool own_symbols) {
  if (std::optional<Value> v = item_in_place(vm, item, own_symbols)) return v;
  auto v = Value::from_py(item);
  if (v) return *v;
  std::move(v.error()).restore();
  PyErr_Clear();
  return std::nullopt;
}
// A Python object read back as a word with a count of its own, as the
// out-of-line bodies read it; none, no error left, when it cannot be. No
// code runs.
// Its commonest kinds, a compact int and an exact str, read in `out`;
// false for any other object.
[[gnu::always_inline]] inline bool common_word(PyObject* item, Value& out) {
  PyTypeObject* t = Py_TYPE(item);
  if (t == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(item))) [[likely]] {
    out = Value::small_int(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(item)));
    return true;
  }
  if (t != &PyUnicode_Type) return false;
  out = Value::object(ObjectTable::instance().insert_attached(Py_NewRef(item)));
  return true;
}
inline std::optional<Value> word_of(VMState& vm, PyObject* item, bool own_symbols) {
  if (Value v; common_word(item, v)) return v;
  return word_of_other(vm, item, own_symbols);
}

// The item exact dict `d` holds under the word `key`, borrowed, in `found`:
// 1 when it has one, 0 when it lacks a plain key, -1 (no error left) for a
// key of another kind or a lookup that failed, which the out-of-line body
// makes again. A string's hash is the one its object keeps.
inline int lookup_answer(PyObject* found) {
  if (found) [[likely]]
    return 1;
  if (PyErr_Occurred()) [[unlikely]] {
    PyErr_Clear();
    return -1;
  }
  return 0;
}
// dict_lookup for a word other than an object's: a number, boolean or nil
// made a Python object as the out-of-line body makes it.
[[gnu::noinline]] int dict_lookup_made(PyObject* d, Value key, PyObject*& found) {
  PlainKey k(key);
  if (!k.get()) return -1;
  found = PyDict_GetItemWithError(d, k.get());
  return lookup_answer(found);
}
// A str or a small integer is looked for in the table in place
// (dict_probe.hpp) unless it says Python must look.
[[gnu::always_inline]] inline int dict_lookup(ObjectTable& objects, PyObject* d, Value key, PyObject*& found) {
  if (key.is(ValueTag::Object)) [[likely]] {
    PyObject* k = objects.peek(key.handle());
    if (Py_TYPE(k) == &PyUnicode_Type) [[likely]] {
      if (int r = dict_probe_str(d, k, found); r >= 0) [[likely]]
        return r;
    } else if (!plain_key_slow(k, 0)) [[unlikely]] {
      return -1;
    }
    found = PyDict_GetItemWithError(d, k);
    return lookup_answer(found);
  }
  if (key.is(ValueTag::Int)) {
    if (int r = dict_probe_int(d, key.as_int(), found); r >= 0) [[likely]]
      return r;
  }
  return dict_lookup_made(d, key, found);
}

// The same, apart: the full probe, or Python's lookup.
[[gnu::noinline]] int dict_lookup_full(PyObject* d, Value key, PyObject*& found) {
  return dict_lookup(ObjectTable::existing(), d, key, found);
}

// 1 or 0 for a comparison's answer; -1, no error left, for a failure.
int truth_of(PyObject* r) {
  if (!r) {
    PyErr_Clear();
    return -1;
  }
  int t = r == Py_True ? 1 : r == Py_False ? 0 : -1;
  Py_DECREF(r);
  return t;
}

// Python's strings are canonical: equal ones have one width.
// Most strs told apart differ in their first character (a token against
// each literal in turn), which is read before the library's compare.
inline bool str_equal(PyObject* x, PyObject* y) {
  if (x == y) return true;
  Py_ssize_t n = PyUnicode_GET_LENGTH(x);
  if (n != PyUnicode_GET_LENGTH(y) || PyUnicode_KIND(x) != PyUnicode_KIND(y)) return false;
  if (n == 0) return true;
  const auto* p = static_cast<const char*>(PyUnicode_DATA(x));
  const auto* q = static_cast<const char*>(PyUnicode_DATA(y));
  return p[0] == q[0] && std::memcmp(p, q, size_t(n) * PyUnicode_KIND(x)) == 0;
}

// Below, at or above zero as `x` orders before, with or after `y`, by code
// points, as Python orders strings.
inline int str_order(PyObject* x, PyObject* y) {
  if (PyUnicode_KIND(x) != PyUnicode_1BYTE_KIND || PyUnicode_KIND(y) != PyUnicode_1BYTE_KIND)
    return PyUnicode_Compare(x, y);  // two strings: it cannot fail
  Py_ssize_t nx = PyUnicode_GET_LENGTH(x), ny = PyUnicode_GET_LENGTH(y);
  if (int c = std::memcmp(PyUnicode_DATA(x), PyUnicode_DATA(y), size_t(std::min(nx, ny)))) return c;
  return nx < ny ? -1 : nx > ny;
}

// Whether a three-way answer `c` satisfies comparison `op`.
inline bool holds(int c, int op) {
  switch (op) {
    case Py_LT: return c < 0;
    case Py_LE: return c <= 0;
    case Py_EQ: return c == 0;
    case Py_NE: return c != 0;
    case Py_GT: return c > 0;
    default: return c >= 0;
  }
}

// `x == y` of two plain scalars as Python decides it (an object is equal to
// itself, NaN included): 1 or 0, -1 for a pair Python must compare itself.
inline int scalar_equal(PyObject* x, PyObject* y) {
  if (x == y) return 1;
  PyTypeObject* t = Py_TYPE(x);
  if (t != Py_TYPE(y)) return -1;
  if (t == &PyUnicode_Type) return str_equal(x, y);
  if (t == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(x)) &&
      PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(y)))
    return PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(x)) ==
           PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(y));
  if (t == &PyFloat_Type) return PyFloat_AS_DOUBLE(x) == PyFloat_AS_DOUBLE(y);
  return -1;
}

// `x OP y` of two exact tuples whose items are plain, as Python compares
// them: items pairwise up to the first that differ, which then decide (or
// the lengths, when none does). 1 or 0; -1 for tuples of other items or a
// comparison that fails, which the out-of-line body makes again. Apart,
// so that two strings compare without its frame.
[[gnu::noinline]] int tuple_compare(PyObject* x, PyObject* y, int op) {
  Py_ssize_t nx = PyTuple_GET_SIZE(x), ny = PyTuple_GET_SIZE(y), i = 0;
  for (; i < nx && i < ny; ++i) {
    PyObject* v = PyTuple_GET_ITEM(x, i);
    PyObject* w = PyTuple_GET_ITEM(y, i);
    // The same object is an equal item, as Python's item comparison has it
    // (a NaN included); ints and strs of one kind decide here, without the
    // tests below (a heap's entries, a sort key's pairs).
    if (v == w) continue;
    PyTypeObject* t = Py_TYPE(v);
    if (t == Py_TYPE(w)) {
      if (t == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(v)) &&
          PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(w))) {
        Py_ssize_t a = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(v));
        Py_ssize_t b = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(w));
        if (a == b) continue;
        return holds(a < b ? -1 : 1, op);
      }
      if (t == &PyUnicode_Type) {
        if (str_equal(v, w)) continue;
        return holds(str_order(v, w), op);
      }
    }
    if (!plain_scalar(v) || !plain_scalar(w))
      return plain_key(x) && plain_key(y) ? truth_of(PyObject_RichCompare(x, y, op)) : -1;
    int e = scalar_equal(v, w);
    if (e < 0 && (e = PyObject_RichCompareBool(v, w, Py_EQ)) < 0) {
      PyErr_Clear();
      return -1;
    }
    if (!e) break;
  }
  if (i >= nx || i >= ny) return holds(nx < ny ? -1 : nx > ny, op);
  if (op == Py_EQ || op == Py_NE) return op == Py_NE;
  PyObject* v = PyTuple_GET_ITEM(x, i);
  PyObject* w = PyTuple_GET_ITEM(y, i);
  PyTypeObject* t = Py_TYPE(v);
  if (t == Py_TYPE(w)) {
    if (t == &PyUnicode_Type) return holds(str_order(v, w), op);
    if (t == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(v)) &&
        PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(w))) {
      Py_ssize_t a = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(v));
      Py_ssize_t b = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(w));
      return holds(a < b ? -1 : a > b, op);
    }
  }
  return truth_of(PyObject_RichCompare(v, w, op));
}

}  // namespace

std::optional<Value> exact_get_item(VMState& vm, Value obj, Value key, bool own_symbols, bool& missing) {
  if (!obj.is(ValueTag::Object)) return std::nullopt;
  ObjectTable& objects = ObjectTable::existing();
  PyObject* o = objects.peek(obj.handle());
  PyTypeObject* t = Py_TYPE(o);
  if (t == &PyDict_Type) {
    PyObject* item;
    int r = dict_lookup(objects, o, key, item);
    if (r > 0) [[likely]]
      return word_of(vm, item, own_symbols);
    missing = r == 0;
    return std::nullopt;
  }
  if (!key.is(ValueTag::Int)) return std::nullopt;
  int64_t i = key.as_int();
  if (t == &PyList_Type || t == &PyTuple_Type) {
    Py_ssize_t n = Py_SIZE(o);
    if (i < 0) i += n;
    if (i < 0 || i >= n) return std::nullopt;
    return word_of(vm, t == &PyList_Type ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i), own_symbols);
  }
  if (t == &PyUnicode_Type) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    if (i < 0) i += n;
    if (i < 0 || i >= n) return std::nullopt;
    // One character: Latin-1 ones are Python's shared strings.
    PyObject* c = PyUnicode_FromOrdinal(int(PyUnicode_READ_CHAR(o, i)));
    if (!c) {
      PyErr_Clear();
      return std::nullopt;
    }
    return Value::object(ObjectTable::instance().insert_attached(c));
  }
  return std::nullopt;
}

namespace {

// An item exact_dict_item found, as word_of reads it, in `out`: 1; -1 for
// a struct's proxy, an enum's variant and the others, which exact_get_item
// reads. Apart, so that the probe before it keeps its few registers.
[[gnu::noinline]] int found_item_word(PyObject* item, Value& out) {
  PyTypeObject* t = Py_TYPE(item);
  if (t == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(item))) [[likely]]
    out = Value::small_int(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(item)));
  else if (t == &PyUnicode_Type || t == &PyList_Type || t == &PyTuple_Type || t == &PyDict_Type)
    out = Value::object(ObjectTable::instance().insert_attached(Py_NewRef(item)));
  else if (t == &PyFloat_Type)
    out = Value::from_double(PyFloat_AS_DOUBLE(item));
  else if (t == &PyBool_Type || item == Py_None)
    out = item == Py_None ? Value::nil() : Value::boolean(item == Py_True);
  else
    return -1;
  return 1;
}

// The same, a small integer (a count, an id) read here without the call.
[[gnu::always_inline]] inline int found_item(PyObject* item, Value& out) {
  auto* n = reinterpret_cast<PyLongObject*>(item);
  if (Py_TYPE(item) == &PyLong_Type && PyUnstable_Long_IsCompact(n)) [[likely]] {
    out = Value::small_int(PyUnstable_Long_CompactValue(n));
    return 1;
  }
  return found_item_word(item, out);
}

// The full probe where the small one left the texts of a key equal in
// hash but another object (a name made apart: a node named by an f-string,
// a field split off a line) to compare. Apart: its call would cost the
// small probe's callers a frame.
[[gnu::noinline]] int dict_item_by_text(PyObject* d, PyObject* key, Value& out) {
  PyObject* item;
  int r = dict_probe_str(d, key, item);
  return r > 0 ? found_item_word(item, out) : r;
}

// The same where the small probe stopped at an entry whose text is left to
// compare (its answer `hint`, see entry_answer).
[[gnu::noinline]] int dict_item_at_entry(PyObject* d, PyObject* key, Value& out, int hint) {
  PyObject* item;
  if (dict_entry_str(d, key, hint, item) > 0) [[likely]]
    return found_item(item, out);
  return dict_item_by_text(d, key, out);
}

[[gnu::noinline]] int dict_item_by_int(PyObject* d, int64_t key, Value& out) {
  PyObject* item;
  int r = dict_probe_int<true>(d, key, item);
  return r > 0 ? found_item(item, out) : r;
}

}  // namespace

int exact_dict_item(Value obj, Value key, Value& out) {
  if (!obj.is(ValueTag::Object)) return -1;
  ObjectTable& objects = ObjectTable::existing();
  PyObject* d = objects.peek_held(obj.handle());
  if (Py_TYPE(d) != &PyDict_Type) return -1;
  if (!key.is(ValueTag::Object)) return key.is(ValueTag::Int) ? dict_item_by_int(d, key.as_int(), out) : -1;
  PyObject* k = objects.peek_held(key.handle());
  PyObject* item;
  if (Py_TYPE(k) != &PyUnicode_Type) return -1;
  int r = dict_probe_str<true>(d, k, item);
  if (r < 0) [[unlikely]]
    return r < -1 ? dict_item_at_entry(d, k, out, r) : dict_item_by_text(d, k, out);
  return r > 0 ? found_item(item, out) : r;
}

std::optional<Value> exact_dict_get(VMState& vm, const BuiltinMethodCache& method, Value recv, const Value* lp,
                                    const Value* consts, const bytecode::Instruction* ip, uint32_t argc,
                                    bool own_symbols) {
  const Value key = ip->op == bytecode::VmOpcode::LoadConst ? consts[ip->arg] : lp[ip->arg];
  Value dflt = Value::nil();
  if (argc == 2) dflt = ip[1].op == bytecode::VmOpcode::LoadConst ? consts[ip[1].arg] : lp[ip[1].arg];
  // The default comes back as it went: an object as itself, a number, a
  // boolean or nil as the word Python's answer would be read back as.
  if (!method.dict_get || !recv.is(ValueTag::Object) ||
      !(dflt.is(ValueTag::Object) || dflt.is_double() || dflt.is(ValueTag::Int) || dflt.is(ValueTag::Bool) ||
        dflt.is(ValueTag::Nil)))
    return std::nullopt;
  ObjectTable& objects = ObjectTable::existing();
  PyObject* d = objects.peek(recv.handle());
  PyObject* item;
  if (Py_TYPE(d) != &PyDict_Type) return std::nullopt;
  int r = dict_lookup(objects, d, key, item);
  if (r > 0) return word_of(vm, item, own_symbols);
  if (r < 0) return std::nullopt;
  if (dflt.is(ValueTag::Object)) objects.incref(dflt.handle());
  return dflt;
}

namespace {

// const_key_read's answer for an item `d` holds under its key, other than
// a small integer: a str or builtin container stored next (`name =
// rec["name"]`) takes the slot of the local's object word when that word
// holds the slot's only count (nothing lent, the dict another object), no
// slot taken or freed; what the slot held goes last, as the store as
// written releases it. Apart, as the others below, so that the everyday
// read saves no registers for them.
[[gnu::noinline]] ConstKeyAnswer const_key_item(VMState& vm, Value* lp, PyObject* d, PyObject* item,
                                                const bytecode::Instruction* ip) {
  PyTypeObject* t = Py_TYPE(item);
  if ((t == &PyUnicode_Type || t == &PyList_Type || t == &PyTuple_Type || t == &PyDict_Type) &&
      ip[2].op == bytecode::VmOpcode::StoreLocal && !vm.lent_words) {
    ObjectTable& objects = ObjectTable::existing();
    const Value local = lp[ip[2].arg];
    if (local.is(ValueTag::Object) && objects.peek_held(local.handle()) != d) {
      if (PyObject* was = objects.swap_if_sole(local.handle(), Py_NewRef(item))) {
        Py_DECREF(was);
        return {3 << 1};
      }
      Py_DECREF(item);
    }
  }
  ConstKeyAnswer a;
  return found_item_word(item, a.made) > 0 ? (a.r = 2 << 1 | 1, a) : ConstKeyAnswer{};
}

}  // namespace

namespace {

[[gnu::noinline]] ConstKeyAnswer const_key_probed(VMState& vm, const Frame& f, Value* lp,
                                                  const bytecode::Instruction* ip) {
  const Value dict = lp[ip[-1].arg];
  if (!dict.is(ValueTag::Object)) return {};
  PyObject* d = ObjectTable::existing().peek_held(dict.handle());
  if (Py_TYPE(d) != &PyDict_Type) return {};
  ConstKey& key = f.code->const_keys()[ip->arg];
  PyObject* item = nullptr;
  int r = dict_probe_str<true>(d, key.key, item, &key.hint);
  if (r < 0) [[unlikely]]
    r = dict_probe_str(d, key.key, item, &key.hint);
  if (r < 0) return {};
  // A missing item's KeyError is the written GetItem's; `get` answers None.
  if (r == 0) return uint8_t(ip[-1].op) == fused::ConstKeyItem ? ConstKeyAnswer{} : ConstKeyAnswer{2 << 1 | 1, Value::nil()};
  auto* n = reinterpret_cast<PyLongObject*>(item);
  if (Py_TYPE(item) == &PyLong_Type && PyUnstable_Long_IsCompact(n))
    return {2 << 1 | 1, Value::small_int(PyUnstable_Long_CompactValue(n))};
  return const_key_item(vm, lp, d, item, ip);
}

}  // namespace

ConstKeyAnswer const_key_read(VMState& vm, const Frame& f, Value* lp, const bytecode::Instruction* ip) {
  const Value dict = lp[ip[-1].arg];
  if (dict.is(ValueTag::Object)) [[likely]] {
    PyObject* d = ObjectTable::existing().peek_held(dict.handle());
    const ConstKey& key = f.code->const_keys()[ip->arg];
    if (Py_TYPE(d) == &PyDict_Type) [[likely]] {
      PyObject* item = dict_hinted_str(d, key.key, key.hint);
      auto* n = reinterpret_cast<PyLongObject*>(item);
      if (item && Py_TYPE(item) == &PyLong_Type && PyUnstable_Long_IsCompact(n)) [[likely]]
        return {2 << 1 | 1, Value::small_int(PyUnstable_Long_CompactValue(n))};
    }
  }
  return const_key_probed(vm, f, lp, ip);
}

ConstKeyAnswer dict_item_read(VMState& vm, const Frame& f, Value* lp, const bytecode::Instruction* ip) {
  const Value dict = lp[ip[-1].arg];
  if (!dict.is(ValueTag::Object)) return {};
  ObjectTable& objects = ObjectTable::existing();
  PyObject* d = objects.peek_held(dict.handle());
  if (Py_TYPE(d) != &PyDict_Type) return {};
  const bytecode::Instruction load = *ip;
  const Value key = load.op == bytecode::VmOpcode::LoadConst || uint8_t(load.op) == fused::LoadConstLent
                        ? f.consts[load.arg]
                        : lp[load.arg];
  PyObject* item = nullptr;
  int r = -1;
  if (key.is(ValueTag::Int)) {
    r = dict_probe_int<true>(d, key.as_int(), item);
  } else if (key.is(ValueTag::Object)) {
    if (PyObject* k = objects.peek_held(key.handle()); Py_TYPE(k) == &PyUnicode_Type) r = dict_probe_str<true>(d, k, item);
  }
  if (r < 0) [[unlikely]]
    r = dict_lookup_full(d, key, item);
  // A missing item's KeyError is the written GetItem's.
  if (r <= 0) return {};
  auto* n = reinterpret_cast<PyLongObject*>(item);
  if (Py_TYPE(item) == &PyLong_Type && PyUnstable_Long_IsCompact(n)) [[likely]]
    return {2 << 1 | 1, Value::small_int(PyUnstable_Long_CompactValue(n))};
  return const_key_item(vm, lp, d, item, ip);
}

namespace {

// A slice bound as Python's slices take it against a sequence of `n` items:
// nil for the end given, a negative index from the end, clamped to 0..n.
inline bool slice_bound(Value v, Py_ssize_t n, Py_ssize_t none, Py_ssize_t& out) {
  if (v.is(ValueTag::Nil)) {
    out = none;
    return true;
  }
  if (!v.is(ValueTag::Int)) return false;
  int64_t i = v.as_int();
  if (i < 0) i = std::max<int64_t>(i + n, 0);
  out = Py_ssize_t(std::min<int64_t>(i, n));
  return true;
}

}  // namespace

std::optional<Value> exact_slice(Value obj, Value start, Value stop, Value step) {
  if (!obj.is(ValueTag::Object) || !(step.is(ValueTag::Nil) || step == Value::small_int(1))) return std::nullopt;
  PyObject* o = ObjectTable::instance().peek(obj.handle());
  PyTypeObject* t = Py_TYPE(o);
  bool str = t == &PyUnicode_Type;
  if (!str && t != &PyList_Type && t != &PyTuple_Type) return std::nullopt;
  Py_ssize_t n = str ? PyUnicode_GET_LENGTH(o) : Py_SIZE(o), a, b;
  if (!slice_bound(start, n, 0, a) || !slice_bound(stop, n, n, b)) return std::nullopt;
  b = std::max(a, b);
  PyObject* r = str ? PyUnicode_Substring(o, a, b) : t == &PyList_Type ? PyList_GetSlice(o, a, b) : PyTuple_GetSlice(o, a, b);
  if (!r) {
    PyErr_Clear();
    return std::nullopt;
  }
  return Value::object(ObjectTable::instance().insert_attached(r));
}

namespace {

// exact_build's container as a new reference, the items' words released:
// null, nothing changed, where exact_build gives none.
[[gnu::always_inline]] inline PyObject* exact_build_object(Value* items, uint32_t n, bool list) {
  for (uint32_t i = 0; i < n; ++i) {
    Value v = items[i];
    if (!(v.is(ValueTag::Object) || v.is_double() || v.is(ValueTag::Int) || v.is(ValueTag::Bool) || v.is(ValueTag::Nil)))
      return nullptr;
  }
  PyObject* c = list ? PyList_New(Py_ssize_t(n)) : PyTuple_New(Py_ssize_t(n));
  if (!c) {
    PyErr_Clear();
    return nullptr;
  }
  ObjectTable& objects = ObjectTable::instance();
  PyObject** slots = list ? reinterpret_cast<PyListObject*>(c)->ob_item : reinterpret_cast<PyTupleObject*>(c)->ob_item;
  // The numbers first: only their conversion may fail, and the objects'
  // words are then still the stack's, for the path as written.
  for (uint32_t i = 0; i < n; ++i) {
    Value v = items[i];
    if (v.is(ValueTag::Object)) continue;
    // Small ints (most items of a built pair) from the shared table inline.
    PyObject* item = v.is(ValueTag::Int) ? int_to_py(v.as_int()) : v.to_py();
    if (!item) {
      PyErr_Clear();
      Py_DECREF(c);  // the items not filled in are null, which its release skips
      return nullptr;
    }
    slots[i] = item;
  }
  // An object whose word holds its slot's only count (a str just sliced or
  // formatted) moves in with that reference, its slot freed; the others
  // take a reference and give back the word's count, which is not the last.
  for (uint32_t i = 0; i < n; ++i) {
    Value v = items[i];
    if (!v.is(ValueTag::Object)) continue;
    if (PyObject* moved = objects.take_if_sole(v.handle())) {
      slots[i] = moved;
    } else {
      slots[i] = Py_NewRef(objects.peek(v.handle()));
      objects.decref_attached(v.handle());
    }
  }
  return c;
}

// exact_build_at's tuple stored at once into a local (`p = tuple(x, y)` in
// a loop) whose word holds its slot's only count of an exact tuple of as
// many items that nothing else holds: that tuple takes the items in place
// of its own, and the slot keeps it, no tuple made nor slot taken. What it
// held goes last, last item first, as the store as written drops the
// tuple that held them. False, nothing changed, for anything else.
[[gnu::noinline]] bool tuple_refilled(Value* items, uint32_t n, Value local) {
  constexpr uint32_t MAX = 8;
  if (!local.is(ValueTag::Object) || n > MAX) return false;
  ObjectTable& objects = ObjectTable::instance();
  PyObject* t = objects.peek(local.handle());
  if (Py_TYPE(t) != &PyTuple_Type || Py_SIZE(t) != Py_ssize_t(n) || Py_REFCNT(t) != 1 ||
      objects.count(local.handle()) != 1)
    return false;
  PyObject* made[MAX];
  for (uint32_t i = 0; i < n; ++i) {
    Value v = items[i];
    PyObject* item = v.is(ValueTag::Object) ? Py_NewRef(objects.peek(v.handle()))
                     : v.is(ValueTag::Int)  ? int_to_py(v.as_int())
                     : v.is_double() || v.is(ValueTag::Bool) || v.is(ValueTag::Nil) ? v.to_py()
                                                                                     : nullptr;
    if (!item) {
      if (PyErr_Occurred()) PyErr_Clear();
      for (uint32_t j = 0; j < i; ++j) Py_DECREF(made[j]);
      return false;
    }
    made[i] = item;
  }
  PyObject** slots = reinterpret_cast<PyTupleObject*>(t)->ob_item;
  PyObject* held[MAX];
  for (uint32_t i = 0; i < n; ++i) held[i] = std::exchange(slots[i], made[i]);
  // The collector lets go of a tuple of numbers and strings, which may now hold containers.
  if (!PyObject_GC_IsTracked(t)) PyObject_GC_Track(t);
  for (uint32_t i = 0; i < n; ++i) release_attached(items[i]);
  for (uint32_t i = n; i-- > 0;) Py_DECREF(held[i]);
  return true;
}

}  // namespace

std::optional<Value> exact_build(Value* items, uint32_t n, bool list) {
  PyObject* c = exact_build_object(items, n, list);
  if (!c) return std::nullopt;
  return Value::object(ObjectTable::instance().insert_attached(c));
}

int exact_build_at(const CodeObject& code, Value* sp, const Value* sb, Value* lp, uint32_t n, bool list,
                   const bytecode::Instruction* ip, bool hooks) {
  using Op = bytecode::VmOpcode;
  Value* items = sp - n;
  // A tuple stored at once (StoreLocal, or DupTop; StoreLocal; PopTop) into
  // a local holding one it may refill.
  if (!list && !hooks) {
    const uint32_t passed = ip->op == Op::StoreLocal ? 1
                            : uint8_t(ip->op) == bytecode::fused::DupStore && ip[1].op == Op::StoreLocal &&
                                      ip[2].op == Op::PopTop
                                ? 3
                                : 0;
    if (passed && tuple_refilled(items, n, lp[ip[passed == 3].arg])) return int(n) << 2 | int(passed);
  }
  if (!hooks && ip->op == Op::CallMethod && (ip->arg & 0xffff) == 1 && ip[1].op == Op::PopTop && items > sb &&
      items[-1].is(ValueTag::Object)) [[unlikely]] {
    PyObject* self = ObjectTable::instance().peek(items[-1].handle());
    if (Py_TYPE(self) == &PyList_Type && Py_SIZE(self) < reinterpret_cast<PyListObject*>(self)->allocated)
      if (const BuiltinMethodCache* m = builtin_method_of(code, ip->arg >> 16, &PyList_Type); m && m->list_append) {
        PyObject* c = exact_build_object(items, n, list);
        if (!c) return -1;
        append_taking(self, c);  // room for it: it cannot fail
        release_attached(items[-1]);
        return int(n + 1) << 2 | 2;
      }
    if (PyErr_Occurred()) PyErr_Clear();  // a failed lookup is made again, and reported, as written
  }
  PyObject* c = exact_build_object(items, n, list);
  if (!c) return -1;
  items[0] = Value::object(ObjectTable::instance().insert_attached(c));
  return int(n - 1) << 2;
}

std::optional<Value> exact_join_strs(Value* items, uint32_t n) {
  if (n < 2 || n > 16) return std::nullopt;
  ObjectTable& objects = ObjectTable::instance();
  PyObject* parts[16];
  Py_ssize_t length = 0;
  bool ascii = true;
  for (uint32_t i = 0; i < n; ++i) {
    if (!items[i].is(ValueTag::Object)) return std::nullopt;
    PyObject* p = parts[i] = objects.peek(items[i].handle());
    if (!PyUnicode_CheckExact(p) || PyUnicode_KIND(p) != PyUnicode_1BYTE_KIND) return std::nullopt;
    ascii = ascii && PyUnicode_IS_ASCII(p);
    length += PyUnicode_GET_LENGTH(p);
  }
  PyObject* r;
  if (n == 2) {
    r = PyUnicode_Concat(parts[0], parts[1]);  // as the out-of-line body joins two
  } else {
    // Latin-1 parts copied end to end, as joining them does.
    r = PyUnicode_New(length, ascii ? 127 : 255);
    if (r) {
      auto* out = static_cast<char*>(PyUnicode_DATA(r));
      for (uint32_t i = 0; i < n; ++i) {
        Py_ssize_t m = PyUnicode_GET_LENGTH(parts[i]);
        std::memcpy(out, PyUnicode_DATA(parts[i]), size_t(m));
        out += m;
      }
    }
  }
  if (!r) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Every part is an object's word, as the first pass found.
  for (uint32_t i = 0; i < n; ++i) objects.decref_attached(items[i].handle());
  return Value::object(objects.insert_attached(r));
}

namespace {

// The `__format__` of a builtin type as its own method table holds it, when
// it takes its spec as one argument: what PyObject_Format finds on an exact
// int, float or str (a builtin type's methods cannot change) and calls
// through the attribute.
PyCFunction own_format(PyTypeObject& type) {
  for (const PyMethodDef* m = type.tp_methods; m && m->ml_name; ++m)
    if (std::strcmp(m->ml_name, "__format__") == 0)
      return (m->ml_flags & ~METH_COEXIST) == METH_O ? m->ml_meth : PyCFunction(nullptr);
  return PyCFunction(nullptr);
}

// `format(o, spec)` of an exact int, float or str `o` with a spec of one
// character or more: the type's own `__format__`, called straight.
PyObject* format_exact(PyObject* o, PyObject* spec) {
  static const PyCFunction INT = own_format(PyLong_Type), FLOAT = own_format(PyFloat_Type),
                           STR = own_format(PyUnicode_Type);
  PyTypeObject* t = Py_TYPE(o);
  PyCFunction fn = t == &PyLong_Type ? INT : t == &PyFloat_Type ? FLOAT : STR;
  PyObject* r = fn ? fn(o, spec) : PyObject_Format(o, spec);
  if (r && !PyUnicode_CheckExact(r)) Py_CLEAR(r);  // never for these types; the written call reports it
  return r;
}

// A word as the new reference a list or dict stores, as the out-of-line
// body converts it; null, no error left, when it cannot be made.
inline PyObject* item_to_store(ObjectTable& objects, Value v) {
  if (v.is(ValueTag::Object)) [[likely]]
    return Py_NewRef(objects.peek(v.handle()));
  if (v.is(ValueTag::Bool)) return Py_NewRef(v.as_bool() ? Py_True : Py_False);
  PyObject* item = v.is(ValueTag::Int) ? int_to_py(v.as_int()) : v.to_py();
  if (!item) PyErr_Clear();
  return item;
}

}  // namespace

std::optional<Value> exact_format(Value value, Value spec, uint32_t arg, bool& same) {
  const bool with_spec = arg & 1;
  const uint32_t conversion = (arg >> 1) & 3;
  if (conversion > 1) return std::nullopt;
  ObjectTable& objects = ObjectTable::instance();
  PyObject* spec_object = nullptr;
  if (with_spec) {
    if (!spec.is(ValueTag::Object)) return std::nullopt;
    spec_object = objects.peek(spec.handle());
    if (!PyUnicode_CheckExact(spec_object)) return std::nullopt;
  }
  PyObject* r;
  if (value.is(ValueTag::Object)) {
    PyObject* o = objects.peek(value.handle());
    if (!PyUnicode_CheckExact(o)) return std::nullopt;
    if (!with_spec || PyUnicode_GET_LENGTH(spec_object) == 0) {
      same = true;
      return std::nullopt;
    }
    r = format_str_object(o, spec_object, same);
    if (same) return std::nullopt;
    if (!r) r = format_exact(o, spec_object);
  } else if (value.is(ValueTag::Int) && !with_spec) {
    r = decimal_text(value.as_int());
  } else if ((value.is(ValueTag::Int) && conversion == 0) || value.is_double()) {
    // `!s` of a number with a spec formats its text: the out-of-line body's.
    if (conversion != 0) return std::nullopt;
    // The common specs are written from the word itself.
    if (with_spec && PyUnicode_GET_LENGTH(spec_object)) {
      r = value.is_double() ? format_float_word(value.as_double(), spec_object)
                            : format_int_word(value.as_int(), spec_object);
      if (r) return Value::object(objects.insert_attached(r));
    }
    // An empty spec formats a number as `str` does.
    const bool spec_given = with_spec && PyUnicode_GET_LENGTH(spec_object);
    if (!spec_given && value.is_double()) {
      r = float_text(value.as_double());
    } else {
      PyObject* number = value.to_py();
      if (!number) {
        PyErr_Clear();
        return std::nullopt;
      }
      r = spec_given ? format_exact(number, spec_object) : PyObject_Str(number);
      Py_DECREF(number);
    }
  } else {
    return std::nullopt;
  }
  if (!r) {
    PyErr_Clear();
    return std::nullopt;
  }
  return Value::object(objects.insert_attached(r));
}

namespace {

// The index a small integer key names in the exact list `o`, from the end
// when negative; -1 for any other key or one out of range.
inline Py_ssize_t list_index(PyObject* o, Value key) {
  if (!key.is(ValueTag::Int)) return -1;
  int64_t i = key.as_int();
  Py_ssize_t n = PyList_GET_SIZE(o);
  if (i < 0) i += n;
  return i < 0 || i >= n ? -1 : Py_ssize_t(i);
}

// `o[key] = item` into the exact list `o` by a small integer in range,
// the list taking a reference of its own: whether it was stored.
inline bool list_put(PyObject* o, Value key, PyObject* item) {
  Py_ssize_t i = list_index(o, key);
  if (i < 0) [[unlikely]]
    return false;
  PyObject* old = PyList_GET_ITEM(o, i);
  PyList_SET_ITEM(o, i, Py_NewRef(item));
  Py_DECREF(old);
  return true;
}

// An exact list's store of a word item_to_store makes an object of, made
// only for a key in range.
[[gnu::noinline]] bool list_store_made(PyObject* list, Value key, Value value) {
  if (list_index(list, key) < 0) return false;
  PyObject* item = item_to_store(ObjectTable::instance(), value);
  if (!item) return false;
  list_put(list, key, item);
  Py_DECREF(item);
  return true;
}

// exact_set_item into an exact dict: apart, so that a sieve's or a heap's
// list store saves no registers for it.
[[gnu::noinline]] bool dict_store(ObjectTable& objects, PyObject* o, Value key, Value value) {
  // An exact dict under an exact string (a record's field, a count by
  // word): neither the string's hash nor its comparison runs code.
  if (key.is(ValueTag::Object) && (value.is(ValueTag::Int) || value.is(ValueTag::Object))) {
    PyObject* k = objects.peek_held(key.handle());  // the operands hold their slots
    if (Py_TYPE(k) == &PyUnicode_Type) [[likely]] {
      PyObject* v = value.is(ValueTag::Int) ? int_to_py(value.as_int()) : Py_NewRef(objects.peek_held(value.handle()));
      int stored = v ? PyDict_SetItem(o, k, v) : -1;
      Py_XDECREF(v);
      if (stored < 0) [[unlikely]]
        PyErr_Clear();
      return stored == 0;
    }
  }
  PlainKey k(key);
  if (!k.get()) return false;
  PyObject* v = value.is(ValueTag::Object) ? Py_NewRef(ObjectTable::instance().peek(value.handle())) : value.to_py();
  int stored = v ? PyDict_SetItem(o, k.get(), v) : -1;
  Py_XDECREF(v);
  if (stored < 0) {
    PyErr_Clear();
    return false;
  }
  return true;
}

}  // namespace

bool exact_set_item(Value obj, Value key, Value value) {
  if (!obj.is(ValueTag::Object)) return false;
  ObjectTable& objects = ObjectTable::existing();
  PyObject* o = objects.peek_held(obj.handle());  // the operands hold their slots
  PyTypeObject* t = Py_TYPE(o);
  // An exact list by an index in range (a sieve's flags, a heap's swaps):
  // the commonest items made here, the rest as item_to_store makes them.
  if (t == &PyList_Type) {
    if (value.is(ValueTag::Object)) [[likely]]
      return list_put(o, key, objects.peek_held(value.handle()));
    if (value.is(ValueTag::Bool)) return list_put(o, key, value.as_bool() ? Py_True : Py_False);
    return list_store_made(o, key, value);
  }
  return t == &PyDict_Type && dict_store(objects, o, key, value);
}

bool exact_list_put(Value obj, Value key, PyObject* item) {
  if (!obj.is(ValueTag::Object)) return false;
  PyObject* o = ObjectTable::instance().peek(obj.handle());
  return Py_TYPE(o) == &PyList_Type && list_put(o, key, item);
}

bool exact_append(const CodeObject& code, uint32_t name_index, Value recv, Value item) {
  if (!recv.is(ValueTag::Object) || name_index >= code.names.size()) return false;
  ObjectTable& objects = ObjectTable::instance();
  PyObject* self = objects.peek(recv.handle());
  if (Py_TYPE(self) != &PyList_Type) return false;
  const BuiltinMethodCache* method = &code.builtin_method_cache(name_index);
  if (method->type != &PyList_Type) method = builtin_method_of(code, name_index, &PyList_Type);
  if (!method || !method->list_append) {
    PyErr_Clear();  // a failed lookup is made again, and reported, as written
    return false;
  }
  // The words a method call converts without code: a struct, a function
  // and the other kinds keep the written call.
  uint64_t w = item.bits();
  if (!(item.is(ValueTag::Object) || word::is_double(w) || item.is(ValueTag::Int) || item.is(ValueTag::Bool) ||
        item.is(ValueTag::Nil)))
    return false;
  PyObject* o = item_to_store(objects, item);
  if (!o) return false;
  // A failed growth (out of memory) is made again as written, which reports it.
  if (append_taking(self, o) < 0) {
    PyErr_Clear();
    return false;
  }
  return true;
}

namespace {

[[gnu::noinline]] int contains_other(Value item, PyObject* c) {
  ObjectTable& objects = ObjectTable::instance();
  PyTypeObject* t = Py_TYPE(c);
  if (t == &PyDict_Type) {
    PyObject* found;
    return dict_lookup(objects, c, item, found);
  }
  if (t == &PyUnicode_Type) {
    if (!item.is(ValueTag::Object)) return -1;
    PyObject* sub = ObjectTable::instance().peek(item.handle());
    if (Py_TYPE(sub) != &PyUnicode_Type) return -1;
    int r = PyUnicode_Contains(c, sub);
    if (r < 0) PyErr_Clear();
    return r;
  }
  bool sequence = t == &PyList_Type || t == &PyTuple_Type;
  if (!sequence && t != &PyDict_Type && t != &PySet_Type && t != &PyFrozenSet_Type) return -1;
  PlainKey k(item);
  PyObject* key = k.get();
  if (!key) return -1;
  if (!sequence) {
    int r = t == &PyDict_Type ? PyDict_Contains(c, key) : PySet_Contains(c, key);
    if (r < 0) PyErr_Clear();
    return r;
  }
  if (!plain_scalar(key)) return -1;
  // Python's own scan (identity, then ==), while every item met is plain;
  // the first that is not sends the whole test out of line, before any
  // code could have run.
  for (Py_ssize_t i = 0; i < Py_SIZE(c); ++i) {
    PyObject* x = t == &PyList_Type ? PyList_GET_ITEM(c, i) : PyTuple_GET_ITEM(c, i);
    if (!plain_scalar(x)) return x == key ? 1 : -1;
    int r = scalar_equal(x, key);
    if (r < 0 && (r = PyObject_RichCompareBool(x, key, Py_EQ)) < 0) {
      PyErr_Clear();
      return -1;
    }
    if (r) return 1;
  }
  return 0;
}

// `name in d` where the small probe left texts to compare (see
// dict_item_by_text): the full probe, then the general answer.
[[gnu::noinline]] int contains_text_or_other(Value item, PyObject* c) {
  if (Py_TYPE(c) == &PyDict_Type && item.is(ValueTag::Object)) {
    PyObject* k = ObjectTable::instance().peek_held(item.handle());
    PyObject* found;
    if (Py_TYPE(k) == &PyUnicode_Type)
      if (int r = dict_probe_str(c, k, found); r >= 0) return r;
  }
  return contains_other(item, c);
}

// The same where the small probe stopped at an entry whose text is left to
// compare (its answer `hint`, see entry_answer): most often the key's own
// text, made apart.
[[gnu::noinline]] int contains_at_entry(Value item, PyObject* c, PyObject* k, int hint) {
  PyObject* found;
  if (dict_entry_str(c, k, hint, found) > 0) [[likely]]
    return 1;
  return contains_text_or_other(item, c);
}

}  // namespace

int exact_contains(Value item, Value container) {
  if (!container.is(ValueTag::Object)) return -1;
  ObjectTable& objects = ObjectTable::existing();
  PyObject* c = objects.peek_held(container.handle());
  // `name in d` by the small probe; an int and the rest apart.
  if (Py_TYPE(c) == &PyDict_Type && item.is(ValueTag::Object)) [[likely]] {
    PyObject* k = objects.peek_held(item.handle());
    PyObject* found;
    if (Py_TYPE(k) == &PyUnicode_Type)
      if (int r = dict_probe_str<true>(c, k, found); r >= 0) [[likely]]
        return r;
      else if (r < -1)
        return contains_at_entry(item, c, k, r);
  }
  return contains_text_or_other(item, c);
}

namespace {

// The bytes of two strs of one kind and length `n` (above zero) after
// their first characters, which are equal.
[[gnu::noinline]] bool str_rest_equal(PyObject* x, PyObject* y, Py_ssize_t n) {
  return std::memcmp(PyUnicode_DATA(x), PyUnicode_DATA(y), size_t(n) * PyUnicode_KIND(x)) == 0;
}

}  // namespace

int exact_compare(Value a, Value b, int op) {
  if (!a.is(ValueTag::Object) || !b.is(ValueTag::Object)) return -1;
  // Operands and bound locals: their counts keep the slots live.
  ObjectTable& objects = ObjectTable::existing();
  PyObject* x = objects.peek_held(a.handle());
  PyObject* y = objects.peek_held(b.handle());
  // Two strs tested for equality (a word against a literal, most often the
  // very object, else most often of another length or first character)
  // without the general body's frame: what this path reads needs no
  // register saved. Two compact ASCII strs of one length (the everyday
  // word) compare their bytes where they stand, the first apart; the bytes
  // of a longer pair, and of other kinds, are compared apart.
  if ((op == Py_EQ || op == Py_NE) && Py_TYPE(x) == &PyUnicode_Type && Py_TYPE(y) == &PyUnicode_Type) [[likely]] {
    const bool eq = op == Py_EQ;
    if (x == y) return eq;
    Py_ssize_t n = PyUnicode_GET_LENGTH(x);
    if (n != PyUnicode_GET_LENGTH(y)) return !eq;
    if (n == 0) return eq;
    if (PyUnicode_IS_COMPACT_ASCII(x) && PyUnicode_IS_COMPACT_ASCII(y)) [[likely]] {
      const auto* p = reinterpret_cast<const unsigned char*>(reinterpret_cast<PyASCIIObject*>(x) + 1);
      const auto* q = reinterpret_cast<const unsigned char*>(reinterpret_cast<PyASCIIObject*>(y) + 1);
      if (p[0] != q[0]) return !eq;
      if (n > 8) return str_rest_equal(x, y, n) == eq;
      for (Py_ssize_t i = 1; i < n; ++i)
        if (p[i] != q[i]) return !eq;
      return eq;
    }
    if (PyUnicode_KIND(x) != PyUnicode_KIND(y)) return !eq;
    const void* p = PyUnicode_DATA(x);
    const void* q = PyUnicode_DATA(y);
    if (PyUnicode_READ(PyUnicode_KIND(x), p, 0) != PyUnicode_READ(PyUnicode_KIND(x), q, 0)) return !eq;
    if (n == 1) return eq;
    return str_rest_equal(x, y, n) == eq;
  }
  return exact_compare_objects(x, y, op);
}

int exact_compare_objects(PyObject* x, PyObject* y, int op) {
  PyTypeObject* t = Py_TYPE(x);
  if (t != Py_TYPE(y)) return -1;
  if (t == &PyUnicode_Type) {
    if (op == Py_EQ || op == Py_NE) return str_equal(x, y) == (op == Py_EQ);
    return holds(str_order(x, y), op);
  }
  if (t == &PyTuple_Type) {
    // First items that are unequal small ints decide at once (a heap's
    // priorities, a sort key's first field), as tuple_compare decides them.
    if (Py_SIZE(x) && Py_SIZE(y)) {
      auto* v = reinterpret_cast<PyLongObject*>(PyTuple_GET_ITEM(x, 0));
      auto* w = reinterpret_cast<PyLongObject*>(PyTuple_GET_ITEM(y, 0));
      if (Py_TYPE(v) == &PyLong_Type && Py_TYPE(w) == &PyLong_Type && PyUnstable_Long_IsCompact(v) &&
          PyUnstable_Long_IsCompact(w))
        if (Py_ssize_t a = PyUnstable_Long_CompactValue(v), b = PyUnstable_Long_CompactValue(w); a != b)
          return holds(a < b ? -1 : 1, op);
    }
    return tuple_compare(x, y, op);
  }
  return -1;
}

bool exact_unpack(VMState& vm, Value seq, uint32_t n, Value* out, bool own_symbols) {
  if (!seq.is(ValueTag::Object) || n == 0) return false;
  PyObject* o = ObjectTable::instance().peek_held(seq.handle());  // the operand's count keeps it
  PyTypeObject* t = Py_TYPE(o);
  if ((t != &PyTuple_Type && t != &PyList_Type) || Py_SIZE(o) != Py_ssize_t(n)) return false;
  // No conversion runs code: the items stay where they are meanwhile. Small
  // ints and strs, most of what a pair holds, are read straight into their
  // slots, without word_of's optional passed back per item.
  PyObject* const* items = t == &PyTuple_Type ? reinterpret_cast<PyTupleObject*>(o)->ob_item
                                              : reinterpret_cast<PyListObject*>(o)->ob_item;
  for (uint32_t i = 0; i < n; ++i) {
    PyObject* item = items[i];
    Value* slot = out + (n - 1 - i);
    if (common_word(item, *slot)) continue;
    std::optional<Value> v = word_of_other(vm, item, own_symbols);
    if (!v) {
      for (uint32_t j = 0; j < i; ++j) release(out[n - 1 - j]);
      return false;
    }
    *slot = *v;
  }
  return true;
}

namespace {

// The iterators of Python's own that step a builtin container without
// running code of the program.
bool plain_iterator(PyTypeObject* t) {
  return t == &PyDictIterItem_Type || t == &PyDictIterKey_Type || t == &PyDictIterValue_Type ||
         t == &PyUnicodeIter_Type || t == &PySetIter_Type || t == &PyRangeIter_Type || t == &PyListIter_Type ||
         t == &PyTupleIter_Type;
}

// The interpreter's enumerate object, read to step the iterator it wraps
// and count its index as its own step does, without the pair it would
// make. Its layout is private to the interpreter: only the version it was
// read from, and only when the type's size agrees.
struct EnumerateLayout {
  PyObject_HEAD
  Py_ssize_t index;
  PyObject* iterator;
  PyObject* result;
  PyObject* long_index;
  PyObject* one;
};
EnumerateLayout* plain_enumerate(PyObject* it) {
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
  static const bool known = PyEnum_Type.tp_basicsize == Py_ssize_t(sizeof(EnumerateLayout));
  auto* e = reinterpret_cast<EnumerateLayout*>(it);
  if (known && Py_TYPE(it) == &PyEnum_Type && !e->long_index && e->iterator && plain_iterator(Py_TYPE(e->iterator)) &&
      word::fits_small_int(e->index))
    return e;
#else
  (void)it;
#endif
  return nullptr;
}

// The two items of an exact pair as words with counts of their own, the
// second at `out[0]`; false, nothing left counted, when one cannot be.
bool pair_words(VMState& vm, PyObject* pair, Value* out, bool own_symbols) {
  if (Py_TYPE(pair) != &PyTuple_Type || PyTuple_GET_SIZE(pair) != 2) return false;
  std::optional<Value> first = word_of(vm, PyTuple_GET_ITEM(pair, 0), own_symbols);
  if (!first) return false;
  std::optional<Value> second = word_of(vm, PyTuple_GET_ITEM(pair, 1), own_symbols);
  if (!second) {
    release(*first);
    return false;
  }
  out[0] = *second;
  out[1] = *first;
  return true;
}

// The loop's own iterator over a dict's keys, values or items, made by
// GetIter of an exact dict or of a view of one: it walks the entries in
// place (PyDict_Next), so `for k, v in d.items()` makes no pair, and
// reports a dict that changed under it as Python's own iterator does, at
// the same steps and with the same words. Only the loop's stack holds one.
// `for i, x in enumerate(xs)` of an exact list or tuple walks its items
// the same way (WALK_ENUMERATE), counting from 0 as the enumerate over
// the sequence's own iterator would.
struct DictWalk {
  PyObject_HEAD
  PyObject* dict;   // null once the walk has ended (WALK_ENUMERATE: the list or tuple)
  Py_ssize_t pos;   // of the next entry, as PyDict_Next counts it (WALK_ENUMERATE: the next index)
  Py_ssize_t used;  // the dict's size when the walk began; -1 once a change was reported
  Py_ssize_t left;  // items still due
  int kind;
};
enum : int { WALK_KEYS, WALK_VALUES, WALK_ITEMS, WALK_ENUMERATE };

// A view's layout: the dict it shows, and nothing else.
struct DictViewLayout {
  PyObject_HEAD
  PyObject* dict;
};

PyTypeObject* dict_walk_type = nullptr;

// The next item of an enumerate's walk, borrowed, its index in `index`:
// 1, or 0 at the end, where the sequence is let go as its iterator lets
// it go.
int enumerate_step(DictWalk* w, PyObject** item, Py_ssize_t& index) {
  PyObject* s = w->dict;
  if (!s) return 0;
  Py_ssize_t i = w->pos;
  if (i < Py_SIZE(s)) [[likely]] {
    *item = PyList_CheckExact(s) ? PyList_GET_ITEM(s, i) : PyTuple_GET_ITEM(s, i);
    index = i;
    w->pos = i + 1;
    return 1;
  }
  w->dict = nullptr;
  Py_DECREF(s);
  return 0;
}

// The next entry, borrowed: 1; 0 at the end; -1 with the error set.
int dict_walk_step(DictWalk* w, PyObject** key, PyObject** value) {
  PyObject* d = w->dict;
  if (!d) return 0;
  if (w->used != PyDict_GET_SIZE(d)) {
    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
    w->used = -1;  // and at every step after
    return -1;
  }
  Py_ssize_t pos = w->pos;
  if (PyDict_Next(d, &pos, key, value)) [[likely]] {
    if (w->left > 0) [[likely]] {
      w->pos = pos;
      --w->left;
      return 1;
    }
    // As many deleted as added since: an entry it did not expect.
    PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
  }
  w->dict = nullptr;
  Py_DECREF(d);
  return PyErr_Occurred() ? -1 : 0;
}

PyObject* dict_walk_next(PyObject* self) {
  auto* w = reinterpret_cast<DictWalk*>(self);
  PyObject *key, *value;
  if (w->kind == WALK_ENUMERATE) {
    Py_ssize_t i;
    if (!enumerate_step(w, &value, i)) return nullptr;
    Py_INCREF(value);  // held while its index is made, as the enumerate holds its item
    PyObject* index = PyLong_FromSsize_t(i);
    PyObject* r = index ? PyTuple_Pack(2, index, value) : nullptr;
    Py_XDECREF(index);
    Py_DECREF(value);
    return r;
  }
  if (dict_walk_step(w, &key, &value) <= 0) return nullptr;
  switch (w->kind) {
    case WALK_KEYS: return Py_NewRef(key);
    case WALK_VALUES: return Py_NewRef(value);
    default: return PyTuple_Pack(2, key, value);
  }
}

void dict_walk_dealloc(PyObject* self) {
  PyTypeObject* t = Py_TYPE(self);
  Py_XDECREF(reinterpret_cast<DictWalk*>(self)->dict);
  PyObject_Free(self);
  Py_DECREF(t);
}

PyTypeObject* make_dict_walk_type() {
  static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&dict_walk_dealloc)},
                                {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
                                {Py_tp_iternext, reinterpret_cast<void*>(&dict_walk_next)},
                                {0, nullptr}};
  static PyType_Spec spec = {"ombrel._engine.dict_iterator", sizeof(DictWalk), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                             slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

// A walk over `dict` (a dict, exact or not: Python's own iterator reads
// its entries alike; an exact list or tuple for WALK_ENUMERATE), as a new
// word; none, no error left, when it cannot be made.
std::optional<Value> dict_walk(PyObject* dict, int kind) {
  if (!dict_walk_type && !(dict_walk_type = make_dict_walk_type())) [[unlikely]] {
    PyErr_Clear();
    return std::nullopt;
  }
  auto* w = static_cast<DictWalk*>(PyObject_Malloc(sizeof(DictWalk)));
  if (!w) return std::nullopt;
  PyObject_Init(reinterpret_cast<PyObject*>(w), dict_walk_type);
  w->dict = Py_NewRef(dict);
  w->pos = 0;
  w->used = w->left = kind == WALK_ENUMERATE ? 0 : PyDict_GET_SIZE(dict);
  w->kind = kind;
  return Value::object(ObjectTable::instance().insert_attached(reinterpret_cast<PyObject*>(w)));
}

// An object the walk gives as a word with a count of its own; none, with
// the error set, when it cannot be one, as the step's error.
std::optional<Value> walked_word(VMState& vm, PyObject* o, bool own_symbols) {
  if (std::optional<Value> v = word_of(vm, o, own_symbols)) return v;
  auto v = Value::from_py(o);
  if (v) return *v;
  std::move(v.error()).restore();
  return std::nullopt;
}

// One step of a walk as the loop takes it (exact_iter_next).
int dict_walk_word(VMState& vm, DictWalk* w, Value& out, Value* pair, bool own_symbols) {
  PyObject *key, *value;
  if (w->kind == WALK_ENUMERATE) {
    Py_ssize_t i;
    if (!enumerate_step(w, &value, i)) return 0;
    if (pair && word::fits_small_int(i)) [[likely]] {
      // The item alone held while it becomes a word, as the enumerate's
      // pair would hold it.
      Py_INCREF(value);
      std::optional<Value> v = walked_word(vm, value, own_symbols);
      Py_DECREF(value);
      if (!v) return -2;
      pair[0] = *v;
      pair[1] = Value::small_int(i);
      return 2;
    }
    w->pos = i;  // stepped again by the general body below
    PyObject* p = dict_walk_next(reinterpret_cast<PyObject*>(w));
    if (!p) return -2;
    std::optional<Value> v = walked_word(vm, p, own_symbols);
    Py_DECREF(p);
    if (!v) return -2;
    out = *v;
    return 1;
  }
  if (int r = dict_walk_step(w, &key, &value); r <= 0) return r < 0 ? -2 : 0;
  // Held while they become words, as the pair Python's iterator makes
  // would hold them.
  Py_INCREF(key);
  Py_INCREF(value);
  int given = -2;
  if (w->kind != WALK_ITEMS) {
    if (std::optional<Value> v = walked_word(vm, w->kind == WALK_KEYS ? key : value, own_symbols)) {
      out = *v;
      given = 1;
    }
  } else if (std::optional<Value> k; pair && (k = word_of(vm, key, own_symbols))) {
    if (std::optional<Value> v = word_of(vm, value, own_symbols)) {
      pair[0] = *v;
      pair[1] = *k;
      given = 2;
    } else {
      release(*k);
    }
  }
  if (given == -2 && w->kind == WALK_ITEMS) {
    // The pair itself, as Python's iterator gives it.
    if (PyObject* p = PyTuple_Pack(2, key, value)) {
      std::optional<Value> v = walked_word(vm, p, own_symbols);
      Py_DECREF(p);
      if (v) {
        out = *v;
        given = 1;
      }
    }
  }
  Py_DECREF(key);
  Py_DECREF(value);
  return given;
}

}  // namespace

std::optional<Value> exact_get_iter(Value obj, bool& same) {
  if (!obj.is(ValueTag::Object)) return std::nullopt;
  PyObject* o = ObjectTable::instance().peek(obj.handle());
  PyTypeObject* t = Py_TYPE(o);
  if (plain_iterator(t) || t == &PyEnum_Type || t == dict_walk_type) {
    same = true;
    return std::nullopt;
  }
  if (t == &PyDict_Type) return dict_walk(o, WALK_KEYS);
  if (t == &PyDictItems_Type || t == &PyDictKeys_Type || t == &PyDictValues_Type) {
    PyObject* d = reinterpret_cast<DictViewLayout*>(o)->dict;
    return dict_walk(d, t == &PyDictItems_Type ? WALK_ITEMS : t == &PyDictKeys_Type ? WALK_KEYS : WALK_VALUES);
  }
  if (t != &PySet_Type && t != &PyFrozenSet_Type && t != &PyUnicode_Type) return std::nullopt;
  PyObject* it = t->tp_iter(o);
  if (!it) {
    PyErr_Clear();
    return std::nullopt;
  }
  return Value::object(ObjectTable::instance().insert_attached(it));
}

std::optional<Value> exact_enumerate(Value obj, bool iterated) {
  if (!obj.is(ValueTag::Object)) return std::nullopt;
  PyObject* o = ObjectTable::instance().peek(obj.handle());
  PyTypeObject* t = Py_TYPE(o);
  if (iterated && (t == &PyList_Type || t == &PyTuple_Type)) return dict_walk(o, WALK_ENUMERATE);
  // Iterating these runs no code of the program.
  if (t != &PyList_Type && t != &PyTuple_Type && t != &PyUnicode_Type && t != &PyDict_Type && t != &PySet_Type &&
      t != &PyFrozenSet_Type && !plain_iterator(t))
    return std::nullopt;
  PyObject* e = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyEnum_Type), o);
  if (!e) {
    PyErr_Clear();
    return std::nullopt;
  }
  return Value::object(ObjectTable::instance().insert_attached(e));
}

namespace {

// An iterator's `item` as a word, its reference given up; none, with the
// error set, when it cannot be one: the iterator has stepped, so a failed
// conversion is this step's error.
[[gnu::always_inline]] inline std::optional<Value> stepped_word(VMState& vm, PyObject* item, bool own_symbols) {
  std::optional<Value> v = item_in_place(vm, item, own_symbols);
  if (v) {
    Py_DECREF(item);
    return v;
  }
  auto w = Value::from_py(item);
  Py_DECREF(item);
  if (!w) {
    std::move(w.error()).restore();
    return std::nullopt;
  }
  return *w;
}

}  // namespace

int exact_iter_next(VMState& vm, Value iterator, Value& out, Value* pair, bool own_symbols) {
  if (!iterator.is(ValueTag::Object)) return -1;
  PyObject* it = ObjectTable::instance().peek(iterator.handle());
  PyTypeObject* t = Py_TYPE(it);
  PyObject* item;
  if (t == dict_walk_type) return dict_walk_word(vm, reinterpret_cast<DictWalk*>(it), out, pair, own_symbols);
  if (EnumerateLayout* e = t == &PyEnum_Type ? plain_enumerate(it) : nullptr) {
    if (pair) {
      // `for i, x in enumerate(xs)`: the index and the item, no pair made.
      item = Py_TYPE(e->iterator)->tp_iternext(e->iterator);
      if (!item) return PyErr_Occurred() ? -2 : 0;
      std::optional<Value> v = stepped_word(vm, item, own_symbols);
      if (!v) return -2;
      pair[0] = *v;
      pair[1] = Value::small_int(e->index++);
      return 2;
    }
  } else if (!plain_iterator(t)) {
    return -1;
  }
  item = t->tp_iternext(it);
  if (!item) return PyErr_Occurred() ? -2 : 0;
  // `for k, v in d.items()`: the pair's items go straight onto the stack,
  // and the pair, released, is the one the iterator makes again.
  if (pair && pair_words(vm, item, pair, own_symbols)) {
    Py_DECREF(item);
    return 2;
  }
  std::optional<Value> v = stepped_word(vm, item, own_symbols);
  if (!v) return -2;
  out = *v;
  return 1;
}

namespace {

// An exact list or tuple of exact strs, as `str.join` takes without code.
bool strs_only(PyObject* o) {
  if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) return false;
  PyObject* const* items = PySequence_Fast_ITEMS(o);
  for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(o); i < n; ++i)
    if (!PyUnicode_CheckExact(items[i])) return false;
  return true;
}

// `str.join` as the type's own method table holds it.
PyCFunction str_join_function() {
  for (const PyMethodDef* m = PyUnicode_Type.tp_methods; m && m->ml_name; ++m)
    if (std::strcmp(m->ml_name, "join") == 0) return m->ml_meth;
  return nullptr;
}

PyCFunction str_split_function() {
  for (const PyMethodDef* m = PyUnicode_Type.tp_methods; m && m->ml_name; ++m)
    if (std::strcmp(m->ml_name, "split") == 0) return m->ml_meth;
  return nullptr;
}

// `s.split(sep)` of an exact ASCII str `s` and a one-character ASCII `sep`,
// cut into at most twelve parts: the list the C function makes, with the
// room it makes first (two more than the characters, twelve at most; one
// for an empty text), its parts new strs (the empty one and one of a single
// character the interpreter's own) or, with no `sep` in `s`, `s` itself.
// Null, no error set, for anything else, which the C function cuts.
PyObject* split_narrow(PyObject* s, PyObject* sep) {
  constexpr Py_ssize_t ROOM = 12;
  // `sep` may be anything the program passed (None, bytes): only a str's
  // state and length are read as such.
  if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s) || !PyUnicode_Check(sep) || !PyUnicode_IS_ASCII(sep) ||
      PyUnicode_GET_LENGTH(sep) != 1)
    return nullptr;
  const char* c = static_cast<const char*>(PyUnicode_DATA(s));
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const char ch = *static_cast<const char*>(PyUnicode_DATA(sep));
  Py_ssize_t cuts[ROOM];
  Py_ssize_t k = 0;
  for (Py_ssize_t j = 0; j < n; ++j)
    if (c[j] == ch) {
      if (k == ROOM - 1) return nullptr;
      cuts[k++] = j;
    }
  PyObject* list = PyList_New(n == 0 ? 1 : std::min(n + 2, ROOM));
  if (!list) {
    PyErr_Clear();
    return nullptr;
  }
  Py_ssize_t from = 0;
  for (Py_ssize_t i = 0; i <= k; ++i) {
    const Py_ssize_t to = i < k ? cuts[i] : n, m = to - from;
    PyObject* part = k == 0 ? Py_NewRef(s) : m == 1 ? PyUnicode_FromOrdinal(c[from]) : PyUnicode_New(m, 127);
    if (!part) {
      PyErr_Clear();
      Py_SET_SIZE(list, i);
      Py_DECREF(list);
      return nullptr;
    }
    if (k && m > 1) std::memcpy(PyUnicode_DATA(part), c + from, size_t(m));
    PyList_SET_ITEM(list, i, part);
    from = to + 1;
  }
  Py_SET_SIZE(list, k + 1);
  return list;
}

// `sep.join(seq)` of a Latin-1 str `sep` and an exact list or tuple of two
// or more Latin-1 strs (strs_only): the string the C function makes, copied
// here end to end without its general join of any widths. Null, no error
// set, for wider strings, fewer parts or a string that cannot be made.
PyObject* join_narrow(PyObject* sep, PyObject* seq) {
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  if (n < 2 || PyUnicode_KIND(sep) != PyUnicode_1BYTE_KIND) return nullptr;
  PyObject* const* items = PySequence_Fast_ITEMS(seq);
  const Py_ssize_t gap = PyUnicode_GET_LENGTH(sep);
  Py_ssize_t total;
  if (__builtin_mul_overflow(gap, n - 1, &total)) return nullptr;
  bool ascii = PyUnicode_IS_ASCII(sep);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* p = items[i];
    if (PyUnicode_KIND(p) != PyUnicode_1BYTE_KIND || __builtin_add_overflow(total, PyUnicode_GET_LENGTH(p), &total))
      return nullptr;
    ascii = ascii && PyUnicode_IS_ASCII(p);
  }
  PyObject* r = PyUnicode_New(total, ascii ? 127 : 255);
  if (!r) {
    PyErr_Clear();
    return nullptr;
  }
  char* to = static_cast<char*>(PyUnicode_DATA(r));
  const char* between = static_cast<const char*>(PyUnicode_DATA(sep));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i && gap) {
      if (gap == 1) *to = *between;
      else std::memcpy(to, between, size_t(gap));
      to += gap;
    }
    const Py_ssize_t m = PyUnicode_GET_LENGTH(items[i]);
    std::memcpy(to, PyUnicode_DATA(items[i]), size_t(m));
    to += m;
  }
  return r;
}

// exact_method_word's cases but the character-class tests of an ASCII str.
[[gnu::noinline]] std::optional<Value> method_word_rest(VMState& vm, const BuiltinMethodCache& method, PyObject* self,
                                                        const Value* args, uint32_t argc, bool own_symbols,
                                                        bool iterated) {
  switch (method.on_words) {
    case BuiltinMethodCache::LIST_POP: {
      // The last item, taken as the C function takes it when the list keeps
      // its memory (at least half of what it holds stays in use).
      auto* l = reinterpret_cast<PyListObject*>(self);
      Py_ssize_t after = Py_SIZE(l) - 1;
      if (argc != 0 || after < 1 || after < (l->allocated >> 1)) return std::nullopt;
      PyObject* item = l->ob_item[after];
      std::optional<Value> v = word_of(vm, item, own_symbols);
      if (!v) return std::nullopt;
      Py_SET_SIZE(l, after);
      // The list's reference: a word read by value frees an int or a float
      // here, which runs no code.
      Py_DECREF(item);
      return v;
    }
    case BuiltinMethodCache::STR_STARTSWITH:
    case BuiltinMethodCache::STR_ENDSWITH: {
      if (argc != 1 || !args[0].is(ValueTag::Object)) return std::nullopt;
      PyObject* affix = ObjectTable::instance().peek(args[0].handle());
      if (!PyUnicode_CheckExact(affix)) return std::nullopt;
      int direction = method.on_words == BuiltinMethodCache::STR_STARTSWITH ? -1 : 1;
      Py_ssize_t r = PyUnicode_Tailmatch(self, affix, 0, PY_SSIZE_T_MAX, direction);
      if (r < 0) {
        PyErr_Clear();
        return std::nullopt;
      }
      return Value::boolean(r != 0);
    }
    case BuiltinMethodCache::STR_ISDIGIT:
    case BuiltinMethodCache::STR_ISALPHA:
    case BuiltinMethodCache::STR_ISALNUM:
    case BuiltinMethodCache::STR_ISSPACE:
      // A str of another kind, or arguments (the ASCII strs' tests are
      // exact_method_word's): called as the others.
      [[fallthrough]];
    case BuiltinMethodCache::STR_OF_STRS:
    case BuiltinMethodCache::DICT_VIEW: {
      if (method.on_words == BuiltinMethodCache::DICT_VIEW && iterated && argc == 0) {
        // items, keys or values, by the first letter of the name
        char c = reinterpret_cast<PyMethodDescrObject*>(method.descr)->d_method->ml_name[0];
        if (std::optional<Value> w = dict_walk(self, c == 'i' ? WALK_ITEMS : c == 'k' ? WALK_KEYS : WALK_VALUES)) return w;
      }
      // Strs (for `join`, a list or tuple of strs) only: no code of the
      // program runs under these, so a failed call (out of memory) is
      // made again as written, which reports it.
      PyObject* argv[3];
      if (argc > 2) return std::nullopt;
      for (uint32_t i = 0; i < argc; ++i) {
        if (!args[i].is(ValueTag::Object)) return std::nullopt;
        argv[i] = ObjectTable::instance().peek(args[i].handle());
        if (!PyUnicode_CheckExact(argv[i]) && !(argc == 1 && method.direct == BuiltinMethodCache::ONE_ARG && strs_only(argv[i])))
          return std::nullopt;
      }
      static const PyCFunction JOIN = str_join_function();
      PyObject* r = nullptr;
      if (argc == 1 && method.direct == BuiltinMethodCache::ONE_ARG &&
          reinterpret_cast<PyCFunction>(method.function) == JOIN && !PyUnicode_CheckExact(argv[0]))
        r = join_narrow(self, argv[0]);
      static const PyCFunction SPLIT = str_split_function();
      if (argc == 1 && reinterpret_cast<PyCFunction>(method.function) == SPLIT)
        r = split_narrow(self, argv[0]);
      if (r) return Value::object(ObjectTable::instance().insert_attached(r));
      switch (method.direct) {
        case BuiltinMethodCache::NO_ARGS:
          if (argc != 0) return std::nullopt;
          r = reinterpret_cast<PyCFunction>(method.function)(self, nullptr);
          break;
        case BuiltinMethodCache::ONE_ARG:
          if (argc != 1) return std::nullopt;
          r = reinterpret_cast<PyCFunction>(method.function)(self, argv[0]);
          break;
        case BuiltinMethodCache::FASTCALL:
          r = reinterpret_cast<PyCFunctionFast>(method.function)(self, argv, Py_ssize_t(argc));
          break;
        case BuiltinMethodCache::FASTCALL_KEYWORDS:
          r = reinterpret_cast<PyCFunctionFastWithKeywords>(method.function)(self, argv, Py_ssize_t(argc), nullptr);
          break;
        case BuiltinMethodCache::NONE: return std::nullopt;
      }
      if (!r) {
        PyErr_Clear();
        return std::nullopt;
      }
      PyTypeObject* t = Py_TYPE(r);
      if (t == &PyUnicode_Type || t == &PyList_Type || t == &PyDictItems_Type || t == &PyDictKeys_Type ||
          t == &PyDictValues_Type)
        return Value::object(ObjectTable::instance().insert_attached(r));
      std::optional<Value> v = word_of(vm, r, own_symbols);
      Py_DECREF(r);
      return v;
    }
    case BuiltinMethodCache::ON_WORDS_NONE: break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Value> exact_method_word(VMState& vm, const BuiltinMethodCache& method, PyObject* self,
                                       const Value* args, uint32_t argc, bool own_symbols, bool iterated) {
  // A character-class test of an ASCII str (a character just read from a
  // line, most often) apart from the other cases, saving no register: on
  // its bytes, as the C function tests every character. In ASCII only the
  // ten digits are digits and the letters letters, and the space test reads
  // the table that function reads. An empty str passes none of them.
  const uint8_t test = method.on_words;
  if (test - uint8_t(BuiltinMethodCache::STR_ISDIGIT) < 4u && argc == 0 && PyUnicode_IS_ASCII(self)) [[likely]] {
    const Py_UCS1* c = PyUnicode_1BYTE_DATA(self);
    Py_ssize_t n = PyUnicode_GET_LENGTH(self), i = 0;
    switch (test) {
      case BuiltinMethodCache::STR_ISDIGIT: while (i < n && Py_ISDIGIT(c[i])) ++i; break;
      case BuiltinMethodCache::STR_ISALPHA: while (i < n && Py_ISALPHA(c[i])) ++i; break;
      case BuiltinMethodCache::STR_ISALNUM: while (i < n && Py_ISALNUM(c[i])) ++i; break;
      default: while (i < n && Py_UNICODE_ISSPACE(c[i])) ++i; break;
    }
    return Value::boolean(n > 0 && i == n);
  }
  return method_word_rest(vm, method, self, args, argc, own_symbols, iterated);
}

}  // namespace ombrel
