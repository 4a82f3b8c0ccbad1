// Calls of the everyday builtins (`str(x)`, `int(s)`, `len(xs)`, `abs(n)`,
// `isinstance(v, T)`, ...) made the way CPython's own specialised calls make
// them: straight to the operation that calling the builtin with these
// arguments runs, with no trip through the callee's call protocol and its
// argument parsing, and numbers, booleans and strings made without a
// Python object in between where the answer is known.
// `sorted(xs, key=f)` of a VM function makes its keys in one run of `f`.
#include <Python.h>

#include <array>
#include <bit>
#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/value/object_table.hpp"
#include "engine/src/value/py_list.hpp"
#include "engine/src/vm/dispatch/call_support.hpp"
#include "engine/src/vm/dispatch/format_words.hpp"
#include "engine/src/vm/dispatch/number_keys.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "engine/src/vm/state/py_classes.hpp"

namespace ombrel {

namespace {

// The builtins taken here. Each is known by its entry in the builtins
// module's method table, which every function object `builtins` binds
// points into: one subtraction tells a callee apart from all of them, and a
// program or Python that binds the name to something else calls that as
// usual. The numbers of arguments each takes are direct_builtin_fits'.
struct Known {
  DirectBuiltin kind;
  const char* name;
};
constexpr Known KNOWN[] = {
    {DirectBuiltin::Len, "len"}, {DirectBuiltin::Abs, "abs"}, {DirectBuiltin::Repr, "repr"},
    {DirectBuiltin::IsInstance, "isinstance"}, {DirectBuiltin::Min, "min"}, {DirectBuiltin::Max, "max"},
    {DirectBuiltin::Sum, "sum"},
};

struct KnownTable {
  uintptr_t methods = 0;  // the builtins module's method table
  size_t count = 0;       // its entries
  std::array<uint8_t, 128> known{};  // by entry: 1 + the index in KNOWN, or 0
  bool ready = false;
};

KnownTable known;

// Filled under the interpreter lock on first use; out of line, so that a
// call site's test of its callee stays a few instructions.
[[gnu::cold, gnu::noinline]] const KnownTable& fill_known_table() {
  KnownTable& k = known;
  k.ready = true;
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed
  PyObject* len = builtins ? PyDict_GetItemString(builtins, "len") : nullptr;
  PyObject* module = len && PyCFunction_Check(len) ? PyCFunction_GET_SELF(len) : nullptr;
  PyModuleDef* def = module && PyModule_Check(module) ? PyModule_GetDef(module) : nullptr;
  if (!def || !def->m_methods) return k;
  const PyMethodDef* m = def->m_methods;
  size_t n = 0;
  while (m[n].ml_name) ++n;
  if (n > k.known.size()) return k;
  for (size_t i = 0; i < std::size(KNOWN); ++i)
    for (size_t j = 0; j < n; ++j)
      if (std::string_view(m[j].ml_name) == KNOWN[i].name) k.known[j] = uint8_t(i + 1);
  k.methods = reinterpret_cast<uintptr_t>(m);
  k.count = n;
  return k;
}

inline const KnownTable& known_table() {
  if (!known.ready) [[unlikely]]
    return fill_known_table();
  return known;
}

// The object an argument word holds, as a new reference (null with the
// Python error set when it cannot be made).
PyObject* argument_object(Value v) {
  if (v.is(ValueTag::Object)) return Py_NewRef(ObjectTable::instance().peek(v.handle()));
  return v.to_py();
}

// A result pushed as the loop pushes what a call returns: small integers,
// floats and booleans as words, strings and builtin containers into the
// object table, anything else converted as any value from Python is.
Step push_owned(VMState& vm, Frame& f, PyObject* owned) {
  PyTypeObject* t = Py_TYPE(owned);
  // A compact int has one digit: always a small integer.
  if (t == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(owned))) {
    Value v = Value::small_int(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(owned)));
    Py_DECREF(owned);
    f.stack.push(v);
    return Step::Next;
  }
  if (t == &PyFloat_Type) {
    Value v = Value::from_double(PyFloat_AS_DOUBLE(owned));
    Py_DECREF(owned);
    f.stack.push(v);
    return Step::Next;
  }
  if (t == &PyUnicode_Type || t == &PyList_Type || t == &PyTuple_Type || t == &PyDict_Type) {
    f.stack.push(Value::object(ObjectTable::instance().insert_attached(owned)));
    return Step::Next;
  }
  return push_new_object(vm, owned);
}

// `repr(s)` of an exact ASCII str as Python writes it: in single quotes,
// or double ones when the text holds a single quote and no double one; the
// quote, backslashes, tabs, newlines and returns escaped, other control
// characters and DEL as `\xNN`. Null, no error set, for other texts (whose
// printable characters Python looks up) or a string that cannot be made.
PyObject* ascii_str_repr(PyObject* s) {
  if (!PyUnicode_IS_ASCII(s)) return nullptr;
  const Py_UCS1* c = PyUnicode_1BYTE_DATA(s);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  Py_ssize_t extra = 0, singles = 0, doubles = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS1 ch = c[i];
    if (ch == '\'' ) ++singles;
    else if (ch == '"') ++doubles;
    else if (ch == '\\' || ch == '\t' || ch == '\n' || ch == '\r') ++extra;
    else if (ch < ' ' || ch == 0x7f) extra += 3;
  }
  char quote = '\'';
  if (singles) {
    if (doubles) extra += singles;
    else quote = '"';
  }
  PyObject* r = PyUnicode_New(n + 2 + extra, 127);
  if (!r) {
    PyErr_Clear();
    return nullptr;
  }
  char* out = static_cast<char*>(PyUnicode_DATA(r));
  *out++ = quote;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const char ch = char(c[i]);
    if (ch == quote || ch == '\\') {
      *out++ = '\\';
      *out++ = ch;
    } else if (ch == '\t' || ch == '\n' || ch == '\r') {
      *out++ = '\\';
      *out++ = ch == '\t' ? 't' : ch == '\n' ? 'n' : 'r';
    } else if (ch < ' ' || ch == 0x7f) {
      *out++ = '\\';
      *out++ = 'x';
      *out++ = Py_hexdigits[(ch >> 4) & 0xf];
      *out++ = Py_hexdigits[ch & 0xf];
    } else {
      *out++ = ch;
    }
  }
  *out = quote;
  return r;
}

