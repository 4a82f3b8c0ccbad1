#include "engine/src/treewalk/context.hpp"

#include <atomic>
#include <utility>
#include <vector>

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/property.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/treewalk/scope.hpp"

namespace ombrel {

using py::Args;
using py::Owned;
using py::Result;

namespace {

// The Scope behind `locals`, borrowed. A conflicting borrow can only come
// from an operation further up the same call chain: an internal fault, not
// a Python-level error.
template <bool Exclusive>
class ScopeAccess {
 public:
  explicit ScopeAccess(PyObject* scope) : scope_(scope) {
    bool ok = Exclusive ? ScopeType::acquire_exclusive(scope) : ScopeType::acquire_shared(scope);
    if (!ok) {
      PyErr_Clear();
      py::fault(Exclusive ? "Already borrowed" : "Already mutably borrowed");
    }
  }
  ~ScopeAccess() {
    if constexpr (Exclusive) ScopeType::release_exclusive(scope_);
    else ScopeType::release_shared(scope_);
  }
  auto& operator*() const {
    if constexpr (Exclusive) return ScopeType::record(scope_);
    else return static_cast<const ScopeRecord&>(ScopeType::record(scope_));
  }
  auto* operator->() const { return &**this; }

 private:
  PyObject* scope_;
};

PyObject* weird_error(const char* message) {
  Owned exc = Owned::steal(PyImport_ImportModule("ombrel.exc"));
  if (!exc) return nullptr;
  Owned cls = Owned::steal(PyObject_GetAttrString(exc.get(), "OmbrelWeirdError"));
  if (!cls) return nullptr;
  Owned err = Owned::steal(PyObject_CallOneArg(cls.get(), Owned::steal(py::new_str(message)).get()));
  if (err) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.get())), err.get());
  return nullptr;
}
constexpr const char* GLOBAL_POP = "Cannot pop the global scope.";

Result<ContextRecord> make(const Args&) {
  ContextRecord r;
  auto scope = ScopeType::create(ScopeRecord{});
  if (!scope) return py::err();
  r.locals = Owned::steal(*scope);
  r.globals = Owned::steal(PyDict_New());
  r.pure_functions = Owned::steal(PySet_New(nullptr));
  r.call_stack = Owned::steal(PyList_New(0));
  r.extensions = Owned::steal(PyDict_New());
  r.logger = Owned::borrow(Py_None);
  r.memoization = Owned::borrow(Py_None);
  if (!r.globals || !r.pure_functions || !r.call_stack || !r.extensions) return py::err();
  return r;
}

// Defines a dict's entries in the Scope's current frame; keys must be str.
Result<void> define_all(ScopeRecord& s, PyObject* dict) {
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    auto name = name_arg(k, "key");
    if (!name) return py::err();
    s.set(*name, v);
  }
  return {};
}

PyObject* push_scope(const ContextRecord& c, PyObject*, const Args& a) {
  {
    ScopeAccess<true> s(c.locals.get());
    s->push_frame();
  }
  PyObject* scope = a[0];
  if (!scope || scope == Py_None) return py::none();
  Owned symbols = PyDict_Check(scope) ? Owned::borrow(scope) : Owned::steal(PyObject_GetAttrString(scope, "_symbols"));
  if (!symbols) return nullptr;
  if (!PyDict_Check(symbols.get()))
    return a.noted(0, Result<int>(py::detail::downcast_error(symbols.get(), "dict"))), nullptr;
  ScopeAccess<true> s(c.locals.get());
  if (!define_all(*s, symbols.get())) return nullptr;
  return py::none();
}

PyObject* pop_scope(const ContextRecord& c, PyObject*) {
  ScopeAccess<true> s(c.locals.get());
  if (s->depth() < 2) return weird_error(GLOBAL_POP);
  s->pop_frame();
  return py::none();
}

PyObject* capture_scope(const ContextRecord& c, PyObject*) {
  ScopeAccess<false> s(c.locals.get());
  auto d = s->capture_snapshot();
  return d ? *d : nullptr;
}

