/*
 * Runs functions and lambdas whose bodies are nodes evaluated by a registry, and gives both
 * classes their construction, repr, garbage collection and pickling. A call goes from a type slot
 * or call_tree_function to call_callable, which tries a compiled version if the context enables
 * it, or else enters the closure scope captured at creation, runs the body and leaves the scope
 * again. In between, call_function_body binds the arguments and loops over tail calls, so those
 * that stay in one context do not nest. Road settles once per call whether scope work and
 * evaluation go natively or through Python methods. Unpickling rebuilds callables on a
 * process-wide registry, which has to be set before the first load.
 */
#include "engine/src/treewalk/function.hpp"

#include <atomic>

#include <fmt/format.h>

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/function_docs.hpp"
#include "engine/src/binding/property.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/ir/ref.hpp"
#include "engine/src/semantics/support.hpp"
#include "engine/src/treewalk/registry.hpp"
#include "engine/src/treewalk/scope.hpp"
#include "engine/src/treewalk/context.hpp"
#include "vm/src/value/argument_text.hpp"

namespace ombrel {

using py::Owned;
using py::Result;

namespace {

// Owns one reference once it is set. The setter swaps from null alone, so the pointer stays valid
// for readers that borrow it without a lock.
std::atomic<PyObject*> global_registry{nullptr};

// Gives a new reference, or an empty Owned with the Python error still set; callers that treat the
// attribute as optional must clear that error.
Owned attr(PyObject* o, const char* name) { return Owned::steal(PyObject_GetAttrString(o, name)); }

Result<Owned> context_of(PyObject* registry) {
  Owned ctx = attr(registry, "ctx");
  if (!ctx) return py::err();
  return ctx;
}

// Interned attribute and method names, made once per process.
struct RefNames {
  PyObject *exec_stmt, *value;
};
// The static's initialiser runs once even with several threads, and the interned strings are kept
// for the life of the process.
const RefNames& ref_names() {
  static const RefNames n{PyUnicode_InternFromString("exec_stmt"),
                          PyUnicode_InternFromString("value")};
  return n;
}

// `ombrel.nodes.ReturnValue` (borrowed), looked up once per process.
PyObject* return_value_class() {
  // A failed import or lookup leaves this null, so the next call tries again instead of
  // remembering the failure.
  static PyObject* cls = nullptr;
  if (!cls) {
    Owned nodes = Owned::steal(PyImport_ImportModule("ombrel.nodes"));
    if (!nodes) return nullptr;
    cls = PyObject_GetAttrString(nodes.get(), "ReturnValue");
  }
  return cls;
}

Result<Owned> call_method1(PyObject* o, const char* name, PyObject* arg) {
  Owned r = Owned::steal(PyObject_CallMethod(o, name, "O", arg));
  if (!r) return py::err();
  return r;
}

// A tuple becomes a new list of its items; anything else stays itself.
Owned normalise_params(PyObject* params) {
  // bind_arguments accepts nothing but a list, hence the conversion. A list passed in is shared
  // with the caller, not copied.
  if (PyTuple_Check(params)) return Owned::steal(PySequence_List(params));
  return Owned::borrow(params);
}

std::string hex_id(PyObject* o) { return fmt::format("{:x}", reinterpret_cast<uintptr_t>(o)); }

// Asks the registry's current context for its scope. It runs when a callable is created, and the
// result is what each later call enters.
Result<Owned> capture(PyObject* registry) {
  auto ctx = context_of(registry);
  if (!ctx) return py::err();
  Owned scope = Owned::steal(PyObject_CallMethod(ctx->get(), "capture_scope", nullptr));
  if (!scope) return py::err();
  return scope;
}

// The picklable captured values, innermost scope first. A plain dict
// capture (the system's own context) is one scope level.
Result<Owned> collect_closure_values(PyObject* scope) {
  // Walks from the given scope through its `_parent` links and keeps the first value found for a
  // name. An empty Owned as a successful result means that nothing was kept; lambda_reduce writes
  // it as None.
  Owned pickle = Owned::steal(PyImport_ImportModule("pickle"));
  if (!pickle) return py::err();
  Owned dumps = attr(pickle.get(), "dumps");
  if (!dumps) return py::err();
  Owned values = Owned::steal(PyDict_New());
  if (!values) return py::err();
  Owned level = Owned::borrow(scope);
  while (level && level.get() != Py_None) {
    Owned symbols;
    Owned parent;
    if (PyDict_Check(level.get())) {
      // A dict has no parent to follow: `parent` stays empty and the loop ends after this level.
      symbols = level;
    } else {
      symbols = attr(level.get(), "_symbols");
      // Both attributes are optional. Without `_symbols` the level adds nothing, and without
      // `_parent` the walk stops here; the lookup error must not leak into the result.
      if (!symbols) PyErr_Clear();
      parent = attr(level.get(), "_parent");
      if (!parent) PyErr_Clear();
    }
    if (symbols && PyDict_Check(symbols.get())) {
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(symbols.get(), &pos, &k, &v)) {
        if (!PyUnicode_Check(k)) {
          py::detail::downcast_error(k, "PyString");
          return py::err();
        }
        // Inner scopes come first, so a name already kept shadows the outer one: with x = 1 inside
        // and x = 2 outside, x = 1 stays.
        int has = PyDict_Contains(values.get(), k);
        if (has < 0) return py::err();
        if (has) continue;
        // Pickling is a trial here: the bytes are dropped and the value itself is stored. A value
        // that fails is left out without failing the creation of the lambda.
        Owned pickled = Owned::steal(PyObject_CallOneArg(dumps.get(), v));
        if (!pickled) {
          PyErr_Clear();
          continue;
        }
        if (PyDict_SetItem(values.get(), k, v) < 0) return py::err();
      }
    }
    level = parent;
  }
  // PyDict_GET_SIZE does no type check, which is fine because `values` was made by PyDict_New
  // above.
  if (PyDict_GET_SIZE(values.get()) == 0) return Owned();
  return values;
}

// --- parameter entries -------------------------------------------------------------

bool is_seq(PyObject* e) { return PyTuple_Check(e) || PyList_Check(e); }

// A bare name counts as 1, as does a one-item tuple, so a length above 1 is the test for "has a
// default" in the binding code.
Py_ssize_t param_len(PyObject* e) { return is_seq(e) ? PySequence_Size(e) : 1; }

// Takes item 0 of a tuple or list entry, or the entry itself, and insists on a str, so callers can
// compare and bind the result without checking again.
Result<Owned> param_name(PyObject* e) {
  Owned name = is_seq(e) ? Owned::steal(PySequence_GetItem(e, 0)) : Owned::borrow(e);
  if (!name) return py::err();
  if (!PyUnicode_Check(name.get())) {
    py::detail::downcast_error(name.get(), "PyString");
    return py::err();
  }
  return name;
}

// Precondition: the entry has a second item. A bare name raises TypeError, and a sequence of one
// item fails with the IndexError of the lookup.
Result<Owned> param_default(PyObject* e) {
  if (!is_seq(e)) return py::raise(PyExc_TypeError, "Invalid param");
  Owned d = Owned::steal(PySequence_GetItem(e, 1));
  if (!d) return py::err();
  return d;
}

// str() of a parameter's name, or none when item 0 cannot be read.
std::optional<std::string> param_display(PyObject* e) {
  // Used for reprs, so it must not fail: unlike param_name it accepts an item of any type and
  // turns errors into text or into no text.
  Owned item = is_seq(e) ? Owned::steal(PySequence_GetItem(e, 0)) : Owned::borrow(e);
  if (!item) {
    PyErr_Clear();
    return std::nullopt;
  }
  Owned text = Owned::steal(PyObject_Str(item.get()));
  const char* s = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (s) return std::string(s);
  // Reports the error from str() or the UTF-8 conversion and clears it, so the repr goes on with
  // the placeholder below.
  PyErr_WriteUnraisable(item.get());
  return fmt::format("<unprintable {} object>", py::type_name(item.get()));
}

// Entries whose name cannot be read are skipped, and anything but a list gives no texts, so the
// reprs still work on odd `params`.
std::vector<std::string> param_texts(PyObject* params) {
  std::vector<std::string> out;
  if (!PyList_Check(params)) return out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(params); ++i)
    if (auto t = param_display(PyList_GET_ITEM(params, i))) out.push_back(std::move(*t));
  return out;
}