// What the builtin gives for the arguments (borrowed): a new reference, or
// null with the Python error set.
PyObject* run_builtin(DirectBuiltin kind, PyObject* const* args) {
  switch (kind) {
    case DirectBuiltin::Str: return PyObject_Str(args[0]);
    case DirectBuiltin::Int: return PyNumber_Long(args[0]);
    case DirectBuiltin::Float: return PyNumber_Float(args[0]);
    case DirectBuiltin::Repr: return PyObject_Repr(args[0]);
    case DirectBuiltin::Abs: return PyNumber_Absolute(args[0]);
    case DirectBuiltin::Bool: {
      int t = PyObject_IsTrue(args[0]);
      return t < 0 ? nullptr : Py_NewRef(t ? Py_True : Py_False);
    }
    case DirectBuiltin::Len: {
      Py_ssize_t n = PyObject_Size(args[0]);
      return n < 0 ? nullptr : PyLong_FromSsize_t(n);
    }
    case DirectBuiltin::IsInstance: {
      int r = PyObject_IsInstance(args[0], args[1]);
      return r < 0 ? nullptr : Py_NewRef(r ? Py_True : Py_False);
    }
    case DirectBuiltin::Min:
    case DirectBuiltin::Max:
    case DirectBuiltin::Sum:
    case DirectBuiltin::None: break;
  }
  PyErr_SetString(PyExc_SystemError, "no such direct builtin");
  return nullptr;
}

// The ValueError `int(s)` raises for an exact str that cannot be a decimal
// integer, made without the Python exception: a loop parsing tokens catches
// it on every bad one, and CPython's formatting of it costs several times the
// rest of the catch. Taken only where the text is certain: a character no
// literal holds, and a repr short enough not to be cut (the message keeps
// 200 characters of it). Anything else asks Python.
std::optional<VmError> certain_int_failure(PyObject* s) {
  if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s)) return std::nullopt;
  const std::string_view text(static_cast<const char*>(PyUnicode_DATA(s)), size_t(PyUnicode_GET_LENGTH(s)));
  if (text.find_first_not_of("0123456789_+- ") == std::string_view::npos) return std::nullopt;
  // Kept as the str a handler binding it reads, as a message Python gave is.
  PyObject* m = with_plain_repr("invalid literal for int() with base 10: ", s, 120);
  if (!m) return std::nullopt;
  VmError e = VmError::simple(VmError::Kind::ValueError);
  e.unread = UnreadText(m);
  return e;
}

// The ValueError `float(s)` raises for an exact str that cannot be a
// float, made as certain_int_failure makes int's: only for a character no
// float text holds in any spelling (digits, a point, signs, an exponent,
// underscores, spaces, and the letters of "inf", "infinity" and "nan", in
// either case), and a repr written plainly; Python's text is the repr in
// full.
std::optional<VmError> certain_float_failure(PyObject* s) {
  if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s)) return std::nullopt;
  const std::string_view text(static_cast<const char*>(PyUnicode_DATA(s)), size_t(PyUnicode_GET_LENGTH(s)));
  if (text.find_first_not_of("0123456789.+-_eEiInNfFtTyYaA \t\n\v\f\r\x1c\x1d\x1e\x1f") == std::string_view::npos)
    return std::nullopt;
  PyObject* m = with_plain_repr("could not convert string to float: ", s, 120);
  if (!m) return std::nullopt;
  VmError e = VmError::simple(VmError::Kind::ValueError);
  e.unread = UnreadText(m);
  return e;
}

// `int(s)` of an exact str that is only ASCII digits, a sign before them
// at most, few enough to be a small integer: the number, read as Python
// reads it (leading zeros included). None for anything else (spaces,
// underscores, other digits, longer texts), which Python reads.
std::optional<int64_t> short_decimal(PyObject* s) {
  if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s)) return std::nullopt;
  const auto* c = static_cast<const unsigned char*>(PyUnicode_DATA(s));
  Py_ssize_t n = PyUnicode_GET_LENGTH(s), i = 0;
  bool negative = false;
  if (n > 0 && (c[0] == '-' || c[0] == '+')) negative = c[i++] == '-';
  if (i == n || n - i > 13) return std::nullopt;  // 13 digits stay below 2**46
  int64_t v = 0;
  for (; i < n; ++i) {
    unsigned d = unsigned(c[i]) - '0';
    if (d > 9) return std::nullopt;
    v = v * 10 + d;
  }
  return negative ? -v : v;
}

