/*
 * Implements the Python-visible Op object: building it from Python arguments, reading and
 * replacing its fields, comparing, printing and pickling it. An operation may be given by number
 * or by name; names are resolved through the package's OpCode enum, and the record keeps just the
 * number, which repr turns back into a name. Pickling takes two steps: getnewargs supplies a
 * placeholder so that the constructor can run, then setstate overwrites the fields from the dict
 * that getstate wrote.
 */
#include "engine/src/ir/op.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/property.hpp"
#include "engine/src/binding/slots.hpp"

namespace ombrel {

using py::Args;
using py::Owned;
using py::Result;

namespace {

// Names users write for members whose enum name differs (lower-cased).
constexpr std::array<std::pair<std::string_view, const char*>, 11> ALIASES = {{
    {"or", "OR"}, {"bool_or", "OR"}, {"and", "AND"}, {"bool_and", "AND"},
    {"not", "NOT"}, {"bool_not", "NOT"}, {"inv", "BNOT"}, {"bit_or", "BOR"},
    {"bit_and", "BAND"}, {"bit_xor", "BXOR"}, {"set_local", "SET_LOCALS"},
}};

// A new reference to the enum class, or null with the import or attribute error set. Repeated
// calls are cheap because Python serves an imported module from sys.modules.
PyObject* opcode_enum() {
  Owned module = Owned::steal(PyImport_ImportModule("ombrel.semantic.opcode"));
  return module ? PyObject_GetAttrString(module.get(), "OpCode") : nullptr;
}

// The view points into a buffer owned by the str object, so `s` must stay alive for as long as the
// view is used. An object that isn't a str fails here with Python's error.
Result<std::string_view> utf8(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) return py::err();
  return std::string_view(p, static_cast<std::size_t>(n));
}

// --- constructor ---------------------------------------------------------------

// An offset argument: none or None is -1.
Result<std::int64_t> offset_arg(const Args& a, std::size_t i) {
  auto v = a.opt<std::int64_t>(i);
  if (!v) return py::err();
  return v->value_or(-1);
}

// Arguments are ident, args, kwargs, start and end. Args and kwargs are kept as given with no type
// check, and None counts as left out. The tail flag is not an argument, so a new Op starts with it
// false.
Result<OpRecord> make(const Args& a) {
  OpRecord r;
  if (a[1] && a[1] != Py_None) r.args = Owned::borrow(a[1]);
  if (a[2] && a[2] != Py_None) r.kwargs = Owned::borrow(a[2]);
  auto start = offset_arg(a, 3);
  if (!start) return py::err();
  auto end = offset_arg(a, 4);
  if (!end) return py::err();
  r.start_byte = *start;
  r.end_byte = *end;

  // The number is tried first, and its error is cleared before the name is tried. An integer that
  // doesn't fit 32 bits therefore ends in the same TypeError as an object of the wrong type.
  auto number = py::to_i32(a[0]);
  if (number) {
    r.ident = *number;
  } else if (PyErr_Clear(), PyUnicode_Check(a[0])) {
    auto resolved = resolve_opcode_name(a[0]);
    if (!resolved) return py::err();
    r.ident = *resolved;
  } else {
    return py::raise(PyExc_TypeError, "ident must be either an integer opcode or a string opcode name");
  }
  if (!r.args && !(r.args = Owned::steal(PyTuple_New(0)))) return py::err();
  if (!r.kwargs && !(r.kwargs = Owned::steal(PyDict_New()))) return py::err();
  return r;
}

// --- methods -------------------------------------------------------------------

PyObject* get_ident(const OpRecord& r, PyObject*) { return PyLong_FromLong(r.ident); }
PyObject* get_args(const OpRecord& r, PyObject*) { return r.args.new_ref(); }
PyObject* get_kwargs(const OpRecord& r, PyObject*) { return r.kwargs.new_ref(); }
PyObject* is_tail(const OpRecord& r, PyObject*) { return PyBool_FromLong(r.tail); }
// The 0 is a placeholder ident: unpickling needs some valid argument to create the object, and
// setstate then replaces it.
PyObject* getnewargs(const OpRecord&, PyObject*) { return Py_BuildValue("(i)", 0); }

// The keys and value types must match those read in setstate. The offsets are cast because "L"
// takes exactly a long long from the variable arguments.
PyObject* getstate(const OpRecord& r, PyObject*) {
  return Py_BuildValue("{s:i,s:O,s:O,s:O,s:L,s:L}", "ident", r.ident, "args", r.args.get(), "kwargs",
                       r.kwargs.get(), "tail", r.tail ? Py_True : Py_False, "start_byte",
                       static_cast<long long>(r.start_byte), "end_byte", static_cast<long long>(r.end_byte));
}

// Takes an exclusive borrow, unlike the other methods, since it changes the record.
PyObject* setstate(OpRecord& r, PyObject*, const Args& a) {
  if (!a.as<py::DictArg>(0)) return nullptr;
  PyObject* s = a[0];
  if (!py::restore_field<py::kind::I32>(s, "ident", r.ident) || !py::restore_field<py::kind::Object>(s, "args", r.args) ||
      !py::restore_field<py::kind::Object>(s, "kwargs", r.kwargs) || !py::restore_field<py::kind::Bool>(s, "tail", r.tail) ||
      !py::restore_field<py::kind::I64>(s, "start_byte", r.start_byte) || !py::restore_field<py::kind::I64>(s, "end_byte", r.end_byte))
    return nullptr;
  return py::none();
}

// --- slots ----------------------------------------------------------------------

PyObject* repr(const OpRecord& r, PyObject*) {
  Owned args = Owned::steal(PyObject_Repr(r.args.get()));
  if (!args) return nullptr;
  Owned kwargs = Owned::steal(PyObject_Repr(r.kwargs.get()));
  if (!kwargs) return nullptr;
  auto a = utf8(args.get());
  // The second conversion is skipped when the first fails, so no further Python call runs while an
  // error is set.
  auto k = a ? utf8(kwargs.get()) : Result<std::string_view>(py::err());
  if (!a || !k) return nullptr;
  // A number the enum doesn't know is printed as it is, for example <Op 9999 () {}> if 9999 has no
  // member.
  std::string name = opcode_member_name(r.ident).value_or(std::to_string(r.ident));
  return py::new_str(fmt::format("<Op {} {} {}>", name, *a, *k));
}

// Truth of `a == b` by Python's rules: 1, 0, or -1 with an error set.
int equal(PyObject* a, PyObject* b) { return PyObject_RichCompareBool(a, b, Py_EQ); }

// Two Ops are equal when number, args and kwargs are equal; the tail flag and source offsets don't
// count. Another type gets NotImplemented, which lets Python try the other operand, while an
// ordering such as < between two Ops raises TypeError.
PyObject* richcompare(const OpRecord& r, PyObject*, PyObject* other, int op) {
  if (!OpType::check(other)) return py::not_implemented();
  if (op != Py_EQ && op != Py_NE) {
    PyErr_SetString(PyExc_TypeError, "Not implemented");
    return nullptr;
  }
  // The other record must be borrowed before it is read. If that fails, the error is dropped and
  // the answer is NotImplemented.
  if (!OpType::acquire_shared(other)) {
    PyErr_Clear();
    return py::not_implemented();
  }
  OpType::Guard<false, false> guard(other);
  const OpRecord& o = *guard;
  // Stays 0 when the numbers differ, so the operands' own comparison code runs only for matching
  // opcodes, and kwargs are compared only after args proved equal.
  int same = 0;
  if (r.ident == o.ident) {
    same = equal(r.args.get(), o.args.get());
    if (same > 0) same = equal(r.kwargs.get(), o.kwargs.get());
    if (same < 0) return nullptr;
  }
  return PyBool_FromLong(op == Py_EQ ? same : !same);
}

}  // namespace

