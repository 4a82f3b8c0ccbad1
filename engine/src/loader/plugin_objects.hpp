#pragma once
// Native plugin functions and objects seen from Python: `NativePluginFn`
// (a module function), `NativePluginObject` (one plugin object) and
// `NativePluginBoundMethod` (a method read from one). None is bound to a
// thread; calls into the plugin run with the interpreter lock released.
// The VM reaches the attribute and method paths below through its port
// (`register_plugin_objects`).
#include <Python.h>

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "engine/src/binding/class.hpp"
#include "engine/src/vm/code/vm_error.hpp"
#include "vm/src/plugin/plugin_host.hpp"

namespace ombrel {

// Owns one reference of a word.
struct OwnedWord {
  PureValue v;
  OwnedWord() = default;
  explicit OwnedWord(PureValue w) : v(w) {}
  OwnedWord(OwnedWord&& o) noexcept : v(std::exchange(o.v, PureValue::nil())) {}
  OwnedWord& operator=(OwnedWord&& o) noexcept {
    std::swap(v, o.v);
    return *this;
  }
  ~OwnedWord() { v.drop(); }
};

struct NativePluginFnRecord {
  std::string name;
  PluginCallFn call = nullptr;
  PluginCallbacks callbacks;
};
struct NativePluginFnClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::NativePluginFn);
  using Record = NativePluginFnRecord;
  static void slots(std::vector<PyType_Slot>& s);
};
using NativePluginFnType = py::Class<NativePluginFnClass>;

struct NativePluginObjectRecord {
  OwnedWord value;
};
struct NativePluginObjectClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::NativePluginObject);
  using Record = NativePluginObjectRecord;
  static void slots(std::vector<PyType_Slot>& s);
};
using NativePluginObjectType = py::Class<NativePluginObjectClass>;

struct NativePluginBoundMethodRecord {
  std::string name;
  OwnedWord value;
};
struct NativePluginBoundMethodClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::NativePluginBoundMethod);
  using Record = NativePluginBoundMethodRecord;
  static void slots(std::vector<PyType_Slot>& s);
};
using NativePluginBoundMethodType = py::Class<NativePluginBoundMethodClass>;

// A word for a Python argument (one reference the caller owns), or the
// TypeError "cannot pass value of type '{}' to a native plugin".
py::Result<PureValue> py_to_plugin_value(PyObject* o);
// A new Python object for a result word, taking over its reference: a
// plugin object becomes a NativePluginObject, anything else converts as a
// value of the Python-free model.
PyObject* plugin_value_to_py(PureValue owned);

// A method call and an attribute read on a plugin object with the
// interpreter lock released; an error comes back as its display text
// ("exit({})" for an exit request). The argument words stay the caller's.
std::expected<PureValue, std::string> call_plugin_method_nogil(uint64_t handle, PluginMethodFn call_method,
                                                               std::string_view name, std::span<const PureValue> args,
                                                               const PluginCallbacks& callbacks);
std::expected<PureValue, std::string> get_plugin_attr_nogil(uint64_t handle, PluginGetAttrFn get_attr,
                                                            std::string_view name, const PluginCallbacks& callbacks);

// The virtual machine's own roads into plugin objects. Both answer none
// when `object` is not a NativePluginObject, so the caller goes on with
// its Python path; every failure is a RuntimeError of the VM.
// An attribute read: the plugin's answer, never a bound method.
std::optional<std::expected<Value, VmError>> plugin_object_getattr(PyObject* object, std::string_view name);
// A method call with the VM's arguments (their counts stay the caller's):
// a new Python object for the result.
std::optional<std::expected<PyObject*, VmError>> plugin_object_call_method(PyObject* object, std::string_view name,
                                                                           std::span<const Value> args);

// Lends the VM these roads and `plugin_value_to_py` through its port
// (engine/src/vm/py_interop/plugin_port.hpp); called when the module loads,
// before any VM code runs.
void register_plugin_objects();

}  // namespace ombrel
