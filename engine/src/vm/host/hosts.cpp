/*
 * Carries out what a VM asks of its host: operators, attributes, items, globals, broadcasts and ND
 * operations. Values are turned into Python objects, a Python call does the work, and its result
 * or pending error is turned back into a `HostResult`. `HostBase` holds the shared operations;
 * `StandaloneHost` keeps its names in a `Globals` map and broadcasts in place, while `PythonHost`
 * reads a Python dict and hands broadcasts to its context's registry. Thread-local state ties
 * nested hosts together: the ND depth, and a flag saying that the current globals must be copied
 * before a write. Hosts get their operators from one cached table, which is dropped when its
 * source dicts change.
 */
#include "engine/src/vm/host/hosts.hpp"

#include <functional>

#include <fmt/format.h>

#include "engine/src/binding/convert.hpp"
#include "engine/src/semantics/broadcast.hpp"
#include "engine/src/semantics/nd.hpp"
#include "engine/src/semantics/support.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/state/py_classes.hpp"
#include "engine/src/vm/state/nd_port.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "engine/src/vm/py_interop/plugin_port.hpp"
#include "tools/src/suggest/suggest.hpp"

namespace ombrel {

using py::Owned;
using Kind = VmError::Kind;

namespace {

std::unexpected<VmError> fail(VmError e) { return std::unexpected(std::move(e)); }
std::unexpected<VmError> runtime(std::string text) {
  return std::unexpected(VmError::with_message(Kind::RuntimeError, std::move(text)));
}

// A new reference to a value's Python object, or the mapped error.
HostResult<Owned> to_py(Value v) {
  Owned o = Owned::steal(v.to_py());
  if (!o) return fail(vm_error_from_pyerr());
  return o;
}

// A conversion error is first put back as the pending Python error, so that it goes through the
// same mapping as the error of a failed Python call.
HostResult<Value> from_py(PyObject* o) {
  auto v = Value::from_py(o);
  if (!v) {
    std::move(v.error()).restore();
    return fail(vm_error_from_pyerr());
  }
  return *v;
}

// The ND recursions active on this thread. The two hosts count in the same variable, and
// `nd_recursion_depth` lends it out by reference, so whoever raises it must lower it on every way
// out.
thread_local int t_nd_depth = 0;
// Set when `nd_recursion_local` refuses to go deeper, and cleared by the enclosing
// `nd_recursion_local` once its call has returned, whether that call failed or not.
thread_local bool t_nd_too_deep = false;

// The results of `each` over the items of `target` in order: a list, or a
// tuple for a tuple target.
// `form` ("~>" or "~~") names the operation in a failed item's report.
HostResult<Owned> map_items(PyObject* target, std::string_view form,
                            const std::function<HostResult<Owned>(PyObject*)>& each) {
  Owned iter = Owned::steal(PyObject_GetIter(target));
  if (!iter) return fail(vm_error_from_pyerr());
  Owned out = Owned::steal(PyList_New(0));
  if (!out) return fail(runtime_error_from_pyerr());
  for (size_t index = 0;; ++index) {
    // `PyIter_Next` gives null both at the end and on an error. The loop leaves for either, and
    // the `PyErr_Occurred` test after it tells them apart; without that test an iterator that
    // raises would look like a shorter target.
    Owned item = Owned::steal(PyIter_Next(iter.get()));
    if (!item) break;
    auto r = each(item.get());
    if (!r) {
      // The index counts from zero: when the third item fails, the report is given 2. The results
      // gathered so far are dropped, and the items after it are not run.
      name_nd_item(r.error(), form, index);
      return std::unexpected(std::move(r.error()));
    }
    if (PyList_Append(out.get(), r->get()) < 0) return fail(runtime_error_from_pyerr());
  }
  if (PyErr_Occurred()) return fail(vm_error_from_pyerr());
  // Subclasses of tuple pass this test too, so a named tuple as target comes back as a plain
  // tuple.
  if (PyTuple_Check(target)) return Owned::steal(PyList_AsTuple(out.get()));
  return out;
}

// One ND recursion on this thread, counted in the thread's depth: the
// lambda's first recur is the declaration itself, so each top-level recur
// starts a handle with the whole depth limit below it.
HostResult<Owned> nd_recursion_local(PyObject* seed, PyObject* function, bool memoize) {
  // The limit is tested before the count goes up: depths 0 to ND_DEPTH_LIMIT - 1 may enter, and a
  // call that finds the count at the limit is refused without running the function.
  if (t_nd_depth >= ND_DEPTH_LIMIT) {
    t_nd_too_deep = true;
    return runtime("maximum ND recursion depth exceeded");
  }
  // The declaration is made before the depth is raised, so a failure here can return with nothing
  // to undo.
  auto decl = nd_port().vm_declaration(function, memoize);
  if (!decl) return fail(runtime_error_from_pyerr());
  ++t_nd_depth;
  Owned r = Owned::steal(PyObject_CallFunctionObjArgs(function, seed, decl->get(), nullptr));
  // Lowered before the result is looked at, so a failed call leaves the count as it found it.
  --t_nd_depth;
  t_nd_too_deep = false;
  if (!r) return fail(vm_error_from_pyerr());
  return r;
}

// Every item of `target`, taken before any work starts.
HostResult<std::vector<Owned>> collect_items(PyObject* target) {
  // Unlike `map_items`, which runs each item as the iterator yields it, this drains the iterator
  // first: one that raises at its third item fails the operation with no item run.
  Owned iter = Owned::steal(PyObject_GetIter(target));
  if (!iter) return fail(vm_error_from_pyerr());
  std::vector<Owned> items;
  while (Owned item = Owned::steal(PyIter_Next(iter.get()))) items.push_back(std::move(item));
  if (PyErr_Occurred()) return fail(vm_error_from_pyerr());
  return items;
}

// The thread mode of an ND operation over `target`: its items on the pool,
// the results as a list, or a tuple for a tuple target.
HostResult<Owned> each_on_pool(PyObject* target, const GlobalsRef& globals, const NdItemStep& step,
                               PyObject* map_function = nullptr) {
  auto items = collect_items(target);
  if (!items) return std::unexpected(std::move(items.error()));
  // `map_function` is given for `~>` and stays null for `~~`, whose step builds its own call with
  // a recur declaration.
  auto out = nd_port().run_items_on_pool(*items, globals, step, map_function);
  if (!out) return out;
  if (PyTuple_Check(target)) {
    Owned t = Owned::steal(PyList_AsTuple(out->get()));
    if (!t) return fail(vm_error_from_pyerr());
    return t;
  }
  return out;
}

}  // namespace

int& nd_recursion_depth() { return t_nd_depth; }
bool& nd_recursion_too_deep() { return t_nd_too_deep; }

// Finds the parameter count from the length of `params`, or failing that from `vm_code.nargs`.
// Errors raised while probing are cleared, since lacking these attributes is normal for a plain
// Python callable. A function whose count stays unknown, such as the builtin `len`, is accepted,
// and a wrong arity then shows when it is called.
HostResult<void> check_nd_function_arity(PyObject* function, size_t expected, std::string_view op) {
  std::optional<size_t> count;
  Owned vm_code = Owned::steal(PyObject_GetAttrString(function, "vm_code"));
  PyErr_Clear();
  Owned params = Owned::steal(PyObject_GetAttrString(function, "params"));
  PyErr_Clear();
  if (params) {
    Py_ssize_t n = PyObject_Length(params.get());
    if (n >= 0) count = size_t(n);
    PyErr_Clear();
  }
  if (!count && vm_code) {
    Owned nargs = Owned::steal(PyObject_GetAttrString(vm_code.get(), "nargs"));
    if (nargs && PyLong_Check(nargs.get())) count = PyLong_AsSize_t(nargs.get());
    PyErr_Clear();
  }
  if (!count || *count == expected) return {};
  // A one-parameter function given to `~~` yields "~~ expects a function with 2 parameters (value,
  // recur), got 1".
  return fail(VmError::with_message(
      Kind::TypeError, fmt::format("{} expects a function with {} parameters{}, got {}", op, expected,
                                   op == "~~" ? " (value, recur)" : "", *count)));
}

// --- shared operations --------------------------------------------------------------

HostResult<Value> HostBase::call_operator(uint8_t index, Value left, Value right) {
  auto a = to_py(left);
  if (!a) return std::unexpected(a.error());
  auto b = to_py(right);
  if (!b) return std::unexpected(b.error());
  // The call borrows its arguments, so `a` and `b` must keep their references until it has
  // returned.
  PyObject* args[] = {a->get(), b->get()};
  Owned r = Owned::steal(PyObject_Vectorcall(operators_.at(index), args, 2, nullptr));
  if (!r) {
    // Operands the VM leaves to Python (booleans, say) divide by zero with
    // the VM's words too.
    reg::use_vm_zero_division_text();
    return fail(vm_error_from_pyerr());
  }
  return from_py(r.get());
}

namespace {

// The C function of the interpreter's own `iter`, from the builtins
// module's method table (which a program cannot change).
PyCFunction builtin_iter_function() {
  // Looked up once per process. The method table is walked, not the module's attribute, because
  // the attribute may already be a replacement. Null is remembered when no entry is found; no real
  // C function equals it, so `own_iter` then answers false and the table's `iter` is called in the
  // ordinary way.
  static const PyCFunction fn = [] {
    PyObject* builtins = PyImport_AddModule("builtins");  // borrowed
    PyModuleDef* def = builtins ? PyModule_GetDef(builtins) : nullptr;
    for (PyMethodDef* m = def ? def->m_methods : nullptr; m && m->ml_name; ++m)
      if (std::string_view(m->ml_name) == "iter") return m->ml_meth;
    PyErr_Clear();
    return PyCFunction(nullptr);
  }();
  return fn;
}

}  // namespace

bool HostBase::own_iter() const {
  PyObject* iter = operators_.at(OperatorTable::Iter);
  // The type test has to come first: the macros after it read the fields of a C function object
  // without checking what they are given.
  return PyCFunction_CheckExact(iter) && PyCFunction_GET_FUNCTION(iter) == builtin_iter_function() &&
         PyModule_Check(PyCFunction_GET_SELF(iter));
}

HostResult<Owned> HostBase::get_iter(PyObject* object) {
  // The interpreter's own `iter` of one argument is PyObject_GetIter; one
  // that replaced it in its module is called.
  PyObject* iter = operators_.at(OperatorTable::Iter);
  Owned r = Owned::steal(own_iter() ? PyObject_GetIter(object) : PyObject_CallOneArg(iter, object));
  if (!r) return fail(vm_error_from_pyerr());
  return r;
}

HostResult<Value> HostBase::get_attr(Value object, std::string_view name) {
  auto o = to_py(object);
  if (!o) return std::unexpected(o.error());
  // Plugin objects are asked first. An answer, value or error, is final; the ordinary Python
  // lookup runs just when there is none.
  if (auto v = plugin_objects().getattr(o->get(), name)) return std::move(*v);
  Owned n = Owned::steal(PyUnicode_FromStringAndSize(name.data(), Py_ssize_t(name.size())));
  Owned r = Owned::steal(PyObject_GetAttr(o->get(), n.get()));
  if (!r) {
    // Only an AttributeError is rewritten with a suggestion. Anything else, such as a ValueError
    // raised inside a property, keeps its own mapping.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fail(vm_error_from_pyerr());
    std::string text = PyError::fetch().display();
    return fail(attribute_error(attribute_error_with_suggestion(o->get(), name, std::move(text))));
  }
  return from_py(r.get());
}

HostResult<void> HostBase::set_attr(Value object, std::string_view name, Value value) {
  auto o = to_py(object);
  if (!o) return std::unexpected(o.error());
  auto v = to_py(value);
  if (!v) return std::unexpected(v.error());
  // The C call needs a terminating NUL, which a string view does not promise, hence the copy.
  if (PyObject_SetAttrString(o->get(), std::string(name).c_str(), v->get()) < 0) return fail(vm_error_from_pyerr());
  return {};
}

HostResult<Value> HostBase::get_item(Value object, Value key) {
  auto o = to_py(object);
  if (!o) return std::unexpected(o.error());
  auto k = to_py(key);
  if (!k) return std::unexpected(k.error());
  // A key an exact dict lacks: a loop that catches the miss pays for no
  // Python exception.
  if (PyDict_CheckExact(o->get())) {
    PyObject* found = nullptr;
    // Three outcomes: 1 with a new reference in `found`, 0 for a miss, negative for an error such
    // as an unhashable key. Looking up "b" in {"a": 1} gives 0 and builds the missing-key error
    // directly, with no Python exception raised.
    int got = PyDict_GetItemRef(o->get(), k->get(), &found);
    if (got > 0) {
      Owned r = Owned::steal(found);
      return from_py(r.get());
    }
    return fail(got == 0 ? missing_key_error(k->get()) : vm_error_from_pyerr());
  }
  // Dict subclasses come here as well, so a `defaultdict` still runs its `__missing__`.
  Owned r = Owned::steal(PyObject_GetItem(o->get(), k->get()));
  if (!r) return fail(vm_error_from_pyerr());
  return from_py(r.get());
}

HostResult<void> HostBase::set_item(Value object, Value key, Value value) {
  auto o = to_py(object);
  if (!o) return std::unexpected(o.error());
  auto k = to_py(key);
  if (!k) return std::unexpected(k.error());
  auto v = to_py(value);
  if (!v) return std::unexpected(v.error());
  if (PyObject_SetItem(o->get(), k->get(), v->get()) < 0) return fail(vm_error_from_pyerr());
  return {};
}

HostResult<Value> HostBase::contains(Value item, Value container) {
  auto c = to_py(container);
  if (!c) return std::unexpected(c.error());
  auto i = to_py(item);
  if (!i) return std::unexpected(i.error());
  // The container goes first, as `operator.contains` expects, though this method takes the item
  // first: `2 in [1, 2]` becomes contains([1, 2], 2).
  PyObject* args[] = {c->get(), i->get()};
  Owned r = Owned::steal(PyObject_Vectorcall(operators_.at(OperatorTable::Contains), args, 2, nullptr));
  if (!r) return fail(vm_error_from_pyerr());
  int t = PyObject_IsTrue(r.get());
  if (t < 0) return fail(vm_error_from_pyerr());
  return Value::boolean(t);
}

// --- StandaloneHost ----------------------------------------------------------------

namespace {
// While true, a host that follows the thread's current globals copies them before it writes.
// `own_globals` clears it once the private copy has become the current map.
thread_local bool t_globals_shared = false;
}  // namespace

bool& globals_are_shared_snapshot() { return t_globals_shared; }

GlobalsRef copy_globals(const Globals& from) {
  auto copy = std::make_shared<Globals>();
  // The owner goes along with the entries because `OwnerTables` picks the tables for converting
  // values by it.
  copy->set_owner(from.owner());
  for (const auto& [name, value] : from.entries()) copy->set(name, value);
  return copy;
}

StandaloneHost::StandaloneHost(GlobalsRef globals, OperatorTable operators, Owned context)
    : HostBase(std::move(operators)), globals_(std::move(globals)) {
  context_ = std::move(context);
  // Decided once, at construction: the host follows the current globals only if it starts on the
  // shared snapshot itself. A host that does not follow never has its `globals_` replaced, so the
  // raw pointer in `plain_globals` stays good; for a follower it is left unset, as it would go
  // stale at the first copy.
  follows_current_ = t_globals_shared && globals_ == current_globals();
  if (!follows_current_) plain_globals = globals_.get();
}

void StandaloneHost::sync_globals() {
  if (!follows_current_) [[likely]]
    return;
  // Another host on this thread may have copied the snapshot and made its copy current; this one
  // moves over to it, so both see the same names. With no current globals, the map already held is
  // kept.
  if (GlobalsRef current = current_globals(); current && current != globals_) globals_ = std::move(current);
}

// Copy on write, called before every change to the globals. Say hosts A and B both follow snapshot
// S. A's first write copies S to C, makes C current and clears the flag. B's next access moves to
// C through `sync_globals`, and its write finds the flag down and goes straight into C, with no
// second copy. S stays unchanged.
void StandaloneHost::own_globals() {
  sync_globals();
  if (!follows_current_ || !t_globals_shared || current_globals() != globals_) return;
  globals_ = copy_globals(*globals_);
  set_current_globals(globals_);
  t_globals_shared = false;
}

HostResult<std::optional<Value>> StandaloneHost::get_global(std::string_view name) {
  sync_globals();
  return globals_->get(name);
}
HostResult<void> StandaloneHost::set_global(std::string_view name, Value value) {
  own_globals();
  globals_->set(name, value);
  return {};
}
HostResult<void> StandaloneHost::set_global_at(std::string_view name, Value value, EntryHint& hint) {
  own_globals();
  globals_->set(name, value, hint);
  return {};
}
HostResult<void> StandaloneHost::delete_global(std::string_view name) {
  own_globals();
  globals_->swap_erase(name);
  return {};
}
HostResult<void> StandaloneHost::delete_global_at(std::string_view name, EntryHint& hint) {
  own_globals();
  globals_->leave_hole(name, hint);
  return {};
}
HostResult<Owned> StandaloneHost::registry() { return runtime("Registry not available in standalone mode"); }
bool StandaloneHost::has_global(std::string_view name) {
  sync_globals();
  return globals_->contains(name);
}
bool StandaloneHost::has_global_at(std::string_view name, EntryHint& hint) {
  sync_globals();
  return globals_->contains(name, hint);
}
ScopeRef StandaloneHost::definition_scope(const NativeScopeRef* closure) {
  if (closure && *closure) return *closure;
  // Syncing first lets a function defined after a copy hold the copy as its scope and not the old
  // snapshot.
  sync_globals();
  return globals_;
}
HostResult<void> StandaloneHost::merge_globals_into(PyObject*) { return {}; }

namespace {

// A Python error of a standalone broadcast keeps its kind, so the program's
// handlers can catch it; a KeyboardInterrupt stays an interrupt.
std::unexpected<VmError> broadcast_failure() { return fail(vm_error_from_pyerr()); }

HostResult<Owned> unsupported(PyObject* op) {
  Owned text = Owned::steal(PyObject_Str(op));
  if (!text) return broadcast_failure();
  const char* s = PyUnicode_AsUTF8(text.get());
  if (!s) return broadcast_failure();
  return runtime(fmt::format("Unsupported broadcast operation in standalone mode: {}", s));
}

HostResult<Owned> done(py::Result<Owned> r) {
  // The error inside `r` is not used: the pending Python error is what gets mapped, so the
  // broadcast helpers must leave one set when they fail.
  if (!r) return broadcast_failure();
  return std::move(*r);
}

// One entry of the standalone symbol table.
struct StandaloneSymbol {
  std::string_view text;
  const char* binary;  // with an operand; nullptr: the unary one serves both
  const char* unary;   // without an operand; nullptr: unsupported
};
// With operand 3, "-" selects `operator.sub`; without one it selects `operator.neg`. "*" without
// an operand has neither name to use and is reported as unsupported.
constexpr StandaloneSymbol STANDALONE_SYMBOLS[] = {
    {"+", "add", "pos"},       {"-", "sub", "neg"},        {"*", "mul", nullptr},     {"/", "truediv", nullptr},
    {"%", "mod", nullptr},     {"<", "lt", nullptr},       {">", "gt", nullptr},      {"&", "and_", nullptr},
    {"|", "or_", nullptr},     {"^", "xor", nullptr},      {"//", "floordiv", nullptr}, {"**", "pow", nullptr},
    {"<=", "le", nullptr},     {">=", "ge", nullptr},      {"==", "eq", nullptr},     {"!=", "ne", nullptr},
    {"<<", "lshift", nullptr}, {">>", "rshift", nullptr},  {"~", nullptr, "invert"},  {"abs", nullptr, "abs"},
    {"not", nullptr, "not_"}};

HostResult<Owned> standalone_broadcast(PyObject* target, PyObject* op, PyObject* operand, bool is_filter,
                                       const ElementCall* direct) {
  if (is_filter) {
    if (PyCallable_Check(op)) return done(broadcast_filter(target, op, direct));
    auto mask = is_bool_mask(op);
    // A failed mask test counts as "not a mask". Its error is cleared so that the steps below
    // don't run with an exception pending.
    if (!mask) PyErr_Clear();
    if (mask && *mask) return done(broadcast_mask(target, op));
  }
  if (!operand && !PyCallable_Check(op)) {
    auto mask = is_bool_mask(op);
    if (!mask) PyErr_Clear();
    if (mask && *mask) return done(broadcast_mask(target, op));
    // A list or tuple that got this far is not a boolean mask, and gets a TypeError saying so in
    // place of the general "unsupported" report.
    if (PyList_Check(op) || PyTuple_Check(op))
      return fail(VmError::with_message(
          Kind::TypeError, fmt::format("Mask must be a list or tuple of booleans, got {} with non-boolean elements",
                                       py::type_name(op))));
  }
  if (PyCallable_Check(op)) return done(broadcast_map(target, op, direct));
  if (!PyUnicode_Check(op)) return unsupported(op);
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(op, &n);
  if (!p) return broadcast_failure();
  std::string_view text(p, static_cast<std::size_t>(n));
  if (operand) {
    // An empty result means the fast path does not cover this case and the general path goes on. A
    // filled one is final, even when it holds an error.
    auto fast = is_filter ? simd_broadcast_filter(target, text, operand) : simd_broadcast_map(target, text, operand);
    if (fast) return done(std::move(*fast));
  }
  Owned module = Owned::steal(PyImport_ImportModule("operator"));
  if (!module) return broadcast_failure();
  // These two need a built function because the `operator` module has none for them: its `and_`
  // and `or_` are the bitwise "&" and "|" of the table.
  if (operand && (text == "and" || text == "or")) {
    auto fn = make_broadcast_lambda(text == "and" ? BroadcastLambda::And : BroadcastLambda::Or, nullptr, operand);
    if (!fn) return broadcast_failure();
    return done(is_filter ? broadcast_filter(target, fn->get()) : broadcast_map(target, fn->get()));
  }
  for (const auto& sym : STANDALONE_SYMBOLS) {
    if (sym.text != text) continue;
    const char* binary = operand ? sym.binary : nullptr;
    const char* unary = sym.unary;
    if (!binary && !unary) break;
    Owned fn = Owned::steal(PyObject_GetAttrString(module.get(), binary ? binary : unary));
    if (!fn) return broadcast_failure();
    // A filter with an operand hands the flag on to `broadcast_binary`; without one, the unary
    // function itself serves as the predicate.
    if (binary) return done(broadcast_binary(target, fn.get(), operand, is_filter));
    return done(is_filter ? broadcast_filter(target, fn.get()) : broadcast_map(target, fn.get()));
  }
  return unsupported(op);
}

}  // namespace

HostResult<Owned> StandaloneHost::broadcast(PyObject* target, PyObject* op, PyObject* operand, bool is_filter) {
  // The run's globals while Python code (and VM functions called back from
  // it) may run; whatever was current before is put back afterwards, so an
  // outer run or broadcast keeps its own.
  sync_globals();
  CurrentGlobalsScope current(globals_);
  std::unique_ptr<RepeatedCalls> repeats;
  std::optional<ElementCall> direct;
  // `direct` is obtained from `repeats`, which therefore has to live until the broadcast is done.
  // For a callable that is not a VM function both stay empty, and elements go through the ordinary
  // call.
  if (is_vm_function(op)) direct = (repeats = vm_classes().repeat_calls(op))->element_call();
  // None as operand means no operand, so "-" with None negates. `PythonHost::broadcast` does the
  // reverse and passes None for a null operand.
  auto result = standalone_broadcast(target, op, operand == Py_None ? nullptr : operand, is_filter,
                                     direct ? &*direct : nullptr);
  repeats.reset();
  return result;
}

HostResult<Owned> StandaloneHost::nd_recursion(PyObject* seed, PyObject* function) {
  if (auto ok = check_nd_function_arity(function, 2, "~~"); !ok) return std::unexpected(ok.error());
  return nd_recursion_local(seed, function, nd_memoize);
}

namespace {

// A list of plain items, each of which `~>` hands to the function whole:
// mapped item by item, such a list gives what its broadcast form gives.
bool list_of_plain_items(PyObject* data) {
  // The list and most item types must match exactly, since a subclass may behave differently. One
  // nested list is enough to refuse: [1, 2] passes, [1, [2]] does not. An empty list passes.
  if (!PyList_CheckExact(data)) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data); ++i) {
    PyObject* item = PyList_GET_ITEM(data, i);
    if (!PyLong_CheckExact(item) && !PyFloat_CheckExact(item) && !PyBool_Check(item) && !PyUnicode_CheckExact(item) &&
        !PyBytes_CheckExact(item))
      return false;
  }
  return true;
}

}  // namespace

