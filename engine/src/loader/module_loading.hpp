#pragma once
// Loading what the import loader decided to load: packages, source files of
// the language (through the loader's Python callback), Python files and
// compiled extension modules, Python modules by name and the builtin modules
// `io` and `sys`. Each returns a new reference, or null with the error set.
#include <Python.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/src/loader/module_resolution.hpp"
#include "engine/src/value/module_namespace.hpp"
#include "engine/src/vm/code/globals.hpp"

namespace ombrel {

// What loading reads of the loader.
struct LoadingContext {
  std::weak_ptr<Globals> globals;
  GlobalsRef keep;       // set when the loader keeps its globals
  PyObject* omb_loader;  // borrowed, may be null
  PyObject* context;     // borrowed, may be null
};

// Raises `type` with the text; always null.
PyObject* fail(PyObject* type, const std::string& msg);

PyObject* load_resolved_module(const LoadingContext& lc, const std::filesystem::path& path, ModuleKind kind,
                               std::string_view name);
PyObject* call_omb_loader(PyObject* callback, const std::filesystem::path& path, std::string_view name);
PyObject* import_python_module(const LoadingContext& lc, std::string_view name);
PyObject* import_builtin_module(const LoadingContext& lc, std::string_view name, std::string_view extension_name,
                                bool is_sys);
// A new `ModuleNamespace` of the module's public attributes.
PyObject* namespace_from_module(PyObject* module, std::string_view name);

}  // namespace ombrel
