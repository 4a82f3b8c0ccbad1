// Assignment (plain, augmented, unpacking) and for loops.
#include <fmt/format.h>

#include "core/src/support/stack.hpp"
#include "engine/src/treewalk/function.hpp"
#include "engine/src/ir/op.hpp"
#include "engine/src/vm/objects/methods.hpp"
#include "engine/src/vm/objects/trait_objects.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"
#include "engine/src/ir/ref.hpp"
#include "engine/src/semantics/patterns.hpp"
#include "engine/src/treewalk/registry.hpp"
#include "engine/src/treewalk/statement_support.hpp"
#include "engine/src/semantics/support.hpp"
#include "engine/src/treewalk/context.hpp"
#include "vm/src/value/exception_kind.hpp"


namespace ombrel {

using py::Owned;
using py::Result;
using namespace reg;

// --- assignment ------------------------------------------------------------------------

Evaluated RegistryRecord::bind_names(PyObject* target, PyObject* value, Bindings& out) const {
  // Nothing is stored here: the (name, value) pairs are appended to `out`, and the callers store
  // them only once the whole target has matched. A mismatch deep in a nested pattern therefore
  // leaves every variable as it was, though `out` may already hold the pairs matched before it.
  NodeKind k = kind_of(target);
  if (k == NodeKind::Ref || k == NodeKind::Lvalue) {
    auto name = simple_target_name(*this, target);
    if (!name) return py::err();
    auto text = text_of(name->get());
    if (!text) return py::err();
    out.emplace_back(std::move(*text), Owned::borrow(value));
    return Owned();
  }
  if (PyTuple_Check(target)) {
    Py_ssize_t n = PyTuple_GET_SIZE(target);
    // A one-item tuple is taken as grouping and not as unpacking: the inner target receives the
    // whole value. With target ((a, b),) and value [1, 2], the call recurses on (a, b) and binds a
    // to 1 and b to 2.
    if (n == 1) return bind_names(PyTuple_GET_ITEM(target, 0), value, out);
    // This iterator is asked for only to tell a value that cannot be iterated, which gets its own
    // error type, from one that fails while its items are read. Nothing is consumed from it, so
    // `collect` still sees every item even when the value is itself an iterator.
    Owned it = Owned::steal(PyObject_GetIter(value));
    if (!it) {
      if (!discard()) return py::err();
      return raise_package_error("ombrel.exc", "OmbrelTypeError",
                                 fmt::format("Cannot unpack non-iterable {}", type_name(value)));
    }
    auto items = collect(value);
    if (!items) return py::err();
    std::size_t m = items->size();
    // Only the first starred entry is looked for; it splits the target into the names before it
    // and those after it.
    Py_ssize_t star = -1;
    for (Py_ssize_t i = 0; i < n && star < 0; ++i)
      if (is_star(PyTuple_GET_ITEM(target, i))) star = i;
    if (star < 0) {
      // Without a star the counts must be equal, and this is checked before the first pair is
      // appended at this level.
      if (m != static_cast<std::size_t>(n))
        return raise_package_error("ombrel.exc", "OmbrelRuntimeError",
                                   fmt::format("Cannot unpack {} values into {} variables", m, n));
      for (Py_ssize_t i = 0; i < n; ++i)
        if (!bind_names(PyTuple_GET_ITEM(target, i), (*items)[i].get(), out)) return py::err();
      return Owned();
    }
    // The star may take nothing, so n - 1 items are enough: (a, *b, c) accepts two items and gives
    // b an empty list.
    if (m < static_cast<std::size_t>(n - 1))
      return raise_package_error("ombrel.exc", "OmbrelRuntimeError",
                                 fmt::format("Not enough values to unpack: expected at least {}, got {}", n - 1, m));
    // For (a, *b, c) and five items, n is 3, s is 1 and `after` is 1: a takes item 0, b takes
    // items 1 to 3 as a list, and c takes item 5 - (3 - 2) = 4. The check above keeps m - after
    // from falling below s.
    std::size_t s = static_cast<std::size_t>(star), after = static_cast<std::size_t>(n - 1 - star);
    for (std::size_t i = 0; i < s; ++i)
      if (!bind_names(PyTuple_GET_ITEM(target, i), (*items)[i].get(), out)) return py::err();
    Owned rest = list_of(*items, s, m - after);
    if (!rest) return py::err();
    auto star_name = text_of(PyTuple_GET_ITEM(PyTuple_GET_ITEM(target, star), 1));
    if (!star_name) return py::err();
    out.emplace_back(std::move(*star_name), std::move(rest));
    for (std::size_t t = s + 1; t < static_cast<std::size_t>(n); ++t)
      if (!bind_names(PyTuple_GET_ITEM(target, t), (*items)[m - (n - t)].get(), out)) return py::err();
    return Owned();
  }
  if (PyUnicode_Check(target)) {
    auto text = text_of(target);
    if (!text) return py::err();
    out.emplace_back(std::move(*text), Owned::borrow(value));
    return Owned();
  }
  return type_error(fmt::format("Cannot unpack pattern of type {}", type_name(target)));
}

// A lambda bound to a name sees that name, and lambdas bound earlier in the
// same frame see it too (mutual recursion of local functions).
Result<void> RegistryRecord::name_lambda(PyObject* name, PyObject* lambda, PyObject* locals) const {
  // The token marks the frame that is current now. It is written into the new lambda and later
  // compared with the tokens of the frame's other lambdas, to find those that were named in this
  // same frame.
  std::uint64_t token;
  std::vector<Owned> frame_names;
  if (Py_TYPE(locals) == ScopeType::type_object_raw()) {
    if (!ScopeType::acquire_shared(locals)) return py::err();
    ScopeType::Guard<false, false> g(locals);
    token = g->current_frame_token();
    // The names are copied out as owned strings while the guard is held, because the loop further
    // down calls methods on `locals` and must run after the guard has been released.
    for (std::string_view n : g->current_frame().names) {
      PyObject* s = name_str(n);
      if (!s) return py::err();
      frame_names.push_back(Owned::borrow(s));
    }
  } else {
    Owned t = Owned::steal(PyObject_CallMethodNoArgs(locals, names().token));
    if (!t) return py::err();
    token = PyLong_AsUnsignedLongLong(t.get());
    // The all-ones result is also what the conversion returns on failure, so only a pending
    // exception makes it an error.
    if (token == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) return py::err();
    Owned list = Owned::steal(PyObject_CallMethodNoArgs(locals, names().frame_names));
    auto items = list ? collect(list.get()) : Result<std::vector<Owned>>(py::err());
    if (!items) return py::err();
    frame_names = std::move(*items);
  }
  Owned own_scope;
  {
    // The borrow of the lambda lasts for this block only. The scope dict is kept by its own
    // reference, so the dict writes below run with no borrow held.
    auto g = LambdaType::try_borrow_mut(lambda);
    if (!g) return py::err();
    (*g)->frame_token = token;
    own_scope = (*g)->closure_scope;
  }
  if (!PyDict_Check(own_scope.get())) return not_instance(own_scope.get(), "dict");
  // This entry is what lets the lambda call itself by name.
  if (PyDict_SetItem(own_scope.get(), name, lambda) < 0) return py::err();
  // If `even` was named earlier in this frame and `odd` is being named now, this loop puts `odd`
  // into the closure scope of `even`, so that `even` can call it although it did not exist when
  // `even` was made.
  for (auto& n : frame_names) {
    if (PyUnicode_Compare(n.get(), name) == 0) continue;
    Owned other = Owned::steal(PyObject_CallMethodOneArg(locals, names().get, n.get()));
    if (!other) return py::err();
    if (!LambdaType::check(other.get())) continue;
    Owned scope;
    {
      auto g = LambdaType::try_borrow(other.get());
      if (!g) return py::err();
      // A lambda that is merely bound in this frame, for instance one passed in as an argument,
      // carries another token and must not gain names from here.
      if ((*g)->frame_token != token) continue;
      scope = (*g)->closure_scope;
    }
    if (!PyDict_Check(scope.get())) return not_instance(scope.get(), "dict");
    if (PyDict_SetItem(scope.get(), name, lambda) < 0) return py::err();
  }
  return {};
}

namespace {

// The names an assignment target binds, in order: a `Ref`'s ident, an
// `Lvalue`'s value, a str, the items of a tuple (a starred item binds its
// name).
void target_names(const RegistryRecord& r, PyObject* t, std::vector<std::string>& out, int depth) {
  // Targets nested deeper than this are ignored without an error, which also bounds the recursion.
  if (depth > 64) return;
  if (PyUnicode_Check(t)) {
    // A string with no UTF-8 form is skipped and its error cleared, since this pass only gathers
    // names and reports nothing.
    if (const char* s = PyUnicode_AsUTF8(t)) out.emplace_back(s);
    else PyErr_Clear();
    return;
  }
  if (PyTuple_Check(t)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(t); ++i) target_names(r, PyTuple_GET_ITEM(t, i), out, depth + 1);
    return;
  }
  NodeKind k = r.kind_of(t);
  if (k != NodeKind::Ref && k != NodeKind::Lvalue) return;
  auto name = simple_target_name(r, t);
  if (!name) return PyErr_Clear();
  // The name found is a str, so the recursion ends in the first branch, which does the text
  // conversion for all kinds of target.
  target_names(r, name->get(), out, depth + 1);
}

}  // namespace

