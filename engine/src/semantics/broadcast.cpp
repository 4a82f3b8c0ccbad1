// Broadcasting: the collection operations and the vector path over lists of
// exact ints or floats, shared by the tree-walker and the hosts.
#include "engine/src/semantics/broadcast.hpp"

#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "core/src/support/stack.hpp"
#include "engine/src/semantics/nd.hpp"
#include "engine/src/semantics/support.hpp"
#include "core/src/arith/arith.hpp"
#include "vm/src/value/element_ops.hpp"

namespace ombrel {

using py::Owned;
using py::Result;
using namespace reg;

namespace {

// Stack that must still be free before another nesting level is entered. Deeply nested or
// self-containing lists then end in a RecursionError instead of a crash.
constexpr std::size_t BROADCAST_STACK_RESERVE = 256 * 1024;

// The exact type pointers are the quick test; the type name then also accepts a class that merely
// carries one of these names. Strings have to be caught here because iterating "a" yields "a"
// again, and the mapping would never reach the bottom.
bool scalar_name(PyObject* o) {
  PyTypeObject* type = Py_TYPE(o);
  if (type == &PyLong_Type || type == &PyFloat_Type || type == &PyUnicode_Type || type == &PyBool_Type || o == Py_None)
    return true;
  std::string_view t = type_name(o);
  return t == "int" || t == "str" || t == "bool" || t == "float" || t == "NoneType";
}

Evaluated too_deep() { return py::raise(PyExc_RecursionError, "maximum recursion depth exceeded while broadcasting"); }

}  // namespace

// The three generated one-argument functions, compiled once per process.
namespace {
// The enum value is the index into codes, so the two orders must agree. Compilation is tried once
// only: a code object that failed stays null, and each later request for it raises SystemError.
PyObject* lambda_code(BroadcastLambda which) {
  static PyObject* codes[3] = {};
  static std::once_flag once;
  std::call_once(once, [] {
    codes[0] = Py_CompileString("lambda x: __op_func__(x, __operand__)", "<string>", Py_eval_input);
    codes[1] = Py_CompileString("lambda x: x and __operand__", "<string>", Py_eval_input);
    codes[2] = Py_CompileString("lambda x: x or __operand__", "<string>", Py_eval_input);
  });
  PyObject* c = codes[static_cast<int>(which)];
  if (!c) PyErr_SetString(PyExc_SystemError, "broadcast lambda could not be compiled");
  return c;
}
}  // namespace

// Each lambda gets a fresh globals dict, so its operand cannot be overwritten by another
// broadcast. With fn as addition and operand 10, calling the result with 3 evaluates fn(3, 10) and
// gives 13. fn may be null for the "and" and "or" forms, which do not look up __op_func__.
Result<Owned> make_broadcast_lambda(BroadcastLambda which, PyObject* fn, PyObject* operand) {
  PyObject* code = lambda_code(which);
  if (!code) return py::err();
  Owned d = Owned::steal(PyDict_New());
  if (!d) return py::err();
  if (fn && PyDict_SetItemString(d.get(), "__op_func__", fn) < 0) return py::err();
  if (PyDict_SetItemString(d.get(), "__operand__", operand) < 0) return py::err();
  // The lambda's dict is the globals of everything it calls from Python:
  // an import there (a struct operator running a program's function does
  // one) needs the builtins in it, as Python's own eval puts them.
  if (PyDict_SetItemString(d.get(), "__builtins__", PyEval_GetBuiltins()) < 0) return py::err();
  // Evaluating the compiled expression does not run the operator; it only creates the function
  // object, which keeps the dict alive as its globals.
  Owned fn_obj = Owned::steal(PyEval_EvalCode(code, d.get(), d.get()));
  if (!fn_obj) return py::err();
  return fn_obj;
}

Evaluated list_or_tuple(Owned list, bool tuple) {
  // Results are built as lists because those can grow, and converted at the end when the target
  // was a tuple.
  if (!tuple) return list;
  return steal(PyList_AsTuple(list.get()));
}

// --- collection operations ---------------------------------------------------------------

Evaluated broadcast_map(PyObject* target, PyObject* fn, const ElementCall* direct) {
  // When direct is given it replaces the Python call for each item, but fn must still be callable,
  // since that is checked first in either case.
  auto call = [&](PyObject* item) { return direct ? direct->call(direct->self, item) : PyObject_CallOneArg(fn, item); };
  if (!PyCallable_Check(fn)) return type_error("Broadcast operator must be callable");
  if (stack_nearly_exhausted(BROADCAST_STACK_RESERVE)) [[unlikely]]
    return too_deep();
  if (scalar_name(target)) return steal(call(target));
  // Only exact lists and tuples take the indexed loop. Subclasses go through their own iterator
  // below and come back as a plain list.
  bool is_list = PyList_CheckExact(target), is_tuple = PyTuple_CheckExact(target);
  if (is_list || is_tuple) {
    // The called function may drop the last outside reference to the target, so one is held for
    // the whole loop.
    Owned src = Owned::borrow(target);
    Owned out = Owned::steal(PyList_New(0));
    if (!out) return py::err();
    // The size is read again on each round because the called function may shrink or grow the
    // list.
    for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(target) : PyTuple_GET_SIZE(target)); ++i) {
      if (direct && direct->map_items) {
        // map_items may handle a run of items starting at i, with out passed in for their results.
        // It returns the index after the run, i itself if it took nothing, or a negative number on
        // error.
        Py_ssize_t next = direct->map_items(direct->self, target, i, out.get());
        if (next < 0) return py::err();
        if (next != i) {
          // The loop's own increment follows, hence the minus one: a run from 2 that returns 6
          // sets i to 5, and the next round starts at 6.
          i = next - 1;
          continue;
        }
      }
      PyObject* borrowed = is_list ? PyList_GET_ITEM(target, i) : PyTuple_GET_ITEM(target, i);
      PyTypeObject* type = Py_TYPE(borrowed);
      // The usual element is a number: the function is called here, without
      // the checks of a nested target. This thread holds the interpreter,
      // so the references are Python's own (no deferred release).
      if (type == &PyLong_Type || type == &PyFloat_Type) {
        Py_INCREF(borrowed);  // the function may shrink the list
        PyObject* r = call(borrowed);
        Py_DECREF(borrowed);
        if (!r) return py::err();
        int appended = PyList_Append(out.get(), r);
        Py_DECREF(r);
        if (appended < 0) return py::err();
        continue;
      }
      Owned item = Owned::borrow(borrowed);
      // Nested containers keep their shape: doubling [1, (2, 3)] gives [2, (4, 6)].
      auto r = broadcast_map(item.get(), fn, direct);
      if (!r || PyList_Append(out.get(), r->get()) < 0) return py::err();
    }
    return list_or_tuple(std::move(out), is_tuple);
  }
  Owned it = Owned::steal(PyObject_GetIter(target));
  if (!it) {
    // A target that cannot be iterated is treated as a scalar, but only if discard() agrees to
    // drop the pending error; otherwise that error is passed on.
    if (!discard()) return py::err();
    return steal(call(target));
  }
  Owned out = Owned::steal(PyList_New(0));
  if (!out) return py::err();
  while (Owned item = Owned::steal(PyIter_Next(it.get()))) {
    auto r = broadcast_map(item.get(), fn, direct);
    if (!r || PyList_Append(out.get(), r->get()) < 0) return py::err();
  }
  // A null item ends the loop on exhaustion and on failure alike, so a pending exception is what
  // marks the failure.
  if (PyErr_Occurred()) return py::err();
  return out;
}