PyObject* push_scope_with_capture(const ContextRecord& c, PyObject*, const Args& a) {
  auto captured = a.as<py::DictArg>(0);
  if (!captured) return nullptr;
  return scope_push_with_capture(c.locals.get(), *captured) ? py::none() : nullptr;
}

PyObject* sync_captures(const ContextRecord& c, PyObject*, const Args& a) {
  auto captured = a.as<py::DictArg>(0);
  if (!captured) return nullptr;
  ScopeAccess<false> s(c.locals.get());
  return s->sync_to_captures(*captured) ? py::none() : nullptr;
}

PyObject* pop_scope_with_sync(const ContextRecord& c, PyObject*, const Args& a) {
  auto captured = a.as<py::DictArg>(0);
  if (!captured) return nullptr;
  return scope_pop_with_sync(c.locals.get(), *captured) ? py::none() : nullptr;
}

PyObject* mark_pure(const ContextRecord& c, PyObject*, const Args& a) {
  PyObject* func = a[0];
  Owned name = Owned::steal(PyObject_GetAttrString(func, "__name__"));
  if (name) {
    if (!py::to_string(name.get())) return nullptr;
    if (PySet_Add(c.pure_functions.get(), name.get()) < 0) return nullptr;
  } else {
    PyErr_Clear();
  }
  Owned code = Owned::steal(PyObject_GetAttrString(func, "vm_code"));
  if (!code) {
    PyErr_Clear();
    code = Owned::steal(PyObject_GetAttrString(func, "code"));
  }
  if (code) {
    if (PyObject_SetAttrString(code.get(), "is_pure", Py_True) < 0) PyErr_Clear();
  } else {
    PyErr_Clear();
  }
  return Py_NewRef(func);
}

PyObject* init_jit(ContextRecord& c, PyObject*) {
  if (c.jit_detector) return py::none();
  Owned jit = Owned::steal(PyImport_ImportModule("ombrel.jit"));
  if (!jit) {
    PyErr_Clear();
    c.jit_enabled = false;
    return py::none();
  }
  Owned cls = Owned::steal(PyObject_GetAttrString(jit.get(), "HotLoopDetector"));
  if (!cls) return nullptr;
  Owned threshold = Owned::steal(PyLong_FromLong(100));
  Owned detector = Owned::steal(PyObject_CallOneArg(cls.get(), threshold.get()));
  if (!detector) return nullptr;
  c.jit_detector = std::move(detector);
  return py::none();
}

// A read-only `locals`: the Scope object itself.
PyObject* get_locals(const ContextRecord& c, PyObject*) { return c.locals.new_ref(); }

}  // namespace

Result<void> scope_push_with_capture(PyObject* scope, PyObject* captured, std::shared_ptr<const NameSet> own) {
  ScopeAccess<true> s(scope);
  return s->push_frame_with_captures(captured, std::move(own));
}

Result<void> scope_pop_with_sync(PyObject* scope, PyObject* captured) {
  // The sync writes the callee's values of the captured names back into the
  // capture; those it changed reach the variable where it lives once the
  // callee's frame is gone (through a loop's or a block's frame between).
  std::vector<std::pair<std::string_view, Owned>> changed;
  {
    ScopeAccess<false> s(scope);
    const FrameNames& params = s->current_frame().params;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(captured, &pos, &k, &v)) {
      auto name = name_arg(k, "key");
      if (!name) return py::err();
      if (params.contains(*name)) continue;
      PyObject* now = s->get_local(*name);
      if (!now || now == v) continue;
      Owned keep = Owned::borrow(now);
      // Replacing the value of a present key leaves the dict's layout, and so the iteration, as it is.
      if (PyDict_SetItem(captured, k, now) < 0) return py::err();
      changed.emplace_back(*name, std::move(keep));
    }
  }
  {
    ScopeAccess<true> s(scope);
    if (s->depth() < 2) {
      weird_error(GLOBAL_POP);
      return py::err();
    }
    s->pop_frame();
    for (auto& [name, value] : changed) s->assign(name, value.get());
  }
  return {};
}

