// Assignment and for loops, calls, the try statement and pattern matching.
#include <fmt/format.h>

#include "core/src/support/stack.hpp"
#include "engine/src/core/function.hpp"
#include "engine/src/core/op.hpp"
#include "engine/src/vm/structs/methods.hpp"
#include "engine/src/vm/traits/trait_objects.hpp"
#include "engine/src/vm/structs/struct_objects.hpp"
#include "engine/src/core/ref.hpp"
#include "engine/src/registry/patterns.hpp"
#include "engine/src/registry/registry.hpp"
#include "engine/src/registry/support.hpp"
#include "engine/src/runtime/context.hpp"
#include "vm/src/value/exception_kind.hpp"

namespace ombrel {

using py::Owned;
using py::Result;
using namespace reg;

namespace {

// Takes the pending Python exception out of the interpreter, leaving the error indicator clear so
// that cleanup can call Python code. exc is empty when nothing was raised. again() gives the
// exception back and leaves exc empty, so it is called at most once.
struct Raised {
  Owned exc;
  Raised() : exc(Owned::steal(PyErr_GetRaisedException())) {}
  Evaluated again() {
    PyErr_SetRaisedException(exc.release());
    return py::err();
  }
};

// A ("*", name) entry of a target or pattern tuple.
bool is_star(PyObject* o) {
  // The exact shape matters: two strings, the first of them "*". A two-item tuple of nodes is an
  // ordinary nested target.
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2) return false;
  PyObject* a = PyTuple_GET_ITEM(o, 0);
  PyObject* b = PyTuple_GET_ITEM(o, 1);
  return PyUnicode_Check(a) && PyUnicode_Check(b) && PyUnicode_CompareWithASCIIString(a, "*") == 0;
}

Result<std::string> text_of(PyObject* s) {
  auto t = utf8(s);
  if (!t) return py::err();
  return std::string(*t);
}

// The name a simple target binds: a `Ref`'s ident or an `Lvalue`'s value.
Result<Owned> simple_target_name(const RegistryRecord& r, PyObject* target) {
  NodeKind k = r.kind_of(target);
  Owned name;
  // An exact Ref is read natively under a shared borrow. Other targets go through attribute
  // lookup, where the value found can be of any type and must be checked to be a str.
  if (k == NodeKind::Ref && Py_TYPE(target) == RefType::type_object_raw()) {
    if (!RefType::acquire_shared(target)) return py::err();
    RefType::Guard<false, false> g(target);
    PyObject* s = r.name_str(g->ident);
    if (!s) return py::err();
    return Owned::borrow(s);
  }
  name = Owned::steal(PyObject_GetAttr(target, k == NodeKind::Ref ? names().ident : names().value));
  if (!name) return py::err();
  if (!PyUnicode_Check(name.get())) return not_instance(name.get(), "str");
  return name;
}

Result<std::vector<Owned>> collect(PyObject* iterable) {
  Owned it = Owned::steal(PyObject_GetIter(iterable));
  if (!it) return py::err();
  std::vector<Owned> items;
  while (Owned x = Owned::steal(PyIter_Next(it.get()))) items.push_back(std::move(x));
  // PyIter_Next returns null both at the end and on failure, so the error indicator tells the two
  // apart.
  if (PyErr_Occurred()) return py::err();
  return items;
}

// Builds a list from the half-open range [from, to), which must satisfy from <= to <=
// items.size(). PyList_SET_ITEM takes over a reference, hence new_ref(). A failed allocation gives
// an empty Owned with the exception set.
Owned list_of(const std::vector<Owned>& items, std::size_t from, std::size_t to) {
  Owned list = Owned::steal(PyList_New(static_cast<Py_ssize_t>(to - from)));
  if (!list) return list;
  for (std::size_t i = from; i < to; ++i) PyList_SET_ITEM(list.get(), i - from, items[i].new_ref());
  return list;
}

// Declares (frame-local) or assigns a name on the locals: natively on an exact `Scope`.
Result<void> scope_store(PyObject* locals, PyObject* name, PyObject* value, bool declare) {
  if (Py_TYPE(locals) == ScopeType::type_object_raw()) {
    auto text = utf8(name);
    if (!text) return py::err();
    if (!ScopeType::acquire_exclusive(locals)) return py::err();
    ScopeType::Guard<true, false> g(locals);
    if (declare)
      g->set(*text, value);
    else
      g->assign(*text, value);
    return {};
  }
  static PyObject* const declare_name = PyUnicode_InternFromString("set");
  Owned r = Owned::steal(PyObject_CallMethodObjArgs(locals, declare ? declare_name : names().set_, name, value, nullptr));
  if (!r) return py::err();
  return {};
}

}  // namespace

// --- assignment ------------------------------------------------------------------------