Evaluated broadcast_filter(PyObject* target, PyObject* cond, const ElementCall* direct) {
  auto call = [&](PyObject* item) { return direct ? direct->call(direct->self, item) : PyObject_CallOneArg(cond, item); };
  if (!PyCallable_Check(cond)) return type_error("Filter condition must be callable");
  // A target with no items to walk is tested as a whole and still yields a list: with the
  // condition x > 3, the target 5 gives [5] and 2 gives [].
  auto single = [&]() -> Evaluated {
    Owned r = Owned::steal(call(target));
    int t = r ? PyObject_IsTrue(r.get()) : -1;
    if (t < 0) return py::err();
    Owned list = Owned::steal(PyList_New(0));
    if (!list || (t && PyList_Append(list.get(), target) < 0)) return py::err();
    return list;
  };
  if (scalar_name(target)) return single();
  // Unlike the map, the filter does not descend: an inner list is handed to the condition as one
  // item and is kept or dropped whole.
  Owned it = Owned::steal(PyObject_GetIter(target));
  if (!it) {
    if (!discard()) return py::err();
    return single();
  }
  Owned out = Owned::steal(PyList_New(0));
  if (!out) return py::err();
  while (Owned item = Owned::steal(PyIter_Next(it.get()))) {
    Owned r = Owned::steal(call(item.get()));
    // A call that failed and a truth test that failed both end up as -1, so one check covers them.
    int t = r ? PyObject_IsTrue(r.get()) : -1;
    if (t < 0) return py::err();
    if (t && PyList_Append(out.get(), item.get()) < 0) return py::err();
  }
  if (PyErr_Occurred()) return py::err();
  // Tuples, subclasses included, come back as a plain tuple; other iterables come back as a list.
  return list_or_tuple(std::move(out), PyTuple_Check(target));
}