// `float(s)` of an exact str that is only ASCII digits with a point among
// or around them, a sign before them at most: the double Python reads,
// both reading to the nearest. None for anything else (spaces,
// underscores, exponents, names, other digits, long texts), which Python
// reads.
std::optional<double> short_float(PyObject* s) {
  if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s)) return std::nullopt;
  const char* c = static_cast<const char*>(PyUnicode_DATA(s));
  const char* end = c + PyUnicode_GET_LENGTH(s);
  if (end - c > 40) return std::nullopt;
  bool negative = false;
  if (c < end && (*c == '-' || *c == '+')) negative = *c++ == '-';
  // from_chars would take an exponent, "inf" or "nan" too; only digits
  // and one point are kept here.
  bool digits = false, point = false;
  for (const char* p = c; p < end; ++p) {
    if (*p >= '0' && *p <= '9') digits = true;
    else if (*p == '.' && !point) point = true;
    else return std::nullopt;
  }
  if (!digits) return std::nullopt;
  double v;
  auto [ptr, ec] = std::from_chars(c, end, v, std::chars_format::fixed);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return negative ? -v : v;
}

}  // namespace

PyObject* decimal_text(int64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  Py_ssize_t len = end - digits;
  PyObject* s = PyUnicode_New(len, 127);
  if (s) std::memcpy(PyUnicode_1BYTE_DATA(s), digits, size_t(len));
  return s;
}

namespace {

// A number word as the builtins order it: small integers and booleans
// exactly, floats as doubles (a small integer is exact as a double too).
struct Number {
  bool integral;
  int64_t i;
  double d;
};

inline bool number_of(Value v, Number& n) {
  uint64_t w = v.bits();
  if (word::is_double(w)) {
    n = {false, 0, v.as_double()};
    return true;
  }
  if (word::has_tag(w, unsigned(ValueTag::Int))) {
    n = {true, v.as_int(), 0};
    return true;
  }
  if (word::has_tag(w, unsigned(ValueTag::Bool))) {
    n = {true, int64_t(w & 1), 0};
    return true;
  }
  return false;
}

// `a < b` as Python compares these numbers (a NaN is less and greater than
// nothing).
inline bool less(const Number& a, const Number& b) {
  if (a.integral && b.integral) return a.i < b.i;
  return (a.integral ? double(a.i) : a.d) < (b.integral ? double(b.i) : b.d);
}

// An item of an exact list or tuple as a number word: exact ints of one
// digit and exact floats.
inline bool item_number(PyObject* o, Number& n, Value& word) {
  PyTypeObject* t = Py_TYPE(o);
  if (t == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) {
    int64_t v = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o));
    n = {true, v, 0};
    word = Value::small_int(v);
    return true;
  }
  if (t == &PyFloat_Type) {
    n = {false, 0, PyFloat_AS_DOUBLE(o)};
    word = Value::from_double(n.d);
    return true;
  }
  return false;
}

// The items of an exact list or tuple (borrowed), or false.
inline bool exact_items(Value v, PyObject* const*& items, Py_ssize_t& n) {
  if (!v.is(ValueTag::Object)) return false;
  PyObject* o = ObjectTable::instance().peek(v.handle());
  if (PyList_CheckExact(o)) {
    items = reinterpret_cast<PyListObject*>(o)->ob_item;
    n = PyList_GET_SIZE(o);
    return true;
  }
  if (PyTuple_CheckExact(o)) {
    items = reinterpret_cast<PyTupleObject*>(o)->ob_item;
    n = PyTuple_GET_SIZE(o);
    return true;
  }
  return false;
}

// `min` (`max`): the first of the arguments no other is less (greater)
// than, as the builtin keeps the first it finds; over one exact list or
// tuple, its items. Numbers only; an empty sequence is the call's error.
bool extreme(bool max, const Value* args, uint32_t argc, Value& out) {
  Number best, n;
  if (argc == 1) {
    PyObject* const* items;
    Py_ssize_t count;
    Value word, best_word;
    if (!exact_items(args[0], items, count) || count == 0 || !item_number(items[0], best, best_word)) return false;
    for (Py_ssize_t i = 1; i < count; ++i) {
      if (!item_number(items[i], n, word)) return false;
      if (max ? less(best, n) : less(n, best)) {
        best = n;
        best_word = word;
      }
    }
    out = best_word;
    return true;
  }
  uint32_t at = 0;
  if (!number_of(args[0], best)) return false;
  for (uint32_t i = 1; i < argc; ++i) {
    if (!number_of(args[i], n)) return false;
    if (max ? less(best, n) : less(n, best)) {
      best = n;
      at = i;
    }
  }
  out = args[at];
  return true;
}

// The Python type of the object a word stands for, when that type is one
// of the exact builtin types whose instances report it as their class; null
// for anything else (a struct, a user's object, a subclass), which only
// the call as written may answer.
[[gnu::always_inline]] inline PyTypeObject* plain_type_of(Value v) {
  if (v.is(ValueTag::Nil)) return Py_TYPE(Py_None);
  PyTypeObject* t = word_type(v);
  if (!t || !v.is(ValueTag::Object)) return t;
  return t == &PyUnicode_Type || t == &PyList_Type || t == &PyDict_Type || t == &PyTuple_Type ||
                 t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || t == &PySet_Type ||
                 t == &PyFrozenSet_Type || t == &PyBytes_Type || t == &PyComplex_Type || t == Py_TYPE(Py_None)
             ? t
             : nullptr;
}