HostResult<Owned> StandaloneHost::nd_map(PyObject* data, PyObject* function) {
  if (auto ok = check_nd_function_arity(function, 1, "~>"); !ok) return std::unexpected(ok.error());
  // Thread and process modes hold for the call form as for the broadcast
  // form, with the same rule for globals: each item in thread mode works on
  // its own copy of them, so what one item assigns no other item and not
  // the caller sees.
  if (nd_mode != 0 && list_of_plain_items(data)) return nd_map_each(data, function);
  // SIZE_MAX stands for "no single item to blame"; the error is given an item's index only if
  // `nd_map_apply` has put one here.
  size_t failed = SIZE_MAX;
  auto r = nd_map_apply(data, function, &failed);
  if (!r) {
    VmError e = vm_error_from_pyerr();
    if (failed != SIZE_MAX) name_nd_item(e, "~>", failed);
    return std::unexpected(std::move(e));
  }
  return std::move(*r);
}

HostResult<Owned> HostBase::nd_recursion_each(PyObject* target, PyObject* function) {
  // Each item goes through the virtual `nd_recursion`, so the host's own arity check and depth
  // limit apply to every item.
  return map_items(target, "~~", [&](PyObject* item) { return nd_recursion(item, function); });
}

HostResult<Owned> HostBase::nd_map_each(PyObject* target, PyObject* function) {
  return map_items(target, "~>", [&](PyObject* item) { return nd_map(item, function); });
}