// An empty list or tuple passes as a mask. Elements must be real bools, so [1, 0] is rejected even
// though its items have truth values.
Result<bool> is_bool_mask(PyObject* v) {
  if (!PyList_Check(v) && !PyTuple_Check(v)) return false;
  Owned seq = Owned::steal(PySequence_List(v));
  if (!seq) return py::err();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.get()); ++i)
    if (!PyBool_Check(PyList_GET_ITEM(seq.get(), i))) return false;
  return true;
}

Evaluated broadcast_mask(PyObject* target, PyObject* mask) {
  auto ok = is_bool_mask(mask);
  if (!ok) return py::err();
  if (!*ok) return type_error("Mask must be a list or tuple of booleans");
  bool tuple = PyTuple_Check(target);
  Owned items;
  if (PyList_Check(target) || tuple) {
    items = Owned::steal(PySequence_List(target));
  } else {
    // The conversion is the same as for a list or tuple; only the failure differs. An iterable
    // such as a range is accepted, and a target that cannot be listed gets a message naming its
    // type.
    items = Owned::steal(PySequence_List(target));
    if (!items) {
      if (!discard()) return py::err();
      return type_error(fmt::format("Cannot filter {} with boolean mask", type_name(target)));
    }
  }
  if (!items) return py::err();
  Owned m = Owned::steal(PySequence_List(mask));
  if (!m) return py::err();
  Py_ssize_t n = PyList_GET_SIZE(items.get()), k = PyList_GET_SIZE(m.get());
  // Lengths must match exactly, with no repetition or cutting: three elements with a two-item mask
  // raise ValueError.
  if (n != k) return value_error(fmt::format("Mask size mismatch: target has {} elements, mask has {}", n, k));
  Owned out = Owned::steal(PyList_New(0));
  if (!out) return py::err();
  // Elements are kept in order where the mask holds True: [1, 2, 3] with [True, False, True] gives
  // [1, 3].
  for (Py_ssize_t i = 0; i < n; ++i)
    if (PyList_GET_ITEM(m.get(), i) == Py_True && PyList_Append(out.get(), PyList_GET_ITEM(items.get(), i)) < 0)
      return py::err();
  return list_or_tuple(std::move(out), tuple);
}