namespace {
PyObject* pending_super_name() {
  static PyObject* name = nullptr;
  return py::interned(name, "_pending_super");
}
}  // namespace

namespace {
// Whether the type defines no `_pending_super`, asked of its dictionaries
// once per version of the type: a change to the type or a base gives it a
// new version tag (and a tag is never reused), so a remembered answer holds
// while the tag does.
bool type_lacks_pending_super(PyTypeObject* t) {
  static PyTypeObject* lacking_type = nullptr;
  static unsigned int lacking_version = 0;
  if (t == lacking_type && t->tp_version_tag != 0 && t->tp_version_tag == lacking_version) return true;
  if (_PyType_Lookup(t, pending_super_name())) return false;
  lacking_type = t;
  lacking_version = t->tp_version_tag;
  return true;
}
}  // namespace

namespace {
// The instance dict last seen holding no pending `super` (none, or None),
// watched: any change to that dict forgets it, so while it is remembered the
// answer stands without a lookup. Every call asks, and only a method call
// writes the attribute. Read and written with the interpreter lock held.
std::atomic<PyObject*> dict_without_super{nullptr};
int super_watcher = -1;

int forget_dict(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) {
  PyObject* expected = dict;
  dict_without_super.compare_exchange_strong(expected, nullptr, std::memory_order_relaxed);
  return 0;
}

void remember_dict_without_super(PyObject* dict) {
  // Watcher numbers belong to one interpreter: the one registered here
  // serves the main interpreter's contexts only.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) return;
  if (super_watcher == -1) {
    super_watcher = PyDict_AddWatcher(&forget_dict);
    if (super_watcher < 0) {
      PyErr_Clear();
      super_watcher = -2;  // no watcher to be had: always look the name up
    }
  }
  if (super_watcher < 0 || PyDict_Watch(super_watcher, dict) < 0) {
    PyErr_Clear();
    return;
  }
  dict_without_super.store(dict, std::memory_order_relaxed);
}
}  // namespace

Owned pending_super(PyObject* ctx) {
  // An exact ContextBase keeps the attribute in its instance dict, and its
  // type defines none of that name: the dict alone answers.
  PyTypeObject* t = Py_TYPE(ctx);
  if (t == ContextBaseType::type_object_raw() && t->tp_dictoffset > 0 && type_lacks_pending_super(t)) {
    PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(ctx) + t->tp_dictoffset);
    if (!dict) return Owned();
    if (dict == dict_without_super.load(std::memory_order_relaxed)) return Owned();
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(dict, pending_super_name(), &found) < 0) PyErr_Clear();
    if (!found || found == Py_None) remember_dict_without_super(dict);
    return Owned::steal(found);
  }
  PyObject* value = nullptr;
  if (PyObject_GetOptionalAttr(ctx, pending_super_name(), &value) < 0) PyErr_Clear();
  return Owned::steal(value);
}

Result<void> set_pending_super(PyObject* ctx, PyObject* value) {
  if (PyObject_SetAttr(ctx, pending_super_name(), value) < 0) return py::err();
  return {};
}

PyMethodDef* ContextBaseClass::methods() {
  using C = ContextBaseClass;
  static PyMethodDef defs[] = {py::method<C, "push_scope(scope=None, parent=None)", &push_scope>(),
                               py::method<C, "pop_scope()", &pop_scope>(),
                               py::method<C, "capture_scope()", &capture_scope>(),
                               py::method<C, "push_scope_with_capture(captured)", &push_scope_with_capture>(),
                               py::method<C, "sync_captures(captured)", &sync_captures>(),
                               py::method<C, "pop_scope_with_sync(captured)", &pop_scope_with_sync>(),
                               py::method<C, "mark_pure(func)", &mark_pure>(),
                               py::method<C, "_init_jit()", &init_jit, py::Borrow::Exclusive>(),
                               {}};
  return defs;
}