HostResult<Owned> StandaloneHost::nd_each_in_processes(PyObject* target, PyObject* function, bool recursion,
                                                       const std::function<HostResult<Owned>(PyObject*)>& here) {
  sync_globals();
  auto items = collect_items(target);
  if (!items) return std::unexpected(std::move(items.error()));
  NdPort& nd = nd_port();
  // The same items run on the thread pool of this process, handed over as a callback for
  // `run_items_in_processes` to use. It captures by reference and must not be kept after that
  // call.
  auto run_here = [&](const std::vector<Owned>& all) {
    return nd.run_items_on_pool(all, globals_, here, recursion ? nullptr : function);
  };
  auto out = nd.run_items_in_processes(*items, function, recursion, worker_pool_, nd_workers, globals_, run_here);
  if (!out || !PyTuple_Check(target)) return out;
  Owned t = Owned::steal(PyList_AsTuple(out->get()));
  if (!t) return fail(vm_error_from_pyerr());
  return t;
}

// Thread mode runs the items on the thread pool, process mode on the worker
// processes (or a Python process pool); sequential mode goes item by item.
HostResult<Owned> StandaloneHost::nd_recursion_each(PyObject* target, PyObject* function) {
  if (nd_mode == 0) return HostBase::nd_recursion_each(target, function);
  sync_globals();
  if (auto ok = check_nd_function_arity(function, 2, "~~"); !ok) return std::unexpected(ok.error());
  if (t_nd_depth >= ND_DEPTH_LIMIT) return runtime("maximum ND recursion depth exceeded");
  // The whole parallel operation counts as one level on the calling thread. The depth is
  // thread-local, so items on pool threads count in their own. Nothing between here and the
  // decrement returns early.
  ++t_nd_depth;
  bool memoize = nd_memoize;
  auto step = [&](PyObject* item) -> HostResult<Owned> {
    auto decl = nd_port().parallel_declaration(function, memoize);
    if (!decl) return fail(runtime_error_from_pyerr());
    Owned r = Owned::steal(PyObject_CallFunctionObjArgs(function, item, decl->get(), nullptr));
    if (!r) return fail(vm_error_from_pyerr());
    return r;
  };
  auto r = nd_mode == 1 ? each_on_pool(target, globals_, step) : nd_each_in_processes(target, function, true, step);
  --t_nd_depth;
  return r;
}

