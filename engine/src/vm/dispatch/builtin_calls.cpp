// Calls of the everyday builtins (`str(x)`, `int(s)`, `len(xs)`, `abs(n)`,
// `isinstance(v, T)`, ...) made the way CPython's own specialised calls make
// them: straight to the operation that calling the builtin with these
// arguments runs, with no trip through the callee's call protocol and its
// argument parsing, and numbers, booleans and strings made without a
// Python object in between where the answer is known.
#include <Python.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/value/object_table.hpp"
#include "engine/src/vm/dispatch/call_support.hpp"
#include "engine/src/vm/py_interop/convert.hpp"

namespace ombrel {

namespace {

// The builtins taken here, by the object that `builtins` binds each name
// to at first use (held for the process): a program or Python that binds
// the name to something else calls that as usual.
struct Known {
  DirectBuiltin kind;
  const char* name;
  uint32_t argc;
};
constexpr Known KNOWN[] = {
    {DirectBuiltin::Len, "len", 1},     {DirectBuiltin::Abs, "abs", 1},     {DirectBuiltin::Repr, "repr", 1},
    {DirectBuiltin::IsInstance, "isinstance", 2},
};

struct KnownObjects {
  std::array<PyObject*, std::size(KNOWN)> functions{};
  bool ready = false;
};

// Filled under the interpreter lock on first use; the references are never
// given back (the builtins module holds them for the process anyway).
KnownObjects& known_objects() {
  static KnownObjects k;
  if (!k.ready) [[unlikely]] {
    k.ready = true;
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    for (size_t i = 0; i < std::size(KNOWN); ++i) {
      PyObject* o = builtins ? PyDict_GetItemString(builtins, KNOWN[i].name) : nullptr;
      k.functions[i] = o && PyCFunction_Check(o) ? Py_NewRef(o) : nullptr;
    }
  }
  return k;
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

}  // namespace

PyObject* decimal_text(int64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  Py_ssize_t len = end - digits;
  PyObject* s = PyUnicode_New(len, 127);
  if (s) std::memcpy(PyUnicode_1BYTE_DATA(s), digits, size_t(len));
  return s;
}

DirectBuiltin direct_builtin_of(PyObject* callee, uint32_t argc) {
  if (argc == 1) {
    if (callee == reinterpret_cast<PyObject*>(&PyUnicode_Type)) return DirectBuiltin::Str;
    if (callee == reinterpret_cast<PyObject*>(&PyLong_Type)) return DirectBuiltin::Int;
    if (callee == reinterpret_cast<PyObject*>(&PyFloat_Type)) return DirectBuiltin::Float;
    if (callee == reinterpret_cast<PyObject*>(&PyBool_Type)) return DirectBuiltin::Bool;
  }
  if (!PyCFunction_CheckExact(callee)) return DirectBuiltin::None;
  const KnownObjects& k = known_objects();
  for (size_t i = 0; i < std::size(KNOWN); ++i)
    if (k.functions[i] == callee && KNOWN[i].argc == argc) return KNOWN[i].kind;
  return DirectBuiltin::None;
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
    if (kind == DirectBuiltin::Str && word::has_tag(w, unsigned(ValueTag::Int))) {
      PyObject* s = decimal_text(arg.as_int());
      if (!s) return fail(vm, vm_error_from_pyerr());
      f.stack.set_size(below);
      release(words[0]);
      return push_owned(vm, f, s);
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
  if (kind == DirectBuiltin::Int)
    if (std::optional<VmError> e = certain_int_failure(args[0])) {
      Py_DECREF(args[0]);
      for (uint32_t i = 0; i <= argc; ++i) release(words[i]);
      return fail(vm, std::move(*e));
    }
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

}  // namespace ombrel