Evaluated RegistryRecord::bind_names(PyObject* target, PyObject* value, Bindings& out) const {
  // Walks the target recursively and appends (name, value) pairs to out without writing to any
  // scope. Callers store them only once the whole target has been bound, so a failed unpack leaves
  // the locals as they were; out may then hold a partial set and is to be dropped. The empty Owned
  // returned on success carries no value.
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
    // A one-item tuple is grouping, not unpacking: (x,) with the value [1, 2] binds x to the whole
    // list.
    if (n == 1) return bind_names(PyTuple_GET_ITEM(target, 0), value, out);
    // A trial iteration, so that a non-iterable value gets the package's own message while an
    // error raised during collect() passes through unchanged.
    Owned it = Owned::steal(PyObject_GetIter(value));
    if (!it) {
      if (!discard()) return py::err();
      return raise_package_error("ombrel.exc", "OmbrelTypeError",
                                 fmt::format("Cannot unpack non-iterable {}", type_name(value)));
    }
    auto items = collect(value);
    if (!items) return py::err();
    std::size_t m = items->size();
    Py_ssize_t star = -1;
    for (Py_ssize_t i = 0; i < n && star < 0; ++i)
      if (is_star(PyTuple_GET_ITEM(target, i))) star = i;
    if (star < 0) {
      if (m != static_cast<std::size_t>(n))
        return raise_package_error("ombrel.exc", "OmbrelRuntimeError",
                                   fmt::format("Cannot unpack {} values into {} variables", m, n));
      for (Py_ssize_t i = 0; i < n; ++i)
        if (!bind_names(PyTuple_GET_ITEM(target, i), (*items)[i].get(), out)) return py::err();
      return Owned();
    }
    if (m < static_cast<std::size_t>(n - 1))
      return raise_package_error("ombrel.exc", "OmbrelRuntimeError",
                                 fmt::format("Not enough values to unpack: expected at least {}, got {}", n - 1, m));
    // s names come before the star and after names follow it. For (a, *b, c) and the values 1 to
    // 5, n is 3, s is 1 and after is 1: b takes the items at indexes 1 to 3, [2, 3, 4], and c, at
    // t = 2, reads index 5 - (3 - 2) = 4, the value 5. With only two values b is an empty list.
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
  // Lambdas of one frame are recognised by their frame_token. The token and the names are read
  // first, natively from an exact Scope or through methods from another object, and the names are
  // held as owned references because the loop below calls back into locals after the borrow has
  // ended.
  std::uint64_t token;
  std::vector<Owned> frame_names;
  if (Py_TYPE(locals) == ScopeType::type_object_raw()) {
    if (!ScopeType::acquire_shared(locals)) return py::err();
    ScopeType::Guard<false, false> g(locals);
    token = g->current_frame_token();
    for (const std::string& n : g->current_frame().names) {
      PyObject* s = name_str(n);
      if (!s) return py::err();
      frame_names.push_back(Owned::borrow(s));
    }
  } else {
    Owned t = Owned::steal(PyObject_CallMethodNoArgs(locals, names().token));
    if (!t) return py::err();
    token = PyLong_AsUnsignedLongLong(t.get());
    if (token == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) return py::err();
    Owned list = Owned::steal(PyObject_CallMethodNoArgs(locals, names().frame_names));
    auto items = list ? collect(list.get()) : Result<std::vector<Owned>>(py::err());
    if (!items) return py::err();
    frame_names = std::move(*items);
  }
  // The dict is held by its own reference so that the borrow on the lambda ends before
  // PyDict_SetItem, which can run other code when it drops a replaced value.
  Owned own_scope;
  {
    auto g = LambdaType::try_borrow_mut(lambda);
    if (!g) return py::err();
    (*g)->frame_token = token;
    own_scope = (*g)->closure_scope;
  }
  if (!PyDict_Check(own_scope.get())) return not_instance(own_scope.get(), "dict");
  if (PyDict_SetItem(own_scope.get(), name, lambda) < 0) return py::err();
  // Lambdas bound earlier in this frame get the new name too: if even was bound before odd,
  // binding odd also writes odd into even's scope. Values that aren't lambdas, and lambdas whose
  // token belongs to another frame, are left alone.
  for (auto& n : frame_names) {
    if (PyUnicode_Compare(n.get(), name) == 0) continue;
    Owned other = Owned::steal(PyObject_CallMethodOneArg(locals, names().get, n.get()));
    if (!other) return py::err();
    if (!LambdaType::check(other.get())) continue;
    Owned scope;
    {
      auto g = LambdaType::try_borrow(other.get());
      if (!g) return py::err();
      if ((*g)->frame_token != token) continue;
      scope = (*g)->closure_scope;
    }
    if (!PyDict_Check(scope.get())) return not_instance(scope.get(), "dict");
    if (PyDict_SetItem(scope.get(), name, lambda) < 0) return py::err();
  }
  return {};
}