HostResult<Owned> StandaloneHost::nd_map_each(PyObject* target, PyObject* function) {
  // In sequential mode the base version calls `nd_map` per item, which in that mode goes to
  // `nd_map_apply`. In the other modes `nd_map` may call this method, so the step below uses
  // `nd_map_apply` directly; going through `nd_map` could lead back here.
  if (nd_mode == 0) return HostBase::nd_map_each(target, function);
  sync_globals();
  if (auto ok = check_nd_function_arity(function, 1, "~>"); !ok) return std::unexpected(ok.error());
  auto step = [&](PyObject* item) -> HostResult<Owned> {
    auto r = nd_map_apply(item, function);
    if (!r) return fail(vm_error_from_pyerr());
    return std::move(*r);
  };
  return nd_mode == 1 ? each_on_pool(target, globals_, step, function)
                      : nd_each_in_processes(target, function, false, step);
}

// --- PythonHost --------------------------------------------------------------------

PythonHost::PythonHost(OperatorTable operators, PyObject* globals, PyObject* context) : HostBase(std::move(operators)) {
  // Globals that are null or not a dict leave `globals_` empty: reads then find nothing, and
  // writes and deletes succeed without effect.
  if (globals && PyDict_Check(globals)) globals_ = Owned::borrow(globals);
  // A None context leaves `context_` empty, and `registry()` then fails, and with it every
  // broadcast and ND map of this host.
  if (context != Py_None) context_ = Owned::borrow(context);
}

