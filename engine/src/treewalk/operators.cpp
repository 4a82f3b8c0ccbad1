// Operators: unary, binary, comparison and boolean operations on values.
#include <fmt/format.h>

#include "core/src/support/stack.hpp"
#include "engine/src/ir/op.hpp"
#include "engine/src/ir/ref.hpp"
#include "engine/src/treewalk/registry.hpp"
#include "engine/src/semantics/support.hpp"
#include "engine/src/treewalk/context.hpp"
#include "engine/src/vm/objects/hash_lookup.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"

namespace ombrel {

using py::Owned;
using py::Result;
using namespace reg;

namespace {

// Operands by the operand list rule: a sequence (list or tuple) to walk by index.
Owned operand_sequence(PyObject* items) {
  // Picks between two call shapes. A leading list is walked itself, whatever follows it. A lone
  // tuple is unwrapped when it has two or more items, or one item that is not a tuple: ((a, b),)
  // gives operands a and b. ((), ) and (((a, b),),) stay as they are, so the inner tuple counts as
  // a single operand.
  Py_ssize_t n = PyTuple_GET_SIZE(items);
  if (n == 0) return Owned::borrow(items);
  PyObject* first = PyTuple_GET_ITEM(items, 0);
  if (PyList_Check(first)) return Owned::borrow(first);
  if (n == 1 && PyTuple_Check(first)) {
    Py_ssize_t m = PyTuple_GET_SIZE(first);
    if (m >= 2 || (m == 1 && !PyTuple_Check(PyTuple_GET_ITEM(first, 0)))) return Owned::borrow(first);
  }
  return Owned::borrow(items);
}

// Works on borrowed pointers with the unchecked macros, so `s` must be a list or tuple and `i`
// must be in range; operand_sequence returns nothing else.
Py_ssize_t seq_size(PyObject* s) { return PyList_Check(s) ? PyList_GET_SIZE(s) : PyTuple_GET_SIZE(s); }
Owned seq_item(PyObject* s, Py_ssize_t i) {
  return Owned::borrow(PyList_Check(s) ? PyList_GET_ITEM(s, i) : PyTuple_GET_ITEM(s, i));
}

// An integer result of about `bits` bits that no memory holds fails at
// once, with the VM's text, rather than after trying.
bool refuses_bits(double bits) {
  // 2^40 bytes is about 8.8e12 bits, so a larger estimate is refused. An infinite estimate fails
  // the comparison too and ends in the same error.
  if (bits / 8.0 <= double(uint64_t{1} << 40) && bits < 1.6e13) return false;
  PyErr_SetString(PyExc_MemoryError,
                  fmt::format("integer result of about {:.0f} bytes exceeds the memory limit", bits / 8.0).c_str());
  return true;
}

// The bits of the integer `a` (0 when it is not one).
double bit_length(PyObject* a) {
  // A failed call gives 0 with its error cleared, and both guards below read 0 as nothing to
  // refuse. The real operation then runs and reports its own error.
  Owned length = Owned::steal(PyObject_CallMethod(a, "bit_length", nullptr));
  double bits = length ? PyLong_AsDouble(length.get()) : 0.0;
  if (!length || PyErr_Occurred()) PyErr_Clear();
  return bits;
}

// An integer power (bases -1, 0 and 1 are cheap).
bool refuses_power(PyObject* a, PyObject* b) {
  // The estimate is the bits of the base times the exponent: 2 ** 10000000000000 counts as 2 *
  // 1e13 = 2e13 bits and is refused before any work. Exponents of zero or below do not grow an
  // integer, so they pass through.
  if (!PyLong_Check(a) || !PyLong_Check(b)) return false;
  int overflow = 0;
  long long e = PyLong_AsLongLongAndOverflow(b, &overflow);
  if (overflow < 0 || (!overflow && e <= 0)) return false;
  double base_bits = bit_length(a);
  if (base_bits <= 1.0) return false;
  double bits = base_bits * (overflow ? PyLong_AsDouble(b) : double(e));
  if (PyErr_Occurred()) PyErr_Clear();
  return refuses_bits(bits);
}

// A left shift of a non-zero integer by a count past what memory holds.
bool refuses_shift(PyObject* a, PyObject* b) {
  if (!PyLong_Check(a) || !PyLong_Check(b)) return false;
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(b, &overflow);
  // A negative count goes on to PyNumber_Lshift, which raises Python's own ValueError for it.
  if (overflow < 0 || (!overflow && n <= 0)) return PyErr_Clear(), false;
  double base_bits = bit_length(a);
  if (base_bits == 0.0) return false;
  double count = overflow ? PyLong_AsDouble(b) : double(n);
  // A count too large for a double makes PyLong_AsDouble return -1.0 with an error set; infinity
  // replaces it so that the sum is refused.
  if (PyErr_Occurred()) PyErr_Clear(), count = HUGE_VAL;
  return refuses_bits(base_bits + count);
}

// Returns a new reference, or null. The default case returns null with no Python error set, so a
// new function code needs its own case before fold may pass it.
PyObject* binary_number(Fn f, PyObject* a, PyObject* b) {
  switch (f) {
    case F_ADD: return PyNumber_Add(a, b);
    case F_SUB: return PyNumber_Subtract(a, b);
    case F_MUL: return PyNumber_Multiply(a, b);
    case F_TRUEDIV: return PyNumber_TrueDivide(a, b);
    case F_FLOORDIV: return PyNumber_FloorDivide(a, b);
    case F_MOD: return PyNumber_Remainder(a, b);
    case F_POW: return refuses_power(a, b) ? nullptr : PyNumber_Power(a, b, Py_None);
    case F_AND: return PyNumber_And(a, b);
    case F_OR: return PyNumber_Or(a, b);
    case F_XOR: return PyNumber_Xor(a, b);
    case F_LSHIFT: return refuses_shift(a, b) ? nullptr : PyNumber_Lshift(a, b);
    case F_RSHIFT: return PyNumber_Rshift(a, b);
    default: return nullptr;
  }
}

}  // namespace

// --- operators -----------------------------------------------------------------------------

namespace {
// Stops at the first failing node. The size is read again on each turn because the sequence may be
// a list, which running a node could change.
Result<std::vector<Owned>> eval_operands(const RegistryRecord& r, PyObject* items) {
  Owned ops = operand_sequence(items);
  std::vector<Owned> values;
  for (Py_ssize_t i = 0; i < seq_size(ops.get()); ++i) {
    Owned node = seq_item(ops.get(), i);
    auto v = r.exec(node.get());
    if (!v) return py::err();
    values.push_back(std::move(*v));
  }
  return values;
}
}  // namespace

// Evaluates the whole operand list before the first operation, then combines from the left: _sub
// over 10, 3, 2 gives 7, then 5, and _pow over 2, 3, 2 gives 64, not 512. A single operand is
// returned without any operation.
Evaluated RegistryRecord::fold(PyObject* items, Fn f, long empty_value, bool has_empty) const {
  auto values = eval_operands(*this, items);
  if (!values) return py::err();
  if (values->empty()) {
    if (has_empty) return steal(PyLong_FromLong(empty_value));
    return type_error("requires at least one argument");
  }
  Owned acc = std::move((*values)[0]);
  for (std::size_t i = 1; i < values->size(); ++i) {
    acc = Owned::steal(binary_number(f, acc.get(), (*values)[i].get()));
    if (!acc) {
      // Has to run while the error of the failed operation is still pending.
      use_vm_zero_division_text();
      return py::err();
    }
  }
  return acc;
}

// Operands are evaluated up front, so a false pair stops the comparing but not the evaluation of
// later operands. Only neighbours are compared: 1 < 3 < 2 fails at its second pair, while 1 != 2
// != 1 holds. With fewer than two operands the answer is True.
Evaluated RegistryRecord::compare_chain(PyObject* items, int op) const {
  auto evaluated = eval_operands(*this, items);
  if (!evaluated) return py::err();
  std::vector<Owned>& values = *evaluated;
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    int t = PyObject_RichCompareBool(values[i].get(), values[i + 1].get(), op);
    if (t < 0) {
      name_unanswered_ordering(values[i].get(), values[i + 1].get(), op);
      return py::err();
    }
    if (!t) return boolean(false);
  }
  return boolean(true);
}