namespace {

// Combines a target with either a sequence operand, element by element, or a single operand
// applied throughout. Only the first case checks lengths; the second goes through a generated
// lambda and the general map or filter.
Evaluated binary_items(PyObject* target, PyObject* fn, PyObject* operand, bool filter) {
  if (PyList_Check(operand) || PyTuple_Check(operand)) {
    if (!PyList_Check(target) && !PyTuple_Check(target))
      return type_error(fmt::format("Cannot broadcast {} with {}", type_name(target), type_name(operand)));
    if (stack_nearly_exhausted(BROADCAST_STACK_RESERVE)) [[unlikely]]
      return too_deep();
    bool tuple = PyTuple_Check(target);
    // Both sides are copied into lists first, so a function that changes the originals cannot
    // shift the items being paired.
    Owned t = Owned::steal(PySequence_List(target));
    Owned o = t ? Owned::steal(PySequence_List(operand)) : Owned();
    if (!o) return py::err();
    Py_ssize_t n = PyList_GET_SIZE(t.get());
    Owned out = Owned::steal(PyList_New(0));
    if (!out) return py::err();
    PyObject* first = n > 0 ? PyList_GET_ITEM(t.get(), 0) : nullptr;
    // The first element alone decides whether the target counts as rows. Each row is then paired
    // with the whole operand: [[1, 2], [3, 4]] plus [10, 20] gives [[11, 22], [13, 24]]. A bare
    // number among later rows ends in the TypeError above.
    if (first && (PyList_Check(first) || PyTuple_Check(first))) {
      for (Py_ssize_t i = 0; i < n; ++i) {
        auto r = binary_items(PyList_GET_ITEM(t.get(), i), fn, operand, filter);
        if (!r || PyList_Append(out.get(), r->get()) < 0) return py::err();
      }
      return list_or_tuple(std::move(out), tuple);
    }
    Py_ssize_t m = PyList_GET_SIZE(o.get());
    // Reached only for an unnested target. Two empty sequences match and give an empty result.
    if (n != m) return value_error(fmt::format("Broadcast size mismatch: {} vs {}", n, m));
    for (Py_ssize_t i = 0; i < n; ++i) {
      Owned r = Owned::steal(
          PyObject_CallFunctionObjArgs(fn, PyList_GET_ITEM(t.get(), i), PyList_GET_ITEM(o.get(), i), nullptr));
      if (!r || PyList_Append(out.get(), r.get()) < 0) return py::err();
    }
    return list_or_tuple(std::move(out), tuple);
  }
  auto lambda = make_broadcast_lambda(BroadcastLambda::Apply, fn, operand);
  // The operand is bound as the second argument, so the operator sees (element, operand), which
  // matters for subtraction and division.
  if (!lambda) return py::err();
  return filter ? broadcast_filter(target, lambda->get()) : broadcast_map(target, lambda->get());
}

}  // namespace

Evaluated broadcast_binary(PyObject* target, PyObject* fn, PyObject* operand, bool filter) {
  Evaluated r = binary_items(target, fn, operand, filter);
  // An element's division by zero says what the same division says alone.
  if (!r) use_vm_zero_division_text();
  return r;
}

// --- the vector path ------------------------------------------------------------------------

namespace {

// The order matters: is_comparison tests the range from Lt to Ne, so the six comparisons must stay
// together and nothing else may be placed between them.
enum class Sym { Add, Sub, Mul, Div, FloorDiv, Mod, Pow, Lt, Le, Gt, Ge, Eq, Ne, Other };

Sym symbol_of(std::string_view s) {
  static constexpr std::pair<std::string_view, Sym> T[] = {
      {"+", Sym::Add}, {"-", Sym::Sub}, {"*", Sym::Mul}, {"/", Sym::Div}, {"//", Sym::FloorDiv}, {"%", Sym::Mod},
      {"**", Sym::Pow}, {"<", Sym::Lt}, {"<=", Sym::Le}, {">", Sym::Gt}, {">=", Sym::Ge}, {"==", Sym::Eq},
      {"!=", Sym::Ne}};
  for (auto [t, sym] : T)
    if (s == t) return sym;
  // Other is not an error; it makes the vector functions decline, leaving the operator to the
  // general path.
  return Sym::Other;
}
bool is_comparison(Sym s) { return s >= Sym::Lt && s <= Sym::Ne; }

// An exact int's value when it fits in int64.
inline bool exact_int(PyObject* o, std::int64_t& out) {
  // Bools and int subclasses are refused, because their operators or result types may differ from
  // those of a plain int.
  if (!PyLong_CheckExact(o)) return false;
  // Compact ints hold their value in the object itself and can be read without a call that needs
  // an error check.
  if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) {
    out = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o));
    return true;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  // 2**63 is the first positive value to overflow here. Errors are cleared, since declining must
  // not leave an exception behind.
  if (overflow || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  out = v;
  return true;
}