// Evaluates the value once, unwraps it if asked, then binds the targets and returns the value as
// bound. The arguments are the targets, the value expression and an optional unwrap flag. Nothing
// is stored when evaluation or unpacking fails.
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
  // Unwrapping applies to a single target that isn't itself a tuple of two or more. (x,) with [5]
  // gives x the value 5, with [1, 2] the whole list. ((a, b),) is excluded because bind_names
  // needs the whole value to unpack it.
  if (unwrap && PyTuple_Check(targets) && PyTuple_GET_SIZE(targets) == 1 &&
      !(PyTuple_Check(PyTuple_GET_ITEM(targets, 0)) && PyTuple_GET_SIZE(PyTuple_GET_ITEM(targets, 0)) >= 2)) {
    Owned it = Owned::steal(PyObject_GetIter(value.get()));
    if (it) {
      // An iterator returns itself from iter(), so collecting it consumes the very value that was
      // to be bound.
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
  // Writes to the locals and, where needed, to the globals as well: at depth 1 unconditionally,
  // and deeper only when the globals already contain the name. The depth is read once, before the
  // first store.
  auto store = [&](PyObject* key, PyObject* v) -> Result<void> {
    if (!scope_store(locals.get(), key, v, false)) return py::err();
    int global = depth == 1 ? 1 : PySequence_Contains(globals.get(), key);
    if (global < 0) return py::err();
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
    // Only a lambda written directly on the right-hand side is named. In g = f the value is a
    // lambda but the expression isn't, so f's scope isn't given the name g.
    if (LambdaType::check(value.get()) && op_ident_is(PyTuple_GET_ITEM(a, 1), {opcodes_[IROpCode::OpLambda]}) &&
        !name_lambda(name->get(), value.get(), locals.get()))
      return py::err();
    return value;
  }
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
  // The arguments are the target, the iterable expression and the body. The loop runs either in a
  // frame of its own or, when the body needs none, in the current frame with the target's old
  // value saved and put back. The second way saves a push and a pop.
  if (PyTuple_GET_SIZE(a) < 3) return type_error("for requires 3 arguments: identifier, iterable, block");
  PyObject* target = PyTuple_GET_ITEM(a, 0);
  PyObject* block = PyTuple_GET_ITEM(a, 2);
  // Evaluated before a scope is pushed, so the expression sees the surrounding frame.
  auto iterable = exec(PyTuple_GET_ITEM(a, 1));
  if (!iterable) return iterable;
  NodeKind tk = kind_of(target);
  bool simple = tk == NodeKind::Ref || tk == NodeKind::Lvalue;
  const OpCodeTable& o = opcodes_;
  // A frame is needed for a destructuring target, whose names aren't saved one by one, and for a
  // body that is itself an assignment or a loop. For a block, block_needs_scope decides from its
  // arguments.
  bool own = !simple || op_ident_is(block, {o[IROpCode::SetLocals], o[IROpCode::OpFor], o[IROpCode::OpWhile]});
  if (!own && op_ident_is(block, {o[IROpCode::OpBlock]})) {
    Owned args = Owned::steal(PyObject_GetAttr(block, names().args));
    if (args)
      own = block_needs_scope(args.get());
    else if (!discard())
      return py::err();
  }

  Owned name, saved;
  if (simple) {
    auto n = simple_target_name(*this, target);
    if (!n) return py::err();
    name = std::move(*n);
  }
  if (own) {
    Owned r = ctx_push_scope();
    if (!r) return py::err();
  } else {
    Owned locals = ctx_locals();
    if (!locals) return py::err();
    // An unbound name leaves saved empty, which tells the cleanup to delete the name instead of
    // restoring it.
    saved = Owned::steal(PyObject_GetItem(locals.get(), name.get()));
    if (!saved && !discard()) return py::err();
  }

  // The loop itself; the scope is put back below whatever way it ends.
  auto iterate = [&]() -> Evaluated {
    // iter() is called inside the lambda so that a non-iterable value also goes through the
    // cleanup below.
    Owned it = Owned::steal(PyObject_GetIter(iterable->get()));
    if (!it) return py::err();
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
    if (PyErr_Occurred()) return py::err();
    return result;
  };
  Evaluated result = iterate();

  // The exception is lifted out before the scope is restored because the calls below must start
  // with a clear error indicator. If the restore itself fails, its error replaces the loop's.
  Raised raised;  // empty on success
  if (own) {
    Owned r = ctx_pop_scope();
    if (!r) return py::err();
  } else {
    Owned locals = ctx_locals();
    if (!locals) return py::err();
    // When the name was unbound before and the iterable is empty, there is nothing to delete; that
    // error goes to discard().
    if (saved) {
      if (PyObject_SetItem(locals.get(), name.get(), saved.get()) < 0) return py::err();
    } else if (PyObject_DelItem(locals.get(), name.get()) < 0 && !discard()) {
      return py::err();
    }
  }
  if (raised.exc) return raised.again();
  return result;
}

// --- calls ----------------------------------------------------------------------------------

namespace {

// Whether a callee takes the context first. The engine's callables have no
// attribute of that name (no instance dict), and a super proxy answers
// attribute reads with its methods only: neither is asked, which would build
// and drop an AttributeError on every call.
Result<bool> passes_context(PyObject* callee) {
  PyTypeObject* t = Py_TYPE(callee);
  if (t == LambdaType::type_object_raw() || t == FunctionType::type_object_raw() ||
      t == BoundOmbrelMethodType::type_object_raw())
    return false;
  if (t == SuperProxyType::type_object_raw() && SuperProxyType::acquire_shared(callee)) {
    SuperProxyType::Guard<false, false> g(callee);
    if (g->methods.find("pass_context") == g->methods.end()) return false;
  }
  // A failed borrow above also arrives here with its exception still set, and the attribute read
  // must not start with one.
  PyErr_Clear();
  return optional_flag(callee, names().pass_context, false);
}

}  // namespace

Evaluated RegistryRecord::call(PyObject* a, PyObject* node) const {
  // Evaluates the callee, then the positional arguments from left to right, then the keyword
  // values. A successful call takes one of three ways: a TailCall object that describes the call
  // without making it, a direct call_tree_function, or a general PyObject_Call with the super and
  // init handling around it.
  Py_ssize_t n = PyTuple_GET_SIZE(a);
  if (n < 1) return type_error("call requires at least 1 argument: func_expr");
  auto callee = exec(PyTuple_GET_ITEM(a, 0));
  if (!callee) return callee;
  // Filled in order; a tuple with empty slots left by a failure is released safely.
  Owned positional = Owned::steal(PyTuple_New(n - 1));
  if (!positional) return py::err();
  for (Py_ssize_t i = 1; i < n; ++i) {
    auto v = exec(PyTuple_GET_ITEM(a, i));
    if (!v) return v;
    PyTuple_SET_ITEM(positional.get(), i - 1, v->release());
  }

  // Keyword arguments: a failing evaluation fails the call, like a positional one.
  Owned kw, kwargs;
  bool tail = false;
  if (Py_TYPE(node) == OpType::type_object_raw()) {
    if (!OpType::acquire_shared(node)) return py::err();
    OpType::Guard<false, false> g(node);
    kwargs = g->kwargs;
    tail = g->tail;
  } else {
    kwargs = Owned::steal(PyObject_GetAttr(node, names().kwargs));
    if (!kwargs && !discard()) return py::err();
    auto t = optional_flag(node, names().tail, false);
    if (!t) return py::err();
    tail = *t;
  }
  // The engine's own callables carry no `pass_context` and take an empty
  // keyword dict as none: they are called directly.
  bool tree_function = Py_TYPE(callee->get()) == LambdaType::type_object_raw() ||
                       Py_TYPE(callee->get()) == FunctionType::type_object_raw();
  // Only an exact dict is judged by its size; a subclass could override items(), so it takes the
  // general path.
  bool no_keywords = kwargs && PyDict_CheckExact(kwargs.get()) && PyDict_GET_SIZE(kwargs.get()) == 0;
  if (kwargs && !(no_keywords && tree_function)) {
    kw = Owned::steal(PyDict_New());
    if (!kw) return py::err();
    if (!no_keywords) {
      Owned items = Owned::steal(PyObject_CallMethodNoArgs(kwargs.get(), names().items));
      Owned it = items ? Owned::steal(PyObject_GetIter(items.get())) : Owned();
      if (!it && !discard()) return py::err();
      // Values are evaluated in the order items() gives them. A pair whose key or expression can't
      // be read is skipped if discard() accepts the error, but a failing expression ends the call.
      // it is empty when kwargs has no usable items(), and the loop then doesn't run.
      while (it) {
        Owned pair = Owned::steal(PyIter_Next(it.get()));
        if (!pair) {
          if (!discard()) return py::err();
          break;
        }
        Owned key = Owned::steal(PySequence_GetItem(pair.get(), 0));
        Owned expr = key ? Owned::steal(PySequence_GetItem(pair.get(), 1)) : Owned();
        if (!expr) {
          if (!discard()) return py::err();
          continue;
        }
        auto v = exec(expr.get());
        if (!v) return v;
        if (PyDict_SetItem(kw.get(), key.get(), v->get()) < 0 && !discard()) return py::err();
      }
    }
  }

  auto pass = passes_context(callee->get());
  if (!pass) return py::err();
  Py_ssize_t extra = *pass ? 1 : 0;
  Owned tuple = positional;
  if (extra) {
    // The context takes slot 0 and the arguments move up one. For f(1, 2), n is 3, counting the
    // callee, which is just the size of (ctx, 1, 2). The new tuple takes its own references
    // because positional keeps those it holds.
    tuple = Owned::steal(PyTuple_New(n));
    if (!tuple) return py::err();
    PyTuple_SET_ITEM(tuple.get(), 0, ctx_.new_ref());
    for (Py_ssize_t i = 1; i < n; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(PyTuple_GET_ITEM(positional.get(), i - 1)));
  }

  // A struct type's init and a bound method's super belong to this call; a
  // trampoline that only calls the callee would drop them.
  if (tail && !OmbrelStructTypeType::check(callee->get()) && !BoundOmbrelMethodType::check(callee->get())) {
    // Without the attribute, tail calls count as enabled; when they are turned off, the call is
    // made below as usual.
    auto on = optional_flag(ctx_.get(), names().tco_enabled, true);
    if (!on) return py::err();
    if (*on) {
      Owned m = Owned::steal(import_module("ombrel.nodes"));
      Owned cls = m ? Owned::steal(PyObject_GetAttrString(m.get(), "TailCall")) : Owned();
      if (!cls) return py::err();
      if (!kw && !(kw = Owned::steal(PyDict_New()))) return py::err();
      return steal(PyObject_CallFunctionObjArgs(cls.get(), callee->get(), tuple.get(), kw.get(), nullptr));
    }
  }
  if (tree_function) {
    PyObject* kw_arg = kw && PyDict_GET_SIZE(kw.get()) > 0 ? kw.get() : nullptr;
    return steal(call_tree_function(callee->get(), tuple.get(), kw_arg));
  }
  auto proxy = method_super(callee->get());
  if (!proxy) return proxy;
  // Set only after the arguments were evaluated: a bound method called among them resets the same
  // slot to None, so a super set earlier would be lost.
  if (*proxy && !set_pending_super(ctx_.get(), proxy->get())) return py::err();
  Owned result = Owned::steal(PyObject_Call(callee->get(), tuple.get(), kw ? kw.get() : nullptr));
  if (*proxy) {
    // Reset on every way out: a failed call must not leave a stale super behind.
    Owned saved = Owned::steal(PyErr_GetRaisedException());
    if (!set_pending_super(ctx_.get(), Py_None) && !discard()) return py::err();
    if (saved) PyErr_SetRaisedException(saved.release());
  }
  if (!result) return py::err();
  // `init` runs once per construction: only when the callee is a struct type.
  if (OmbrelStructTypeType::check(callee->get())) return run_init(result.get());
  return result;
}

// --- try --------------------------------------------------------------------------------------

namespace {

// The names an exception's handlers compare against; empty when it has none.
Result<std::vector<std::string>> exception_names(PyObject* e) {
  // The names come from the struct_mro attribute when it is a sequence of strings. A plain string
  // is refused since it would split into characters, and one entry that isn't a str rejects the
  // whole list in favour of the type name.
  Owned mro = Owned::steal(PyObject_GetAttr(e, names().struct_mro));
  if (mro && !PyUnicode_Check(mro.get())) {
    Owned seq = Owned::steal(PySequence_List(mro.get()));
    if (seq) {
      std::vector<std::string> out;
      bool ok = true;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.get()) && ok; ++i) {
        PyObject* s = PyList_GET_ITEM(seq.get(), i);
        auto t = PyUnicode_Check(s) ? utf8(s) : Result<std::string_view>(py::err());
        if (t)
          out.emplace_back(*t);
        else
          ok = false;
      }
      if (ok) return out;
    }
  }
  if (!discard()) return py::err();
  std::string_view name = type_name(e);
  // Package exceptions are looked up under the kind they correspond to: OmbrelPatternError becomes
  // RuntimeError. A type name that from_name doesn't know gives an empty list, which op_try takes
  // to mean that no handler applies.
  std::string_view kind_name = name;
  if (name == "OmbrelRuntimeError" || name == "OmbrelPatternError" || name == "OmbrelArityError")
    kind_name = "RuntimeError";
  else if (name == "OmbrelTypeError")
    kind_name = "TypeError";
  else if (name == "OmbrelNameError")
    kind_name = "NameError";
  auto kind = ExceptionKind::from_name(kind_name);
  if (!kind) return std::vector<std::string>();
  return exception_mro(*kind);
}

}  // namespace

