// Control flow (if, while, blocks, break, continue, return, raise), the
// current exception and the globals/locals views.
#include <fmt/format.h>

#include "core/src/support/stack.hpp"
#include "engine/src/ir/op.hpp"
#include "engine/src/ir/ref.hpp"
#include "engine/src/treewalk/registry.hpp"
#include "engine/src/semantics/support.hpp"
#include "engine/src/treewalk/context.hpp"

namespace ombrel {

using py::Owned;
using py::Result;
using namespace reg;

namespace {

// Gives a new reference, or null with the Python error set when the import or the lookup fails;
// raise_signal and raise_return both wrap it in Owned::steal.
PyObject* nodes_class(const char* name) {
  Owned m = Owned::steal(import_module("ombrel.nodes"));
  return m ? PyObject_GetAttrString(m.get(), name) : nullptr;
}

// Raises `ombrel.nodes.<name>(*args)`.
Evaluated raise_signal(const char* name, PyObject* arg) {
  Owned cls = Owned::steal(nodes_class(name));
  if (!cls) return py::err();
  // A null `arg` means a call without arguments, as op_break makes it. Passing Py_None instead
  // would give the constructor one argument.
  Owned e = Owned::steal(arg ? PyObject_CallOneArg(cls.get(), arg) : PyObject_CallNoArgs(cls.get()));
  if (!e) return py::err();
  return raise_instance(e.get());
}

}  // namespace

// --- control flow ------------------------------------------------------------------------

bool RegistryRecord::op_ident_is(PyObject* node, std::initializer_list<std::int32_t> codes) const {
  // Nodes of another kind answer false before any field is read, so callers can pass whatever
  // stands in a branch or body, a literal included.
  if (kind_of(node) != NodeKind::Op) return false;
  std::int32_t ident;
  if (Py_TYPE(node) == op_type_) {
    // A node whose opcode cannot be read counts as no match, with the error cleared. The caller
    // then takes its general path and no stale error is left pending.
    if (!OpType::acquire_shared(node)) return PyErr_Clear(), false;
    OpType::Guard<false, false> g(node);
    ident = g->ident;
  } else {
    Owned i = Owned::steal(PyObject_GetAttr(node, names().ident));
    auto n = i ? py::to_i32(i.get()) : Result<std::int32_t>(py::err());
    if (!n) return PyErr_Clear(), false;
    ident = *n;
  }
  for (auto c : codes)
    if (c == ident) return true;
  return false;
}

// Looks only at the direct statements of the tuple; a block nested in it is not searched. A
// statement whose opcode cannot be read is skipped rather than reported, so the answer never comes
// with an error set.
bool RegistryRecord::block_needs_scope(PyObject* stmts) const {
  if (!PyTuple_Check(stmts)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(stmts); ++i) {
    PyObject* stmt = PyTuple_GET_ITEM(stmts, i);
    std::int32_t ident;
    if (Py_TYPE(stmt) == op_type_) {
      if (!OpType::acquire_shared(stmt)) {
        PyErr_Clear();
        continue;
      }
      OpType::Guard<false, false> g(stmt);
      ident = g->ident;
    } else if (kind_of(stmt) == NodeKind::Op) {
      Owned n = Owned::steal(PyObject_GetAttr(stmt, names().ident));
      auto number = n ? py::to_i32(n.get()) : Result<std::int32_t>(py::err());
      if (!number) {
        PyErr_Clear();
        continue;
      }
      ident = *number;
    } else {
      continue;
    }
    if (scoped_statement(ident)) return true;
  }
  return false;
}

// A block given here is run statement by statement and not through op_block, so no scope is
// pushed: names bound in a branch land in the scope around it. With a null `returned`, a return
// statement leaves as an exception; with a flag, exec_body sets it and the value comes back as an
// ordinary result.
Evaluated RegistryRecord::exec_branch_body(PyObject* node, bool* returned) const {
  if (!op_ident_is(node, {opcodes_[IROpCode::OpBlock]})) return returned ? exec_body(node, *returned) : exec(node);
  Owned args;
  if (Py_TYPE(node) == op_type_) {
    if (!OpType::acquire_shared(node)) return py::err();
    OpType::Guard<false, false> g(node);
    // The guard ends with this branch but the statements run after it, so the tuple needs a
    // reference of its own.
    args = g->args;
  } else if (!(args = Owned::steal(PyObject_GetAttr(node, names().args)))) {
    return py::err();
  }
  // Released directly on every way out: the evaluator runs attached.
  struct Release {
    Owned& o;
    ~Release() { o.reset_attached(); }
  } release_args{args};
  if (!PyTuple_Check(args.get())) return not_instance(args.get(), "tuple");
  // The value of an empty block; each statement that completes replaces it.
  Owned last = Owned::borrow(Py_None);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.get()); ++i) {
    auto v = returned ? exec_body(PyTuple_GET_ITEM(args.get(), i), *returned) : exec(PyTuple_GET_ITEM(args.get(), i));
    // Both an error and a return stop the walk here, and in both cases `v` already holds what the
    // caller must get.
    if (!v || (returned && *returned)) return v;
    last.reset_attached();
    last = std::move(*v);
  }
  return last;
}

