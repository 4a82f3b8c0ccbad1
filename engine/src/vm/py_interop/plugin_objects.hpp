#pragma once
// Native plugin functions and objects seen from Python: `NativePluginFn`
// (a module function), `NativePluginObject` (one plugin object) and
// `NativePluginBoundMethod` (a method read from one). None is bound to a
// thread; calls into the plugin run with the interpreter lock released.
#include <Python.h>

#include <string>

#include "engine/src/binding/class.hpp"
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

}  // namespace ombrel