HostResult<std::optional<Value>> PythonHost::get_global(std::string_view name) {
  if (!globals_) return std::optional<Value>();
  Owned key = Owned::steal(PyUnicode_FromStringAndSize(name.data(), Py_ssize_t(name.size())));
  PyObject* v = nullptr;
  int found = PyDict_GetItemRef(globals_.get(), key.get(), &v);
  if (found < 0) return fail(runtime_error_from_pyerr());
  if (!found) return std::optional<Value>();
  Owned held = Owned::steal(v);
  auto it = loaded_.find(name);
  // A converted value is reused while the dict still binds the name to the very same object. The
  // entry keeps a reference to that object, so its address cannot pass to a new one and comparing
  // pointers is enough. If `x` is rebound from one list to another, the pointers differ, and the
  // value is converted again and the entry replaced.
  if (it != loaded_.end() && it->second.first.get() == v) return std::optional<Value>(it->second.second.get());
  auto value = Value::from_py(v);
  if (!value) {
    std::move(value.error()).restore();
    return fail(runtime_error_from_pyerr());
  }
  if (it != loaded_.end()) it->second = {std::move(held), HeldValue::adopt(*value)};
  else loaded_.emplace(std::string(name), std::pair{std::move(held), HeldValue::adopt(*value)});
  return std::optional<Value>(*value);
}