// As the VM's compiler decides when it compiles a function body: a name the
// body's own code binds before reading it is the function's variable, unless
// the module code that makes the function has the module's variable of that
// name already; every other assignment reaches the variable where it lives.
// Nested function bodies bind their own names.
std::shared_ptr<const NameSet> RegistryRecord::own_names(PyObject* body) const {
  // A name goes into whichever set meets it first and stays there: `read` blocks a later entry in
  // `own`, and `own` blocks a later one in `read`. The result thus depends on walking the body in
  // the order it is evaluated.
  NameSet read, own;
  std::function<void(PyObject*, int)> walk = [&](PyObject* n, int depth) {
    // Code nested deeper than this adds nothing to either set.
    if (depth > 500) return;
    if (PyTuple_Check(n) || PyList_Check(n)) {
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(n); ++i) walk(PySequence_Fast_GET_ITEM(n, i), depth + 1);
      return;
    }
    // A missing attribute gives an empty result with the error cleared, so a node lacking a field
    // is simply walked without it.
    auto field = [&](PyObject* name) {
      Owned v = Owned::steal(PyObject_GetAttr(n, name));
      if (!v) PyErr_Clear();
      return v;
    };
    switch (kind_of(n)) {
      case NodeKind::Ref: {
        std::vector<std::string> names;
        target_names(*this, n, names, 0);
        for (auto& name : names)
          if (!own.contains(name)) read.insert(name);
        return;
      }
      case NodeKind::Call:
        for (PyObject* name : {names().func, names().args})
          if (Owned v = field(name)) walk(v.get(), depth + 1);
        if (Owned kw = field(names().kwargs); kw && PyDict_Check(kw.get())) {
          Py_ssize_t pos = 0;
          PyObject *k, *v;
          while (PyDict_Next(kw.get(), &pos, &k, &v)) walk(v, depth + 1);
        }
        return;
      case NodeKind::Broadcast:
        for (const char* name : {"target", "operator", "operand"})
          if (Owned v = Owned::steal(PyObject_GetAttrString(n, name))) walk(v.get(), depth + 1);
          else PyErr_Clear();
        return;
      case NodeKind::Op: {
        Owned args = field(names().args);
        if (!args || !PyTuple_Check(args.get())) return;
        const Py_ssize_t count = PyTuple_GET_SIZE(args.get());
        // The walk does not enter a nested lambda, so neither its reads nor its bindings count for
        // the body around it.
        if (op_ident_is(n, {opcodes_[IROpCode::OpLambda]})) return;
        if (op_ident_is(n, {opcodes_[IROpCode::SetLocals]}) && count >= 2) {
          // The value is walked before the targets are recorded, as it is evaluated first. In `x =
          // x + 1` the x on the right lands in `read`, so x does not become the function's own; in
          // `x = 1` followed by `x + 1` it does.
          for (Py_ssize_t i = 1; i < count; ++i) walk(PyTuple_GET_ITEM(args.get(), i), depth + 1);
          std::vector<std::string> names;
          target_names(*this, PyTuple_GET_ITEM(args.get(), 0), names, 0);
          for (auto& name : names)
            if (!read.contains(name)) own.insert(name);
          return;
        }
        // Other operations have their arguments walked in order, whether or not each would run. A
        // name read in one branch therefore counts as read before a binding in a later branch.
        walk(args.get(), depth + 1);
        return;
      }
      default:
        return;
    }
  };
  walk(body, 0);
  if (PyErr_Occurred()) PyErr_Clear();
  // A null result stands for "no own names", so callers need not tell an empty set from an absent
  // one.
  if (own.empty()) return nullptr;
  // Module code that makes the function has the module's variables bound
  // now: those it assigns write the module.
  if (PyObject* scope = native_scope()) {
    if (!ScopeType::acquire_shared(scope)) {
      PyErr_Clear();
      return nullptr;
    }
    // Inside a function the set is left whole; only at module level are names dropped whose
    // visible binding is the module frame's. Erasing moves the set's entries, hence the loop
    // continues from the iterator that `erase` returns and asks for the end anew each time.
    ScopeType::Guard<false, false> g(scope);
    if (!g->in_function())
      for (auto it = own.begin(); it != own.end();) it = g->module_binding(*it) ? own.erase(it) : std::next(it);
  }
  return std::make_shared<const NameSet>(std::move(own));
}

