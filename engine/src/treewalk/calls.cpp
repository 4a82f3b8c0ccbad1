// Calls: the callee, its arguments and the context it may take first.
#include <algorithm>

#include <fmt/format.h>

#include "core/src/support/stack.hpp"
#include "engine/src/treewalk/function.hpp"
#include "engine/src/ir/op.hpp"
#include "engine/src/vm/objects/methods.hpp"
#include "engine/src/vm/objects/trait_objects.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"
#include "engine/src/vm/objects/hash_lookup.hpp"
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

// --- calls ----------------------------------------------------------------------------------

namespace {

// A builtin method that only looks a struct argument up (in a dict or set)
// leaves it mutable; one that stores it as a key freezes it.
bool looks_structs_up(PyObject* callee, PyObject* args) {
  if (!PyCFunction_Check(callee)) return false;
  static constexpr std::string_view LOOKUPS[] = {"get", "pop", "remove", "discard", "__contains__", "__getitem__"};
  const char* name = reinterpret_cast<PyCFunctionObject*>(callee)->m_ml->ml_name;
  if (std::ranges::find(LOOKUPS, std::string_view(name)) == std::end(LOOKUPS)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i)
    if (OmbrelStructType::check(PyTuple_GET_ITEM(args, i))) return true;
  return false;
}

// A call's evaluated positional arguments, owned; the usual few sit on the
// stack. Released directly: a call runs attached to the interpreter.
class ArgValues {
 public:
  explicit ArgValues(Py_ssize_t n) {
    if (n > INLINE) heap_.reserve(static_cast<std::size_t>(n));
  }
  ArgValues(const ArgValues&) = delete;
  ~ArgValues() { clear(); }
  void push(PyObject* v) {
    if (heap_.capacity() > 0) heap_.push_back(v);
    else inline_[size_] = v;
    ++size_;
  }
  PyObject* const* items() const { return heap_.capacity() > 0 ? heap_.data() : inline_; }
  Py_ssize_t size() const { return size_; }
  void clear() {
    for (Py_ssize_t i = 0; i < size_; ++i) Py_DECREF(items()[i]);
    size_ = 0;
    heap_.clear();
  }

 private:
  static constexpr Py_ssize_t INLINE = 8;
  PyObject* inline_[INLINE];
  std::vector<PyObject*> heap_;
  Py_ssize_t size_ = 0;
};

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
  PyErr_Clear();
  return optional_flag(callee, names().pass_context, false);
}

}  // namespace

Evaluated RegistryRecord::call(PyObject* a, PyObject* node) const {
  Py_ssize_t n = PyTuple_GET_SIZE(a);
  if (n < 1) return type_error("call requires at least 1 argument: func_expr");
  auto callee = operand(PyTuple_GET_ITEM(a, 0));
  if (!callee) return callee;
  // Evaluated in order into a buffer; a tuple is made only for a callee
  // that is not the engine's own function or lambda.
  ArgValues values(n - 1);
  for (Py_ssize_t i = 1; i < n; ++i) {
    auto v = operand(PyTuple_GET_ITEM(a, i));
    if (!v) return v;
    values.push(v->release());
  }

  // Keyword arguments: a failing evaluation fails the call, like a positional one.
  Owned kw, kwargs;
  bool tail = false;
  if (Py_TYPE(node) == op_type_) {
    // The operation holds its node (shared) while it runs: its fields stay.
    const auto& r = OpType::record(node);
    kwargs = r.kwargs;
    tail = r.tail;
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
  bool no_keywords = kwargs && PyDict_CheckExact(kwargs.get()) && PyDict_GET_SIZE(kwargs.get()) == 0;
  if (kwargs && !(no_keywords && tree_function)) {
    kw = Owned::steal(PyDict_New());
    if (!kw) return py::err();
    if (!no_keywords) {
      Owned items = Owned::steal(PyObject_CallMethodNoArgs(kwargs.get(), names().items));
      Owned it = items ? Owned::steal(PyObject_GetIter(items.get())) : Owned();
      if (!it && !discard()) return py::err();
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

  // Python's own refusal would name the class that carries them.
  if (is_program_object(callee->get()))
    return type_error(fmt::format("'{}' object is not callable", program_type_name(callee->get())));
  auto pass = passes_context(callee->get());
  if (!pass) return py::err();
  bool to_tree_function = tree_function && !*pass &&
                          !(tail && !OmbrelStructTypeType::check(callee->get()) &&
                            !BoundOmbrelMethodType::check(callee->get()));
  if (to_tree_function) {
    PyObject* kw_arg = kw && PyDict_GET_SIZE(kw.get()) > 0 ? kw.get() : nullptr;
    PyObject* result = call_tree_function(callee->get(), ArgList{values.items(), values.size(), nullptr}, kw_arg, this);
    values.clear();
    kwargs.reset_attached();
    callee->reset_attached();
    return steal(result);
  }
  Owned tuple = Owned::steal(PyTuple_New(n - 1 + (*pass ? 1 : 0)));
  if (!tuple) return py::err();
  Py_ssize_t at = 0;
  if (*pass) PyTuple_SET_ITEM(tuple.get(), at++, ctx_.new_ref());
  for (Py_ssize_t i = 0; i < values.size(); ++i) PyTuple_SET_ITEM(tuple.get(), at++, Py_NewRef(values.items()[i]));

  // A struct type's init and a bound method's super belong to this call; a
  // trampoline that only calls the callee would drop them.
  if (tail && !OmbrelStructTypeType::check(callee->get()) && !BoundOmbrelMethodType::check(callee->get())) {
    auto on = optional_flag(ctx_.get(), names().tco_enabled, true);
    if (!on) return py::err();
    if (*on) {
      PyTypeObject* cls = TailCallType::type_object();
      if (!cls) return py::err();
      if (!kw && !(kw = Owned::steal(PyDict_New()))) return py::err();
      return steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(cls), callee->get(), tuple.get(), kw.get(),
                                                nullptr));
    }
  }
  if (tree_function) {
    PyObject* kw_arg = kw && PyDict_GET_SIZE(kw.get()) > 0 ? kw.get() : nullptr;
    return steal(call_tree_function(callee->get(), tuple.get(), kw_arg));
  }
  auto proxy = method_super(callee->get());
  if (!proxy) return proxy;
  if (*proxy && !set_pending_super(ctx_.get(), proxy->get())) return py::err();
  std::optional<HashLookupScope> lookup;
  if (looks_structs_up(callee->get(), tuple.get())) lookup.emplace();
  Owned result = Owned::steal(PyObject_Call(callee->get(), tuple.get(), kw ? kw.get() : nullptr));
  lookup.reset();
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

}  // namespace ombrel
