// Node evaluation: what a node is, the context's fields, `exec`, name
// resolution and the native dispatch of operations.
#include <fmt/format.h>

#include "core/src/support/stack.hpp"
#include "engine/src/ir/op.hpp"
#include "engine/src/ir/ref.hpp"
#include "engine/src/treewalk/registry.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"
#include "engine/src/semantics/support.hpp"
#include "engine/src/treewalk/context.hpp"

namespace ombrel {

using py::Owned;
using py::Result;
using namespace reg;

namespace {

// Room left on the native stack below which evaluation stops with RecursionError.
constexpr std::size_t EVAL_STACK_RESERVE = 256 * 1024;

// An ordinary Python exception, raised while there is still native stack left to unwind on.
Evaluated recursion_error() {
  return py::raise(PyExc_RecursionError, "maximum recursion depth exceeded while evaluating a node");
}

// The fields of an `Op`, read once: the engine's own record directly, held
// (shared) while the node is evaluated so its fields are borrowed, not
// counted; a foreign class through its attributes.
struct OpView {
  std::int32_t ident = 0;
  // `args` and `kwargs` are borrowed, either from the held record or from the owned fields below.
  // They point at the Python objects and not at this struct's members, so moving an OpView leaves
  // them valid.
  PyObject* args = nullptr;
  PyObject* kwargs = nullptr;  // nullptr when the attribute is None
  bool tail = false;
  Owned args_owned, kwargs_owned;  // a foreign node's fields
  // Empty for a foreign node. For the engine's own node it must live as long as `args` and
  // `kwargs` are used.
  std::optional<OpType::Guard<false, false>> hold;
};

// `with_tail` only spares a foreign class one attribute read; for the engine's own node `tail` is
// filled in either way.
Result<OpView> read_op(PyObject* node, PyTypeObject* op_type, bool with_tail) {
  OpView v;
  if (Py_TYPE(node) == op_type) {
    if (!OpType::acquire_shared(node)) return py::err();
    v.hold.emplace(node);
    // The first star opens the optional, the second the guard.
    const auto& r = **v.hold;
    v.ident = r.ident;
    v.args = r.args.get();
    if (r.kwargs.get() != Py_None) v.kwargs = r.kwargs.get();
    v.tail = r.tail;
  } else {
    Owned ident = Owned::steal(PyObject_GetAttr(node, names().ident));
    if (!ident) return py::err();
    auto n = py::to_i32(ident.get());
    if (!n) return py::err();
    v.ident = *n;
    if (!(v.args_owned = Owned::steal(PyObject_GetAttr(node, names().args)))) return py::err();
    Owned kw = Owned::steal(PyObject_GetAttr(node, names().kwargs));
    if (!kw) return py::err();
    if (kw.get() != Py_None) v.kwargs_owned = std::move(kw);
    v.args = v.args_owned.get();
    v.kwargs = v.kwargs_owned.get();
    if (with_tail) {
      Owned t = Owned::steal(PyObject_GetAttr(node, names().tail));
      int truth_value = t ? PyObject_IsTrue(t.get()) : -1;
      // A missing or unreadable `tail` counts as false when discard() lets the error go.
      if (truth_value < 0 && !discard()) return py::err();
      v.tail = truth_value > 0;
    }
  }
  // Checked for both kinds of node, because users of the view apply the unchecked PyTuple macros
  // to `args`.
  if (!PyTuple_Check(v.args)) return not_instance(v.args, "tuple");
  return v;
}

// Only null or an exact empty dict counts as no keywords. Another mapping, even an empty one,
// answers false and merely keeps run_op off its short path.
bool empty_kwargs(PyObject* kw) { return !kw || (PyDict_CheckExact(kw) && PyDict_GET_SIZE(kw) == 0); }

}  // namespace

// --- node kinds ----------------------------------------------------------------------

NodeKind RegistryRecord::kind_of_type(PyObject* o) const {
  // Literals and plain containers are answered by exact type, before the cache lookup. A subclass
  // of one of these types goes on to the cache.
  PyTypeObject* t = Py_TYPE(o);
  if (t == &PyLong_Type || t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyBool_Type ||
      t == &PyTuple_Type || t == &PyList_Type || t == &PyDict_Type || o == Py_None)
    return NodeKind::Plain;
  auto it = kinds_.find(t);
  if (it != kinds_.end()) return it->second;
  static constexpr std::pair<std::string_view, NodeKind> NAMES[] = {
      {"Op", NodeKind::Op},           {"Call", NodeKind::Call},           {"Ref", NodeKind::Ref},
      {"Broadcast", NodeKind::Broadcast}, {"Lvalue", NodeKind::Lvalue},   {"TailCall", NodeKind::TailCall},
      {"BreakLoop", NodeKind::Break}, {"ContinueLoop", NodeKind::Continue}, {"ReturnValue", NodeKind::Return}};
  NodeKind k = NodeKind::Plain;
  // The match is by type name alone: a foreign class named Op is evaluated as an Op, while a
  // subclass with some other name is Plain.
  std::string_view name = type_name(t);
  for (auto [n, kind] : NAMES)
    if (name == n) k = kind;
  // The cache keeps its types alive; programs that make types without end
  // (a class per call) must not grow it without end either.
  constexpr std::size_t MAX_CACHED_TYPES = 4096;
  if (kinds_.size() >= MAX_CACHED_TYPES) {
    // The old references are moved to a local that is destroyed after both containers are empty.
    // Releasing a type can run other code, which may come back here and must not find half-cleared
    // tables.
    std::vector<Owned> dropped;
    dropped.swap(kind_types_);
    kinds_.clear();
  }
  // `kinds_` is keyed by address. Without this reference a type could be freed and a new one
  // placed at the same address, which would then get the old type's kind.
  kind_types_.push_back(Owned::borrow(reinterpret_cast<PyObject*>(t)));
  kinds_.emplace(t, k);
  return k;
}

// The three exceptions that carry control flow. record_error_byte uses this to keep them from
// being taken for errors with a position.
bool RegistryRecord::is_signal(PyObject* exc) const {
  NodeKind k = kind_of(exc);
  return k == NodeKind::Break || k == NodeKind::Continue || k == NodeKind::Return;
}

// The result is borrowed from the cache, which owns it; null means that the string could not be
// made and the error is set.
PyObject* RegistryRecord::name_str(std::string_view text) const {
  auto it = name_strs_.find(text);
  if (it != name_strs_.end()) return it->second.get();
  PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (!s) return nullptr;
  // Interning may replace `s` by an equal string that already exists, so the pointer must be
  // stored after this call and not before.
  PyUnicode_InternInPlace(&s);
  name_strs_.emplace(std::string(text), Owned::steal(s));
  return s;
}

// --- the context -----------------------------------------------------------------------

namespace {
// A subclass may override an attribute, which a direct read of the record would miss. Only the
// exact class is read natively.
bool exact_context(PyObject* ctx) { return Py_TYPE(ctx) == ContextBaseType::type_object_raw(); }

Owned context_field(PyObject* ctx, Owned ContextRecord::*field, PyObject* name) {
  if (exact_context(ctx) && ContextBaseType::acquire_shared(ctx)) {
    ContextBaseType::Guard<false, false> g(ctx);
    // An empty field is no answer: the read goes on to the attribute lookup, which can give a
    // value or a proper error.
    if ((*g).*field) return (*g).*field;
  }
  // A failed acquire may have left an error, and PyObject_GetAttr must not be called with one set.
  PyErr_Clear();
  return Owned::steal(PyObject_GetAttr(ctx, name));
}

// The context's Scope when both are exactly the engine's classes.
Owned native_scope(PyObject* ctx) {
  // An empty result here means only that the native path does not apply. It carries no error, and
  // callers then go through attributes and methods.
  if (!exact_context(ctx)) return Owned();
  Owned locals = context_field(ctx, &ContextRecord::locals, names().locals);
  if (locals && Py_TYPE(locals.get()) == ScopeType::type_object_raw()) return locals;
  PyErr_Clear();
  return Owned();
}
}  // namespace

// While `native_scope_` is set, the context's own `locals` attribute is not read. If that
// attribute is given another object, find_native_scope has to run again before evaluation sees it.
Owned RegistryRecord::ctx_locals() const {
  if (native_scope_) return native_scope_;
  return context_field(ctx_.get(), &ContextRecord::locals, names().locals);
}

void RegistryRecord::find_native_scope() { native_scope_ = ombrel::native_scope(ctx_.get()); }
Owned RegistryRecord::ctx_globals() const {
  return context_field(ctx_.get(), &ContextRecord::globals, names().globals);
}

// None stands for success and an empty Owned for failure with the error set, so the native path
// and the Python method can be tested alike. ctx_pop_scope keeps the same convention.
Owned RegistryRecord::ctx_push_scope() const {
  if (PyObject* scope = native_scope_.get()) {
    auto g = ScopeType::try_borrow_mut(scope);
    if (!g) return Owned();
    (*g)->push_frame();
    return Owned::borrow(Py_None);
  }
  return Owned::steal(PyObject_CallMethodNoArgs(ctx_.get(), names().push_scope));
}

Owned RegistryRecord::ctx_pop_scope() const {
  if (PyObject* scope = native_scope_.get()) {
    {
      auto g = ScopeType::try_borrow_mut(scope);
      if (!g) return Owned();
      // The bottom frame is the global one and must stay, so a pop needs a depth of at least 2.
      if ((*g)->depth() > 1) {
        (*g)->pop_frame();
        return Owned::borrow(Py_None);
      }
    }
    // Raised after the inner block has ended the exclusive borrow, because building the exception
    // can run Python code that uses the scope.
    raise_package_error("ombrel.exc", "OmbrelWeirdError", "Cannot pop the global scope.");
    return Owned();
  }
  return Owned::steal(PyObject_CallMethodNoArgs(ctx_.get(), names().pop_scope));
}

// --- evaluation --------------------------------------------------------------------------

namespace {
// One level of evaluation. The stack is checked every few levels: far fewer
// bytes than the reserve lie between two checks.
struct Nesting {
  // Refers to the evaluator's own counter, which the destructor lowers on every way out, early
  // returns included.
  unsigned& depth;
  explicit Nesting(unsigned& d) : depth(++d) {}
  ~Nesting() { --depth; }
  // The mask is zero at depths 16, 32, 48 and so on. At depth 17, 17 & 15 is 1 and the stack is
  // not looked at.
  bool stack_low() const { return (depth & 15) == 0 && stack_nearly_exhausted(EVAL_STACK_RESERVE); }
};
}  // namespace

// Only the four kinds tested below are evaluated. Everything else, including an Lvalue or a
// TailCall, is its own value and comes back as a new reference, without a nesting level.
Evaluated RegistryRecord::exec(PyObject* node) const {
  NodeKind k = kind_of(node);
  if (k != NodeKind::Op && k != NodeKind::Ref && k != NodeKind::Call && k != NodeKind::Broadcast)
    return new_ref(node);
  Nesting nesting(depth_);
  if (nesting.stack_low()) [[unlikely]]
    return recursion_error();
  Evaluated v;
  switch (k) {
    case NodeKind::Op: v = exec_op(node); break;
    case NodeKind::Ref:
      if (Py_TYPE(node) == ref_type_) {
        // Most names are locals: found without copying the name.
        if (PyObject* found = local_value(node)) return new_ref(found);
        // The name is copied so that the node can be let go before resolve_name, which may call
        // into Python.
        std::string ident;
        {
          if (!RefType::acquire_shared(node)) return py::err();
          RefType::Guard<false, false> g(node);
          ident = g->ident;
        }
        v = resolve_name(ident, nullptr, true);
      } else {
        // A foreign Ref is read through its attribute, and the string found there is also used as
        // the lookup key.
        Owned ident = Owned::steal(PyObject_GetAttr(node, names().ident));
        if (!ident) {
          v = py::err();
        } else if (!PyUnicode_Check(ident.get())) {
          v = not_instance(ident.get(), "str");
        } else {
          v = resolve_ident(ident.get(), true);
        }
      }
      break;
    case NodeKind::Call: v = exec_call_node(node); break;
    default: v = exec_broadcast(node); break;
  }
  if (!v) [[unlikely]]
    record_error_byte(node);
  return v;
}

// Null means "not answered here" and comes without an error set; it does not mean that the name is
// unknown. The caller goes on to resolve_name, which searches further and reports. The pointer
// returned is borrowed.
PyObject* RegistryRecord::local_value(PyObject* ref) const {
  PyObject* scope = native_scope_.get();
  if (!scope) return nullptr;
  if (!RefType::acquire_shared(ref)) {
    PyErr_Clear();
    return nullptr;
  }
  RefType::Guard<false, false> g(ref);
  // `_` stands for the context's last result and not for a local, so it is left to resolve_name.
  if (g->ident.size() == 1 && g->ident[0] == '_') return nullptr;
  if (!ScopeType::acquire_shared(scope)) {
    PyErr_Clear();
    return nullptr;
  }
  ScopeType::Guard<false, false> sg(scope);
  return sg->get_local(g->ident);
}

// Works like `exec`, except that a completed return statement sets `returned` and hands its value
// back without raising an exception. The caller must stop at once when the flag is set. The flag
// is not cleared here, so it has to be false on entry.
Evaluated RegistryRecord::exec_body(PyObject* node, bool& returned) const {
  // Only the engine's own block, conditional and return nodes are walked
  // here, each as `exec` and `exec_op` would run it (the node held while it
  // runs, the error position recorded on the way out); anything else, or a
  // node that cannot be held, goes to `exec` itself.
  if (Py_TYPE(node) != op_type_) return exec(node);
  if (!OpType::acquire_shared(node)) {
    PyErr_Clear();
    return exec(node);
  }
  OpType::Guard<false, false> hold(node);
  PyObject* args = hold->args.get();
  // The call opcode and malformed arguments are both turned into the empty code, which fails the
  // test on the next line. `exec` then runs the node and reports bad arguments in its usual way.
  IROpCode d = hold->ident == call_opcode_ || !PyTuple_Check(args) ? IROpCode{} : dense(hold->ident);
  if (d != IROpCode::OpBlock && d != IROpCode::OpIf && d != IROpCode::OpReturn) return exec(node);
  Nesting nesting(depth_);
  if (nesting.stack_low()) [[unlikely]]
    return recursion_error();
  Evaluated v;
  if (d == IROpCode::OpReturn) {
    v = PyTuple_GET_SIZE(args) > 0 ? operand(PyTuple_GET_ITEM(args, 0)) : none_value();
    // A tail call's value is no return: it is the statement's value.
    if (v && kind_of(v->get()) != NodeKind::TailCall) returned = true;
  } else {
    // Passing the flag down lets a return inside nested blocks and conditionals climb out without
    // an exception. Loops are not walked here, so a return in a loop body still travels as one.
    v = d == IROpCode::OpBlock ? op_block(args, &returned) : op_if(args, &returned);
  }
  if (!v) [[unlikely]]
    record_error_byte(node);
  return v;
}

void RegistryRecord::record_error_byte(PyObject* node) const {
  // The first position recorded wins, and since levels record on their way out, that is the
  // innermost one. If a Ref at byte 12 fails inside an Op at byte 4, the Ref stores 12 and the Op
  // returns here. A negative value means that nothing is recorded yet.
  if (error_byte_ >= 0) return;
  // A return passing through every level on its way out is no error.
  if (return_signal_ && PyErr_Occurred() == reinterpret_cast<PyObject*>(Py_TYPE(return_signal_.get()))) return;
  // The exception is taken off the thread because the attribute reads below may not run with one
  // pending. Each way out from here must call `again`, or the error would be lost.
  Raised raised;
  if (!raised.exc || is_signal(raised.exc.get())) {
    raised.again();
    return;
  }
  std::int64_t at = -1;
  if (Py_TYPE(node) == OpType::type_object_raw() && OpType::acquire_shared(node)) {
    OpType::Guard<false, false> g(node);
    at = g->start_byte;
  } else if (Py_TYPE(node) == RefType::type_object_raw() && RefType::acquire_shared(node)) {
    RefType::Guard<false, false> g(node);
    at = g->start_byte;
  } else {
    PyErr_Clear();
    Owned sb = Owned::steal(PyObject_GetAttr(node, names().start_byte));
    if (sb) {
      // A `start_byte` that is no integer gives -1. One too large for a long long also gives -1,
      // and its error is cleared below.
      long long n = PyLong_Check(sb.get()) ? PyLong_AsLongLong(sb.get()) : -1;
      at = n;
    }
    PyErr_Clear();
  }
  // A node without a known position leaves the field unset, so an enclosing node can still record
  // its own.
  if (at >= 0) error_byte_ = at;
  raised.again();
}

// The operations `exec_op` computes directly when given two operands.
static bool direct_binary(IROpCode d) {
  // Each operator listed here needs its own case in run_op. The switch there ends in a default
  // that computes Ne, so an operator added only to this list would be evaluated as `!=`.
  switch (d) {
    case IROpCode::Add:
    case IROpCode::Sub:
    case IROpCode::Mul:
    case IROpCode::TrueDiv:
    case IROpCode::Lt:
    case IROpCode::Le:
    case IROpCode::Gt:
    case IROpCode::Ge:
    case IROpCode::Eq:
    case IROpCode::Ne: return true;
    default: return false;
  }
}

Evaluated RegistryRecord::exec_op(PyObject* node) const {
  // The engine's own node is held (shared) while it runs, so its fields are
  // borrowed, not counted; a foreign class is read through its attributes.
  if (Py_TYPE(node) == op_type_) [[likely]] {
    if (!OpType::acquire_shared(node)) return py::err();
    // Must stay alive across run_op, which works on borrowed `args` and `kwargs`.
    OpType::Guard<false, false> hold(node);
    PyObject* args = hold->args.get();
    if (!PyTuple_Check(args)) return not_instance(args, "tuple");
    PyObject* kwargs = hold->kwargs.get();
    // None becomes null, so that run_op has one form for "no keywords" whichever class the node
    // has.
    return run_op(node, hold->ident, args, kwargs != Py_None ? kwargs : nullptr);
  }
  auto op = read_op(node, op_type_, false);
  if (!op) return py::err();
  return run_op(node, op->ident, op->args, op->kwargs);
}

// Tries the cheapest way first: a direct operator on two operands, then a call, then native
// dispatch, and last the table of registered operations.
[[gnu::always_inline]] inline Evaluated RegistryRecord::run_op(PyObject* node, std::int32_t ident, PyObject* args, PyObject* kwargs) const {
  IROpCode d = dense(ident);
  // Two operands and no keywords: the operator directly, as `operator` computes it.
  if (PyTuple_GET_SIZE(args) == 2 && empty_kwargs(kwargs) && direct_binary(d)) {
    // Left before right. Once the first operand is evaluated this path always returns, so no
    // operand is evaluated a second time by dispatch.
    Evaluated a = operand(PyTuple_GET_ITEM(args, 0));
    if (!a) return a;
    Evaluated b = operand(PyTuple_GET_ITEM(args, 1));
    if (!b) return b;
    PyObject* r;
    switch (d) {
      case IROpCode::Add: r = PyNumber_Add(a->get(), b->get()); break;
      case IROpCode::Sub: r = PyNumber_Subtract(a->get(), b->get()); break;
      case IROpCode::Mul: r = PyNumber_Multiply(a->get(), b->get()); break;
      case IROpCode::TrueDiv: r = PyNumber_TrueDivide(a->get(), b->get()); break;
      case IROpCode::Lt: r = PyObject_RichCompare(a->get(), b->get(), Py_LT); break;
      case IROpCode::Le: r = PyObject_RichCompare(a->get(), b->get(), Py_LE); break;
      case IROpCode::Gt: r = PyObject_RichCompare(a->get(), b->get(), Py_GT); break;
      case IROpCode::Ge: r = PyObject_RichCompare(a->get(), b->get(), Py_GE); break;
      case IROpCode::Eq: r = PyObject_RichCompare(a->get(), b->get(), Py_EQ); break;
      default: r = PyObject_RichCompare(a->get(), b->get(), Py_NE); break;
    }
    // The Python error is already set here. The operands are released only afterwards, because the
    // ordering helper still looks at them.
    if (!r) [[unlikely]] {
      if (d == IROpCode::TrueDiv) {
        use_vm_zero_division_text();
      } else {
        int op = d == IROpCode::Lt ? Py_LT : d == IROpCode::Le ? Py_LE : d == IROpCode::Gt ? Py_GT
               : d == IROpCode::Ge ? Py_GE : Py_EQ;
        name_unanswered_ordering(a->get(), b->get(), op);
      }
    }
    a->reset_attached();
    b->reset_attached();
    return steal(r);
  }
  if (ident == call_opcode_) return call(args, node);
  if (d != IROpCode{}) {
    Evaluated v = dispatch(d, args, node);
    // Three outcomes: an error is returned, a value is returned, and an empty Owned, meaning that
    // there is no native answer, falls through to call_entry.
    if (!v || *v) return v;
  }
  // Control-flow operations get their operands unevaluated, since they decide themselves which of
  // them run.
  return call_entry(ident, args, kwargs, control_flow_ops_.contains(ident));
}

// Calls the Python callable registered for an opcode. With `raw` the operands are passed on as
// nodes; otherwise they are evaluated first. A callable found in the cache is used without asking
// the table again.
Evaluated RegistryRecord::call_entry(std::int32_t opcode, PyObject* args, PyObject* kwargs, bool raw) const {
  Owned entry;
  if (cache_enabled) {
    auto it = operation_cache_.find(opcode);
    if (it != operation_cache_.end()) entry = it->second;
  }
  if (!entry) {
    Owned key = Owned::steal(PyLong_FromLong(opcode));
    Owned e = Owned::steal(PyObject_CallMethod(internals_.get(), "get", "O", key.get()));
    if (!e) return py::err();
    // None from the table's `get` is how an unregistered opcode shows up.
    if (e.get() == Py_None) return py::raise(PyExc_RuntimeError, fmt::format("Unknown operation: {}", opcode));
    entry = e;
    if (cache_enabled) operation_cache_.emplace(opcode, std::move(e));
  }
  // Keyword values are evaluated before positional ones here, the reverse of exec_call_node.
  // Operands with side effects make that order visible.
  Owned kw = Owned::steal(PyDict_New());
  if (!kw) return py::err();
  if (kwargs) {
    Owned items = Owned::steal(PyObject_CallMethodNoArgs(kwargs, names().items));
    Owned it = items ? Owned::steal(PyObject_GetIter(items.get())) : Owned();
    if (!it) return py::err();
    while (Owned pair = Owned::steal(PyIter_Next(it.get()))) {
      Owned k = Owned::steal(PySequence_GetItem(pair.get(), 0));
      Owned v = k ? Owned::steal(PySequence_GetItem(pair.get(), 1)) : Owned();
      if (!v) return py::err();
      if (!raw) {
        auto value = exec(v.get());
        if (!value) return py::err();
        v = std::move(*value);
      }
      if (PyDict_SetItem(kw.get(), k.get(), v.get()) < 0) return py::err();
    }
    // PyIter_Next gives null both at the end and on failure; only the pending error tells them
    // apart.
    if (PyErr_Occurred()) return py::err();
  }
  Owned positional;
  if (raw) {
    positional = Owned::borrow(args);
  } else {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    positional = Owned::steal(PyTuple_New(n));
    if (!positional) return py::err();
    for (Py_ssize_t i = 0; i < n; ++i) {
      auto v = exec(PyTuple_GET_ITEM(args, i));
      if (!v) return py::err();
      // The tuple takes over the reference, hence `release`. If a later operand fails, the slots
      // not yet filled are null, which the tuple's destructor accepts.
      PyTuple_SET_ITEM(positional.get(), i, v->release());
    }
  }
  return steal(PyObject_Call(entry.get(), positional.get(), kw.get()));
}

// Evaluation order is the callee, the positional arguments from left to right, then the keyword
// values.
Evaluated RegistryRecord::exec_call_node(PyObject* node) const {
  Owned func = Owned::steal(PyObject_GetAttr(node, names().func));
  if (!func) return py::err();
  auto callee = exec(func.get());
  if (!callee) return py::err();
  Owned args = Owned::steal(PyObject_GetAttr(node, names().args));
  if (!args) return py::err();
  if (!PyTuple_Check(args.get())) return not_instance(args.get(), "tuple");
  Owned kwargs = Owned::steal(PyObject_GetAttr(node, names().kwargs));
  if (!kwargs) return py::err();
  std::vector<Owned> values;
  auto pass = optional_flag(callee->get(), names().pass_context, false);
  if (!pass) return py::err();
  // A callable flagged with `pass_context` gets the context in front of its own arguments:
  // operands 1 and 2 become the call (context, 1, 2).
  if (*pass) values.push_back(ctx_);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.get()); ++i) {
    auto v = exec(PyTuple_GET_ITEM(args.get(), i));
    if (!v) return py::err();
    values.push_back(std::move(*v));
  }
  Owned tuple = Owned::steal(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
  if (!tuple) return py::err();
  for (std::size_t i = 0; i < values.size(); ++i)
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), values[i].release());
  Owned kw;
  if (kwargs.get() != Py_None) {
    // With no keywords `kw` stays empty, and PyObject_Call accepts the null as "none given".
    Py_ssize_t n = PyObject_Length(kwargs.get());
    if (n < 0) return py::err();
    if (n > 0) {
      kw = Owned::steal(PyDict_New());
      Owned items = Owned::steal(PyObject_CallMethodNoArgs(kwargs.get(), names().items));
      Owned it = items ? Owned::steal(PyObject_GetIter(items.get())) : Owned();
      if (!it || !kw) return py::err();
      while (Owned pair = Owned::steal(PyIter_Next(it.get()))) {
        Owned k = Owned::steal(PySequence_GetItem(pair.get(), 0));
        Owned vnode = k ? Owned::steal(PySequence_GetItem(pair.get(), 1)) : Owned();
        if (!vnode) return py::err();
        // Only the value is a node to evaluate; the key is used as it stands.
        auto v = exec(vnode.get());
        if (!v || PyDict_SetItem(kw.get(), k.get(), v->get()) < 0) return py::err();
      }
      if (PyErr_Occurred()) return py::err();
    }
  }
  return steal(PyObject_Call(callee->get(), tuple.get(), kw.get()));
}