// Anything that is not a dict, None included, counts as no keywords.
PyObject* kwargs_dict(PyObject* k) { return k && PyDict_Check(k) ? k : nullptr; }

// --- the call ------------------------------------------------------------------------

// What a call runs. Borrowed: the called object's record holds them for the
// whole call, and a tail call keeps its target object alive for its rounds.
struct Callee {
  // These point into a FunctionRecord or LambdaRecord. Whoever builds a Callee must keep that
  // object alive for as long as the Callee is used.
  PyObject* body = nullptr;
  PyObject* registry = nullptr;
  PyObject* params = nullptr;
  // The name wrong-argument errors show: the function's, or "<lambda>".
  std::string_view name = "<lambda>";
  const std::shared_ptr<const NameSet>* own = nullptr;  // the record's
};

// The name a wrong call shows: a function's own, or the name a lambda was
// bound to (the assignment stores it in the lambda's own closure scope).
std::string display_name(const Callee& c, PyObject* closure) {
  // Lambdas are matched by the identity of their body, since a Callee does not carry the called
  // object itself.
  if (c.name != "<lambda>" || !closure || !PyDict_Check(closure)) return std::string(c.name);
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(closure, &pos, &k, &v))
    if (PyUnicode_Check(k) && LambdaType::check(v) && LambdaType::record(v).body.get() == c.body)
      if (const char* s = PyUnicode_AsUTF8(k)) return s;
  // PyUnicode_AsUTF8 may have failed on a matching key. That error must go, because the caller is
  // about to raise its own.
  PyErr_Clear();
  return std::string(c.name);
}

// Python's refusals of a call that cannot fit the parameters: a keyword that
// names no parameter or one already given by position, then surplus
// positionals. A missing argument is no error: a parameter written without
// a default has the default None.
Result<void> check_arguments(const Callee& c, PyObject* closure, PyObject* params, Py_ssize_t fixed, bool variadic,
                             Py_ssize_t nargs, PyObject* kwargs) {
  // `at` becomes the index of the parameter the keyword names, or `fixed` if there is none. With
  // parameters a and b, f(1, a=2) gives at 0, below nargs 1, so a has two values; f(1, b=2) gives
  // 1 and passes; f(1, c=2) gives 2, equal to `fixed`, and is unexpected.
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (kwargs && PyDict_Next(kwargs, &pos, &k, &v)) {
    Py_ssize_t at = 0;
    for (; at < fixed; ++at) {
      auto name = param_name(PyList_GET_ITEM(params, at));
      if (!name) return py::err();
      // The comparison can run Python code and fail, so -1 is told apart from "not equal".
      int same = PyObject_RichCompareBool(name->get(), k, Py_EQ);
      if (same < 0) return py::err();
      if (same) break;
    }
    Owned text = Owned::steal(PyObject_Str(k));
    const char* key = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (!key) return py::err();
    if (at == fixed) return py::raise(PyExc_TypeError, unexpected_keyword_text(display_name(c, closure), key));
    if (at < nargs) return py::raise(PyExc_TypeError, multiple_values_text(display_name(c, closure), key));
  }
  // Surplus positionals are fine when a variadic parameter collects them.
  if (variadic || nargs <= fixed) return {};
  // Counted as written: a parameter with no default is a required one.
  Py_ssize_t required = 0;
  // For parameters a and (b, default) called with three arguments, the message gets required 1,
  // fixed 2 and given 3.
  for (Py_ssize_t i = 0; i < fixed; ++i) required += param_len(PyList_GET_ITEM(params, i)) <= 1;
  return py::raise(PyExc_TypeError, too_many_positional_text(display_name(c, closure), std::size_t(required),
                                                             std::size_t(fixed), std::size_t(nargs)));
}

// How a call reaches its context. When the registry, its context and the
// context's locals are exactly the engine's classes, scope and evaluation
// are the native operations behind the Python methods (same effects, no
// attribute lookups or method calls); anything else goes through Python.
struct Road {
  // Borrowed from the registry's record, or from `ctx_owned` when the context was read by
  // attribute.
  PyObject* ctx = nullptr;
  Owned ctx_owned;  // a foreign registry's context, read by attribute
  PyObject* scope = nullptr;  // the exact Scope behind the context's `locals`; nullptr: Python road
  PyObject* registry = nullptr;  // the engine Registry whose thread was checked
  const RegistryRecord* reg = nullptr;

