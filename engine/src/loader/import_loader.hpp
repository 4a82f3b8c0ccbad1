#pragma once
// The `import` builtin of a standalone run. Module resolution and loading
// are not built yet: the loader keeps what it was made from and answers
// every import with a clear error.
#include <Python.h>

#include <memory>
#include <string>

#include "engine/src/binding/py.hpp"
#include "engine/src/vm/globals.hpp"

namespace ombrel {

struct ImportLoader {
  // Weak: the loader is itself one of these globals (`import`), and a strong
  // reference would keep the map, and every value in it, alive for good.
  std::weak_ptr<Globals> globals;
  py::Owned context;
  py::Owned omb_loader;    // source-module callback (path, name)
  std::string ext_suffix;  // the interpreter's extension-module suffix

  // The loader as a Python callable, or null with the error set.
  static PyObject* create(GlobalsRef globals, PyObject* context, PyObject* omb_loader);
};

}  // namespace ombrel