// Whether plain type `t` (plain_type_of's) is class `c` or one derived
// from it. The MRO of each but bool is the type and `object`: the answer
// is then read off the two types without walking it.
inline bool plain_subtype(PyTypeObject* t, PyTypeObject* c) {
  if (t == c || c == &PyBaseObject_Type) return true;
  return PyTuple_GET_SIZE(t->tp_mro) != 2 && PyType_IsSubtype(t, c);
}

// `isinstance` of a plain type's instance: 1 or 0, -1 when `cls` is not a
// class whose metaclass is `type` itself, or an exact tuple of such (only
// those check the type alone, with no `__instancecheck__` to run).
int plain_isinstance(PyTypeObject* t, PyObject* cls) {
  if (Py_IS_TYPE(cls, &PyType_Type))
    return plain_subtype(t, reinterpret_cast<PyTypeObject*>(cls));
  if (!PyTuple_CheckExact(cls)) return -1;
  Py_ssize_t n = PyTuple_GET_SIZE(cls);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!Py_IS_TYPE(PyTuple_GET_ITEM(cls, i), &PyType_Type)) return -1;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (plain_subtype(t, reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(cls, i)))) return 1;
  }
  return 0;
}

// The size `len` gives an exact builtin container or str; -1 otherwise.
Py_ssize_t plain_size(Value v) {
  if (!v.is(ValueTag::Object)) return -1;
  PyObject* o = ObjectTable::instance().peek(v.handle());
  PyTypeObject* t = Py_TYPE(o);
  if (t == &PyList_Type) return PyList_GET_SIZE(o);
  if (t == &PyUnicode_Type) return PyUnicode_GET_LENGTH(o);
  if (t == &PyDict_Type) return PyDict_GET_SIZE(o);
  if (t == &PyTuple_Type) return PyTuple_GET_SIZE(o);
  if (t == &PySet_Type || t == &PyFrozenSet_Type) return PySet_GET_SIZE(o);
  if (t == &PyBytes_Type) return PyBytes_GET_SIZE(o);
  return -1;
}

constexpr int64_t SMALL_LIMIT = int64_t(1) << 46;  // small integers lie in [-limit, limit)

}  // namespace

bool isinstance_of_classes(Value v, PyObject* const* classes, uint32_t n, Value& out) {
  PyTypeObject* t = plain_type_of(v);
  if (!t) return false;
  // In turn, as Python tries them: one a plain `type` made runs no
  // `__instancecheck__`, and the first that holds ends the test.
  for (uint32_t i = 0; i < n; ++i) {
    if (!Py_IS_TYPE(classes[i], &PyType_Type)) return false;
    if (plain_subtype(t, reinterpret_cast<PyTypeObject*>(classes[i]))) {
      out = Value::boolean(true);
      return true;
    }
  }
  out = Value::boolean(false);
  return true;
}

void isinstance_word_answers(PyObject* cls, int8_t (&kinds)[16]) {
  std::fill(std::begin(kinds), std::end(kinds), ISINSTANCE_UNKNOWN);
  const std::pair<unsigned, PyTypeObject*> words[] = {{unsigned(ValueTag::Int), &PyLong_Type},
                                                      {unsigned(ValueTag::BigInt), &PyLong_Type},
                                                      {unsigned(ValueTag::Bool), &PyBool_Type},
                                                      {ISINSTANCE_DOUBLE, &PyFloat_Type}};
  int8_t answers[16];
  for (auto [k, t] : words) {
    int r = plain_isinstance(t, cls);
    if (r < 0) return;
    answers[k] = int8_t(r);
  }
  for (auto [k, t] : words) kinds[k] = answers[k];
  if (Py_IS_TYPE(cls, &PyType_Type)) kinds[unsigned(ValueTag::Object)] = ISINSTANCE_TYPE;
}