  // A road can have `reg` set and still not be native: an engine registry may have no native
  // scope, and then scope work goes through Python while evaluation stays direct.
  bool native() const { return scope != nullptr; }
};

// The registry and the context stay alive through the call: the callee
// holds the registry, the registry its context, the context its Scope.
Result<Road> road_of(PyObject* registry, const RegistryRecord* running) {
  Road road;
  // The exact type is required. A subclass could override what the native operations skip, so it
  // takes the attribute road.
  if (Py_TYPE(registry) == RegistryType::type_object_raw()) {
    road.registry = registry;
    road.reg = &RegistryType::record(registry);
    // A registry evaluating right now was entered on its own thread.
    if (road.reg != running) RegistryType::check_thread(registry);
    road.ctx = road.reg->ctx();
    road.scope = road.reg->native_scope();
  } else {
    auto ctx = context_of(registry);
    if (!ctx) return py::err();
    road.ctx_owned = std::move(*ctx);
    road.ctx = road.ctx_owned.get();
  }
  return road;
}

// Evaluates a node by one of three ways. The registry the road was made for had its thread checked
// there, so a plain shared borrow is enough; a different registry reached by a tail call goes
// through try_borrow; without an engine registry the Python method is called. Just the first way
// can set `returned`, so with the others the caller's initial false stands.
Result<Owned> exec_node(const Road& road, PyObject* registry, PyObject* node, bool* returned = nullptr) {
  if (registry == road.registry) {
    if (!RegistryType::acquire_shared(registry)) return py::err();
    RegistryType::Guard<false, false> g(registry);
    return returned ? g->exec_body(node, *returned) : g->exec(node);
  }
  if (road.reg) {
    auto g = RegistryType::try_borrow(registry);
    if (!g) return py::err();
    return (*g)->exec(node);
  }
  Owned v = Owned::steal(PyObject_CallMethodOneArg(registry, ref_names().exec_stmt, node));
  if (!v) return py::err();
  return v;
}

// Must be paired with leave_scope on the same closure. The native push also hands over the names
// the body binds as its own, when they are known; the Python method gets the closure alone.
Result<void> enter_scope(const Road& road, PyObject* closure, const std::shared_ptr<const NameSet>* own) {
  if (road.native() && PyDict_Check(closure)) return scope_push_with_capture(road.scope, closure, own ? *own : nullptr);
  if (!call_method1(road.ctx, "push_scope_with_capture", closure)) return py::err();
  return {};
}

// Makes the same choice of road as enter_scope for the same closure, so a scope pushed natively is
// also popped natively.
Result<void> leave_scope(const Road& road, PyObject* closure) {
  if (road.native() && PyDict_Check(closure)) return scope_pop_with_sync(road.scope, closure);
  if (!call_method1(road.ctx, "pop_scope_with_sync", closure)) return py::err();
  return {};
}

// The name of a parameter entry that is surely no variadic one: a str, or
// a tuple whose first item is a str (not "*" in the last entry); nullptr
// for any other entry.
PyObject* fixed_name(PyObject* e, bool last) {
  // Returns a borrowed pointer, valid while the entry lives. For ("*", "rest") it gives nullptr in
  // the last place, but the name "*" in any earlier place, where the entry is an ordinary
  // parameter with a default.
  if (PyUnicode_CheckExact(e)) return e;
  if (!PyTuple_CheckExact(e) || PyTuple_GET_SIZE(e) < 1) return nullptr;
  PyObject* name = PyTuple_GET_ITEM(e, 0);
  if (!PyUnicode_CheckExact(name)) return nullptr;
  if (last && PyTuple_GET_SIZE(e) == 2 && PyUnicode_CompareWithASCIIString(name, "*") == 0) return nullptr;
  return name;
}

// An empty parameter list passes, so a call without parameters or arguments also takes the short
// road in bind_arguments.
bool fixed_names(PyObject* params) {
  const Py_ssize_t n = PyList_GET_SIZE(params);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!fixed_name(PyList_GET_ITEM(params, i), i == n - 1)) return false;
  return true;
}