Evaluated RegistryRecord::op_try(PyObject* a) const {
  // The arguments are the body, the handlers and the finally block. The outcome of the body or its
  // handler is kept as either result or pending, and pending is raised only after the finally
  // block has run. The finally block's own value is dropped.
  if (PyTuple_GET_SIZE(a) < 3) return py::raise(PyExc_IndexError, "tuple index out of range");
  PyObject* body = PyTuple_GET_ITEM(a, 0);
  PyObject* handlers = PyTuple_GET_ITEM(a, 1);
  PyObject* finally = PyTuple_GET_ITEM(a, 2);
  Owned result = Owned::borrow(Py_None);
  Owned pending;  // a signal or an exception, raised again after the finally block

  auto v = exec(body);
  if (v) {
    result = std::move(*v);
  } else {
    Raised raised;
    Owned e = raised.exc;
    // Signals pass by the handlers but still wait for the finally block.
    if (is_signal(e.get())) {
      pending = e;
    } else {
      auto mro = exception_names(e.get());
      if (!mro) return py::err();
      // An exception without names isn't offered even to a handler that lists no types.
      if (mro->empty()) {
        pending = e;
      } else {
        Owned it = Owned::steal(PyObject_GetIter(handlers));
        if (!it) return py::err();
        bool caught = false;
        while (Owned h = Owned::steal(PyIter_Next(it.get()))) {
          if (!PyTuple_Check(h.get())) return not_instance(h.get(), "tuple");
          if (PyTuple_GET_SIZE(h.get()) < 3) return py::raise(PyExc_IndexError, "tuple index out of range");
          auto types = collect(PyTuple_GET_ITEM(h.get(), 0));
          if (!types) return py::err();
          // match starts true and turns false at the first string, so a handler with no type names
          // catches whatever is offered to it. With ("A", "B"), any_name keeps the second string
          // from undoing a match on the first.
          bool match = true;
          bool any_name = false;
          for (auto& t : *types) {
            if (!PyUnicode_Check(t.get())) continue;
            if (!any_name) match = false;
            any_name = true;
            auto text = utf8(t.get());
            if (!text) return py::err();
            for (auto& m : *mro)
              if (m == *text) match = true;
          }
          if (!match) continue;
          caught = true;
          error_byte_ = -1;
          // The caught exception is the active one while the handler runs; saved is put back on
          // each way out of this block.
          Owned saved = swap_active_exception(e);
          Evaluated handled = none_value();
          PyObject* name = PyTuple_GET_ITEM(h.get(), 1);
          if (name != Py_None) {
            if (!PyUnicode_Check(name)) {
              swap_active_exception(saved);
              return not_instance(name, "str");
            }
            // The handler's name is bound to the message text, not to the exception object.
            Owned text = Owned::steal(PyObject_Str(e.get()));
            Owned locals = text ? ctx_locals() : Owned();
            if (!locals || !scope_store(locals.get(), name, text.get(), false)) {
              swap_active_exception(saved);
              return py::err();
            }
          }
          handled = exec(PyTuple_GET_ITEM(h.get(), 2));
          // Lifted out before the swap. A handler's own failure becomes pending, so it too waits
          // for the finally block.
          Raised handler_error;  // empty on success
          swap_active_exception(saved);
          if (handled)
            result = std::move(*handled);
          else
            pending = handler_error.exc;
          break;
        }
        if (PyErr_Occurred()) return py::err();
        if (!caught) pending = e;
      }
    }
  }
  if (finally != Py_None) {
    // A failure here replaces a pending exception or signal.
    auto f = exec(finally);
    if (!f) return f;
  }
  if (pending) return raise_instance(pending.get());
  return result;
}