// `a` is (branches) or (branches, otherwise). Conditions are tested in order and the walk ends at
// the first true one: with ((c1, b1), (c2, b2)), c1 false and c2 true, c1 and c2 are evaluated and
// only b2 runs. Later conditions are not evaluated.
Evaluated RegistryRecord::op_if(PyObject* a, bool* returned) const {
  Py_ssize_t n = PyTuple_GET_SIZE(a);
  if (n < 1) return type_error("if requires at least 1 argument: branches");
  PyObject* branches = PyTuple_GET_ITEM(a, 0);
  // The IR's branches are a tuple, walked in place; any other iterable through an iterator.
  bool in_place = PyTuple_CheckExact(branches);
  Owned it = in_place ? Owned() : Owned::steal(PyObject_GetIter(branches));
  if (!in_place && !it) return py::err();
  for (Py_ssize_t i = 0;; ++i) {
    // A tuple's item is held by the tuple, which the node holds.
    Owned next;
    PyObject* branch;
    if (in_place) {
      if (i >= PyTuple_GET_SIZE(branches)) break;
      branch = PyTuple_GET_ITEM(branches, i);
    } else {
      next = Owned::steal(PyIter_Next(it.get()));
      if (!next) break;
      branch = next.get();
    }
    if (!PyTuple_Check(branch)) return not_instance(branch, "tuple");
    if (PyTuple_GET_SIZE(branch) < 2) return type_error("Each branch must be a (condition, block) tuple");
    auto cond = exec(PyTuple_GET_ITEM(branch, 0));
    if (!cond) return cond;
    int t = truth(cond->get());
    cond->reset_attached();
    if (t < 0) return py::err();
    if (t) return exec_branch_body(PyTuple_GET_ITEM(branch, 1), returned);
  }
  // Only an iterator can end with an error; a tuple's walk ends at its size.
  if (!in_place && PyErr_Occurred()) return py::err();
  // None in the second place counts as no else part, and the `if` then has the value None.
  if (n >= 2 && PyTuple_GET_ITEM(a, 1) != Py_None) return exec_branch_body(PyTuple_GET_ITEM(a, 1), returned);
  return none_value();
}

// Answers 1 for yes, 0 for no and -1 with the error left set. The question is asked for the whole
// loop because exec_branch_body runs a block body without giving it a scope.
int RegistryRecord::loop_body_needs_scope(PyObject* block) const {
  const OpCodeTable& o = opcodes_;
  if (op_ident_is(block, {o[IROpCode::SetLocals], o[IROpCode::OpFor], o[IROpCode::OpWhile]})) return 1;
  if (!op_ident_is(block, {o[IROpCode::OpBlock]})) return 0;
  Owned args = Owned::steal(PyObject_GetAttr(block, names().args));
  if (args) return block_needs_scope(args.get()) ? 1 : 0;
  // discard() decides whether the failed read may be dropped, which gives 0, or has to reach the
  // caller.
  return discard() ? 0 : -1;
}