// Binds the arguments in the context's `locals` for one round.
Result<void> bind_arguments(const Callee& c, const Road& road, PyObject* closure, ArgList args, PyObject* kwargs) {
  // The native road's Scope lives as long as the registry; another context's
  // `locals` is read and held for the binding.
  Owned held_locals = road.native() ? Owned() : attr(road.ctx, "locals");
  // The scope must already have been entered: the names go into whatever `locals` is current.
  PyObject* locals = road.native() ? road.scope : held_locals.get();
  if (!locals) return py::err();
  if (!PyList_Check(c.params)) {
    py::detail::downcast_error(c.params, "PyList");
    return py::err();
  }
  PyObject* params = c.params;
  Py_ssize_t n = PyList_GET_SIZE(params), nargs = args.size, fixed = n;
  // With n equal to nargs and no variadic entry, the checks below could find neither surplus nor
  // missing arguments, so skipping them changes nothing.
  if (road.native() && !kwargs && nargs == n && fixed_names(params)) {
    // Every parameter given by position: nothing to check, no default to
    // run, and the names bound under one borrow of the Scope. A list a
    // released value's finaliser changed meanwhile takes the general road
    // below, which binds the same names again to the same values.
    if (!ScopeType::acquire_exclusive(locals)) return py::err();
    ScopeType::Guard<true, false> g(locals);
    Py_ssize_t i = 0;
    // The size is read again at each step, because replacing an old value in the Scope can run
    // code that shortens the list.
    for (; i < PyList_GET_SIZE(params) && i < n; ++i) {
      PyObject* name = fixed_name(PyList_GET_ITEM(params, i), i == n - 1);
      if (!name) break;
      auto text = name_arg(name);
      if (!text) return py::err();
      (*g).set_param(*text, args.items[i]);
    }
    // A shorter count means the list changed on the way. Leaving the block ends the exclusive
    // borrow, which the general road needs, as it borrows the Scope again for each name.
    if (i == n) return {};
  }
  Owned var_name;
  if (n > 0) {
    PyObject* last = PyList_GET_ITEM(params, n - 1);
    // A last entry of the form ("*", name) collects the surplus. For [a, ("*", rest)] and f(1, 2,
    // 3), n is 2, `fixed` becomes 1, a gets 1 and rest gets (2, 3).
    if (is_seq(last) && PySequence_Size(last) == 2) {
      Owned star = Owned::steal(PySequence_GetItem(last, 0));
      if (star && PyUnicode_Check(star.get()) && PyUnicode_CompareWithASCIIString(star.get(), "*") == 0) {
        var_name = Owned::steal(PySequence_GetItem(last, 1));
        fixed = n - 1;
      }
      // Reading the items may have failed; such an entry is treated as an ordinary parameter and
      // its error must not surface later.
      PyErr_Clear();
    }
  }
  // Refusals come before the general road binds a name or runs a default. The variadic parameter
  // is not counted in `fixed`, so a keyword with its name is refused as unexpected.
  if (!check_arguments(c, closure, params, fixed, bool(var_name), nargs, kwargs)) return py::err();
  // Binds one name on either road. The exclusive borrow lasts for one name, so none is held while
  // a default's expression is evaluated further down.
  auto set = [&](PyObject* name, PyObject* value) -> bool {
    if (road.native()) {
      auto text = name_arg(name);
      if (!text) return false;
      // The registry keeps its Scope alive: the borrow needs no count.
      if (!ScopeType::acquire_exclusive(locals)) return false;
      ScopeType::Guard<true, false> g(locals);
      (*g).set_param(*text, value);
      return true;
    }
    Owned r = Owned::steal(PyObject_CallMethod(locals, "_set_param", "OO", name, value));
    return bool(r);
  };
  // Stops at the shorter of the two counts: surplus arguments go to the variadic tuple, and
  // parameters left over are handled after the keywords.
  for (Py_ssize_t i = 0; i < fixed && i < nargs; ++i) {
    PyObject* e = PyList_GET_ITEM(params, i);
    // A parameter without a default is its name alone: bound as it stands.
    if (PyUnicode_Check(e)) {
      if (!set(e, args.items[i])) return py::err();
      continue;
    }
    auto name = param_name(e);
    if (!name || !set(name->get(), args.items[i])) return py::err();
  }
  if (var_name) {
    // The minimum keeps the size from going negative: with `fixed` 1 and no arguments, `from` is 0
    // and the tuple is empty; with three arguments `from` is 1 and it holds two.
    Py_ssize_t from = std::min(fixed, nargs);
    Owned rest = Owned::steal(PyTuple_New(nargs - from));
    // PyTuple_SET_ITEM takes over a reference, and the arguments are borrowed, so each one gets a
    // new reference.
    if (rest)
      for (Py_ssize_t i = from; i < nargs; ++i) PyTuple_SET_ITEM(rest.get(), i - from, Py_NewRef(args.items[i]));
    if (!rest || !set(var_name.get(), rest.get())) return py::err();
  }
  // check_arguments has already matched each keyword to a parameter that no positional argument
  // filled, so nothing is bound twice here.
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(kwargs, &pos, &k, &v))
      if (!set(k, v)) return py::err();
  }
  // Every required parameter nothing reached is named, as Python names them.
  std::vector<std::string> missing;
  // Collects the names of all missing parameters before raising, and before any default runs. With
  // a, b and (c, default), f(1) starts at index 1, notes b, passes over c because it has a
  // default, and raises for b.
  for (Py_ssize_t i = nargs; i < fixed; ++i) {
    PyObject* e = PyList_GET_ITEM(params, i);
    if (param_len(e) > 1) continue;
    auto name = param_name(e);
    if (!name) return py::err();
    int given = kwargs ? PyDict_Contains(kwargs, name->get()) : 0;
    if (given < 0) return py::err();
    if (given) continue;
    auto text = name_arg(name->get());
    if (!text) return py::err();
    missing.emplace_back(*text);
  }
  if (!missing.empty())
    return py::raise(PyExc_TypeError, missing_arguments_text(display_name(c, closure), missing, false));
  // What is left has a default. Defaults are nodes evaluated anew at each call, from left to
  // right, and each result is bound before the next one runs, so a default can use the parameters
  // before it.
  for (Py_ssize_t i = nargs; i < fixed; ++i) {
    PyObject* e = PyList_GET_ITEM(params, i);
    auto name = param_name(e);
    if (!name) return py::err();
    if (kwargs) {
      int given = PyDict_Contains(kwargs, name->get());
      if (given < 0) return py::err();
      if (given) continue;
    }
    auto d = param_default(e);
    if (!d) return py::err();
    Owned value;
    // None stands for itself and needs no evaluation.
    if (d->get() == Py_None) {
      value = Owned::borrow(Py_None);
    } else {
      auto v = exec_node(road, c.registry, d->get());
      if (!v) return py::err();
      value = std::move(*v);
    }
    if (!set(name->get(), value.get())) return py::err();
  }
  return {};
}

// A pending `super` for a method call becomes the body's `super`.
Result<void> bind_pending_super(const Road& road) {
  // Moves the context's pending value into the entered scope. An empty result from pending_super
  // counts as nothing pending, the same as None.
  PyObject* ctx = road.ctx;
  Owned pending = pending_super(ctx);
  if (!pending || pending.get() == Py_None) return {};
  if (road.native()) {
    auto g = ScopeType::try_borrow_mut(road.scope);
    if (!g) return py::err();
    (*g)->set("super", pending.get());
  } else {
    Owned locals = attr(ctx, "locals");
    if (!locals) return py::err();
    Owned r = Owned::steal(PyObject_CallMethod(locals.get(), "_set", "sO", "super", pending.get()));
    if (!r) return py::err();
  }
  // Reset once it is bound, so that calls made from the body do not pick up this call's `super`.
  return set_pending_super(ctx, Py_None);
}