// --- name resolution -------------------------------------------------------------------

Evaluated RegistryRecord::resolve_ident(PyObject* name, bool check) const {
  auto text = utf8(name);
  if (!text) return py::err();
  // `text` is a view of the string in `name`, so `name` has to stay alive during the call. Passing
  // both saves building a second string object for the lookups.
  return resolve_name(*text, name, check);
}

// Searches the context's result for `_`, then the locals, then the globals. `name` may be null
// when the caller has only the text. With `check` false an unknown name gives an empty Owned and
// no error.
Evaluated RegistryRecord::resolve_name(std::string_view text, PyObject* name, bool check) const {
  if (text == "_") return attr(ctx_.get(), names().result);
  // The string object is made only when a lookup needs one; a native scope is searched by the text
  // alone.
  auto name_obj = [&]() -> PyObject* { return name ? name : name_str(text); };

  if (PyObject* scope = native_scope_.get()) {
    if (ScopeType::acquire_shared(scope)) {
      ScopeType::Guard<false, false> g(scope);
      if (PyObject* v = g->get(text)) return new_ref(v);
    } else if (!discard()) {
      return py::err();
    }
    return resolve_global(text, name, check);
  }
  Owned locals = ctx_locals();
  if (!locals) {
    // When discard() lets the error go, the locals count as not having the name and the search
    // goes on in the globals.
    if (!discard()) return py::err();
  } else if (Py_TYPE(locals.get()) == ScopeType::type_object_raw()) {
    if (ScopeType::acquire_shared(locals.get())) {
      ScopeType::Guard<false, false> g(locals.get());
      if (PyObject* v = g->get(text)) return new_ref(v);
    } else if (!discard()) {
      return py::err();
    }
  } else {
    PyObject* n = name_obj();
    if (!n) return py::err();
    // A foreign locals object is asked in two steps, so a name bound to None is told apart from a
    // name that is not bound.
    Owned has = Owned::steal(PyObject_CallMethodOneArg(locals.get(), names().contains, n));
    if (!has) {
      if (!discard()) return py::err();
    } else {
      int t = PyObject_IsTrue(has.get());
      if (t < 0) return py::err();
      if (t) {
        Owned v = Owned::steal(PyObject_CallMethodOneArg(locals.get(), names().get, n));
        if (v) return v;
        if (!discard()) return py::err();
      }
    }
  }
  return resolve_global(text, name, check);
}