// Case is ignored: the lower-cased name is looked up among the aliases, and without a match the
// upper-cased name is used. So "Bit_Or" becomes BOR and "add" becomes ADD.
Result<std::int32_t> resolve_opcode_name(PyObject* name) {
  Owned lower = Owned::steal(PyObject_CallMethod(name, "lower", nullptr));
  if (!lower) return py::err();
  auto key = utf8(lower.get());
  if (!key) return py::err();
  Owned member_name;
  for (auto [alias, member] : ALIASES)
    if (*key == alias) member_name = Owned::steal(py::new_str(member));
  if (!member_name && !(member_name = Owned::steal(PyObject_CallMethod(name, "upper", nullptr)))) return py::err();
  Owned opcode = Owned::steal(opcode_enum());
  if (!opcode) return py::err();
  Owned member = Owned::steal(PyObject_GetAttr(opcode.get(), member_name.get()));
  if (!member) return py::err();
  return py::to_i32(member.get());
}

// Calls the enum with the number and reads the member's name. Each step runs only if the one
// before it worked, so one check at the end covers all failures. The clearing there would also
// drop an error that was pending before the call.
std::optional<std::string> opcode_member_name(std::int32_t ident) {
  Owned opcode = Owned::steal(opcode_enum());
  Owned member = opcode ? Owned::steal(PyObject_CallFunction(opcode.get(), "i", ident)) : Owned();
  Owned name = member ? Owned::steal(PyObject_GetAttrString(member.get(), "name")) : Owned();
  if (name && PyUnicode_Check(name.get())) {
    if (auto text = utf8(name.get())) return std::string(*text);
  }
  PyErr_Clear();
  return std::nullopt;
}