bool word_builtin(DirectBuiltin kind, const Value* args, uint32_t argc, Value& out) {
  // `min(a + 1, b, c)` and the like, unrolled for their usual counts.
  if (kind == DirectBuiltin::Min || kind == DirectBuiltin::Max) {
    const bool max = kind == DirectBuiltin::Max;
    if (argc == 3 ? extreme_of_words(max, args, 3, out) : argc == 2 && extreme_of_words(max, args, 2, out))
      return true;
  }
  Value arg = args[0];
  uint64_t w = arg.bits();
  switch (kind) {
    case DirectBuiltin::Min:
    case DirectBuiltin::Max: return extreme(kind == DirectBuiltin::Max, args, argc, out);
    case DirectBuiltin::IsInstance: {
      PyTypeObject* t = plain_type_of(arg);
      if (!t || !args[1].is(ValueTag::Object)) return false;
      int r = plain_isinstance(t, ObjectTable::instance().peek(args[1].handle()));
      if (r < 0) return false;
      out = Value::boolean(r != 0);
      return true;
    }
    case DirectBuiltin::Len: {
      Py_ssize_t n = plain_size(arg);
      if (n < 0) return false;
      out = Value::small_int(n);
      return true;
    }
    case DirectBuiltin::Abs:
      if (word::is_double(w)) {
        out = Value::from_double(std::fabs(arg.as_double()));
        return true;
      }
      if (word::has_tag(w, unsigned(ValueTag::Int)) && arg.as_int() > -SMALL_LIMIT) {
        out = Value::small_int(arg.as_int() < 0 ? -arg.as_int() : arg.as_int());
        return true;
      }
      if (word::has_tag(w, unsigned(ValueTag::Bool))) {
        out = Value::small_int(int64_t(w & 1));
        return true;
      }
      return false;
    case DirectBuiltin::Int:
      if (word::has_tag(w, unsigned(ValueTag::Int))) {
        out = arg;
        return true;
      }
      // A short decimal text (short_decimal); any other object is the call's.
      if (word::has_tag(w, unsigned(ValueTag::Object))) {
        std::optional<int64_t> n = short_decimal(ObjectTable::instance().peek(arg.handle()));
        if (n) out = Value::small_int(*n);
        return n.has_value();
      }
      if (word::has_tag(w, unsigned(ValueTag::Bool))) {
        out = Value::small_int(int64_t(w & 1));
        return true;
      }
      if (word::is_double(w)) {
        double t = std::trunc(arg.as_double());
        // NaN and the infinities fail as the call says; larger values are
        // big integers, made by the call.
        if (!(t > -double(SMALL_LIMIT) && t < double(SMALL_LIMIT))) return false;
        out = Value::small_int(int64_t(t));
        return true;
      }
      return false;
    case DirectBuiltin::Float:
      if (word::is_double(w)) {
        out = arg;
        return true;
      }
      if (word::has_tag(w, unsigned(ValueTag::Object))) {
        std::optional<double> x = short_float(ObjectTable::instance().peek(arg.handle()));
        if (x) out = Value::from_double(*x);
        return x.has_value();
      }
      if (word::has_tag(w, unsigned(ValueTag::Int))) {
        out = Value::from_double(double(arg.as_int()));
        return true;
      }
      if (word::has_tag(w, unsigned(ValueTag::Bool))) {
        out = Value::from_double(double(w & 1));
        return true;
      }
      return false;
    case DirectBuiltin::Bool:
      if (word::is_double(w)) {
        out = Value::boolean(arg.as_double() != 0.0);
        return true;
      }
      if (word::has_tag(w, unsigned(ValueTag::Int))) {
        out = Value::boolean(arg.as_int() != 0);
        return true;
      }
      if (word::has_tag(w, unsigned(ValueTag::Bool))) {
        out = arg;
        return true;
      }
      if (word::has_tag(w, unsigned(ValueTag::Nil))) {
        out = Value::boolean(false);
        return true;
      }
      if (Py_ssize_t n = plain_size(arg); n >= 0) {
        out = Value::boolean(n != 0);
        return true;
      }
      return false;
    case DirectBuiltin::Sum: {
      PyObject* const* items;
      Py_ssize_t count;
      if (!exact_items(arg, items, count)) return false;
      int64_t total = 0;
      for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* o = items[i];
        // Compact ints only: their sum cannot overflow 64 bits here.
        if (Py_TYPE(o) != &PyLong_Type || !PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o)))
          return false;
        total += PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o));
      }
      if (total < -SMALL_LIMIT || total >= SMALL_LIMIT) return false;
      out = Value::small_int(total);
      return true;
    }
    case DirectBuiltin::Str:
    case DirectBuiltin::Repr:
    case DirectBuiltin::None: return false;
  }
  return false;
}

DirectBuiltin direct_builtin_named(PyObject* callee) {
  if (callee == reinterpret_cast<PyObject*>(&PyUnicode_Type)) return DirectBuiltin::Str;
  if (callee == reinterpret_cast<PyObject*>(&PyLong_Type)) return DirectBuiltin::Int;
  if (callee == reinterpret_cast<PyObject*>(&PyFloat_Type)) return DirectBuiltin::Float;
  if (callee == reinterpret_cast<PyObject*>(&PyBool_Type)) return DirectBuiltin::Bool;
  if (!PyCFunction_CheckExact(callee)) return DirectBuiltin::None;
  const KnownTable& k = known_table();
  uintptr_t at = reinterpret_cast<uintptr_t>(reinterpret_cast<PyCFunctionObject*>(callee)->m_ml) - k.methods;
  if (at % sizeof(PyMethodDef) || at / sizeof(PyMethodDef) >= k.count) return DirectBuiltin::None;
  uint8_t i = k.known[at / sizeof(PyMethodDef)];
  return i ? KNOWN[i - 1].kind : DirectBuiltin::None;
}

DirectBuiltin direct_builtin_of(PyObject* callee, uint32_t argc) {
  DirectBuiltin kind = direct_builtin_named(callee);
  return direct_builtin_fits(kind, argc) ? kind : DirectBuiltin::None;
}