// The target as one contiguous buffer of exact ints or exact floats; the
// first element of any other kind declines the whole list.
struct Numbers {
  // Tells which of the two vectors is valid. The other may still hold values from an earlier
  // broadcast, as the buffers are reused.
  bool ints = false;
  std::vector<std::int64_t> i;
  std::vector<double> f;
};

// Buffers reused across broadcasts on a thread: a fresh multi-megabyte buffer
// costs a page fault per page. Very large ones are not kept.
struct Scratch {
  Numbers nums;
  std::vector<std::int64_t> ri;
  std::vector<double> rf;
  std::vector<unsigned char> mask;
  ~Scratch() = default;
};
// The thread's scratch buffers while this lease lives; a nested broadcast
// (a finaliser run by an allocation) gets buffers of its own.
class ScratchLease {
 public:
  // The first lease on a thread takes the shared buffers and marks them busy. A lease opened while
  // it lives sees the mark and allocates its own, so it cannot overwrite values the outer one is
  // still using.
  ScratchLease() : mine_(!busy_) {
    if (mine_) busy_ = true;
    else own_ = std::make_unique<Scratch>();
  }
  ~ScratchLease() {
    if (!mine_) return;
    // The limit counts elements, not bytes: 4,194,304 of them, which is 32 MiB for the 8-byte
    // vectors and 4 MiB for the mask.
    constexpr std::size_t KEEP = std::size_t{1} << 22;
    auto shrink = [](auto& v) {
      // Swapping with an empty temporary gives the memory back; clear() would keep the capacity.
      if (v.capacity() > KEEP) std::decay_t<decltype(v)>().swap(v);
    };
    Scratch& s = shared();
    shrink(s.nums.i), shrink(s.nums.f), shrink(s.ri), shrink(s.rf), shrink(s.mask);
    busy_ = false;
  }
  Scratch& get() { return mine_ ? shared() : *own_; }

 private:
  static Scratch& shared() {
    // Created on a thread's first use and kept until the thread ends, so threads do not share
    // buffers and need no lock.
    thread_local Scratch s;
    return s;
  }
  static inline thread_local bool busy_ = false;
  bool mine_;
  std::unique_ptr<Scratch> own_;
};

// Succeeds only for a non-empty list whose elements are all of the first one's exact kind: [1,
// 2.0] declines at its second item. On false the buffer may be partly filled and must not be used.
bool extract(PyObject* target, Numbers& out) {
  if (!PyList_Check(target)) return false;
  Py_ssize_t n = PyList_GET_SIZE(target);
  if (n == 0) return false;
  PyObject** items = PySequence_Fast_ITEMS(target);
  // The element objects lie all over the heap: ask for them ahead of use.
  constexpr Py_ssize_t AHEAD = 16;
  if (PyLong_CheckExact(items[0])) {
    out.ints = true;
    // The buffer may be larger or smaller from its last use; resizing makes its size the element
    // count that the caller reads back.
    out.i.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
      if (k + AHEAD < n) __builtin_prefetch(items[k + AHEAD]);
      if (!exact_int(items[k], out.i[k])) return false;
    }
    return true;
  }
  if (PyFloat_CheckExact(items[0])) {
    out.ints = false;
    out.f.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
      if (k + AHEAD < n) __builtin_prefetch(items[k + AHEAD]);
      if (!PyFloat_CheckExact(items[k])) return false;
      out.f[k] = PyFloat_AS_DOUBLE(items[k]);
    }
    return true;
  }
  return false;
}