HostResult<void> PythonHost::set_global(std::string_view name, Value value) {
  if (!globals_) return {};
  auto v = to_py(value);
  if (!v) return std::unexpected(v.error());
  // The entry in `loaded_` can stay as it is: the next `get_global` compares objects and refreshes
  // it if the binding has changed.
  if (PyDict_SetItemString(globals_.get(), std::string(name).c_str(), v->get()) < 0) return fail(runtime_error_from_pyerr());
  return {};
}

HostResult<void> PythonHost::delete_global(std::string_view name) {
  if (!globals_) return {};
  Owned key = Owned::steal(PyUnicode_FromStringAndSize(name.data(), Py_ssize_t(name.size())));
  // A name that never reached the globals has nothing to remove.
  if (PyObject_DelItem(globals_.get(), key.get()) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return fail(runtime_error_from_pyerr());
    // The error has to go, as success is reported and no exception may stay pending.
    PyErr_Clear();
  }
  return {};
}

HostResult<Owned> PythonHost::registry() {
  if (!context_) return runtime("Context not available");
  Owned r = Owned::steal(PyObject_GetAttrString(context_.get(), "_registry"));
  if (!r) return fail(runtime_error_from_pyerr());
  return r;
}

bool PythonHost::has_global(std::string_view name) {
  if (!globals_) return false;
  Owned key = Owned::steal(PyUnicode_FromStringAndSize(name.data(), Py_ssize_t(name.size())));
  int r = key ? PyDict_Contains(globals_.get(), key.get()) : -1;
  // The bool result has no room for an error, so a failed lookup is cleared and answers as an
  // unbound name.
  if (r < 0) PyErr_Clear();
  return r == 1;
}

