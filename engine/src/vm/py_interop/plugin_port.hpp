#pragma once
// `PluginObjects`: what the VM sees of native plugins' objects. Their
// classes live with the plugin host (engine/src/loader/plugin_objects.hpp),
// above the VM, which registers them here when the module loads
// (`register_plugin_objects`).
//
// Conventions of every operation: called with the interpreter lock held;
// calls into the plugin run with it released. The VM's arguments keep their
// counts; a failure is a RuntimeError of the VM.
#include <Python.h>

#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "engine/src/binding/fault.hpp"
#include "engine/src/value/value.hpp"
#include "engine/src/vm/code/vm_error.hpp"
#include "vm/src/value/pure_value.hpp"

namespace ombrel {

class PluginObjects {
 public:
  // A new Python object for a plugin's result word, taking over its
  // reference: a plugin object becomes a NativePluginObject, anything else
  // converts as a value of the Python-free model. Null with the Python error
  // set.
  virtual PyObject* to_py(PureValue owned) = 0;
  // Both answer none when `object` is not a NativePluginObject, so the
  // caller goes on with its Python path.
  // An attribute read: the plugin's answer, never a bound method.
  virtual std::optional<std::expected<Value, VmError>> getattr(PyObject* object, std::string_view name) = 0;
  // A method call: a new Python object for the result.
  virtual std::optional<std::expected<PyObject*, VmError>> call_method(PyObject* object, std::string_view name,
                                                                       std::span<const Value> args) = 0;

 protected:
  ~PluginObjects() = default;
};

namespace detail {
inline PluginObjects* registered_plugin_objects = nullptr;
}

// The plugin objects registered by engine/src/loader; using them before that
// is a fault.
inline PluginObjects& plugin_objects() {
  if (!detail::registered_plugin_objects) [[unlikely]]
    py::fault("native plugins' objects are not registered with the VM");
  return *detail::registered_plugin_objects;
}
inline void set_plugin_objects(PluginObjects& objects) { detail::registered_plugin_objects = &objects; }

}  // namespace ombrel