// A loop is one scope for all its runs of the body: a name the body binds
// first is seen by the next run and does not outlive the loop.
Evaluated RegistryRecord::op_while(PyObject* a) const {
  if (PyTuple_GET_SIZE(a) < 2) return type_error("while requires 2 arguments: condition, block");
  PyObject* body = PyTuple_GET_ITEM(a, 1);
  int own = loop_body_needs_scope(body);
  if (own < 0) return py::err();
  if (own) {
    // Pushed before the first test, so the condition too sees the names that an earlier run of the
    // body has bound.
    Owned r = ctx_push_scope();
    if (!r) return py::err();
  }
  // The loop sits in a lambda so that every way out of it, a failing condition included, comes
  // back to the single pop below. Returning from op_while directly would leave the frame pushed.
  auto iterate = [&]() -> Evaluated {
    // The loop's value is that of the last run that completed, or None when there was none. If two
    // runs give 1 and 2 and the third breaks, the result is 2, since loop_body writes `result`
    // only on success.
    Owned result = Owned::borrow(Py_None);
    for (;;) {
      auto cond = exec(PyTuple_GET_ITEM(a, 0));
      if (!cond) return cond;
      int t = truth(cond->get());
      if (t < 0) return py::err();
      if (!t) return result;
      switch (loop_body(body, result)) {
        case LoopStep::Next: break;
        case LoopStep::Stop: return result;
        case LoopStep::Fail: return py::err();
      }
    }
  };
  Evaluated result = iterate();
  if (own) {
    // The pending exception is taken off before the pop, which may call a Python method, and put
    // back afterwards. If the pop itself fails, its error replaces the loop's.
    Raised raised;  // empty on success
    Owned r = ctx_pop_scope();
    if (!r) return py::err();
    if (raised.exc) return raised.again();
  }
  return result;
}

// Break and continue arrive as exceptions. Taking one off the thread and not calling `again` is
// what swallows it. A return statement is not among them: it goes back on and leaves as Fail, to
// be caught further out.
RegistryRecord::LoopStep RegistryRecord::loop_body(PyObject* block, Owned& result) const {
  auto v = exec_branch_body(block);
  if (v) {
    result = std::move(*v);
    return LoopStep::Next;
  }
  Raised raised;
  NodeKind k = raised.exc ? kind_of(raised.exc.get()) : NodeKind::Plain;
  if (k == NodeKind::Break) return LoopStep::Stop;
  if (k == NodeKind::Continue) return LoopStep::Next;
  raised.again();
  return LoopStep::Fail;
}

Evaluated RegistryRecord::op_block(PyObject* a, bool* returned) const {
  bool needs = block_needs_scope(a);
  if (needs) {
    Owned r = ctx_push_scope();
    if (!r) return py::err();
  }
  Evaluated result = none_value();
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a); ++i) {
    result = returned ? exec_body(PyTuple_GET_ITEM(a, i), *returned) : exec(PyTuple_GET_ITEM(a, i));
    // Leaves the loop, not the method, so that a pushed scope is still popped below.
    if (!result || (returned && *returned)) break;
  }
  if (needs) {
    Raised raised;  // empty when the statements succeeded
    Owned r = ctx_pop_scope();
    if (!r) {
      // A failing pop wins over the block's value, a returned one included.
      if (returned) *returned = false;
      return py::err();
    }
    if (raised.exc) return raised.again();
  }
  return result;
}

Evaluated RegistryRecord::op_break() const { return raise_signal("BreakLoop", nullptr); }
Evaluated RegistryRecord::op_continue() const {
  continue_loop_class();
  return py::err();
}

// The value is evaluated first. A TailCall is handed back as a plain value and not raised;
// everything else leaves as the return exception. exec_body follows the same rule with a flag in
// place of the exception.
Evaluated RegistryRecord::op_return(PyObject* a) const {
  Evaluated v = PyTuple_GET_SIZE(a) > 0 ? exec(PyTuple_GET_ITEM(a, 0)) : none_value();
  if (!v) return v;
  if (kind_of(v->get()) == NodeKind::TailCall) return v;
  return raise_return(v->get());
}