// Runs one node at a time, so nodes after the deciding one are not run. The result is a plain
// boolean, not the deciding operand: 0 or 5 gives True. With no operands, `or` gives False and
// `and` gives True.
Evaluated RegistryRecord::bool_or_and(PyObject* items, bool is_or) const {
  Owned ops = operand_sequence(items);
  for (Py_ssize_t i = 0; i < seq_size(ops.get()); ++i) {
    Owned node = seq_item(ops.get(), i);
    auto v = exec(node.get());
    if (!v) return v;
    int t = truth(v->get());
    if (t < 0) return py::err();
    if (is_or && t) return boolean(true);
    if (!is_or && !t) return boolean(false);
  }
  return boolean(!is_or);
}

Evaluated RegistryRecord::bool_not(PyObject* stmt) const {
  auto v = exec(stmt);
  if (!v) return v;
  int t = truth(v->get());
  if (t < 0) return py::err();
  return boolean(!t);
}

// Only None leads to the second operand; 0, False and an empty string are kept. The second node
// runs only when needed, and a lone None operand gives None.
Evaluated RegistryRecord::null_coalesce(PyObject* items) const {
  Owned ops = operand_sequence(items);
  if (seq_size(ops.get()) == 0) return type_error("null coalescing requires two arguments");
  Owned first = seq_item(ops.get(), 0);
  auto v = exec(first.get());
  if (!v || v->get() != Py_None) return v;
  if (seq_size(ops.get()) < 2) return none_value();
  Owned second = seq_item(ops.get(), 1);
  return exec(second.get());
}

