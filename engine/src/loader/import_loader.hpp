#pragma once
// `ImportLoader`: the language's `import`. A call validates the
// specification, asks the module policy, resolves it (relative to the
// importing file or along the search path), loads the module once per
// canonical key and returns it, or binds selected names into the globals.
#include <Python.h>

#include <memory>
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
};

struct ImportLoaderClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::ImportLoader);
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