ScopeRef PythonHost::definition_scope(const NativeScopeRef* closure) {
  if (closure && *closure) return *closure;
  if (globals_) return globals_;
  return std::monostate{};
}

HostResult<void> PythonHost::merge_globals_into(PyObject* dict) {
  if (!globals_) return {};
  // Names already in `dict` are overwritten: {x: 1} merged with globals {x: 2} ends with x as 2.
  if (PyDict_Update(dict, globals_.get()) < 0) return fail(runtime_error_from_pyerr());
  return {};
}

HostResult<Owned> PythonHost::broadcast(PyObject* target, PyObject* op, PyObject* operand, bool is_filter) {
  auto reg = registry();
  if (!reg) return std::unexpected(reg.error());
  Owned r = Owned::steal(PyObject_CallMethod(reg->get(), "_apply_broadcast", "OOOO", target, op,
                                             operand ? operand : Py_None, is_filter ? Py_True : Py_False));
  if (!r) return fail(vm_error_from_pyerr());
  return r;
}

HostResult<Owned> PythonHost::nd_recursion(PyObject* seed, PyObject* function) {
  // VM functions run in this process, memoized. `nd_recursion_local` counts the depth itself, so
  // this branch is taken before the count below; otherwise one recursion would count twice.
  if (is_vm_function(function)) return nd_recursion_local(seed, function, true);
  if (t_nd_depth >= ND_DEPTH_LIMIT) return runtime("maximum ND recursion depth exceeded");
  ++t_nd_depth;
  // The lambda gathers the failure returns in one place, so that the decrement after it runs for
  // each of them.
  auto result = [&]() -> HostResult<Owned> {
    auto reg = registry();
    if (!reg) return std::unexpected(reg.error());
    Owned r = Owned::steal(PyObject_CallMethod(reg->get(), "execute_nd_recursion_py", "OO", seed, function));
    if (!r) return fail(vm_error_from_pyerr());
    return r;
  }();
  --t_nd_depth;
  return result;
}