// The body of a call, looping over tail calls; `scope` is the closure slot.
// `args` and `kwargs` are borrowed from the caller for the first round.
PyObject* call_function_body(Callee c, const Road& road, ArgList args, PyObject* kwargs, Owned& scope) {
  // Returns a new reference, or nullptr with an error set. It expects the closure scope to be
  // entered already and leaves a scope entered on every exit; call_callable does the final leave.
  PyObject* return_value = return_value_class();
  if (!return_value) return nullptr;
  Owned target;  // the object a tail call moved into, holding what `c` points at
  Owned held_args, held_kwargs;  // a tail call's arguments
  for (bool first = true;; first = false) {
    if (!bind_arguments(c, road, scope.get(), args, kwargs_dict(kwargs))) return nullptr;
    // The pending value belongs to the method call that came in from outside, so tail-call rounds
    // do not look for one.
    if (first && !bind_pending_super(road)) return nullptr;
    bool returned = false;
    auto body = exec_node(road, c.registry, c.body, &returned);
    // The native evaluator reports a `return` through the flag, without raising. Such a value is
    // the final result and is not examined for a tail call.
    if (body && returned) return body->release();
    if (!body) {
      // The identity test is a cheap first try before the full match, which also accepts
      // subclasses. Any other exception goes on to the caller.
      if (PyErr_Occurred() != return_value && !PyErr_ExceptionMatches(return_value)) return nullptr;
      Owned exc = Owned::steal(PyErr_GetRaisedException());
      // Reads `value` straight from the exception's attribute dict if it is there;
      // PyDict_GetItemRef already gives a new reference, so it can be returned as it is. Otherwise
      // the ordinary attribute lookup below decides.
      if (PyObject* dict = reg::exception_attr_dict(exc.get(), ref_names().value)) {
        PyObject* value = nullptr;
        if (PyDict_GetItemRef(dict, ref_names().value, &value) < 0) return nullptr;
        if (value) return value;
      }
      return PyObject_GetAttr(exc.get(), ref_names().value);
    }
    Owned value = std::move(*body);
    Owned func, targs, tkw;
    // An exact TailCall is read from its record. A subclass may define its attributes differently,
    // so it goes through attribute lookup, and any other object is simply the body's value.
    if (Py_TYPE(value.get()) == TailCallType::type_object_raw()) {
      auto g = TailCallType::try_borrow(value.get());
      if (!g) return nullptr;
      func = (*g)->func, targs = (*g)->args, tkw = (*g)->kwargs;
    } else {
      if (!PyObject_TypeCheck(value.get(), TailCallType::type_object_raw())) return value.release();
      func = attr(value.get(), "func");
      targs = attr(value.get(), "args");
      if (!func || !targs) return nullptr;
      tkw = attr(value.get(), "kwargs");
      // A missing `kwargs` attribute means a tail call without keywords.
      if (!tkw) PyErr_Clear();
    }
    // ArgList::of_tuple and PyObject_Call below both need a real tuple.
    if (!PyTuple_Check(targs.get())) {
      py::detail::downcast_error(targs.get(), "PyTuple");
      return nullptr;
    }
    // Borrowed from `tkw`, which dies at the end of this round.
    PyObject* kw = kwargs_dict(tkw.get());
    Callee next;
    Owned next_scope;
    // The pointers in `next` lead into the record of `func`, which therefore has to be kept until
    // the rounds using them are over; `target` takes it over below.
    if (FunctionType::check(func.get())) {
      const auto& r = FunctionType::record(func.get());
      next = {r.body.get(), r.registry.get(), r.params.get(), r.name, &r.own};
      next_scope = r.closure_scope;
    } else if (LambdaType::check(func.get())) {
      const auto& r = LambdaType::record(func.get());
      next = {r.body.get(), r.registry.get(), r.params.get(), "<lambda>", &r.own};
      next_scope = r.closure_scope;
    } else {
      // A target that is neither class is called as an ordinary Python callable. The current scope
      // stays entered meanwhile and is left by call_callable.
      return PyObject_Call(func.get(), targs.get(), kw);
    }
    // A target with the same closure, such as a function tail-calling itself, keeps the scope
    // already entered and just binds its new arguments there.
    if (next_scope.get() != scope.get()) {
      PyObject* next_ctx = nullptr;
      Owned next_ctx_owned;
      if (next.registry == c.registry) {
        next_ctx = road.ctx;
      } else {
        auto r = context_of(next.registry);
        if (!r) return nullptr;
        next_ctx_owned = std::move(*r);
        next_ctx = next_ctx_owned.get();
      }
      // The road belongs to one context. A target living in another one gets a normal nested call,
      // which finds its own road.
      if (next_ctx != road.ctx) return PyObject_Call(func.get(), targs.get(), kw);
      // The old scope is left before the new one is entered, so the depth stays the same however
      // long the chain is. `scope` is then updated, because call_callable leaves the one it names
      // at the end.
      if (!leave_scope(road, scope.get()) || !enter_scope(road, next_scope.get(), next.own)) return nullptr;
      scope = next_scope;
    }
    // The new pointers are in place before `target` lets go of the previous object, which held
    // what the old ones pointed to.
    c = next;
    target = std::move(func);
    held_args = std::move(targs);
    // Takes its own reference, since `tkw` goes out of scope before the next round binds the
    // keywords.
    held_kwargs = Owned::borrow(kw);
    args = ArgList::of_tuple(held_args.get());
    kwargs = held_kwargs.get();
  }
}

// Tells three outcomes apart: an error, a result, and an empty optional when the argument count
// does not suit the compiled form, on which the caller walks the tree instead. One, two or three
// arguments matching the parameters go straight through; a single argument for two parameters is
// passed on with 0 as the second.
Result<std::optional<Owned>> call_compiled(PyObject* compiled, PyObject* args, PyObject* params) {
  Py_ssize_t p = PyObject_Length(params);
  if (p < 0) return py::err();
  Py_ssize_t n = PyTuple_GET_SIZE(args);
  Owned r;
  if ((p == 1 && n == 1) || (p == 2 && n == 2) || (p == 3 && n == 3)) {
    r = Owned::steal(PyObject_Call(compiled, args, nullptr));
  } else if (p == 2 && n == 1) {
    Owned zero = Owned::steal(PyLong_FromLong(0));
    r = Owned::steal(PyObject_CallFunctionObjArgs(compiled, PyTuple_GET_ITEM(args, 0), zero.get(), nullptr));
  } else {
    return std::optional<Owned>();
  }
  if (!r) return py::err();
  return std::optional<Owned>(std::move(r));
}