// --- pattern matching --------------------------------------------------------------------------

py::Result<std::optional<RegistryRecord::Bindings>> RegistryRecord::match_pattern(PyObject* pattern,
                                                                                   PyObject* subject) const {
  using Out = std::optional<Bindings>;
  // Nested patterns recurse on the native stack; running low raises a Python exception instead of
  // overflowing it.
  if (stack_nearly_exhausted(256 * 1024)) [[unlikely]]
    return py::raise(PyExc_RecursionError, "maximum recursion depth exceeded while matching a pattern");
  // Three outcomes are kept apart: an error result, an empty optional for no match, and a set of
  // bindings, possibly empty, for a match. Nothing is written to a scope here; match() does that.
  auto kind = pattern_kind(pattern);
  if (!kind) return py::raise(PyExc_RuntimeError, fmt::format("Unknown pattern type: {}", type_name(pattern)));
  // Copy a field out under the pattern's shared borrow, then let it go.
  auto field = [&]<class T>(auto get) -> Result<decltype(get(std::declval<const typename T::Record&>()))> {
    // get returns a copy, so no borrow of the pattern is held while the code below evaluates
    // expressions or matches nested patterns.
    if (!T::acquire_shared(pattern)) return py::err();
    typename T::template Guard<false, false> g(pattern);
    return get(*g);
  };
  switch (*kind) {
    case PatternKind::Wildcard: return Out(Bindings{});
    case PatternKind::Literal: {
      auto value = field.template operator()<PatternLiteralType>([](const PatternLiteralRecord& r) { return r.value; });
      if (!value) return py::err();
      auto v = exec(value->get());
      if (!v) return py::err();
      // The literal is the left operand. The result of == can be any object, so its truth is taken
      // in a second step, and a failure in either step gives -1.
      Owned eq = Owned::steal(PyObject_RichCompare(v->get(), subject, Py_EQ));
      int t = eq ? PyObject_IsTrue(eq.get()) : -1;
      if (t < 0) return py::err();
      return t ? Out(Bindings{}) : Out();
    }
    case PatternKind::Var: {
      auto name = field.template operator()<PatternVarType>([](const PatternVarRecord& r) { return r.name; });
      if (!name) return py::err();
      Bindings b;
      b.emplace_back(std::move(*name), Owned::borrow(subject));
      return Out(std::move(b));
    }
    case PatternKind::Or: {
      auto alts = field.template operator()<PatternOrType>([](const PatternListRecord& r) { return r.patterns; });
      if (!alts) return py::err();
      Owned it = Owned::steal(PyObject_GetIter(alts->get()));
      if (!it) return py::err();
      while (Owned alt = Owned::steal(PyIter_Next(it.get()))) {
        auto m = match_pattern(alt.get(), subject);
        if (!m) return py::err();
        if (*m) return m;
      }
      if (PyErr_Occurred()) return py::err();
      return Out();
    }
    case PatternKind::Tuple: {
      auto ps = field.template operator()<PatternTupleType>([](const PatternListRecord& r) { return r.patterns; });
      if (!ps) return py::err();
      return match_tuple(ps->get(), subject);
    }
    case PatternKind::Struct: {
      auto rec = field.template operator()<PatternStructType>([](const PatternStructRecord& r) { return r; });
      if (!rec) return py::err();
      // A variant is joined to the name with a dot: Shape with the variant Circle is compared as
      // "Shape.Circle". The comparison is by exact text, so a subclass under another name doesn't
      // match.
      std::string qualified = rec->name + (rec->variant ? "." + *rec->variant : std::string());
      std::string subject_name;
      if (OmbrelStructType::check(subject)) {
        if (!OmbrelStructType::acquire_shared(subject)) return py::err();
        OmbrelStructType::Guard<false, false> g(subject);
        subject_name = g->type_name;
      } else {
        Owned tname = Owned::steal(PyType_GetName(Py_TYPE(subject)));
        if (!tname) return py::err();
        auto t = utf8(tname.get());
        if (!t) return py::err();
        subject_name = std::string(*t);
      }
      if (subject_name != qualified) return Out();
      Owned it = Owned::steal(PyObject_GetIter(rec->fields.get()));
      if (!it) return py::err();
      Bindings b;
      while (Owned f = Owned::steal(PyIter_Next(it.get()))) {
        auto fname = py::to_string(f.get());
        if (!fname) return py::err();
        // A field the subject lacks means no match, not an error, provided discard() accepts the
        // exception. Each field found is bound under its own name.
        Owned v = Owned::steal(PyObject_GetAttr(subject, f.get()));
        if (!v) {
          if (!discard()) return py::err();
          return Out();
        }
        b.emplace_back(std::move(*fname), std::move(v));
      }
      if (PyErr_Occurred()) return py::err();
      return Out(std::move(b));
    }
    case PatternKind::Enum: {
      auto rec = field.template operator()<PatternEnumType>([](const PatternEnumRecord& r) { return r; });
      if (!rec) return py::err();
      auto e = resolve_name(rec->enum_name, nullptr, false);
      if (!e) return py::err();
      // An enum name that resolves to nothing is no match, while a variant missing from a resolved
      // enum is an error.
      if (!*e) return Out();
      Owned variant = Owned::steal(PyObject_GetAttrString(e->get(), rec->variant_name.c_str()));
      if (!variant) return py::err();
      Owned eq = Owned::steal(PyObject_RichCompare(variant.get(), subject, Py_EQ));
      int t = eq ? PyObject_IsTrue(eq.get()) : -1;
      if (t < 0) return py::err();
      return t ? Out(Bindings{}) : Out();
    }
  }
  return Out();
}

