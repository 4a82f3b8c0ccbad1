#pragma once
// The test-only modules link a copy of the engine of their own; the tables a
// run through `_engine` fills are read through entries the extension exports.
#include <Python.h>
#include <dlfcn.h>

#include <cstddef>

namespace ombrel::testing {

// Calls the exported `name` of the loaded extension at `path` with `out`;
// false with RuntimeError set when the extension or the entry is missing.
inline bool call_engine_entry(const char* path, const char* name, std::size_t* out) {
  void* engine = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  auto* entry = engine ? reinterpret_cast<void (*)(std::size_t*)>(dlsym(engine, name)) : nullptr;
  if (entry) entry(out);
  else PyErr_Format(PyExc_RuntimeError, "no %s in %s", name, path);
  if (engine) dlclose(engine);
  return entry != nullptr;
}

}  // namespace ombrel::testing
