#pragma once
// An import that reaches a native plugin: the library file found in
// OMBREL_STDLIB_PATH or the package folder, loaded through the plugin host,
// and its module as a `ModuleNamespace` of plugin functions and values.
#include <Python.h>

#include <string_view>

#include "vm/src/plugin/plugin_host.hpp"

namespace ombrel {

// A new `ModuleNamespace`, or null with the error set.
PyObject* load_native_plugin(PluginRegistry& registry, std::string_view name);

}  // namespace ombrel