py::Result<std::optional<RegistryRecord::Bindings>> RegistryRecord::match_tuple(PyObject* patterns,
                                                                                 PyObject* subject) const {
  using Out = std::optional<Bindings>;
  Owned it = Owned::steal(PyObject_GetIter(subject));
  if (!it) {
    if (!discard()) return py::err();
    return Out();
  }
  auto items = collect(it.get());
  if (!items) return py::err();
  auto ps = collect(patterns);
  if (!ps) return py::err();
  std::optional<std::size_t> star;
  Owned star_name;
  for (std::size_t i = 0; i < ps->size(); ++i) {
    PyObject* p = (*ps)[i].get();
    if (!PyTuple_Check(p) || PyTuple_GET_SIZE(p) != 2) continue;
    auto first = py::to_string(PyTuple_GET_ITEM(p, 0));
    if (!first) {
      if (!discard()) return py::err();
      continue;
    }
    if (*first != "*") continue;
    // A tuple pattern with two stars matches nothing.
    if (star) return Out();
    if (!PyUnicode_Check(PyTuple_GET_ITEM(p, 1))) return not_instance(PyTuple_GET_ITEM(p, 1), "str");
    star = i;
    star_name = Owned::borrow(PyTuple_GET_ITEM(p, 1));
  }
  std::size_t n = ps->size(), m = items->size();
  Bindings out;
  // Matches pattern pi against item ii and appends its bindings to out. false means no match, and
  // the callers then return without using out.
  auto element = [&](std::size_t pi, std::size_t ii) -> Result<bool> {
    auto r = match_pattern((*ps)[pi].get(), (*items)[ii].get());
    if (!r) return py::err();
    if (!*r) return false;
    for (auto& b : **r) out.push_back(std::move(b));
    return true;
  };
  if (!star) {
    if (m != n) return Out();
    for (std::size_t i = 0; i < n; ++i) {
      auto ok = element(i, i);
      if (!ok) return py::err();
      if (!*ok) return Out();
    }
    return Out(std::move(out));
  }
  // n counts the star, so n - 1 items are the least that fit. With the patterns (a, *r, b) and
  // five items, s is 1 and after is 1: b is matched against index 5 - 1 + 0 = 4 and r takes
  // indexes 1 to 3. With two items r is an empty list.
  std::size_t s = *star, after = n - 1 - s;
  if (m < n - 1) return Out();
  for (std::size_t i = 0; i < s; ++i) {
    auto ok = element(i, i);
    if (!ok) return py::err();
    if (!*ok) return Out();
  }
  for (std::size_t k = 0; k < after; ++k) {
    auto ok = element(s + 1 + k, m - after + k);
    if (!ok) return py::err();
    if (!*ok) return Out();
  }
  // The star's binding goes in last, even after those of the elements behind it, so it is the one
  // stored last if a name occurs twice.
  Owned rest = list_of(*items, s, m - after);
  if (!rest) return py::err();
  auto text = utf8(star_name.get());
  if (!text) return py::err();
  out.emplace_back(std::string(*text), std::move(rest));
  return Out(std::move(out));
}

