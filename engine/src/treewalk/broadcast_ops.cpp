// The tree-walker's dispatch of a broadcast: which collection operation or
// vector kernel a broadcast node's operator selects.
#include <fmt/format.h>

#include "engine/src/ir/op.hpp"
#include "engine/src/semantics/broadcast.hpp"
#include "engine/src/semantics/support.hpp"
#include "engine/src/treewalk/registry.hpp"

namespace ombrel {

using py::Owned;
using py::Result;
using namespace reg;

namespace {

// Pure-function registration: failures inside are dropped.
Result<void> register_pure(PyObject* ctx, PyObject* fn) {
  // Only a failed read of the flag returns from here at once; a failure in the steps below stays
  // pending until the single discard() at the end.
  auto pure = optional_flag(fn, names().is_pure, false);
  if (!pure) return py::err();
  if (*pure) {
    // The set holds names, not functions, so a callable whose name is missing or not a str is left
    // out.
    Owned name = Owned::steal(PyObject_GetAttr(fn, names().name));
    if (name && PyUnicode_Check(name.get())) {
      Owned set = Owned::steal(PyObject_GetAttr(ctx, names().pure_functions));
      Owned r = set ? Owned::steal(PyObject_CallMethodOneArg(set.get(), names().add, name.get())) : Owned();
    }
  }
  // Covers the name read, the set read and the add together; an error that discard() refuses to
  // drop still reaches the caller.
  if (!discard()) return py::err();
  return {};
}

}  // namespace

// --- dispatch --------------------------------------------------------------------------------

namespace {

// Null means "not a binary symbol" and sets no Python exception, so callers can go on to the next
// table. Callers do not release the function they get.
PyObject* binary_fn(const RegistryRecord& r, std::string_view s) {
  static constexpr std::pair<std::string_view, Fn> T[] = {
      {"+", F_ADD}, {"-", F_SUB}, {"*", F_MUL}, {"/", F_TRUEDIV}, {"//", F_FLOORDIV}, {"%", F_MOD},
      {"**", F_POW}, {"<", F_LT}, {"<=", F_LE}, {">", F_GT}, {">=", F_GE}, {"==", F_EQ}, {"!=", F_NE},
      {"&", F_AND}, {"|", F_OR}, {"^", F_XOR}, {"<<", F_LSHIFT}, {">>", F_RSHIFT}};
  // The whole text is compared, so "<" never matches "<<" or "<=" and the order of the entries
  // does not matter.
  for (auto [t, f] : T)
    if (s == t) return r.fn(f);
  return nullptr;
}
PyObject* unary_fn(const RegistryRecord& r, std::string_view s) {
  // "+" and "-" are in the binary table too; callers reach these entries for them only when there
  // is no operand.
  static constexpr std::pair<std::string_view, Fn> T[] = {
      {"+", F_POS}, {"-", F_NEG}, {"~", F_INVERT}, {"not", F_NOT}, {"abs", F_ABS}};
  for (auto [t, f] : T)
    if (s == t) return r.fn(f);
  return nullptr;
}

}  // namespace

Evaluated RegistryRecord::exec_broadcast(PyObject* node) const {
  // Each read runs only if the one before it succeeded, so the single test of the flag covers all
  // four and leaves the first exception pending.
  Owned target = Owned::steal(PyObject_GetAttr(node, names().target));
  Owned op = target ? Owned::steal(PyObject_GetAttr(node, names().op)) : Owned();
  Owned operand = op ? Owned::steal(PyObject_GetAttr(node, names().operand)) : Owned();
  Owned flag = operand ? Owned::steal(PyObject_GetAttr(node, names().is_filter)) : Owned();
  if (!flag) return py::err();
  auto is_filter = py::to_bool(flag.get());
  if (!is_filter) return py::err();
  // The target runs before the operand, so their side effects keep that order and a failing target
  // stops the operand from running.
  auto t = exec(target.get());
  if (!t) return t;
  // The two ND operations carry their function as the first argument. It is handed over
  // unevaluated, since broadcast_nd executes it itself, and this path returns before the operand
  // is executed.
  if (kind_of(op.get()) == NodeKind::Op) {
    Owned ident = Owned::steal(PyObject_GetAttr(op.get(), names().ident));
    auto n = ident ? py::to_i32(ident.get()) : Result<std::int32_t>(py::err());
    if (!n) return py::err();
    if (*n == opcodes_[IROpCode::NdRecursion] || *n == opcodes_[IROpCode::NdMap]) {
      Owned args = Owned::steal(PyObject_GetAttr(op.get(), names().args));
      if (!args) return py::err();
      if (!PyTuple_Check(args.get())) return not_instance(args.get(), "tuple");
      if (PyTuple_GET_SIZE(args.get()) == 0) return py::raise(PyExc_IndexError, "tuple index out of range");
      return broadcast_nd(t->get(), PyTuple_GET_ITEM(args.get(), 0), *n == opcodes_[IROpCode::NdRecursion]);
    }
  }
  // None in the node means there is no operand and becomes a null pointer. An operand expression
  // that evaluates to None takes the path below and counts as a real operand.
  if (operand.get() == Py_None) return apply_broadcast(t->get(), op.get(), nullptr, *is_filter);
  auto v = exec(operand.get());
  if (!v) return v;
  return apply_broadcast(t->get(), op.get(), v->get(), *is_filter);
}

Evaluated RegistryRecord::broadcast_nd(PyObject* target, PyObject* fn, bool recursion) const {
  if (!register_pure(ctx_.get(), fn)) return py::err();
  // Noted before iterating, because the results are gathered in a list and only this flag tells
  // list_or_tuple what to build.
  bool tuple = PyTuple_Check(target);
  Owned it = Owned::steal(PyObject_GetIter(target));
  if (!it) {
    // A scalar target runs the operation once, as every other broadcast
    // form applies once to a scalar (the leaves of a nested broadcast).
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return py::err();
    // Only a TypeError marks a scalar; any other error from asking for an iterator has already
    // been returned. It must be cleared before more Python code runs.
    PyErr_Clear();
    auto f = exec(fn);
    if (!f) return f;
    return recursion ? run_nd_recursion(target, f->get()) : nd_map_checked(target, f->get());
  }
  Owned out = Owned::steal(PyList_New(0));
  if (!out) return py::err();
  // The function expression is executed again for each element, so a target of three runs it three
  // times and an empty one never does. A str is iterable and is taken character by character.
  while (Owned item = Owned::steal(PyIter_Next(it.get()))) {
    // Each element is data (None included), never a missing seed.
    auto f = exec(fn);
    if (!f) return f;
    auto r = recursion ? run_nd_recursion(item.get(), f->get()) : nd_map_checked(item.get(), f->get());
    if (!r || PyList_Append(out.get(), r->get()) < 0) return py::err();
  }
  // PyIter_Next returns null both at the end and on failure; only the pending exception tells them
  // apart.
  if (PyErr_Occurred()) return py::err();
  return list_or_tuple(std::move(out), tuple);
}

// The operator may be text, a callable, a list or tuple, or an expression still to be executed.
// The order of the tests below decides which reading wins, and a null operand means none was
// given.
Evaluated RegistryRecord::apply_broadcast(PyObject* target, PyObject* op, PyObject* operand, bool is_filter) const {
  Owned globals = ctx_globals();
  if (!globals) return py::err();
  bool text = PyUnicode_Check(op);
  std::string_view sym;
  if (text) {
    auto s = utf8(op);
    if (!s) {
      if (!is_filter || operand == nullptr) return py::err();
      PyErr_Clear();
      text = false;  // only the filter's fast path tolerates text that is not UTF-8
    } else {
      sym = *s;
    }
  }
  if (is_filter) {
    if (text && operand) {
      // An empty result means the kernel did not take the case, and the general path below handles
      // it.
      auto k = simd_broadcast_filter(target, sym, operand);
      if (k) return std::move(*k);
    }
    if (PyCallable_Check(op)) return broadcast_filter(target, op);
    if (text) {
      PyObject* bin = binary_fn(*this, sym);
      // With ">" and operand 3, the greater-than function and the 3 are bound into one callable,
      // which is all broadcast_filter needs.
      if (bin && operand) {
        auto l = make_broadcast_lambda(BroadcastLambda::Apply, bin, operand);
        return l ? broadcast_filter(target, l->get()) : l;
      }
      // "-" and "+" go on to the unary table, while a symbol such as "*" has no unary form and is
      // refused.
      if (bin && sym != "-" && sym != "+")
        return value_error(fmt::format("Filter operator '{}' requires an operand", sym));
      if (PyObject* un = unary_fn(*this, sym)) return broadcast_filter(target, un);
      if (sym == "or" || sym == "and") {
        if (!operand) return value_error(fmt::format("Filter operator '{}' requires an operand", sym));
        auto l = make_broadcast_lambda(sym == "or" ? BroadcastLambda::Or : BroadcastLambda::And, nullptr, operand);
        return l ? broadcast_filter(target, l->get()) : l;
      }
      return value_error(fmt::format("Unknown filter operator: {}", sym));
    }
    // A filter has no mask form: if this yields a list of booleans, it is not callable and ends in
    // the type error.
    auto v = exec(op);
    if (!v) return v;
    if (PyCallable_Check(v->get())) return broadcast_filter(target, v->get());
    Owned s = Owned::steal(PyObject_Str(v->get()));
    auto st = s ? utf8(s.get()) : Result<std::string_view>(py::err());
    if (!st) return py::err();
    return type_error(fmt::format("Invalid filter condition: {}", *st));
  }

  // While it is empty, the operator has not been executed; the tests on it below keep the operator
  // from being executed twice.
  Owned value;  // the operator's value once evaluated
  if (!operand && !text && !PyCallable_Check(op)) {
    // A list or tuple is taken as the mask itself, without being executed.
    if (PyList_Check(op) || PyTuple_Check(op)) {
      value = Owned::borrow(op);
    } else {
      auto v = exec(op);
      if (!v) return v;
      value = std::move(*v);
    }
    auto mask = is_bool_mask(value.get());
    if (!mask) return py::err();
    if (*mask) return broadcast_mask(target, value.get());
    if (PyList_Check(value.get()) || PyTuple_Check(value.get()))
      return type_error(fmt::format("Mask must be a list or tuple of booleans, got {} with non-boolean elements",
                                    type_name(value.get())));
  }
  if (!value && PyCallable_Check(op)) {
    if (!register_pure(ctx_.get(), op)) return py::err();
    return broadcast_map(target, op);
  }
  if (!value && text) {
    // Tested before the globals, so a global of the same name cannot replace an ND operator.
    if (sym == "~~" || sym == "~>") {
      if (!operand)
        return value_error(sym == "~~" ? "ND operator '~~' requires an operand (lambda or function)"
                                       : "ND operator '~>' requires an operand (function)");
      return broadcast_nd(target, operand, sym == "~~");
    }
    // A callable global wins over the kernels and the built-in tables: a program that defines its
    // own "abs" gets that one. A global that is not callable is passed over.
    if (PyDict_Check(globals.get())) {
      PyObject* g = PyDict_GetItemWithError(globals.get(), op);
      if (g && PyCallable_Check(g)) {
        // The dict lookup returns a borrowed reference, and the mapped function could rebind the
        // name while it runs.
        Owned keep = Owned::borrow(g);
        if (!register_pure(ctx_.get(), g)) return py::err();
        return broadcast_map(target, g);
      }
      if (!g && !discard()) return py::err();
    }
    if (operand) {
      auto k = simd_broadcast_map(target, sym, operand);
      if (k) return std::move(*k);
    }
    if (PyObject* bin = binary_fn(*this, sym)) {
      if (operand) return broadcast_binary(target, bin, operand, false);
      // A lone "-" falls through to negation in the unary table; a lone "*" stops here.
      if (sym != "-" && sym != "+") return value_error(fmt::format("Binary operator '{}' requires an operand", sym));
    }
    if (PyObject* un = unary_fn(*this, sym)) return broadcast_map(target, un);
    if (sym == "and" || sym == "or") {
      if (!operand) return value_error(fmt::format("Operator '{}' requires an operand", sym));
      auto l = make_broadcast_lambda(sym == "or" ? BroadcastLambda::Or : BroadcastLambda::And, nullptr, operand);
      return l ? broadcast_map(target, l->get()) : l;
    }
    return value_error(fmt::format("Unknown broadcast operator: {}", sym));
  }
  // Reached only with an operand present, since without one the operator was executed above. No
  // mask check applies here, so a list result is an invalid operator.
  if (!value) {
    auto v = exec(op);
    if (!v) return v;
    value = std::move(*v);
  }
  if (PyCallable_Check(value.get())) {
    if (!register_pure(ctx_.get(), value.get())) return py::err();
    return broadcast_map(target, value.get());
  }
  Owned s = Owned::steal(PyObject_Str(value.get()));
  auto st = s ? utf8(s.get()) : Result<std::string_view>(py::err());
  if (!st) return py::err();
  return type_error(fmt::format("Invalid broadcast operator: {}", *st));
}

}  // namespace ombrel