Evaluated RegistryRecord::resolve_global(std::string_view text, PyObject* name, bool check) const {
  auto name_obj = [&]() -> PyObject* { return name ? name : name_str(text); };
  Owned globals = ctx_globals();
  // Unreadable globals whose error may be dropped, and globals that are no dict, both end in "not
  // found".
  if (!globals) {
    if (!discard()) return py::err();
  } else if (PyDict_Check(globals.get())) {
    PyObject* n = name_obj();
    if (!n) return py::err();
    // Gives a borrowed value. Null alone means that the key is missing; a failing hash or
    // comparison also leaves an error, which is tested below.
    PyObject* v = PyDict_GetItemWithError(globals.get(), n);
    if (v) return new_ref(v);
    if (PyErr_Occurred()) return py::err();
  }
  // The empty result is the "not found" answer for callers that want to handle it themselves.
  if (!check) return Owned();

  // Unknown: suggest a similar name from the locals, then the globals.
  Owned suggest_mod = Owned::steal(import_module("ombrel.suggest"));
  Owned suggest = suggest_mod ? Owned::steal(PyObject_GetAttrString(suggest_mod.get(), "suggest_name")) : Owned();
  if (!suggest) return py::err();
  Owned candidates = Owned::steal(PyList_New(0));
  if (!candidates) return py::err();
  auto add_key = [&](PyObject* k) {
    if (PyUnicode_Check(k)) PyList_Append(candidates.get(), k);
  };
  Owned locals = ctx_locals();
  if (!locals && !discard()) return py::err();
  if (locals) {
    Owned items = Owned::steal(PyObject_CallMethodNoArgs(locals.get(), names().items));
    // `items` may return a dict or an iterable of pairs. Both are accepted, and only string keys
    // become candidates.
    if (items && PyDict_Check(items.get())) {
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(items.get(), &pos, &k, &v)) add_key(k);
    } else if (items) {
      Owned it = Owned::steal(PyObject_GetIter(items.get()));
      while (it) {
        Owned item = Owned::steal(PyIter_Next(it.get()));
        // Ends the walk at exhaustion and on failure alike; an error left by the latter is dealt
        // with by the discard() below.
        if (!item) break;
        if (PyTuple_Check(item.get()) && PyTuple_GET_SIZE(item.get()) > 0) add_key(PyTuple_GET_ITEM(item.get(), 0));
      }
    }
    if (!discard()) return py::err();
  }
  if (globals && PyDict_Check(globals.get())) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(globals.get(), &pos, &k, &v)) add_key(k);
  }
  Owned text_obj = Owned::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!text_obj) return py::err();
  Owned result = Owned::steal(PyObject_CallFunctionObjArgs(suggest.get(), text_obj.get(), candidates.get(), nullptr));
  if (!result) return py::err();
  Owned suggestion;
  // A bare string is not taken as a list of suggestions: PySequence_List would split "total" into
  // letters and offer "t".
  if (!PyUnicode_Check(result.get())) {
    Owned seq = Owned::steal(PySequence_List(result.get()));
    if (seq && PyList_GET_SIZE(seq.get()) > 0) {
      bool all_str = true;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.get()); ++i)
        all_str = all_str && PyUnicode_Check(PyList_GET_ITEM(seq.get(), i));
      // Only the first suggestion is used, and only if the whole list consists of strings.
      if (all_str) suggestion = Owned::borrow(PyList_GET_ITEM(seq.get(), 0));
    }
    if (!discard()) return py::err();
  }
  Owned exc_mod = Owned::steal(import_module("ombrel.exc"));
  Owned cls = exc_mod ? Owned::steal(PyObject_GetAttrString(exc_mod.get(), "OmbrelNameError")) : Owned();
  if (!cls) return py::err();
  Owned args = Owned::steal(PyTuple_Pack(1, text_obj.get()));
  Owned kw;
  // Left empty when there is nothing to suggest, so the exception class is then called with the
  // name alone.
  if (suggestion) kw = Owned::steal(Py_BuildValue("{s:[O]}", "suggestions", suggestion.get()));
  if (!args || (suggestion && !kw)) return py::err();
  Owned e = Owned::steal(PyObject_Call(cls.get(), args.get(), kw.get()));
  if (!e) return py::err();
  return raise_instance(e.get());
}