// Evaluates the right-hand side, matches it against the targets, stores each name in the locals
// and, where the name is a global, in the globals too. The result is the value as bound, after any
// unwrapping.
Evaluated RegistryRecord::set_locals(PyObject* a) const {
  if (PyTuple_GET_SIZE(a) < 2) return type_error("set_locals requires at least 2 arguments: names, value");
  PyObject* targets = PyTuple_GET_ITEM(a, 0);
  bool unwrap = false;
  if (PyTuple_GET_SIZE(a) > 2) {
    auto b = py::to_bool(PyTuple_GET_ITEM(a, 2));
    if (b) {
      unwrap = *b;
    } else if (!discard()) {
      return py::err();
    }
  }
  auto evaluated = exec(PyTuple_GET_ITEM(a, 1));
  if (!evaluated) return evaluated;
  Owned value = std::move(*evaluated);
  // Unwrapping applies to a lone target that is not itself a pattern of two or more. For (x,) the
  // value [5] binds 5, while [5, 6] stays a list; ((a, b),) is left to `bind_names`, which needs
  // the value whole.
  if (unwrap && PyTuple_Check(targets) && PyTuple_GET_SIZE(targets) == 1 &&
      !(PyTuple_Check(PyTuple_GET_ITEM(targets, 0)) && PyTuple_GET_SIZE(PyTuple_GET_ITEM(targets, 0)) >= 2)) {
    Owned it = Owned::steal(PyObject_GetIter(value.get()));
    if (it) {
      // An object that is its own iterator is spent by the `collect` below, whereas a list or
      // similar can be read again and is kept as it is.
      bool one_shot = it.get() == value.get();
      auto items = collect(it.get());
      if (items && items->size() == 1) {
        value = (*items)[0];
      } else if (items && one_shot) {
        // An iterator yields its items once: keep them, not the spent iterator.
        value = list_of(*items, 0, items->size());
        if (!value) return py::err();
      } else if (!items && !discard()) {
        return py::err();
      }
    } else if (!discard()) {
      return py::err();
    }
  }
  Owned locals = ctx_locals();
  // An empty `globals` also stands for a failed fetch of the locals, so the single check below
  // covers both.
  Owned globals = locals ? ctx_globals() : Owned();
  if (!globals) return py::err();
  long depth;
  if (Py_TYPE(locals.get()) == ScopeType::type_object_raw()) {
    if (!ScopeType::acquire_shared(locals.get())) return py::err();
    ScopeType::Guard<false, false> g(locals.get());
    depth = static_cast<long>(g->depth());
  } else {
    Owned d = Owned::steal(PyObject_CallMethodNoArgs(locals.get(), names().depth));
    if (!d) return py::err();
    depth = PyLong_AsLong(d.get());
    if (depth == -1 && PyErr_Occurred()) return py::err();
  }
  auto store = [&](PyObject* key, PyObject* v) -> Result<void> {
    if (!scope_store(locals.get(), key, v, false)) return py::err();
    // At depth 1 only the module's frame exists, so every name stored is a global. Deeper down, a
    // name is written to the globals only if they already have it.
    int global = depth == 1 ? 1 : PySequence_Contains(globals.get(), key);
    if (global < 0) return py::err();
    // A function's own variable of a module variable's name is no global.
    if (global && depth != 1 && Py_TYPE(locals.get()) == ScopeType::type_object_raw()) {
      const char* text = PyUnicode_AsUTF8(key);
      if (!text || !ScopeType::acquire_shared(locals.get())) return py::err();
      ScopeType::Guard<false, false> g(locals.get());
      // The name is visible but its binding belongs to a frame above the module's, so it hides the
      // module variable and the globals must keep their value.
      if (g->contains(text) && !g->module_binding(text)) global = 0;
    }
    if (global && PyObject_SetItem(globals.get(), key, v) < 0) return py::err();
    return {};
  };
  // One name (the common case) binds without collecting bindings first.
  // One-item tuples, however deeply nested (a parenthesised name), bind the
  // whole value to their name, so they name a lambda as the bare name does.
  PyObject* single = targets;
  while (PyTuple_Check(single) && PyTuple_GET_SIZE(single) == 1) single = PyTuple_GET_ITEM(single, 0);
  NodeKind sk = kind_of(single);
  if (sk == NodeKind::Ref || sk == NodeKind::Lvalue) {
    auto name = simple_target_name(*this, single);
    if (!name || !store(name->get(), value.get())) return py::err();
    // Only a lambda written directly on the right-hand side is named. In `g = f` the value is a
    // lambda too, but it keeps the frame token and closure scope it got when it was first bound.
    if (LambdaType::check(value.get()) && op_ident_is(PyTuple_GET_ITEM(a, 1), {opcodes_[IROpCode::OpLambda]}) &&
        !name_lambda(name->get(), value.get(), locals.get()))
      return py::err();
    return value;
  }
  // All pairs are matched before the first store, so a wrong item count changes no variable. A
  // name that occurs twice in the pattern ends up with its later value.
  Bindings bindings;
  if (!bind_names(targets, value.get(), bindings)) return py::err();
  for (auto& [name, v] : bindings) {
    PyObject* key = name_str(name);
    if (!key || !store(key, v.get())) return py::err();
  }
  return value;
}