Step call_direct_builtin(VMState& vm, VMHost& host, DirectBuiltin kind, uint32_t argc) {
  Frame& f = vm.current();
  const uint32_t n = f.stack.size(), below = n - argc - 1;
  Value words[3];
  for (uint32_t i = 0; i <= argc; ++i) words[i] = f.stack[below + i];
  Value arg = words[1];
  // Answers known from the word alone: no object is made or called.
  if (argc == 1) {
    uint64_t w = arg.bits();
    std::optional<Value> known;
    if (kind == DirectBuiltin::Int && word::has_tag(w, unsigned(ValueTag::Int))) known = arg;
    else if (kind == DirectBuiltin::Float && word::is_double(w)) known = arg;
    else if (kind == DirectBuiltin::Abs && word::has_tag(w, unsigned(ValueTag::Int)) && arg.as_int() > -(int64_t(1) << 46))
      known = Value::small_int(arg.as_int() < 0 ? -arg.as_int() : arg.as_int());
    else if (kind == DirectBuiltin::Abs && word::is_double(w))
      known = Value::from_double(std::fabs(std::bit_cast<double>(w)));
    if (known) {
      f.stack.set_size(below);
      release(words[0]);
      f.stack.push(*known);
      return Step::Next;
    }
    const bool text = kind == DirectBuiltin::Str || kind == DirectBuiltin::Repr;
    if (text && (word::has_tag(w, unsigned(ValueTag::Int)) || word::is_double(w))) {
      PyObject* s = word::is_double(w) ? float_text(arg.as_double()) : decimal_text(arg.as_int());
      if (!s) return fail(vm, vm_error_from_pyerr());
      f.stack.set_size(below);
      release(words[0]);
      return push_owned(vm, f, s);
    }
    // `str(s)` of an exact str is the str itself; `repr(s)` of an ASCII one
    // is written here.
    if (text && arg.is(ValueTag::Object)) {
      PyObject* o = ObjectTable::instance().peek(arg.handle());
      if (PyUnicode_CheckExact(o))
        if (PyObject* s = kind == DirectBuiltin::Str ? Py_NewRef(o) : ascii_str_repr(o)) {
          f.stack.set_size(below);
          release(words[0]);
          release(arg);
          return push_owned(vm, f, s);
        }
    }
  }
  // A text that is no number at all fails with its message written here.
  if (argc == 1 && (kind == DirectBuiltin::Int || kind == DirectBuiltin::Float) && arg.is(ValueTag::Object)) {
    PyObject* s = ObjectTable::instance().peek(arg.handle());
    std::optional<VmError> e = kind == DirectBuiltin::Int ? certain_int_failure(s) : certain_float_failure(s);
    if (e) {
      f.stack.set_size(below);
      for (uint32_t i = 0; i <= argc; ++i) release(words[i]);
      return fail(vm, std::move(*e));
    }
  }
  PyObject* args[2] = {};
  for (uint32_t i = 0; i < argc; ++i) {
    if (!(args[i] = argument_object(words[1 + i]))) {
      VmError e = vm_error_from_pyerr();
      for (uint32_t k = 0; k < i; ++k) Py_DECREF(args[k]);
      return fail(vm, std::move(e));
    }
  }
  // The words leave the stack before the call, which may run the VM again
  // (a struct's `__str__`), and keep what they hold until it returns.
  f.stack.set_size(below);
  uint64_t generation = globals_generation.load(std::memory_order_relaxed);
  PyObject* r = run_builtin(kind, args);
  for (uint32_t i = 0; i < argc; ++i) Py_DECREF(args[i]);
  Frame& cur = vm.current();
  Step s;
  if (!r) {
    s = fail(vm, vm_error_from_pyerr());
  } else {
    s = push_owned(vm, cur, r);
  }
  for (uint32_t i = 0; i <= argc; ++i) release(words[i]);
  if (s != Step::Fail && globals_generation.load(std::memory_order_relaxed) != generation)
    refresh_module_variables(vm, host);
  return s;
}

// --- sorted(xs, key=f) ------------------------------------------------------------------

namespace {

// Python's builtin `sorted`, the one a program reaches by that name unless
// it binds the name to something else; null, no error set, when the
// builtins module holds no such function. Looked up once, under the
// interpreter lock (a lock of our own held across the lookup could meet a
// thread waiting for the interpreter's).
PyObject* builtin_sorted() {
  static PyObject* sorted = nullptr;
  static bool looked = false;
  if (looked) [[likely]]
    return sorted;
  py::Owned name = py::Owned::steal(PyUnicode_FromString("builtins"));
  py::Owned module = name ? py::Owned::steal(PyImport_GetModule(name.get())) : py::Owned();
  py::Owned s = module ? py::Owned::steal(PyObject_GetAttrString(module.get(), "sorted")) : py::Owned();
  PyErr_Clear();
  looked = true;
  // Only the function itself, not whatever stands in for it there now.
  if (s && PyCFunction_Check(s.get()) && PyCFunction_GET_SELF(s.get()) == module.get() &&
      std::strcmp(reinterpret_cast<PyCFunctionObject*>(s.get())->m_ml->ml_name, "sorted") == 0)
    sorted = s.release();  // kept for the process
  return sorted;
}

// Iterables whose items come out without running any code of the program:
// listing them first, as `sorted` does, changes nothing it could see.
bool lists_quietly(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  return t == &PyList_Type || t == &PyTuple_Type || t == &PyDict_Type || t == &PyDictKeys_Type ||
         t == &PyRange_Type || t == &PyUnicode_Type || t == &PySet_Type || t == &PyFrozenSet_Type;
}

// The keys made before a sort, handed to it in place of the key function:
// the key of the next item, whatever the item, in the order the sort asks
// for them (it asks once per item, in order). Called straight, without a
// bound method's frame checks: the sort calls it once per item.
struct KeysInOrder {
  PyObject_HEAD
  vectorcallfunc call;
  PyObject* keys;  // an exact list, owned
  Py_ssize_t next;
};

PyObject* next_key(PyObject* self, PyObject* const*, size_t, PyObject*) {
  auto* o = reinterpret_cast<KeysInOrder*>(self);
  if (o->next >= PyList_GET_SIZE(o->keys)) [[unlikely]]
    return py::raise(PyExc_RuntimeError, "sort asked for more keys than items"), nullptr;
  return Py_NewRef(PyList_GET_ITEM(o->keys, o->next++));
}

void keys_in_order_dealloc(PyObject* self) {
  PyTypeObject* t = Py_TYPE(self);
  Py_XDECREF(reinterpret_cast<KeysInOrder*>(self)->keys);
  PyObject_Free(self);
  Py_DECREF(t);
}

PyMemberDef KEYS_IN_ORDER_MEMBERS[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(KeysInOrder, call), Py_READONLY, nullptr}, {}};
PyType_Slot KEYS_IN_ORDER_SLOTS[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&keys_in_order_dealloc)},
                                     {Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
                                     {Py_tp_members, KEYS_IN_ORDER_MEMBERS},
                                     {0, nullptr}};