Evaluated RegistryRecord::match(PyObject* a) const {
  // Tries the cases in order and runs the body of the first whose pattern matches and whose guard,
  // if it has one, is true. The subject is evaluated once, before the first case.
  if (PyTuple_GET_SIZE(a) < 2) return type_error("match requires 2 arguments: value_expr, cases");
  auto subject = exec(PyTuple_GET_ITEM(a, 0));
  if (!subject) return subject;
  Owned locals = ctx_locals();
  if (!locals) return py::err();
  Owned it = Owned::steal(PyObject_GetIter(PyTuple_GET_ITEM(a, 1)));
  if (!it) return py::err();
  auto write = [&](const Bindings& b) -> Result<void> {
    for (auto& [n, v] : b) {
      PyObject* key = name_str(n);
      if (!key || !scope_store(locals.get(), key, v.get(), false)) return py::err();
    }
    return {};
  };
  while (Owned c = Owned::steal(PyIter_Next(it.get()))) {
    if (!PyTuple_Check(c.get())) return not_instance(c.get(), "tuple");
    if (PyTuple_GET_SIZE(c.get()) < 3) return type_error("Each case must be a (pattern, guard, body) tuple");
    auto m = match_pattern(PyTuple_GET_ITEM(c.get(), 0), subject->get());
    if (!m) return py::err();
    if (!*m) continue;
    PyObject* guard = PyTuple_GET_ITEM(c.get(), 1);
    if (guard != Py_None) {
      // The guard runs in a scope pushed for it, with the bindings written first so that it can
      // read them. They are written again for the body once that scope has been popped.
      Owned empty = Owned::steal(PyDict_New());
      Owned pushed = empty ? Owned::steal(PyObject_CallMethodOneArg(ctx_.get(), names().push_capture, empty.get()))
                           : Owned();
      if (!pushed) return py::err();
      // -1 stands for undecided: it remains when writing or evaluation fails, and PyObject_IsTrue
      // also returns it on error. raised holds the exception in these cases and is given back
      // after the pop, so a guard that was decided as false is what reaches the continue below.
      int passed = -1;
      if (write(**m)) {
        auto g = exec(guard);
        if (g) passed = PyObject_IsTrue(g->get());
      }
      Raised raised;  // empty when the guard was decided
      Owned popped = ctx_pop_scope();
      if (!popped) return py::err();
      if (raised.exc) return raised.again();
      if (passed <= 0) continue;
    }
    if (!write(**m)) return py::err();
    auto v = exec(PyTuple_GET_ITEM(c.get(), 2));
    if (!v) return v;
    if (PyObject_SetAttr(ctx_.get(), names().result, v->get()) < 0) return py::err();
    return v;
  }
  // The loop ends when the cases run out or when their iterator fails; only the first is a failed
  // match.
  if (PyErr_Occurred()) return py::err();
  Owned m = Owned::steal(import_module("ombrel.exc"));
  Owned cls = m ? Owned::steal(PyObject_GetAttrString(m.get(), "OmbrelRuntimeError")) : Owned();
  // A plain RuntimeError with the same message is used when the package's class can't be loaded.
  if (!cls) {
    if (!discard()) return py::err();
    return py::raise(PyExc_RuntimeError, "No matching pattern");
  }
  Owned e = Owned::steal(PyObject_CallFunction(cls.get(), "s", "No matching pattern"));
  if (!e) return py::err();
  return raise_instance(e.get());
}

}  // namespace ombrel