PyGetSetDef* ContextBaseClass::getset() {
  using C = ContextBaseClass;
  using R = ContextRecord;
  namespace k = py::kind;
  constexpr bool W = py::Writable;
  static PyGetSetDef defs[] = {py::field<C, &R::globals, k::Dict, W>("globals"),
                               py::computed<ContextBaseClass, &get_locals>("locals"),
                               py::field<C, &R::result, k::OptObject, W>("result"),
                               py::field<C, &R::pure_functions, k::Set, W>("pure_functions"),
                               py::field<C, &R::tco_enabled, k::Bool, W>("tco_enabled"),
                               py::field<C, &R::jit_enabled, k::Bool, W>("jit_enabled"),
                               py::field<C, &R::jit_all, k::Bool, W>("jit_all"),
                               py::field<C, &R::jit_detector, k::OptObject, W>("jit_detector"),
                               py::field<C, &R::jit_executor, k::OptObject, W>("jit_executor"),
                               py::field<C, &R::jit_matcher, k::OptObject, W>("jit_matcher"),
                               py::field<C, &R::jit_codegen, k::OptObject, W>("jit_codegen"),
                               py::field<C, &R::nd_scheduler, k::OptObject, W>("nd_scheduler"),
                               py::field<C, &R::nd_workers, k::I32, W>("nd_workers"),
                               py::field<C, &R::nd_mode, k::Str, W>("nd_mode"),
                               py::field<C, &R::sourcemap, k::OptObject, W>("sourcemap"),
                               py::field<C, &R::call_stack, k::List, W>("call_stack"),
                               py::field<C, &R::logger, k::Object, W>("logger"),
                               py::field<C, &R::memoization, k::Object, W>("memoization"),
                               py::field<C, &R::module_policy, k::OptObject, W>("module_policy"),
                               py::field<C, &R::extensions, k::Dict, W>("_extensions"),
                               {}};
  return defs;
}

namespace {

// The globals hold what a program defined, and the `globals` and `locals`
// helpers a registry installs there are bound to the context itself: each
// closes a cycle back here that only the collector can end.
int context_traverse(PyObject* self, visitproc visit, void* arg) {
  using K = ContextBaseType;
  if (K::flag_value(self) == py::EXCLUSIVE) return 0;
  const ContextRecord& c = K::record(self);
  for (const Owned* o : {&c.globals, &c.locals, &c.result, &c.pure_functions, &c.jit_detector, &c.jit_executor,
                         &c.jit_matcher, &c.jit_codegen, &c.nd_scheduler, &c.sourcemap, &c.call_stack, &c.logger,
                         &c.memoization, &c.module_policy, &c.extensions})
    Py_VISIT(o->get());
  Py_VISIT(K::inst(self)->dict);
  return 0;
}

// Lets go of everything but the Scope, which the native paths use without
// a check; what is let go goes once the borrow has ended.
int context_clear(PyObject* self) {
  using K = ContextBaseType;
  if (!K::acquire_exclusive(self)) {
    PyErr_Clear();
    return 0;
  }
  std::vector<Owned> dropped;
  {
    K::Guard<true, false> g(self);
    ContextRecord& c = *g;
    for (Owned* o : {&c.globals, &c.result, &c.pure_functions, &c.jit_detector, &c.jit_executor, &c.jit_matcher,
                     &c.jit_codegen, &c.nd_scheduler, &c.sourcemap, &c.call_stack, &c.module_policy, &c.extensions})
      dropped.push_back(std::move(*o));
    dropped.push_back(std::exchange(c.logger, Owned::borrow(Py_None)));
    dropped.push_back(std::exchange(c.memoization, Owned::borrow(Py_None)));
  }
  dropped.push_back(Owned::steal(std::exchange(K::inst(self)->dict, nullptr)));
  return 0;
}

}  // namespace

void ContextBaseClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<ContextBaseClass, &make>));
  s.push_back(py::slot(Py_tp_traverse, &context_traverse));
  s.push_back(py::slot(Py_tp_clear, &context_clear));
}

}  // namespace ombrel