// The call of either class: enter the captured scope, run, leave it.
PyObject* call_callable(const Callee& c, PyObject* closure, PyObject* compiled, ArgList args, PyObject* kwargs,
                        const RegistryRecord* running = nullptr) {
  // None is accepted for "no keywords" and becomes null, so later tests have one form to check.
  if (kwargs == Py_None) kwargs = nullptr;
  auto road = road_of(c.registry, running);
  if (!road) return nullptr;
  // The compiled form takes positional arguments alone, so any keyword sends the call to the tree
  // walk. This attempt comes before enter_scope, so its returns have no scope to undo.
  if (compiled && (!kwargs || PyDict_GET_SIZE(kwargs) == 0)) {
    Owned jit = attr(road->ctx, "jit_enabled");
    // A context without `jit_enabled` counts as having it off.
    if (!jit) PyErr_Clear();
    if (jit && PyObject_IsTrue(jit.get()) == 1) {
      Owned tuple = args.as_tuple();
      if (!tuple) return nullptr;
      auto r = call_compiled(compiled, tuple.get(), c.params);
      // An error raised by compiled code is the result of the call; the body is not run a second
      // time by the tree walk.
      if (!r) return nullptr;
      if (*r) return (*r)->release();
    }
    // Clears the error left when the truth test of `jit_enabled` failed.
    PyErr_Clear();
  }
  if (!enter_scope(*road, closure, c.own)) return nullptr;
  // Starts as the callable's own closure and follows tail calls, so the scope left below can be
  // another one than was entered here.
  Owned scope = Owned::borrow(closure);
  Owned result = Owned::steal(call_function_body(c, *road, args, kwargs, scope));
  // The body's exception is set aside, as leaving the scope may call Python code, which must not
  // run with an error pending. It is restored after a clean exit; if leaving fails, that newer
  // error replaces it.
  PyObject* exc = result ? nullptr : PyErr_GetRaisedException();
  if (!leave_scope(*road, scope.get())) {
    Py_XDECREF(exc);
    return nullptr;
  }
  scope.reset_attached();
  if (exc) {
    PyErr_SetRaisedException(exc);
    return nullptr;
  }
  return result.release();
}

// Entered through the type's call slot. No running registry is known here, so road_of checks the
// thread of an engine registry.
PyObject* function_call(const FunctionRecord& r, PyObject*, PyObject* args, PyObject* kwargs) {
  return call_callable({r.body.get(), r.registry.get(), r.params.get(), r.name, &r.own}, r.closure_scope.get(),
                       r.compiled.get(), ArgList::of_tuple(args), kwargs);
}

PyObject* lambda_call(const LambdaRecord& r, PyObject*, PyObject* args, PyObject* kwargs) {
  return call_callable({r.body.get(), r.registry.get(), r.params.get(), "<lambda>", &r.own}, r.closure_scope.get(),
                       r.compiled.get(), ArgList::of_tuple(args), kwargs);
}

}  // namespace

// Hands back the original tuple when there is one. Otherwise it builds a tuple with its own
// references, leaving the borrowed items as they were.
Owned ArgList::as_tuple() const {
  if (tuple) return Owned::borrow(tuple);
  Owned t = Owned::steal(PyTuple_New(size));
  if (t)
    for (Py_ssize_t i = 0; i < size; ++i) PyTuple_SET_ITEM(t.get(), i, Py_NewRef(items[i]));
  return t;
}

PyObject* call_tree_function(PyObject* callee, PyObject* args, PyObject* kwargs) {
  return call_tree_function(callee, ArgList::of_tuple(args), kwargs);
}

// Precondition: `callee` is an engine function or lambda, as whatever is not exactly a function is
// taken for a lambda. Passing the registry that is evaluating now as `running` saves its thread
// check.
PyObject* call_tree_function(PyObject* callee, ArgList args, PyObject* kwargs, const RegistryRecord* running) {
  // The caller holds the callee for the call: the borrows need no count.
  if (Py_TYPE(callee) == FunctionType::type_object_raw()) {
    if (!FunctionType::acquire_shared(callee)) return nullptr;
    // The shared borrow lasts for the whole call, and it keeps the record's fields from being
    // changed while the Callee points into them. Being shared, it allows the function to call
    // itself.
    FunctionType::Guard<false, false> g(callee);
    const FunctionRecord& r = *g;
    return call_callable({r.body.get(), r.registry.get(), r.params.get(), r.name, &r.own}, r.closure_scope.get(), r.compiled.get(), args,
                         kwargs, running);
  }
  if (!LambdaType::acquire_shared(callee)) return nullptr;
  LambdaType::Guard<false, false> g(callee);
  const LambdaRecord& r = *g;
  return call_callable({r.body.get(), r.registry.get(), r.params.get(), "<lambda>", &r.own}, r.closure_scope.get(), r.compiled.get(), args, kwargs,
                       running);
}