// --- for loops ----------------------------------------------------------------------------

Evaluated RegistryRecord::op_for(PyObject* a) const {
  if (PyTuple_GET_SIZE(a) < 3) return type_error("for requires 3 arguments: identifier, iterable, block");
  PyObject* target = PyTuple_GET_ITEM(a, 0);
  PyObject* block = PyTuple_GET_ITEM(a, 2);
  // The iterable is evaluated before any frame is pushed, so names in it refer to the bindings
  // outside the loop, even one that shares the loop variable's name.
  auto iterable = exec(PyTuple_GET_ITEM(a, 1));
  if (!iterable) return iterable;
  NodeKind tk = kind_of(target);
  bool simple = tk == NodeKind::Ref || tk == NodeKind::Lvalue;
  // An unpacking target always gets a frame of its own, so its names can be declared there and
  // removed together by one pop.
  bool own = !simple;
  if (!own) {
    int needs = loop_body_needs_scope(block);
    if (needs < 0) return py::err();
    own = needs;
  }

  Owned name, saved;
  if (simple) {
    auto n = simple_target_name(*this, target);
    if (!n) return py::err();
    name = std::move(*n);
  }
  if (!own) {
    Owned locals = ctx_locals();
    if (!locals) return py::err();
    // A failed lookup is taken to mean that the name has no value yet, provided `discard` accepts
    // the error.
    saved = Owned::steal(PyObject_GetItem(locals.get(), name.get()));
    if (!saved && !discard()) return py::err();
    // A loop variable the loop binds first lives in the loop's own frame: a
    // function made in the body captures it, and it does not outlive the loop.
    // So does one a function binds under a module variable's name, which
    // stays as it is.
    if (!saved) {
      own = true;
    } else {
      auto meets = meets_module_name(locals.get(), name.get());
      if (!meets) return py::err();
      own = *meets;
    }
  }
  if (own) {
    Owned r = ctx_push_scope();
    if (!r) return py::err();
  }

  // The loop itself; the scope is put back below whatever way it ends.
  auto iterate = [&]() -> Evaluated {
    Owned it = Owned::steal(PyObject_GetIter(iterable->get()));
    if (!it) return py::err();
    // A loop over an empty iterable returns None.
    Owned result = Owned::borrow(Py_None);
    while (Owned item = Owned::steal(PyIter_Next(it.get()))) {
      Owned locals = ctx_locals();
      if (!locals) return py::err();
      if (simple) {
        // In its own frame the target is the frame's variable, so a name bound
        // before the loop gets its value back when the frame is popped.
        if (!scope_store(locals.get(), name.get(), item.get(), own)) return py::err();
      } else {
        Bindings bindings;
        // These names are declared, not assigned, which is right because a target that is not
        // simple has forced `own` to true above.
        if (!bind_names(target, item.get(), bindings)) return py::err();
        for (auto& [n, v] : bindings) {
          PyObject* key = name_str(n);
          if (!key || !scope_store(locals.get(), key, v.get(), true)) return py::err();
        }
      }
      switch (loop_body(block, result)) {
        case LoopStep::Next: break;
        case LoopStep::Stop: return result;
        case LoopStep::Fail: return py::err();
      }
    }
    // `PyIter_Next` returns null both at the end of the items and on failure; only a pending
    // exception tells them apart.
    if (PyErr_Occurred()) return py::err();
    return result;
  };
  Evaluated result = iterate();

  Raised raised;  // empty on success
  if (own) {
    // Popping the frame removes the loop's names and brings back the bindings they hid.
    Owned r = ctx_pop_scope();
    if (!r) return py::err();
  } else {
    Owned locals = ctx_locals();
    if (!locals) return py::err();
    // With x at 10 before `for x in [1, 2]`, x is 10 again afterwards, whatever the items or the
    // body assigned to it.
    if (saved) {
      if (PyObject_SetItem(locals.get(), name.get(), saved.get()) < 0) return py::err();
    } else if (Py_TYPE(locals.get()) == ScopeType::type_object_raw()) {
      // A loop variable the loop bound first does not outlive it.
      auto text = utf8(name.get());
      if (!text) return py::err();
      if (!ScopeType::acquire_exclusive(locals.get())) return py::err();
      Owned dropped;
      {
        ScopeType::Guard<true, false> g(locals.get());
        dropped = g->unbind(*text);
      }
    } else if (PyObject_DelItem(locals.get(), name.get()) < 0 && !discard()) {
      return py::err();
    }
  }
  if (raised.exc) return raised.again();
  return result;
}

}  // namespace ombrel
