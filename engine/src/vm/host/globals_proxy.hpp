#pragma once
// `GlobalsProxy` (a standalone run's globals seen from Python as a mapping,
// without copying) and `PyVMContext` (a holder of locals, globals and a
// registry for VM callbacks).
#include <Python.h>

#include "engine/src/binding/class.hpp"
#include "engine/src/value/module_namespace.hpp"
#include "engine/src/vm/code/globals.hpp"

namespace ombrel {

struct GlobalsProxyRecord {
  std::weak_ptr<Globals> globals;
  // Null for the proxy a host's own `import` loader holds: that proxy lives
  // inside the globals it shows, so keeping them would keep the map, and
  // everything in it, alive for good. It answers as for a VM gone once its
  // host has gone. Every other proxy keeps its globals.
  KeptGlobals keep{};
};

struct GlobalsProxyClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::GlobalsProxy);
  // A host's own proxy lives among its globals (in its `import` loader): it
  // goes wherever they are taken apart, and holds nothing of its thread.
  static constexpr bool released_anywhere = true;
  // The module loader of the program's `import` reads the program's
  // globals through it, also for an import an ND item makes.
  static constexpr bool usable_by_items = true;
  using Record = GlobalsProxyRecord;
  static PyMethodDef* methods();
  static void slots(std::vector<PyType_Slot>& s);
};
using GlobalsProxyType = py::Class<GlobalsProxyClass>;

struct PyVMContextRecord {
  py::Owned locals;
  py::Owned globals;
  py::Owned registry;
};

struct PyVMContextClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::PyVMContext);
  using Record = PyVMContextRecord;
  static PyMethodDef* methods();
  static void slots(std::vector<PyType_Slot>& s);
};
using PyVMContextType = py::Class<PyVMContextClass>;

// Makes the owning VM's tables current for the life of the guard, so that
// values convert through the tables they came from. Without an owner the
// thread's tables stay; with an owner that is gone, `ok()` is false.
class OwnerTables {
 public:
  explicit OwnerTables(const Globals& g);
  ~OwnerTables();
  OwnerTables(const OwnerTables&) = delete;
  OwnerTables& operator=(const OwnerTables&) = delete;
  bool ok() const { return ok_; }
  // Whether `v` converts here: only a struct handle names something of its
  // VM alone (symbols and functions are the process's), and its VM's end
  // turned those its globals held into proxies.
  bool converts(Value v) const { return ok_ || !v.is(ValueTag::Struct); }

 private:
  ThreadTables saved_;
  bool swapped_ = false;
  bool ok_ = true;
};

// A source module's variables behind its namespace (GlobalsProxy's
// `_namespace`): the module's globals, kept while the namespace lives.
struct ModuleGlobals final : LiveVariables {
  explicit ModuleGlobals(GlobalsRef g) : globals(std::move(g)) {}
  PyObject* get(const std::string& name) const override;
  bool set(const std::string& name, PyObject* value) override;
  KeptGlobals globals;
};

// Converts `value` and binds it to `key`, through the tables of the VM that
// owns the globals. A failed conversion raises ValueError whose argument is
// the conversion's error; with `quiet` nothing is left set and false says so.
bool store_global(Globals& g, std::string_view key, PyObject* value, bool quiet);
// The bound value as a new Python reference; null without an error when the
// name is unbound, null with the error when it cannot be converted.
PyObject* load_global(const Globals& g, std::string_view key);

}  // namespace ombrel