Evaluated RegistryRecord::membership(PyObject* items, bool negate) const {
  auto evaluated = eval_operands(*this, items);
  if (!evaluated) return py::err();
  std::vector<Owned>& values = *evaluated;
  if (values.size() < 2) return type_error(negate ? "'not in' requires two arguments" : "'in' requires two arguments");
  std::optional<HashLookupScope> lookup;
  // The scope is opened only when the item sought is a struct, and it must cover just the
  // containment call, hence the reset right after it.
  if (OmbrelStructType::check(values[0].get())) lookup.emplace();
  int t = PySequence_Contains(values[1].get(), values[0].get());
  lookup.reset();
  if (t < 0) return py::err();
  return boolean(negate ? !t : t);
}

Evaluated RegistryRecord::identity(PyObject* items, bool negate) const {
  auto evaluated = eval_operands(*this, items);
  if (!evaluated) return py::err();
  std::vector<Owned>& values = *evaluated;
  if (values.size() < 2) return type_error(negate ? "'is not' requires two arguments" : "'is' requires two arguments");
  // Compares addresses. Both values are still held by the vector, so two temporaries cannot share
  // an address.
  bool same = values[0].get() == values[1].get();
  return boolean(negate ? !same : same);
}

Evaluated RegistryRecord::unary(PyObject* stmt, const char* method) const {
  auto v = exec(stmt);
  if (!v) return v;
  // `+` and `~` answer as the VM does: `+` changes only a struct with the
  // operator, `~` takes integers and structs with the operator and refuses
  // the rest in the VM's words.
  const bool pos = method == std::string_view("__pos__"), invert = method == std::string_view("__invert__");
  if (pos || invert) {
    PyObject* x = v->get();
    // Python's bool is an int subclass, so ~True passes here as well.
    bool answers = invert && PyLong_Check(x);
    if (is_proxy_class(Py_TYPE(x))) {
      auto has = has_operator_method(x, pos ? OpMethod::Pos : OpMethod::BNot);
      if (!has) return py::err();
      answers = *has;
    }
    // For `+`, a value outside the proxy classes comes back as the same object with no method
    // call.
    if (!answers && pos) return is_proxy_class(Py_TYPE(x)) ? type_error("bad operand type for unary +: struct") : v;
    if (!answers) return type_error("bad operand type for unary ~");
  }
  return steal(PyObject_CallMethod(v->get(), method, nullptr));
}

}  // namespace ombrel