namespace {

// --- reprs, collector ------------------------------------------------------------------

PyObject* function_repr(const FunctionRecord& r, PyObject*) {
  // Defaults are not shown: parameters a and (b, default) of f give "<Function f(a, b)>", and a
  // variadic entry appears as "*".
  return py::new_str(fmt::format("<Function {}({})>", r.name, fmt::join(param_texts(r.params.get()), ", ")));
}

PyObject* lambda_repr(const LambdaRecord& r, PyObject*) {
  // Without parameters the empty parentheses are dropped too.
  if (!PyList_Check(r.params.get()) || PyList_GET_SIZE(r.params.get()) == 0) return py::new_str("<Lambda>");
  return py::new_str(fmt::format("<Lambda ({})>", fmt::join(param_texts(r.params.get()), ", ")));
}

// Reports the references the record owns, so that cycles such as a lambda stored in its own
// closure scope can be found.
template <class C>
int traverse(PyObject* self, visitproc visit, void* arg) {
  using K = py::Class<C>;
  // During an exclusive borrow the fields may be in the middle of a change. Skipping the visit
  // makes the collector see outside references and keep the object for now.
  if (K::flag_value(self) == py::EXCLUSIVE) return 0;
  const auto& r = K::record(self);
  for (PyObject* o : {r.params.get(), r.body.get(), r.registry.get(), r.closure_scope.get()})
    Py_VISIT(o);
  if constexpr (std::is_same_v<C, LambdaClass>) Py_VISIT(r.closure_values.get());
  Py_VISIT(r.compiled.get());
  return 0;
}

// Breaks cycles by giving up the closure scope, the captured values and the compiled form;
// `params`, `body` and `registry` stay in place.
template <class C>
int clear(PyObject* self) {
  using K = py::Class<C>;
  if (!K::acquire_exclusive(self)) return -1;
  // Declared outside the guard's block, so the old values are released after the borrow has ended.
  // Their finalisers may run code that uses this very object.
  Owned scope, values, compiled;
  {
    typename K::template Guard<true, false> g(self);
    // None takes the place of the scope, so readers that test its type still find a valid object.
    scope = std::exchange(g->closure_scope, Owned::borrow(Py_None));
    if constexpr (std::is_same_v<C, LambdaClass>) values = std::move(g->closure_values);
    compiled = std::move(g->compiled);
  }
  return 0;
}

// --- pickling --------------------------------------------------------------------------

Owned engine_attr(const char* name) {
  // The rebuild functions are looked up as module attributes, because pickle stores a function by
  // its module and name.
  Owned module = Owned::steal(PyImport_ImportModule("ombrel._engine"));
  return module ? attr(module.get(), name) : Owned();
}

PyObject* function_reduce(const FunctionRecord& r, PyObject*) {
  Owned fn = engine_attr("_reconstruct_function");
  if (!fn) return nullptr;
  // "N" hands over the new strings, while "O" adds references to the borrowed fields. The order of
  // name, params, body and id is the one reconstruct_function reads; registry and closure scope
  // are not written.
  return Py_BuildValue("(O(NOON))", fn.get(), py::new_str(r.name), r.params.get(), r.body.get(),
                       py::new_str(r.jit_func_id));
}

PyObject* lambda_reduce(const LambdaRecord& r, PyObject* self) {
  Owned fn = engine_attr("_reconstruct_lambda");
  if (!fn) return nullptr;
  // Collects the names under which the closure scope holds this same lambda. A recursive lambda
  // bound to `fact` gets the state ["fact"], from which __setstate__ restores the link.
  Owned state = Owned::steal(PyList_New(0));
  if (!state) return nullptr;
  if (PyDict_Check(r.closure_scope.get())) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(r.closure_scope.get(), &pos, &k, &v))
      if (v == self && PyList_Append(state.get(), k) < 0) return nullptr;
  }
  PyObject* values = r.closure_values ? r.closure_values.get() : Py_None;
  // The inner tuple is the arguments of reconstruct_lambda, and the last item is the state handed
  // to __setstate__ after the object exists.
  return Py_BuildValue("(O(OONO)O)", fn.get(), r.body.get(), r.params.get(), py::new_str(r.jit_func_id), values,
                       state.get());
}

// Binds the lambda under its former names in its new closure scope, so that a recursive body finds
// itself again. A state that is not a list, or a scope that is not a dict, is ignored.
PyObject* lambda_setstate(const LambdaRecord& r, PyObject* self, const py::Args& a) {
  PyObject* state = a[0];
  if (!PyList_Check(state) || !PyDict_Check(r.closure_scope.get())) return py::none();
  Py_ssize_t n = PyList_GET_SIZE(state);
  // The size is checked again at each step, since storing an item can run code that shortens the
  // list.
  for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(state); ++i)
    if (PyObject_SetItem(r.closure_scope.get(), PyList_GET_ITEM(state, i), self) < 0) return nullptr;
  return py::none();
}

// The result is borrowed; the global keeps its reference, so callers do not release it.
Result<PyObject*> need_global_registry() {
  PyObject* r = global_registry.load(std::memory_order_acquire);
  if (!r)
    return py::raise(PyExc_RuntimeError, "No registry for pickle reconstruction. Call set_global_registry() first.");
  return r;
}

PyObject* set_global_registry(PyObject*, const py::Args& a) {
  PyObject* expected = nullptr;
  // The reference is taken before the pointer is published, so no reader can see it unowned. If a
  // registry is already set, the exchange fails, the reference is given back and the first
  // registry stays, without an error.
  Py_INCREF(a[0]);
  if (!global_registry.compare_exchange_strong(expected, a[0])) Py_DECREF(a[0]);
  return py::none();
}

PyObject* get_global_registry(PyObject*) {
  PyObject* r = global_registry.load(std::memory_order_acquire);
  return Py_NewRef(r ? r : Py_None);
}

// Goes through function_new, so the closure is the global registry's scope at load time, not the
// one the function was first made in.
PyObject* reconstruct_function(PyObject*, const py::Args& a) {
  auto name = a.as<std::string>(0);
  if (!name) return nullptr;
  auto id = a.as<std::string>(3);
  if (!id) return nullptr;
  auto reg = need_global_registry();
  if (!reg) return nullptr;
  auto rec = function_new(std::move(*name), a[1], a[2], *reg);
  if (!rec) return nullptr;
  // function_new made an id from an address in this process; the pickled id replaces it, so the
  // function keeps its identity across the round trip.
  rec->jit_func_id = std::move(*id);
  auto o = FunctionType::create(std::move(*rec));
  return o ? *o : nullptr;
}

PyObject* reconstruct_lambda(PyObject*, const py::Args& a) {
  auto id = a.as<std::string>(2);
  if (!id) return nullptr;
  auto reg = need_global_registry();
  if (!reg) return nullptr;
  auto rec = lambda_new(a[0], *reg, a[1]);
  if (!rec) return nullptr;
  rec->jit_func_id = std::move(*id);
  // The saved values are set one by one in the context's current `locals`. None, written when
  // nothing was captured, skips this step.
  if (a[3] && PyDict_Check(a[3])) {
    auto ctx = context_of(*reg);
    if (!ctx) return nullptr;
    Owned locals = attr(ctx->get(), "locals");
    if (!locals) return nullptr;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(a[3], &pos, &k, &v)) {
      Owned r = Owned::steal(PyObject_CallMethod(locals.get(), "_set", "OO", k, v));
      if (!r) return nullptr;
    }
  }
  auto o = LambdaType::create(std::move(*rec));
  return o ? *o : nullptr;
}