PyType_Spec KEYS_IN_ORDER_SPEC = {"ombrel._engine.KeysInOrder", sizeof(KeysInOrder), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                  KEYS_IN_ORDER_SLOTS};

// A new KeysInOrder over `keys` (the reference is taken); null with the
// Python error set.
PyObject* keys_in_order(py::Owned keys) {
  // Made once, under the interpreter lock (as builtin_sorted's lookup).
  static PyObject* type = nullptr;
  if (!type) [[unlikely]]
    type = PyType_FromSpec(&KEYS_IN_ORDER_SPEC);  // kept for the process
  if (!type) return nullptr;
  auto* o = PyObject_New(KeysInOrder, reinterpret_cast<PyTypeObject*>(type));
  if (!o) return nullptr;  // the instance holds its heap type
  o->call = &next_key;
  o->keys = keys.release();
  o->next = 0;
  return reinterpret_cast<PyObject*>(o);
}

}  // namespace

// `sorted(xs, key=f)` of a VM function `f`. Python's sort calls the key on
// every item first, in order, and then compares only keys: here the keys are
// made in one run of `f` over the items, as a broadcast runs a function over
// its elements, and the sort is then given them, in the same order, in place
// of `f`. The sort sees the same keys as calling `f` item by item gives, so
// its order, its stability and what its comparisons raise stay the same.
// Keys that are all ints or all floats other than NaN are compared here
// instead, as machine numbers, into the one order a stable sort gives. A
// key that raises stops the run at that item with the error its call would
// raise. None, nothing done, when the call is not that (another key, another
// keyword, an iterable that runs code as it is listed): the usual call serves.
std::optional<PyObject*> sorted_by_vm_key(PyObject* callee, PyObject* const* argv, size_t n, PyObject* names) {
  size_t nkw = size_t(PyTuple_GET_SIZE(names));
  if (callee != builtin_sorted() || n - nkw != 1 || !lists_quietly(argv[0])) return std::nullopt;
  PyObject* key = nullptr;
  for (size_t i = 0; i < nkw; ++i) {
    PyObject* name = PyTuple_GET_ITEM(names, Py_ssize_t(i));
    PyObject* v = argv[1 + i];
    if (PyUnicode_EqualToUTF8(name, "key") && is_vm_function(v)) key = v;
    // The sort reads `reverse` before it calls the key: any other value
    // could fail there first.
    else if (!(PyUnicode_EqualToUTF8(name, "reverse") && PyBool_Check(v))) return std::nullopt;
  }
  if (!key) return std::nullopt;
  bool reverse = false;
  for (size_t i = 0; i < nkw; ++i)
    if (argv[1 + i] != key) reverse = argv[1 + i] == Py_True;
  py::Owned items = py::Owned::steal(PySequence_List(argv[0]));
  if (!items) return nullptr;
  Py_ssize_t size = PyList_GET_SIZE(items.get());
  // The keys are made a window of items at a time and, while they are all
  // numbers, kept as machine numbers: the key objects of one window at most
  // are alive at once. `keys` holds them as Python objects from the first
  // key that is not such a number on.
  NumberKeys numbers{size_t(size)};
  py::Owned keys;
  constexpr Py_ssize_t WINDOW = 1024;
  py::Owned window = py::Owned::steal(PyList_New(std::min(size, WINDOW)));
  py::Owned part = py::Owned::steal(PyList_New(std::min(size, WINDOW)));
  if (!window || !part) return nullptr;
  Py_SET_SIZE(window.get(), 0);
  Py_SET_SIZE(part.get(), 0);
  // Empties an exact list from its end, each item gone before it is
  // released (a release may run code).
  auto empty = [](PyObject* list) {
    for (Py_ssize_t j = PyList_GET_SIZE(list); j-- > 0;) {
      PyObject* o = PyList_GET_ITEM(list, j);
      Py_SET_SIZE(list, j);
      Py_DECREF(o);
    }
  };
  {
    std::unique_ptr<RepeatedCalls> repeats = vm_classes().repeat_calls(key);
    ElementCall run = repeats->element_call();
    // The key cannot reach `items` or the window, lists of this call's own.
    for (Py_ssize_t from = 0; from < size; from += WINDOW) {
      Py_ssize_t m = std::min(WINDOW, size - from);
      for (Py_ssize_t j = 0; j < m; ++j)
        PyList_SET_ITEM(window.get(), j, Py_NewRef(PyList_GET_ITEM(items.get(), from + j)));
      Py_SET_SIZE(window.get(), m);
      PyObject* out = keys ? keys.get() : part.get();
      bool ok = true;
      for (Py_ssize_t i = 0; i < m;) {
        if (run.map_items) {
          i = run.map_items(run.self, window.get(), i, out);
          if (i < 0 || i >= m) {
            ok = i >= 0;
            break;
          }
        }
        PyObject* k = run.call(run.self, PyList_GET_ITEM(window.get(), i));
        if (!k || append_taking(out, k) < 0) {
          ok = false;
          break;
        }
        ++i;
      }
      empty(window.get());
      if (!ok) return nullptr;
      if (!keys && !numbers.take(part.get())) {
        // Room for every key from the start, the list itself empty.
        keys = py::Owned::steal(PyList_New(size));
        if (!keys) return nullptr;
        Py_SET_SIZE(keys.get(), 0);
        if (numbers.restore(keys.get()) < 0) return nullptr;
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(part.get()); ++j)
          append_taking(keys.get(), Py_NewRef(PyList_GET_ITEM(part.get(), j)));
      }
      empty(part.get());
    }
  }
  if (!keys) {
    // The order the sort gives with these keys, no comparison being able to
    // run code or fail.
    numbers.order(items.get(), reverse);
    return items.release();
  }
  py::Owned next = py::Owned::steal(keys_in_order(std::move(keys)));
  if (!next) return nullptr;
  // What `sorted` does with its own list: its `sort`, given the same keywords.
  PyObject* sort_argv[SMALL_CALL];
  sort_argv[0] = items.get();
  for (size_t i = 0; i < nkw; ++i) sort_argv[1 + i] = argv[1 + i] == key ? next.get() : argv[1 + i];
  static PyObject* sort_name = nullptr;
  if (!py::interned(sort_name, "sort")) return nullptr;
  py::Owned done = py::Owned::steal(PyObject_VectorcallMethod(sort_name, sort_argv, 1, names));
  if (!done) return nullptr;
  return items.release();
}