// Integer arithmetic into r; false when Python's result would differ.
__attribute__((target_clones("avx2", "default"))) bool int_kernel(const std::int64_t* x, std::size_t n,
                                                                  std::int64_t s, Sym sym, std::int64_t* r) {
  // Overflow is collected over the whole array instead of leaving the loop early, which keeps the
  // simple loops free of branches and open to vectorising. One overflow discards all results.
  bool ovf = false;
  switch (sym) {
    case Sym::Add: for (std::size_t k = 0; k < n; ++k) ovf |= __builtin_add_overflow(x[k], s, &r[k]); break;
    case Sym::Sub: for (std::size_t k = 0; k < n; ++k) ovf |= __builtin_sub_overflow(x[k], s, &r[k]); break;
    case Sym::Mul: for (std::size_t k = 0; k < n; ++k) ovf |= __builtin_mul_overflow(x[k], s, &r[k]); break;
    case Sym::FloorDiv:
      // Division by zero is declined rather than raised, so the general path can produce the
      // exception.
      if (s == 0) return false;
      for (std::size_t k = 0; k < n; ++k) {
        // An empty quotient marks a result outside int64, as with INT64_MIN // -1, which is 2^63.
        // The stored 0 is only a filler, since the function then returns false.
        auto q = arith::floordiv(x[k], s);
        ovf |= !q;
        r[k] = q.value_or(0);
      }
      break;
    case Sym::Mod:
      if (s == 0) return false;
      // No overflow mark is needed: the remainder is smaller in magnitude than s, and s is known
      // to be nonzero here.
      for (std::size_t k = 0; k < n; ++k) r[k] = *arith::mod(x[k], s);
      break;
    case Sym::Pow:
      // In Python a negative exponent turns ints into a float, as 2 ** -1 is 0.5, so an integer
      // buffer cannot hold the answer.
      if (s < 0) return false;
      for (std::size_t k = 0; k < n; ++k) {
        auto p = arith::pow(x[k], s);
        ovf |= !p;
        r[k] = p.value_or(0);
      }
      break;
    // Division with "/" also lands here, but the caller deals with it beforehand because its
    // results are floats.
    default: return false;
  }
  return !ovf;
}

__attribute__((target_clones("avx2", "default"))) bool float_kernel(const double* x, std::size_t n, double s,
                                                                    Sym sym, double* r) {
  // Only Pow sets this. Plain sums, products and quotients need no such check, because Python
  // floats are the same doubles and overflow to infinity without raising.
  bool bad = false;
  switch (sym) {
    case Sym::Add: for (std::size_t k = 0; k < n; ++k) r[k] = x[k] + s; break;
    case Sym::Sub: for (std::size_t k = 0; k < n; ++k) r[k] = x[k] - s; break;
    case Sym::Mul: for (std::size_t k = 0; k < n; ++k) r[k] = x[k] * s; break;
    case Sym::Div:
      if (s == 0.0) return false;
      for (std::size_t k = 0; k < n; ++k) r[k] = x[k] / s;
      break;
    case Sym::FloorDiv:
    case Sym::Mod:
      if (s == 0.0) return false;
      for (std::size_t k = 0; k < n; ++k) {
        // Quotient and remainder are computed together so that they agree, and only the one asked
        // for is stored.
        double q, m;
        arith::float_divmod(x[k], s, q, m);
        r[k] = sym == Sym::FloorDiv ? q : m;
      }
      break;
    case Sym::Pow:
      for (std::size_t k = 0; k < n; ++k) {
        // One element that float_pow refuses makes the whole list decline; the 0.0 merely fills a
        // slot that will not be returned.
        if (!arith::float_pow(x[k], s, r[k])) {
          bad = true;
          r[k] = 0.0;
        }
      }
      break;
    default: return false;
  }
  return !bad;
}

Evaluated int_list(const std::vector<std::int64_t>& r) {
  Owned list = Owned::steal(PyList_New(static_cast<Py_ssize_t>(r.size())));
  if (!list) return py::err();
  for (std::size_t k = 0; k < r.size(); ++k) {
    PyObject* v = PyLong_FromLongLong(r[k]);
    if (!v) return py::err();
    // PyList_SET_ITEM takes over the reference to v. If a later allocation fails, the half-filled
    // list is still released correctly, as its unset slots are null.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), v);
  }
  return list;
}