// The constructor takes name, params, body, registry, while the lambda's takes body, registry,
// params; mind the order when changing either.
Result<FunctionRecord> make_function(const py::Args& a) {
  auto name = a.as<std::string>(0);
  if (!name) return py::err();
  return function_new(std::move(*name), a[1], a[2], a[3]);
}

Result<LambdaRecord> make_lambda(const py::Args& a) { return lambda_new(a[0], a[1], a[2]); }

}  // namespace

// The names the body binds as its own, as its registry reads them now.
static std::shared_ptr<const NameSet> own_names_of(PyObject* registry, PyObject* body) {
  // Without an exact engine Registry the names are unknown, and the null result is passed on to
  // the native scope push.
  if (Py_TYPE(registry) != RegistryType::type_object_raw()) return nullptr;
  return RegistryType::record(registry).own_names(body);
}

// Shared by the constructor and unpickling. The scope is captured now, so a registry whose context
// cannot be read fails here and not at the first call.
Result<FunctionRecord> function_new(std::string name, PyObject* params, PyObject* body, PyObject* registry) {
  Owned p = normalise_params(params);
  if (!p) return py::err();
  auto scope = capture(registry);
  if (!scope) return py::err();
  // Must come before the moves below, which empty `name` and `p`. The address is that of the
  // normalised list, so a tuple passed in gives the id of its new list.
  std::string id = fmt::format("func_{}_{}", name, hex_id(p.get()));
  return FunctionRecord{std::move(name), std::move(id), std::move(p),     Owned::borrow(body),
                        Owned::borrow(registry), std::move(*scope), Owned(), own_names_of(registry, body)};
}

Result<LambdaRecord> lambda_new(PyObject* body, PyObject* registry, PyObject* params) {
  // Null and None both mean no parameters and become an empty list, so the binding code has a list
  // to work on.
  Owned p = !params || params == Py_None ? Owned::steal(PyList_New(0)) : normalise_params(params);
  if (!p) return py::err();
  auto scope = capture(registry);
  if (!scope) return py::err();
  auto values = collect_closure_values(scope->get());
  if (!values) return py::err();
  // The id comes from the body's address, so lambdas made from the same body object share it.
  return LambdaRecord{"lambda_" + hex_id(body), Owned::borrow(body), Owned::borrow(registry), std::move(p),
                      std::move(*scope), std::move(*values), 0, Owned(), own_names_of(registry, body)};
}

int add_set_global_registry(PyObject* module) {
  // Static because Python keeps a pointer to the definition for as long as the function object
  // lives; the three functions below do the same.
  static PyMethodDef def = py::function<docs::set_global_registry, &set_global_registry>();
  return py::add_function(module, &def);
}
int add_get_global_registry(PyObject* module) {
  static PyMethodDef def = py::function<docs::get_global_registry, &get_global_registry>();
  return py::add_function(module, &def);
}
int add_reconstruct_function(PyObject* module) {
  static PyMethodDef def = py::function<docs::_reconstruct_function, &reconstruct_function>();
  return py::add_function(module, &def);
}
int add_reconstruct_lambda(PyObject* module) {
  static PyMethodDef def = py::function<docs::_reconstruct_lambda, &reconstruct_lambda>();
  return py::add_function(module, &def);
}

PyMethodDef* FunctionClass::methods() {
  // The empty entry ends the table, and the table is static because the type goes on pointing to
  // it.
  static PyMethodDef defs[] = {py::method<FunctionClass, "__reduce__()", &function_reduce>(), {}};
  return defs;
}

PyGetSetDef* FunctionClass::getset() {
  using namespace py;
  static PyGetSetDef defs[] = {
      field<FunctionClass, &FunctionRecord::name, kind::Str>("name"),
      field<FunctionClass, &FunctionRecord::params, kind::Object>("params"),
      field<FunctionClass, &FunctionRecord::body, kind::Object>("body"),
      field<FunctionClass, &FunctionRecord::registry, kind::Object>("registry"),
      field<FunctionClass, &FunctionRecord::jit_func_id, kind::Str>("jit_func_id"),
      field<FunctionClass, &FunctionRecord::closure_scope, kind::Object>("closure_scope"),
      {}};
  return defs;
}

void FunctionClass::slots(std::vector<PyType_Slot>& s) {
  // Arguments for tp_new go through make_function, which can refuse them before an object exists.
  s.push_back(py::slot(Py_tp_new, &py::constructor<FunctionClass, &make_function>));
  s.push_back(py::slot<Py_tp_call, FunctionClass, &function_call>());
  s.push_back(py::slot<Py_tp_repr, FunctionClass, &function_repr>());
  // The collector needs both: traverse finds a cycle through the closure scope, and clear breaks
  // it.
  s.push_back(py::slot(Py_tp_traverse, &traverse<FunctionClass>));
  s.push_back(py::slot(Py_tp_clear, &clear<FunctionClass>));
}

PyMethodDef* LambdaClass::methods() {
  // `__setstate__` is needed here and not for functions, because the link from closure to lambda
  // can be made just once the object exists.
  static PyMethodDef defs[] = {py::method<LambdaClass, "__reduce__()", &lambda_reduce>(),
                               py::method<LambdaClass, "__setstate__(state)", &lambda_setstate>(),
                               {}};
  return defs;
}

PyGetSetDef* LambdaClass::getset() {
  using namespace py;
  static PyGetSetDef defs[] = {
      field<LambdaClass, &LambdaRecord::body, kind::Object>("body"),
      field<LambdaClass, &LambdaRecord::registry, kind::Object>("registry"),
      field<LambdaClass, &LambdaRecord::params, kind::Object>("params"),
      field<LambdaClass, &LambdaRecord::jit_func_id, kind::Str>("jit_func_id"),
      field<LambdaClass, &LambdaRecord::closure_scope, kind::Object>("closure_scope"),
      {}};
  return defs;
}

void LambdaClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<LambdaClass, &make_lambda>));
  s.push_back(py::slot<Py_tp_call, LambdaClass, &lambda_call>());
  s.push_back(py::slot<Py_tp_repr, LambdaClass, &lambda_repr>());
  s.push_back(py::slot(Py_tp_traverse, &traverse<LambdaClass>));
  s.push_back(py::slot(Py_tp_clear, &clear<LambdaClass>));
}

}  // namespace ombrel