// --- native dispatch ---------------------------------------------------------------------

Evaluated RegistryRecord::dispatch(IROpCode d, PyObject* a, PyObject* node) const {
  // Operands are handed on as unevaluated nodes, so an operation such as `or` or `if` can leave
  // some of them alone. An empty Owned means "not done natively" and sends run_op on to the
  // registered operation, as happens for a unary operator without an operand.
  Py_ssize_t n = PyTuple_GET_SIZE(a);
  PyObject* first = n > 0 ? PyTuple_GET_ITEM(a, 0) : nullptr;
  switch (d) {
    case IROpCode::Neg: return first ? unary(first, "__neg__") : Owned();
    case IROpCode::Pos: return first ? unary(first, "__pos__") : Owned();
    case IROpCode::BNot: return first ? unary(first, "__invert__") : Owned();
    // Two plain operands of Add, Sub, Mul and TrueDiv are already answered in run_op. What arrives
    // here has another number of operands, or keywords.
    case IROpCode::Add: return fold(a, F_ADD, 0, true);
    case IROpCode::Sub: return fold(a, F_SUB, 0, true);
    case IROpCode::Mul: return fold(a, F_MUL, 1, true);
    case IROpCode::TrueDiv: return fold(a, F_TRUEDIV, 0, false);
    case IROpCode::FloorDiv: return fold(a, F_FLOORDIV, 0, false);
    case IROpCode::Mod: return fold(a, F_MOD, 0, false);
    case IROpCode::Pow: return fold(a, F_POW, 0, false);
    case IROpCode::Not: return first ? bool_not(first) : Owned();
    case IROpCode::Or: return bool_or_and(a, true);
    case IROpCode::And: return bool_or_and(a, false);
    case IROpCode::NullCoalesce: return null_coalesce(a);
    // As with the arithmetic above, a comparison of two operands without keywords does not get
    // this far; one with three, such as (1, 2, 3), does.
    case IROpCode::Lt: return compare_chain(a, Py_LT);
    case IROpCode::Le: return compare_chain(a, Py_LE);
    case IROpCode::Gt: return compare_chain(a, Py_GT);
    case IROpCode::Ge: return compare_chain(a, Py_GE);
    case IROpCode::Eq: return compare_chain(a, Py_EQ);
    case IROpCode::Ne: return compare_chain(a, Py_NE);
    case IROpCode::In: return membership(a, false);
    case IROpCode::NotIn: return membership(a, true);
    case IROpCode::Is: return identity(a, false);
    case IROpCode::IsNot: return identity(a, true);
    case IROpCode::BOr: return fold(a, F_OR, 0, false);
    case IROpCode::BXor: return fold(a, F_XOR, 0, false);
    case IROpCode::BAnd: return fold(a, F_AND, 0, false);
    case IROpCode::LShift: return fold(a, F_LSHIFT, 0, false);
    case IROpCode::RShift: return fold(a, F_RSHIFT, 0, false);
    case IROpCode::Push: return first ? push(first, false) : Owned();
    case IROpCode::PushPeek: return first ? push(first, true) : Owned();
    case IROpCode::Pop: return pop();
    case IROpCode::ListLiteral: return list_literal(a);
    case IROpCode::TupleLiteral: return tuple_literal(a);
    case IROpCode::SetLiteral: return set_literal(a);
    case IROpCode::DictLiteral: return dict_literal(a);
    case IROpCode::Fstring: return fstring(a);
    case IROpCode::GetAttr: return op_getattr(a);
    case IROpCode::GetItem: return op_getitem(a);
    case IROpCode::SetAttr: return op_setattr(a);
    case IROpCode::SetItem: return op_setitem(a);
    case IROpCode::Slice: return op_slice(a);
    case IROpCode::SetLocals: return set_locals(a);
    case IROpCode::OpFor: return op_for(a);
    case IROpCode::OpWhile: return op_while(a);
    // Blocks and conditionals reached this way get no `returned` flag, so a return statement
    // inside them leaves as an exception.
    case IROpCode::OpBlock: return op_block(a);
    case IROpCode::OpIf: return op_if(a);
    case IROpCode::OpReturn: return op_return(a);
    case IROpCode::OpBreak: return op_break();
    case IROpCode::OpContinue: return op_continue();
    case IROpCode::OpTry: return op_try(a);
    case IROpCode::OpRaise: return op_raise(a);
    case IROpCode::ExcInfo: return exc_info();
    case IROpCode::OpMatch: return match(a);
    case IROpCode::NdEmptyTopos: {
      Owned m = Owned::steal(import_module("ombrel.nd"));
      Owned topos = m ? Owned::steal(PyObject_GetAttrString(m.get(), "NDTopos")) : Owned();
      // A failed import or lookup leaves `topos` empty with the error set. It must be reported as
      // an error, since an empty Owned would read as "no native answer".
      return topos ? steal(PyObject_CallMethod(topos.get(), "instance", nullptr)) : py::err();
    }
    case IROpCode::NdRecursion: return nd_recursion(a);
    case IROpCode::NdMap: return nd_map(a);
    case IROpCode::TypeOf: return first ? type_of(a) : Owned();
    case IROpCode::EnumDef: return enum_def(a);
    case IROpCode::OpStruct: return struct_def(a);
    case IROpCode::TraitDef: return trait_def(a);
    case IROpCode::UnionDef: return union_def(a);
    case IROpCode::Globals: return op_globals();
    case IROpCode::Locals: return op_locals();
    // Codes without a case here are left to the registered operations.
    default: (void)node; return Owned();
  }
}

}  // namespace ombrel
