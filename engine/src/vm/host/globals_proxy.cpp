/*
 * Lets Python read and write a VM's globals as a mapping, converting values on the way in and out.
 * A proxy holds the globals weakly, so each operation first locks them and raises RuntimeError, or
 * quietly fails, once they are gone. Conversion depends on the thread's current tables, so
 * OwnerTables switches to those of the owning VM around it and restores the old ones afterwards.
 * Proxies and module namespaces share store_global for writes, which also balances the counts of
 * converted values. PyVMContext, at the end, is a small separate holder of Python objects.
 */
#include "engine/src/vm/host/globals_proxy.hpp"

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/code/function_table.hpp"
#include "engine/src/vm/code/struct_registry.hpp"

namespace ombrel {

using py::Owned;

// Saves the thread's tables, then picks by owner: with none the current tables stay, with a live
// one they are all replaced, and with a dead one symbols and functions alone are redirected.
// Instances must end in reverse order of creation, as scoped locals do, or the wrong tables would
// be restored.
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

// Returns false on failure, with a Python error set unless `quiet`. The tables are switched before
// from_py because a conversion can create entries in whichever tables are current, and the stored
// word must refer to the owner's.
bool store_global(Globals& g, std::string_view key, PyObject* value, bool quiet) {
  OwnerTables tables(g);
  auto v = Value::from_py(value);
  if (!v) {
    if (quiet) return false;
    std::move(v.error()).restore();
    // A conversion error reaches the caller as a ValueError: a TypeError, for instance, becomes
    // the argument of a new ValueError, while an error that is already a ValueError is raised
    // unchanged. PyErr_SetObject takes its own reference, so the one fetched here is given back.
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_SetObject(PyExc_ValueError, cause);
    Py_DECREF(cause);
    return false;
  }
  if (!tables.converts(*v)) {
    // Made in this thread's tables, which the globals do not use.
    if (v->is(ValueTag::Struct)) {
      // A struct's count is kept by the registry and not by the word, so it is released there, if
      // this thread has one.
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

// Null has two meanings: with no error set here the name is absent, and with RuntimeError set the
// value exists but can no longer be converted.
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
  // The returned reference keeps the globals alive for the rest of the caller's work, even if a
  // conversion runs code that makes the host let go of them.
  GlobalsRef g = r.globals.lock();
  if (!g) owner_gone();
  return g;
}

// An item's key (not a call's argument).
py::Result<std::string> key_of(PyObject* key) { return py::noted(py::to_string(key), "key"); }

// The converted value of the name `k` (the object `key`), or null (with
// KeyError unless `quiet`).
PyObject* lookup(const GlobalsProxyRecord& r, std::string_view k, PyObject* key, bool quiet) {
  // `quiet` covers just a missing name: globals that are gone, or a value that cannot be
  // converted, still raise. A quiet caller must therefore check for a pending error when it gets
  // null.
  GlobalsRef g = live(r);
  if (!g) return nullptr;
  auto v = g->get(k);
  if (!v) {
    if (!quiet) PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
  }
  OwnerTables tables(*g);
  if (!tables.converts(*v)) return owner_gone(), nullptr;
  return v->to_py();
}

PyObject* getitem(const GlobalsProxyRecord& r, PyObject*, PyObject* key) {
  auto k = key_of(key);
  return k ? lookup(r, *k, key, false) : nullptr;
}

bool store(const GlobalsProxyRecord& r, const std::string& key, PyObject* value, bool quiet) {
  GlobalsRef g = r.globals.lock();
  // The quiet form leaves no error set, which lets update pass over the item.
  if (!g) return quiet ? false : owner_gone();
  return store_global(*g, key, value, quiet);
}

int setitem(const GlobalsProxyRecord& r, PyObject*, PyObject* key, PyObject* value) {
  // Python calls this same slot for `del proxy[key]`, with a null value.
  if (!value) return PyErr_SetString(PyExc_NotImplementedError, "can't delete item"), -1;
  auto k = key_of(key);
  if (!k) return -1;
  return store(r, *k, value, false) ? 0 : -1;
}

int contains(const GlobalsProxyRecord& r, PyObject*, PyObject* key) {
  // A key that does not convert to a string raises here; it does not count as merely absent.
  auto k = key_of(key);
  if (!k) return -1;
  GlobalsRef g = live(r);
  if (!g) return -1;
  return g->contains(*k);
}

Py_ssize_t length(const GlobalsProxyRecord& r, PyObject*) {
  GlobalsRef g = live(r);
  // -1 tells Python that an error is set; it is not a length.
  if (!g) return -1;
  return Py_ssize_t(g->size());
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

PyObject* iter(const GlobalsProxyRecord& r, PyObject* self) {
  // Iterates over a list of the names made now, so the loop body may write globals: names added
  // meanwhile are not visited.
  Owned names = Owned::steal(keys(r, self));
  return names ? PyObject_GetIter(names.get()) : nullptr;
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
    // One value that cannot be converted fails the whole call, and the partial list is dropped.
    if (!tables.converts(v)) return owner_gone(), nullptr;
    Owned value = Owned::steal(v.to_py());
    if (!value) return nullptr;
    // "N" hands the new name string to the tuple, while "O" adds a reference of its own, so
    // `value` still releases the one it holds.
    Owned pair = Owned::steal(Py_BuildValue("(NO)", py::new_str(name), value.get()));
    if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* get(const GlobalsProxyRecord& r, PyObject*, const py::Args& a) {
  auto k = a.as<std::string>(0);
  if (!k) return nullptr;
  PyObject* v = lookup(r, *k, a[0], true);
  // Null without an error means the name is absent, and just then does the default apply.
  if (v || PyErr_Occurred()) return v;
  return Py_NewRef(a[1] ? a[1] : Py_None);
}

// Stores what it can and reports nothing: an argument that is not a dict does nothing, and a key
// that is not a str or a value that fails to store is passed over. {"a": 1, 2: 3} sets just "a".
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
PyObject* module_namespace(const GlobalsProxyRecord& r, PyObject*, const py::Args& a) {
  auto name = a.as<std::string>(0);
  if (!name) return nullptr;
  GlobalsRef g = live(r);
  if (!g) return nullptr;
  // The locked reference moves into ModuleGlobals, so the namespace, unlike the proxy it came
  // from, keeps the globals alive.
  ModuleNamespaceRecord ns{std::move(*name), {}, std::make_shared<ModuleGlobals>(std::move(g))};
  Owned it = Owned::steal(PyObject_GetIter(a[1]));
  if (!it) return nullptr;
  while (Owned item = Owned::steal(PyIter_Next(it.get()))) {
    auto key = a.noted(1, py::to_string(item.get()));
    if (!key) return nullptr;
    // None is a placeholder for the listed name. A repeated name leaves the first entry in place.
    ns.attrs.try_emplace(std::move(*key), Owned::borrow(Py_None));
  }
  // PyIter_Next returns null both at the end and on failure; the pending error tells them apart.
  if (PyErr_Occurred()) return nullptr;
  auto made = ModuleNamespaceType::create(std::move(ns));
  return made ? *made : nullptr;
}

// --- PyVMContext -----------------------------------------------------------------

py::Result<PyVMContextRecord> make_context(const py::Args& a) {
  // Takes its own references to both arguments; the third object starts empty.
  return PyVMContextRecord{Owned::borrow(a[0]), Owned::borrow(a[1]), Owned()};
}

PyObject* set_registry(PyVMContextRecord& r, PyObject*, const py::Args& a) {
  // Dropping the last reference to the old registry can run Python code, so it is held until the
  // return, when the record already has the new one.
  Owned old = std::exchange(r.registry, Owned::borrow(a[0]));
  return py::none();
}

}  // namespace

PyMethodDef* GlobalsProxyClass::methods() {
  static PyMethodDef defs[] = {py::method<GlobalsProxyClass, "get(key, default=None)", &get>(),
                               py::method<GlobalsProxyClass, "keys()", &keys>(),
                               py::method<GlobalsProxyClass, "items()", &items>(),
                               py::method<GlobalsProxyClass, "update(other)", &update>(),
                               py::method<GlobalsProxyClass, "_namespace(name, names)", &module_namespace>(),
                               {}};
  return defs;
}

void GlobalsProxyClass::slots(std::vector<PyType_Slot>& s) {
  using C = GlobalsProxyClass;
  s.push_back(py::slot<Py_mp_subscript, C, &getitem>());
  s.push_back(py::slot<Py_mp_ass_subscript, C, &setitem>());
  // Without this slot, `in` would fall back to iterating over a list of all names.
  s.push_back(py::slot<Py_sq_contains, C, &contains>());
  s.push_back(py::slot<Py_mp_length, C, &length>());
  s.push_back(py::slot<Py_tp_iter, C, &iter>());
}

PyMethodDef* PyVMContextClass::methods() {
  static PyMethodDef defs[] = {
      py::method<PyVMContextClass, "set_registry(registry)", &set_registry, py::Borrow::Exclusive>(
          "Set the registry for function calls."),
      {}};
  return defs;
}

void PyVMContextClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<PyVMContextClass, &make_context>));
}

}  // namespace ombrel
