#include "engine/src/vm/host/globals_proxy.hpp"

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/code/function_table.hpp"
#include "engine/src/vm/code/struct_registry.hpp"

namespace ombrel {

using py::Owned;

OwnerTables::OwnerTables(const Globals& g) : saved_(current_tables()) {
  const TablesLinkRef& owner = g.owner();
  if (!owner) return;
  if (!owner->alive()) {
    // Symbols and functions convert through the process's tables.
    ok_ = false;
    ThreadTables& t = current_tables();
    t.symbols = &SymbolTable::process();
    t.functions = &FunctionTable::process();
    swapped_ = true;
    return;
  }
  current_tables() = owner->tables;
  swapped_ = true;
}

OwnerTables::~OwnerTables() {
  if (swapped_) current_tables() = saved_;
}

bool store_global(Globals& g, std::string_view key, PyObject* value, bool quiet) {
  OwnerTables tables(g);
  auto v = Value::from_py(value);
  if (!v) {
    if (quiet) return false;
    std::move(v.error()).restore();
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_SetObject(PyExc_ValueError, cause);
    Py_DECREF(cause);
    return false;
  }
  if (!tables.converts(*v)) {
    // Made in this thread's tables, which the globals do not use.
    if (v->is(ValueTag::Struct)) {
      if (StructRegistry* reg = current_tables().structs) reg->release(v->handle());
    } else {
      v->decref();
    }
    if (quiet) return false;
    PyErr_SetString(PyExc_RuntimeError, "the VM that owns these globals is gone");
    return false;
  }
  g.set(key, *v);
  // A run that keeps the name in its own variables reads it again.
  globals_generation.fetch_add(1, std::memory_order_relaxed);
  // The map took its own count; the conversion's count goes back.
  if (v->is(ValueTag::Struct)) {
    if (StructRegistry* reg = current_tables().structs) reg->release(v->handle());
  } else {
    v->decref();
  }
  return true;
}

PyObject* load_global(const Globals& g, std::string_view key) {
  auto v = g.get(key);
  if (!v) return nullptr;
  OwnerTables tables(g);
  if (!tables.converts(*v)) {
    PyErr_SetString(PyExc_RuntimeError, "the VM that owns these globals is gone");
    return nullptr;
  }
  return v->to_py();
}

PyObject* ModuleGlobals::get(const std::string& name) const { return load_global(*globals.get(), name); }
bool ModuleGlobals::set(const std::string& name, PyObject* value) {
  return store_global(*globals.get(), name, value, false);
}

namespace {

bool owner_gone() {
  PyErr_SetString(PyExc_RuntimeError, "the VM that owns these globals is gone");
  return false;
}

// The globals, or null with the error set once their host is gone.
GlobalsRef live(const GlobalsProxyRecord& r) {
  GlobalsRef g = r.globals.lock();
  if (!g) owner_gone();
  return g;
}

py::Result<std::string> key_of(PyObject* key) { return py::noted(py::to_string(key), "key"); }

// The converted value of a name, or null (with KeyError unless `quiet`).
PyObject* lookup(const GlobalsProxyRecord& r, PyObject* key, bool quiet) {
  auto k = key_of(key);
  if (!k) return nullptr;
  GlobalsRef g = live(r);
  if (!g) return nullptr;
  auto v = g->get(*k);
  if (!v) {
    if (!quiet) PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
  }
  OwnerTables tables(*g);
  if (!tables.converts(*v)) return owner_gone(), nullptr;
  return v->to_py();
}

PyObject* getitem(PyObject* self, PyObject* key) noexcept {
  return py::detail::guarded([&]() -> PyObject* {
    return py::detail::with_borrow<GlobalsProxyClass, py::Borrow::Shared>(
        self, [&](const GlobalsProxyRecord& r) { return lookup(r, key, false); });
  });
}

bool store(const GlobalsProxyRecord& r, const std::string& key, PyObject* value, bool quiet) {
  GlobalsRef g = r.globals.lock();
  if (!g) return quiet ? false : owner_gone();
  return store_global(*g, key, value, quiet);
}

int setitem(PyObject* self, PyObject* key, PyObject* value) noexcept {
  PyObject* ok = py::detail::guarded([&]() -> PyObject* {
    if (!value) return PyErr_Format(PyExc_NotImplementedError, "can't delete item");
    return py::detail::with_borrow<GlobalsProxyClass, py::Borrow::Shared>(
        self, [&](const GlobalsProxyRecord& r) -> PyObject* {
          auto k = key_of(key);
          if (!k) return nullptr;
          return store(r, *k, value, false) ? Py_None : nullptr;
        });
  });
  return ok ? 0 : -1;
}

int contains(PyObject* self, PyObject* key) noexcept {
  int answer = -1;
  py::detail::guarded([&]() -> PyObject* {
    return py::detail::with_borrow<GlobalsProxyClass, py::Borrow::Shared>(
        self, [&](const GlobalsProxyRecord& r) -> PyObject* {
          auto k = key_of(key);
          if (!k) return nullptr;
          GlobalsRef g = live(r);
          if (!g) return nullptr;
          answer = g->contains(*k);
          return Py_None;
        });
  });
  return answer;
}

Py_ssize_t length(PyObject* self) noexcept {
  Py_ssize_t n = -1;
  py::detail::guarded([&]() -> PyObject* {
    return py::detail::with_borrow<GlobalsProxyClass, py::Borrow::Shared>(
        self, [&](const GlobalsProxyRecord& r) -> PyObject* {
          GlobalsRef g = live(r);
          if (!g) return nullptr;
          n = Py_ssize_t(g->size());
          return Py_None;
        });
  });
  return n;
}

PyObject* keys(const GlobalsProxyRecord& r, PyObject*) {
  GlobalsRef g = live(r);
  if (!g) return nullptr;
  Owned list = Owned::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& [name, v] : g->entries()) {
    Owned s = Owned::steal(py::new_str(name));
    if (PyList_Append(list.get(), s.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* iter(PyObject* self) noexcept {
  return py::detail::guarded([&]() -> PyObject* {
    return py::detail::with_borrow<GlobalsProxyClass, py::Borrow::Shared>(
        self, [&](const GlobalsProxyRecord& r) -> PyObject* {
          Owned names = Owned::steal(keys(r, self));
          return names ? PyObject_GetIter(names.get()) : nullptr;
        });
  });
}

PyObject* items(const GlobalsProxyRecord& r, PyObject*) {
  GlobalsRef g = live(r);
  if (!g) return nullptr;
  OwnerTables tables(*g);
  Owned list = Owned::steal(PyList_New(0));
  if (!list) return nullptr;
  // A snapshot of the words first: converting can run code that writes here.
  std::vector<std::pair<std::string, Value>> snapshot;
  for (const auto& [name, v] : g->entries()) snapshot.emplace_back(name, v);
  for (const auto& [name, v] : snapshot) {
    if (!tables.converts(v)) return owner_gone(), nullptr;
    Owned value = Owned::steal(v.to_py());
    if (!value) return nullptr;
    Owned pair = Owned::steal(Py_BuildValue("(NO)", py::new_str(name), value.get()));
    if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
  }
  return list.release();
}

constexpr std::string_view get_params[] = {"key", "default"};
constexpr py::Sig get_sig{"get", get_params, 1};
PyObject* get(const GlobalsProxyRecord& r, PyObject*, const py::Args& a) {
  PyObject* v = lookup(r, a[0], true);
  if (v || PyErr_Occurred()) return v;
  return Py_NewRef(a[1] ? a[1] : Py_None);
}

constexpr std::string_view update_params[] = {"other"};
constexpr py::Sig update_sig{"update", update_params, 1};
PyObject* update(const GlobalsProxyRecord& r, PyObject*, const py::Args& a) {
  if (!PyDict_Check(a[0])) return py::none();
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(a[0], &pos, &k, &v)) {
    if (!PyUnicode_Check(k)) continue;
    const char* s = PyUnicode_AsUTF8(k);
    if (!s || !store(r, s, v, true)) PyErr_Clear();
  }
  return py::none();
}

// The namespace of a source module that ran on these globals: `names` are
// the names it shows, read as the module's variables are now and written
// into them.
constexpr std::string_view namespace_params[] = {"name", "names"};
constexpr py::Sig namespace_sig{"_namespace", namespace_params, 2};
PyObject* module_namespace(const GlobalsProxyRecord& r, PyObject*, const py::Args& a) {
  auto name = py::noted(py::to_string(a[0]), "name");
  if (!name) return nullptr;
  GlobalsRef g = live(r);
  if (!g) return nullptr;
  ModuleNamespaceRecord ns{std::move(*name), {}, std::make_shared<ModuleGlobals>(std::move(g))};
  Owned it = Owned::steal(PyObject_GetIter(a[1]));
  if (!it) return nullptr;
  while (Owned item = Owned::steal(PyIter_Next(it.get()))) {
    auto key = py::noted(py::to_string(item.get()), "names");
    if (!key) return nullptr;
    ns.attrs.try_emplace(std::move(*key), Owned::borrow(Py_None));
  }
  if (PyErr_Occurred()) return nullptr;
  auto made = ModuleNamespaceType::create(std::move(ns));
  return made ? *made : nullptr;
}

// --- PyVMContext -----------------------------------------------------------------

constexpr std::string_view ctx_params[] = {"locals", "globals"};
constexpr py::Sig ctx_sig{"PyVMContext.__new__", ctx_params, 2};
py::Result<PyVMContextRecord> make_context(const py::Args& a) {
  return PyVMContextRecord{Owned::borrow(a[0]), Owned::borrow(a[1]), Owned()};
}

constexpr std::string_view reg_params[] = {"registry"};
constexpr py::Sig reg_sig{"set_registry", reg_params, 1};
PyObject* set_registry(PyVMContextRecord& r, PyObject*, const py::Args& a) {
  Owned old = std::exchange(r.registry, Owned::borrow(a[0]));
  return py::none();
}

}  // namespace

PyMethodDef* GlobalsProxyClass::methods() {
  static PyMethodDef defs[] = {
      py::def<GlobalsProxyClass, get_sig, &get>("get", "get($self, key, default=None)\n--\n\n"),
      py::def_noargs<GlobalsProxyClass, &keys>("keys", "keys($self)\n--\n\n"),
      py::def_noargs<GlobalsProxyClass, &items>("items", "items($self)\n--\n\n"),
      py::def<GlobalsProxyClass, update_sig, &update>("update", "update($self, other)\n--\n\n"),
      py::def<GlobalsProxyClass, namespace_sig, &module_namespace>("_namespace",
                                                                  "_namespace($self, name, names)\n--\n\n"),
      {}};
  return defs;
}

void GlobalsProxyClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_mp_subscript, &getitem));
  s.push_back(py::slot(Py_mp_ass_subscript, &setitem));
  s.push_back(py::slot(Py_sq_contains, &contains));
  s.push_back(py::slot(Py_mp_length, &length));
  s.push_back(py::slot(Py_tp_iter, &iter));
}

PyMethodDef* PyVMContextClass::methods() {
  static PyMethodDef defs[] = {
      py::def<PyVMContextClass, reg_sig, &set_registry, py::Borrow::Exclusive>(
          "set_registry", "set_registry($self, registry)\n--\n\nSet the registry for function calls."),
      {}};
  return defs;
}

void PyVMContextClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<PyVMContextClass, ctx_sig, &make_context>));
}

}  // namespace ombrel