// Prints the operands as addresses, so no Python code runs and nothing here can raise a Python
// error.
std::string debug_text(const OpRecord& op) {
  return fmt::format("Op {{ ident: {}, args: Py({}), kwargs: Py({}), tail: {}, start_byte: {}, end_byte: {} }}",
                     op.ident, static_cast<const void*>(op.args.get()), static_cast<const void*>(op.kwargs.get()),
                     op.tail, op.start_byte, op.end_byte);
}

// No defaults are filled in, unlike in make, so `rec` must already hold both args and kwargs.
Result<PyObject*> new_op(OpRecord&& rec) { return OpType::create(std::move(rec)); }

PyMethodDef* OpClass::methods() {
  static PyMethodDef defs[] = {py::method<OpClass, "get_ident()", &get_ident>(),
                               py::method<OpClass, "get_args()", &get_args>(),
                               py::method<OpClass, "get_kwargs()", &get_kwargs>(),
                               py::method<OpClass, "is_tail()", &is_tail>(),
                               py::method<OpClass, "__getstate__()", &getstate>(),
                               py::method<OpClass, "__setstate__(state)", &setstate, py::Borrow::Exclusive>(),
                               py::method<OpClass, "__getnewargs__()", &getnewargs>(),
                               {}};
  return defs;
}

PyGetSetDef* OpClass::getset() {
  using namespace py;
  static PyGetSetDef defs[] = {
      field<OpClass, &OpRecord::ident, kind::I32, Writable>("ident"),
      field<OpClass, &OpRecord::args, kind::Object, Writable>("args"),
      field<OpClass, &OpRecord::kwargs, kind::Object, Writable>("kwargs"),
      field<OpClass, &OpRecord::tail, kind::Bool, Writable>("tail"),
      field<OpClass, &OpRecord::start_byte, kind::I64, Writable>("start_byte"),
      field<OpClass, &OpRecord::end_byte, kind::I64, Writable>("end_byte"),
      {}};
  return defs;
}

void OpClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<OpClass, &make>));
  s.push_back(py::slot<Py_tp_repr, OpClass, &repr>());
  s.push_back(py::slot<Py_tp_richcompare, OpClass, &richcompare>());
  // Equality goes by contents and the fields are writable, so a hash could change while an Op sits
  // in a set or dict. Hashing raises TypeError instead.
  s.push_back(py::slot(Py_tp_hash, &PyObject_HashNotImplemented));
}

}  // namespace ombrel
