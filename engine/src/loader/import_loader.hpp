#pragma once
// `ImportLoader`: the language's `import`. A call validates the
// specification, asks the module policy, resolves it (relative to the
// importing file or along the search path), loads the module once per
// canonical key and returns it, or binds selected names into the globals.
#include <Python.h>

#include <memory>
#include <mutex>
#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "engine/src/binding/class.hpp"
#include "engine/src/vm/code/globals.hpp"
#include "vm/src/plugin/plugin_host.hpp"

namespace ombrel {

struct ImportLoaderRecord {
  std::string ext_suffix;  // the interpreter's extension-module suffix
  // Weak: the loader a host makes is itself one of these globals (`import`),
  // and a strong reference would keep the map, and every value in it, alive
  // for good. A loader made from Python keeps them in `keep`.
  std::weak_ptr<Globals> globals;
  KeptGlobals keep;
  // Keyed by canonical path, by the import specification of a module imported by
  // name, or by "rs::" and the name for builtin and plugin modules.
  std::unordered_map<std::string, py::Owned> loaded;
  // Keeps the plugin libraries this loader loaded open.
  std::shared_ptr<PluginRegistry> plugins = std::make_shared<PluginRegistry>();
  py::Owned policy;
  py::Owned omb_loader;
  py::Owned context;
  bool verbose = false;
  // Calls from the items of an ND operation take turns here: a load may let
  // the interpreter lock go, and the module table is one for the program.
  struct Turns {
    std::mutex lock;
    std::atomic<std::uint64_t> holder{0};  // the thread whose turn it is
  };
  std::shared_ptr<Turns> turns = std::make_shared<Turns>();
};

struct ImportLoaderClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::ImportLoader);
  // An item of the program's ND operations imports as the program does,
  // into the program's one module table.
  static constexpr bool usable_by_items = true;
  // Its record holds Python objects and the plugin libraries only: the
  // globals' cycle collection may let go of it on whatever thread ends a run.
  static constexpr bool released_anywhere = true;
  using Record = ImportLoaderRecord;
  static PyMethodDef* methods();
  static void slots(std::vector<PyType_Slot>& s);
};
using ImportLoaderType = py::Class<ImportLoaderClass>;

struct ImportLoader {
  // The loader a host binds to `import` in `globals` (held weakly), or null
  // with the error set. `policy`, `context` may be null.
  static PyObject* create(GlobalsRef globals, PyObject* policy, PyObject* omb_loader, PyObject* context);
};

}  // namespace ombrel