// A return is an exception that the enclosing call catches at once; one
// instance serves every return while nothing else holds it, so a return
// allocates nothing.
Evaluated RegistryRecord::raise_return(PyObject* value) const {
  // A count of 1 means that only this field holds the instance. If something still keeps the
  // previous return, changing it would alter what that holder sees, so a new instance is made and
  // replaces it.
  if (return_signal_ && Py_REFCNT(return_signal_.get()) == 1) {
    PyObject* e = return_signal_.get();
    // Traceback, context and cause belong to the previous return. Left in place they would show up
    // on this one and keep old frames alive.
    PyException_SetTraceback(e, Py_None);
    PyException_SetContext(e, nullptr);
    PyException_SetCause(e, nullptr);
    auto* base = reinterpret_cast<PyBaseExceptionObject*>(e);
    base->suppress_context = 0;
    PyObject* held = base->args;
    if (held && PyTuple_CheckExact(held) && PyTuple_GET_SIZE(held) == 1 && Py_REFCNT(held) == 1) {
      // Nothing else sees the arguments tuple: its item is replaced where it
      // stands instead of a new tuple per return.
      PyObject* previous = PyTuple_GET_ITEM(held, 0);
      // PyTuple_SET_ITEM takes over the new reference and does not release the old item. The old
      // one is dropped by hand, and only after the slot is filled, because its destructor may run
      // other code.
      PyTuple_SET_ITEM(held, 0, Py_NewRef(value));
      // The collector stops tracking a tuple of atomic items; one that now
      // holds a container must be seen again.
      if (PyObject_IS_GC(value) && !PyObject_GC_IsTracked(held)) PyObject_GC_Track(held);
      Py_DECREF(previous);
    } else {
      Owned args = Owned::steal(PyTuple_Pack(1, value));
      if (!args) return py::err();
      PyException_SetArgs(e, args.get());
    }
    // No constructor runs for a reused instance, so its `value` attribute has to be replaced here
    // as well as its arguments.
    PyObject* dict = exception_attr_dict(e, names().value);
    if (dict ? PyDict_SetItem(dict, names().value, value) < 0 : PyObject_SetAttr(e, names().value, value) < 0)
      return py::err();
  } else {
    Owned args = Owned::steal(PyTuple_Pack(1, value));
    if (!args) return py::err();
    Owned cls = Owned::steal(nodes_class("ReturnValue"));
    if (!cls) return py::err();
    Owned e = Owned::steal(PyObject_Call(cls.get(), args.get(), nullptr));
    if (!e) return py::err();
    // An object that is no exception is passed on but not kept: the reuse path above casts the
    // kept instance to PyBaseExceptionObject.
    if (!PyExceptionInstance_Check(e.get())) return raise_instance(e.get());
    return_signal_ = std::move(e);
  }
  return raise_instance(return_signal_.get());
}

Evaluated RegistryRecord::op_raise(PyObject* a) const {
  if (PyTuple_GET_SIZE(a) == 0) {
    // The temporary Owned holds the exception during the raise, even if `active_exception_` is
    // changed meanwhile.
    if (active_exception_) return raise_instance(Owned(active_exception_).get());
    return raise_package_error("ombrel.exc", "OmbrelRuntimeError", "raise: no active exception to re-raise");
  }
  auto v = exec(PyTuple_GET_ITEM(a, 0));
  if (!v) return v;
  if (PyUnicode_Check(v->get())) {
    auto text = utf8(v->get());
    if (!text) return py::err();
    return raise_package_error("ombrel.exc", "OmbrelRuntimeError", std::string(*text));
  }
  if (PyExceptionInstance_Check(v->get())) return raise_instance(v->get());
  // An error result ends the operation here. Otherwise the value falls through and its str()
  // becomes the message.
  auto as_struct = raise_struct(v->get());
  if (!as_struct) return as_struct;
  Owned s = Owned::steal(PyObject_Str(v->get()));
  if (!s) return py::err();
  auto text = utf8(s.get());
  if (!text) return py::err();
  return raise_package_error("ombrel.exc", "OmbrelRuntimeError", std::string(*text));
}

// The third item is None even when there is an active exception; no traceback is handed out.
// Without one the tuple is three times None.
Evaluated RegistryRecord::exc_info() const {
  Owned e = active_exception_;
  if (!e) return steal(PyTuple_Pack(3, Py_None, Py_None, Py_None));
  return steal(PyTuple_Pack(3, reinterpret_cast<PyObject*>(Py_TYPE(e.get())), e.get(), Py_None));
}

Evaluated RegistryRecord::op_globals() const {
  Owned g = ctx_globals();
  if (!g) return py::err();
  if (!PyDict_Check(g.get())) return not_instance(g.get(), "dict");
  // A shallow copy: adding or removing keys in it does not touch the real globals, but the values
  // are shared.
  return steal(PyDict_Copy(g.get()));
}

Evaluated RegistryRecord::op_locals() const {
  Owned l = ctx_locals();
  if (!l) return py::err();
  return steal(PyObject_CallMethodNoArgs(l.get(), names().items));
}

}  // namespace ombrel