HostResult<Owned> PythonHost::nd_map(PyObject* data, PyObject* function) {
  auto reg = registry();
  if (!reg) return std::unexpected(reg.error());
  Owned r = Owned::steal(PyObject_CallMethod(reg->get(), "execute_nd_map_py", "OO", data, function));
  if (!r) return fail(vm_error_from_pyerr());
  return r;
}

// --- construction ------------------------------------------------------------------

namespace {

// The last table loaded, valid until `sys.modules`, `_operator` or
// `builtins` changes (a dict watcher says so); every host loads the table
// and a lambda broadcast makes a host per element. Never released: it lives
// as long as the process.
struct LoadedOperators {
  bool valid = false;
  int watcher = -2;  // -2: not tried yet, -1: no watcher to be had
  // Shared with the `OperatorTable` objects handed out: a host already running keeps the callables
  // it started with, and a change in the source dicts reaches just the tables loaded afterwards.
  std::shared_ptr<const std::array<Owned, OperatorTable::SIZE>> callables;
};
LoadedOperators& loaded_operators = *new LoadedOperators;  // no destructor at exit, after the interpreter

// Only marks the table as stale and leaves the callables in place. Python calls this in the middle
// of a dict change, where dropping a last reference could run further code.
int forget_operators(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
  loaded_operators.valid = false;
  OperatorTable::loaded_now = nullptr;
  return 0;
}

// Watches the dicts the table was read from; false when they cannot be
// watched, and the table is then read afresh every time.
bool watch_operator_sources(PyObject* op, PyObject* builtins) {
  LoadedOperators& c = loaded_operators;
  // Asked for once per process. There are few watcher ids, and after a refusal the -1 stays, so
  // later loads don't ask again.
  if (c.watcher == -2) {
    c.watcher = PyDict_AddWatcher(forget_operators);
    if (c.watcher < 0) PyErr_Clear();
  }
  // An instance of a module subclass can answer attribute lookups from elsewhere than its dict,
  // and watching the dict would then miss a change.
  if (c.watcher < 0 || !PyModule_CheckExact(op) || !PyModule_CheckExact(builtins)) return false;
  for (PyObject* d : {PyImport_GetModuleDict(), PyModule_GetDict(op), PyModule_GetDict(builtins)})
    if (PyDict_Watch(c.watcher, d) < 0) {
      PyErr_Clear();
      // Dicts watched before the failure stay watched. That is harmless, as the callback does no
      // more than mark the table stale.
      return false;
    }
  return true;
}

}  // namespace

std::expected<OperatorTable, PyError> OperatorTable::load() {
  LoadedOperators& c = loaded_operators;
  if (c.valid) return OperatorTable{c.callables};
  // The order is a contract: `call_operator` and the `Iter` and `Contains` constants pick
  // callables by their position here, so a name may not move without its index.
  static constexpr const char* NAMES[] = {"add", "sub", "mul", "truediv", "floordiv", "mod", "pow",
                                          "lt",  "le",  "gt",  "ge",      "iter",     "contains"};
  // The built-in module behind `operator` holds the very same functions
  // without the Python module's import.
  Owned op = Owned::steal(PyImport_ImportModule("_operator"));
  if (!op) return std::unexpected(PyError::fetch());
  Owned builtins = Owned::steal(PyImport_ImportModule("builtins"));
  if (!builtins) return std::unexpected(PyError::fetch());
  auto callables = std::make_shared<std::array<Owned, SIZE>>();
  for (size_t i = 0; i < SIZE; ++i) {
    (*callables)[i] = Owned::steal(PyObject_GetAttrString(i == Iter ? builtins.get() : op.get(), NAMES[i]));
    if (!(*callables)[i]) return std::unexpected(PyError::fetch());
  }
  OperatorTable t{std::move(callables)};
  // Without watching, the table still serves this caller but is not cached, as nothing would
  // report a later change. When it is cached, `valid` and `loaded_now` are set together, just as
  // `forget_operators` clears them together.
  if (watch_operator_sources(op.get(), builtins.get())) {
    c.callables = t.callables;
    c.valid = true;
    loaded_now = c.callables.get();
  }
  return t;
}

std::unique_ptr<VMHost> make_python_host(const OperatorTable& operators, PyObject* globals, PyObject* context) {
  return std::make_unique<PythonHost>(operators, globals, context);
}

HostResult<std::unique_ptr<VMHost>> make_standalone_host(GlobalsRef globals) {
  auto ops = OperatorTable::load();
  if (!ops) return fail(VmError::runtime_from_display(std::move(ops.error())));
  // The context is left empty: `StandaloneHost` has no registry to look up in one.
  return std::make_unique<StandaloneHost>(std::move(globals), std::move(*ops), Owned());
}

}  // namespace ombrel