Evaluated float_list(const std::vector<double>& r) {
  Owned list = Owned::steal(PyList_New(static_cast<Py_ssize_t>(r.size())));
  if (!list) return py::err();
  for (std::size_t k = 0; k < r.size(); ++k) {
    PyObject* v = PyFloat_FromDouble(r[k]);
    if (!v) return py::err();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), v);
  }
  return list;
}

Evaluated bool_list(const std::vector<unsigned char>& m) {
  Owned list = Owned::steal(PyList_New(static_cast<Py_ssize_t>(m.size())));
  if (!list) return py::err();
  // The list takes over one reference per slot, so the shared True and False objects need a new
  // one each time.
  for (std::size_t k = 0; k < m.size(); ++k)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), Py_NewRef(m[k] ? Py_True : Py_False));
  return list;
}

// The scalar for the mode, as Python would meet it; false to decline.
bool int_scalar(PyObject* operand, std::int64_t& s) { return exact_int(operand, s); }
// Gives the operand as a double for a list of floats. Arithmetic accepts any int64 because Python
// also rounds the int to a double there. Comparisons do not: 2**53 + 1 would round to 2**53 and
// wrongly equal it, so it is declined.
bool float_scalar(PyObject* operand, Sym sym, double& s) {
  if (PyFloat_CheckExact(operand)) return s = PyFloat_AS_DOUBLE(operand), true;
  std::int64_t i;
  if (!exact_int(operand, i)) return false;
  // Python compares a float with an int exactly; a double holds it exactly only up to 2^53.
  if (is_comparison(sym) && !elem::exact_double(i)) return false;
  s = static_cast<double>(i);
  return true;
}

// The comparison mask straight from the list's items, without an
// intermediate buffer: one pass over the objects. False to decline.
template <class T, class Get>
bool compare_pass(PyObject** items, std::size_t n, T s, Sym sym, unsigned char* m, Get get) {
  // How many items ahead to request from memory; the bound check below stops the requests at the
  // end of the list.
  constexpr std::size_t AHEAD = 16;
  for (std::size_t k = 0; k < n; ++k) {
    if (k + AHEAD < n) __builtin_prefetch(items[k + AHEAD]);
    T x;
    // An element of another kind can turn up anywhere, so the mask may already be partly written
    // when this declines.
    if (!get(items[k], x)) return false;
    switch (sym) {
      case Sym::Lt: m[k] = x < s; break;
      case Sym::Le: m[k] = x <= s; break;
      case Sym::Gt: m[k] = x > s; break;
      case Sym::Ge: m[k] = x >= s; break;
      case Sym::Eq: m[k] = x == s; break;
      // Callers pass only comparison symbols, so what remains here is Ne. With a NaN element this
      // case gives true and the five others false, as in Python.
      default: m[k] = x != s; break;
    }
  }
  return true;
}

bool item_mask(PyObject* target, PyObject* operand, Sym sym, std::vector<unsigned char>& m) {
  if (!PyList_Check(target)) return false;
  std::size_t n = static_cast<std::size_t>(PyList_GET_SIZE(target));
  if (n == 0) return false;
  PyObject** items = PySequence_Fast_ITEMS(target);
  // The mask has one byte per element, each set to 0 or 1, and its size is what the callers use as
  // the element count.
  m.resize(n);
  if (PyLong_CheckExact(items[0])) {
    std::int64_t s;
    // A list of ints needs an int operand: [1, 2] < 1.5 is declined, while a list of floats
    // accepts an int through float_scalar.
    if (!int_scalar(operand, s)) return false;
    return compare_pass(items, n, s, sym, m.data(), [](PyObject* o, std::int64_t& x) { return exact_int(o, x); });
  }
  if (PyFloat_CheckExact(items[0])) {
    double s;
    if (!float_scalar(operand, sym, s)) return false;
    return compare_pass(items, n, s, sym, m.data(), [](PyObject* o, double& x) {
      if (!PyFloat_CheckExact(o)) return false;
      x = PyFloat_AS_DOUBLE(o);
      return true;
    });
  }
  return false;
}

}  // namespace