// --- [*map(f, xs)], [*filter(f, xs)] ------------------------------------------------------

namespace {

// The function and the one iterator of an exact `map` or `filter` object
// when the function is a VM function and the iterator a list's or a
// tuple's; `held` keeps both. False with no error for any other object,
// false with the Python error set when they could not be read.
bool vm_function_over_items(PyObject* x, py::Owned& held, PyObject*& func, PyObject*& iterator, bool& failed) {
  static PyObject* reduce_name = nullptr;
  // What pickling reads of them: (type, (function, iterators...)); the
  // builtin's own method, run by no code of the program.
  if (py::interned(reduce_name, "__reduce__")) held = py::Owned::steal(PyObject_CallMethodNoArgs(x, reduce_name));
  if (!held) {
    failed = true;
    return false;
  }
  if (!PyTuple_CheckExact(held.get()) || PyTuple_GET_SIZE(held.get()) != 2) return false;
  PyObject* args = PyTuple_GET_ITEM(held.get(), 1);
  if (!PyTuple_CheckExact(args) || PyTuple_GET_SIZE(args) != 2) return false;
  func = PyTuple_GET_ITEM(args, 0);
  iterator = PyTuple_GET_ITEM(args, 1);
  PyTypeObject* t = Py_TYPE(iterator);
  return is_vm_function(func) && (t == &PyListIter_Type || t == &PyTupleIter_Type);
}

// The end of an extend whose iteration raised: `list.extend` ends quietly
// on StopIteration, and fails with anything else.
PyObject* extend_raised() {
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return nullptr;
  PyErr_Clear();
  return py::none();
}

// `out.extend(x)` as a list literal's spread makes it. A `map` or `filter`
// of a VM function over a list or a tuple runs the function's calls one
// after another on one kept state, as a broadcast runs its elements, with
// the iterator advanced past each item before its call as the object's own
// step advances it; an item those runs cannot take goes through the
// object's own step, and `extend` takes what is left once they take none.
PyObject* spread_extend(PyObject*, PyObject* const* args, Py_ssize_t n) {
  if (n != 2) return py::raise(PyExc_TypeError, "spread_extend takes 2 arguments"), nullptr;
  PyObject* out = args[0];
  PyObject* x = args[1];
  PyTypeObject* t = Py_TYPE(x);
  if ((t == &PyMap_Type || t == &PyFilter_Type) && PyList_CheckExact(out)) {
    py::Owned held;
    PyObject *func = nullptr, *iterator = nullptr;
    bool failed = false;
    if (vm_function_over_items(x, held, func, iterator, failed)) {
      std::unique_ptr<RepeatedCalls> repeats = vm_classes().repeat_calls(func);
      ElementCall run = repeats->element_call();
      // The first runs may find nothing kept yet: the object's own step
      // keeps what the next needs.
      for (int idle = 0; run.iterate_items && idle < 2;) {
        Py_ssize_t taken = run.iterate_items(run.self, iterator, out, t == &PyFilter_Type);
        if (taken < 0) return extend_raised();
        idle = taken ? 0 : idle + 1;
        PyObject* item = t->tp_iternext(x);
        if (!item) return PyErr_Occurred() ? extend_raised() : py::none();
        if (append_taking(out, item) < 0) return nullptr;
      }
    } else if (failed) {
      return nullptr;
    }
  }
  static PyObject* extend_name = nullptr;
  if (!py::interned(extend_name, "extend")) return nullptr;
  return PyObject_CallMethodOneArg(out, extend_name, x);
}

PyMethodDef SPREAD_EXTEND_DEF = {"_extend", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&spread_extend)),
                                 METH_FASTCALL, nullptr};

}  // namespace

PyObject* new_spread_extend() { return PyCFunction_New(&SPREAD_EXTEND_DEF, nullptr); }

}  // namespace ombrel