// Applies one operator between a list of numbers and a single number without calling Python
// operators. An empty result means declined, with no exception set, and the caller must then use
// the general path; a result holding an error is a real failure. Declining covers the whole list,
// so there are no partly converted answers.
KernelResult simd_broadcast_map(PyObject* target, std::string_view symbol, PyObject* operand) {
  Sym sym = symbol_of(symbol);
  if (sym == Sym::Other) return std::nullopt;
  ScratchLease lease;
  Scratch& sc = lease.get();
  // Comparisons skip the number buffers and read the list items directly into the mask.
  if (is_comparison(sym)) {
    if (!item_mask(target, operand, sym, sc.mask)) return std::nullopt;
    return bool_list(sc.mask);
  }
  Numbers& nums = sc.nums;
  if (!extract(target, nums)) return std::nullopt;
  std::size_t n = nums.ints ? nums.i.size() : nums.f.size();
  if (nums.ints) {
    std::int64_t s;
    if (!int_scalar(operand, s)) return std::nullopt;
    if (sym == Sym::Div) {
      // Python rounds the true quotient of two ints once. Converting them to doubles first gives
      // the same answer only if both conversions are exact, so larger values that would be rounded
      // are declined. A simple case is 7 / 2, giving 3.5.
      if (s == 0 || !elem::exact_double(s)) return std::nullopt;
      sc.rf.resize(n);
      for (std::size_t k = 0; k < n; ++k) {
        if (!elem::exact_double(nums.i[k])) return std::nullopt;
        sc.rf[k] = static_cast<double>(nums.i[k]) / static_cast<double>(s);
      }
      return float_list(sc.rf);
    }
    sc.ri.resize(n);
    if (!int_kernel(nums.i.data(), n, s, sym, sc.ri.data())) return std::nullopt;
    return int_list(sc.ri);
  }
  double s;
  // This mode allows a mixed pair: [1.5, 2.5] * 2 uses 2.0 and gives [3.0, 5.0].
  if (!float_scalar(operand, sym, s)) return std::nullopt;
  sc.rf.resize(n);
  if (!float_kernel(nums.f.data(), n, s, sym, sc.rf.data())) return std::nullopt;
  return float_list(sc.rf);
}

// Selects the elements for which the comparison with the operand holds; arithmetic symbols are
// declined. The result is a list because item_mask accepts only lists, and an empty list is
// declined as well.
KernelResult simd_broadcast_filter(PyObject* target, std::string_view symbol, PyObject* operand) {
  Sym sym = symbol_of(symbol);
  if (!is_comparison(sym)) return std::nullopt;
  ScratchLease lease;
  Scratch& sc = lease.get();
  std::vector<unsigned char>& m = sc.mask;
  if (!item_mask(target, operand, sym, m)) return std::nullopt;
  // The kept elements are the list's own objects.
  PyObject** items = PySequence_Fast_ITEMS(target);
  std::size_t kept = 0;
  // Mask bytes are 0 or 1, so their sum is the number of kept elements and the list can be created
  // at its final size. For [5, 1, 7] > 3 the mask is 1, 0, 1, the count is 2 and the result is [5,
  // 7].
  for (unsigned char b : m) kept += b;
  Owned list = Owned::steal(PyList_New(static_cast<Py_ssize_t>(kept)));
  if (!list) return Evaluated(py::err());
  Py_ssize_t j = 0;
  // j advances only for kept elements and so ends equal to kept, leaving no slot unset. Each
  // object gains a reference because the original list still owns its own.
  for (std::size_t k = 0; k < m.size(); ++k)
    if (m[k]) PyList_SET_ITEM(list.get(), j++, Py_NewRef(items[k]));
  return Evaluated(std::move(list));
}

}  // namespace ombrel
