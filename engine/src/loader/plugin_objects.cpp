/*
 * Converts values between Python and the plugin host's words, and lets Python and the VM call
 * plugin functions, objects and methods. Arguments go in through py_to_plugin_value, the host runs
 * with the interpreter lock released, and the result comes back through plugin_value_to_py, which
 * takes over its reference. Python arrives through type slots, the VM through the Objects port,
 * which has to be registered first. Both share the conversions and the nogil wrappers, but a
 * failure is a pending Python error on the first road and a returned VmError on the second.
 */
#include "engine/src/loader/plugin_objects.hpp"

#include <fmt/format.h>

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "engine/src/vm/py_interop/plugin_port.hpp"
#include "engine/src/vm/py_interop/pure.hpp"
#include "vm/src/value/dict_key.hpp"
#include "vm/src/value/pure_collections.hpp"

namespace ombrel {

using py::Owned;

namespace {

// Owns one reference to each word in items and drops them at the end of the scope, so a conversion
// that fails halfway releases the words already made.
struct Words {
  std::vector<PureValue> items;
  ~Words() {
    for (PureValue v : items) v.drop();
  }
};

// The converted positional arguments; keywords are refused before anything.
bool plugin_args(std::string_view callable, PyObject* args, PyObject* kwargs, Words& out) {
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    // The size check above guarantees a first entry, so k is set. Only that first keyword is named
    // in the error.
    PyDict_Next(kwargs, &pos, &k, &v);
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", std::string(callable).c_str(), k);
    return false;
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
    auto w = py_to_plugin_value(PyTuple_GET_ITEM(args, i));
    if (!w) return false;
    out.items.push_back(*w);
  }
  return true;
}

// Ends a function call: an error of kind TypeError keeps its bare text as a Python TypeError,
// other kinds become a RuntimeError with their display text, and a result's reference passes to
// plugin_value_to_py.
PyObject* finish(std::expected<PureValue, PureVmError> r) {
  if (!r) {
    // A word the host refused to follow reads as any value of no known type.
    if (r.error().kind == PureVmError::Kind::TypeError)
      return PyErr_SetString(PyExc_TypeError, r.error().text.c_str()), nullptr;
    PyErr_SetString(PyExc_RuntimeError, r.error().display().c_str());
    return nullptr;
  }
  return plugin_value_to_py(*r);
}

PyObject* fn_call(const NativePluginFnRecord& r, PyObject*, PyObject* args, PyObject* kwargs) {
  Words words;
  if (!plugin_args(r.name, args, kwargs, words)) return nullptr;
  // The call below works on these local copies, so nothing is read through the record while the
  // interpreter lock is released.
  PluginCallbacks callbacks = r.callbacks;
  std::string name = r.name;
  PluginCallFn call = r.call;
  std::expected<PureValue, PureVmError> out;
  // out is declared before this line because the macro opens a block that Py_END_ALLOW_THREADS
  // closes. finish makes Python objects, so it may run only once the lock is held again.
  Py_BEGIN_ALLOW_THREADS out = call_plugin_function(call, name, words.items, callbacks);
  Py_END_ALLOW_THREADS return finish(std::move(out));
}

PyObject* fn_repr(const NativePluginFnRecord& r, PyObject*) {
  return py::new_str(fmt::format("<native plugin fn '{}'>", r.name));
}

PyObject* no_attr(std::string_view name) {
  PyErr_Format(PyExc_AttributeError, "'NativePluginObject' object has no attribute '%s'", std::string(name).c_str());
  return nullptr;
}

// A name Python's own lookup does not find: the plugin's attribute, or a
// method of the plugin object bound to it.
PyObject* plugin_attribute(const NativePluginObjectRecord& r, PyObject*, PyObject* name) {
  auto attr = py::to_string(name);
  if (!attr) return nullptr;
  // Names with a leading underscore, such as __len__, are not sent to the plugin from here; they
  // end in an AttributeError.
  if (attr->starts_with("_")) return no_attr(*attr);
  const NativeObjectRecord* obj = plugin_object_of(r.value.v);
  if (!obj) return PyErr_SetString(PyExc_RuntimeError, "invalid plugin object"), nullptr;
  PluginCallbacks callbacks = callbacks_of(*obj);
  if (callbacks.get_attr) {
    // Any error, an exit request too, leaves the name to the method fallback.
    if (auto out = get_plugin_attr_nogil(obj->handle, callbacks.get_attr, *attr, callbacks))
      return plugin_value_to_py(*out);
  }
  if (callbacks.call_method) {
    // The name is not checked: an unknown one still gives a bound method, and a refusal by the
    // plugin shows only when that method is called. The clone gives the method its own reference
    // to the word, apart from the one in the object's record.
    auto m = NativePluginBoundMethodType::create({*attr, OwnedWord(r.value.v.clone())});
    return m ? *m : nullptr;
  }
  return no_attr(*attr);
}

// Python's own lookup goes first, so a name it finds hides a plugin attribute of the same name.
// Only an AttributeError leads on to the plugin, and it is cleared so that the plugin path starts
// with no error pending; another error is returned as it is.
PyObject* object_getattro(PyObject* self, PyObject* name) noexcept {
  PyObject* found = PyObject_GenericGetAttr(self, name);
  if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  return py::on_record<NativePluginObjectClass, &plugin_attribute>(self, name);
}

PyObject* object_repr(const NativePluginObjectRecord&, PyObject*) { return py::new_str("<native plugin object>"); }

PyObject* method_call(const NativePluginBoundMethodRecord& r, PyObject*, PyObject* args, PyObject* kwargs) {
  const NativeObjectRecord* obj = plugin_object_of(r.value.v);
  if (!obj) return PyErr_SetString(PyExc_RuntimeError, "invalid plugin object"), nullptr;
  PluginCallbacks callbacks = callbacks_of(*obj);
  if (!callbacks.call_method)
    return PyErr_Format(PyExc_RuntimeError, "plugin object has no method '%s'", r.name.c_str());
  Words words;
  if (!plugin_args(r.name, args, kwargs, words)) return nullptr;
  auto out = call_plugin_method_nogil(obj->handle, callbacks.call_method, r.name, words.items, callbacks);
  // The wrapper hands back only the error's text, so its kind is gone and it is raised as a
  // RuntimeError; fn_call can still raise a TypeError.
  if (!out) return PyErr_SetString(PyExc_RuntimeError, out.error().c_str()), nullptr;
  return plugin_value_to_py(*out);
}

PyObject* method_repr(const NativePluginBoundMethodRecord& r, PyObject*) {
  return py::new_str(fmt::format("<native plugin method '{}'>", r.name));
}

}  // namespace

py::Result<PureValue> py_to_plugin_value(PyObject* o) {
  if (o == Py_None) return PureValue::nil();
  // Bool must be tested before int: Python's bool is a subclass of int, so True would otherwise go
  // out as the number 1.
  if (PyBool_Check(o)) return PureValue::boolean(o == Py_True);
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // -1 is both a valid result and the error mark, so it is refused only with an error pending.
    // 2**63 - 1 passes; 2**63 sets overflow, leaves the if chain and ends in the TypeError at the
    // bottom.
    if (!overflow && !(v == -1 && PyErr_Occurred())) return PureValue::from_i64(v);
    PyErr_Clear();
  } else if (PyFloat_Check(o)) {
    return PureValue::from_double(PyFloat_AS_DOUBLE(o));
  } else if (PyUnicode_Check(o)) {
    auto s = py::to_string(o);
    if (!s) return py::err();
    return PureValue::string(std::move(*s));
  } else if (PyBytes_Check(o)) {
    auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o));
    return PureValue::bytes({p, p + PyBytes_GET_SIZE(o)});
  } else if (PyList_Check(o) || PyTuple_Check(o)) {
    Owned fast = Owned::steal(PySequence_Fast(o, "sequence expected"));
    if (!fast) return py::err();
    Words items;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
      auto w = py_to_plugin_value(PySequence_Fast_GET_ITEM(fast.get(), i));
      if (!w) return py::err();
      items.items.push_back(*w);
    }
    std::vector<PureValue> taken = std::move(items.items);
    // The references now belong to taken. A moved-from vector has no promised content, so it is
    // emptied to keep the destructor of items from dropping them a second time.
    items.items.clear();
    return PyList_Check(o) ? PureValue::list(std::move(taken)) : PureValue::tuple(std::move(taken));
  } else if (NativePluginObjectType::check(o)) {
    auto g = NativePluginObjectType::try_borrow(o);
    if (!g) return py::err();
    // A plugin object goes back as the word it wraps; the clone is the caller's reference, while
    // the record keeps its own.
    return (*g)->value.v.clone();
  } else if (PyDict_Check(o)) {
    // Held in an OwnedWord so that each early return below drops the dict together with the
    // entries added so far.
    OwnedWord dict(PureValue::dict());
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(o, &pos, &key, &value)) {
      auto k = py_to_plugin_value(key);
      if (!k) return py::err();
      // Drops the converted key's reference at the end of each turn, also when the key cannot be
      // hashed.
      OwnedWord held_key(*k);
      auto hashed = DictKey::from_value(held_key.v);
      if (!hashed) {
        vm_error_to_pyerr(VmError::from_pure(hashed.error()));
        return py::err();
      }
      auto v = py_to_plugin_value(value);
      if (!v) return py::err();
      dict.v.data<PureDict>()->insert(std::move(*hashed), *v);
    }
    // Leaves nil behind, so the destructor of dict does not drop the reference being returned.
    return std::exchange(dict.v, PureValue::nil());
  }
  return py::raise(PyExc_TypeError,
                   fmt::format("cannot pass value of type '{}' to a native plugin", py::type_name(o)));
}

PyObject* plugin_value_to_py(PureValue owned) {
  // Takes the reference at once, so it is either moved into the new record or dropped on return,
  // failures included. owned stays readable as a plain copy as long as held has the word.
  OwnedWord held(owned);
  if (plugin_object_of(owned)) {
    auto o = NativePluginObjectType::create({std::move(held)});
    return o ? *o : nullptr;
  }
  auto r = pure_to_object(owned, 0, nullptr);
  return r ? *r : nullptr;
}

namespace {

std::expected<PureValue, std::string> as_text(std::expected<PureValue, PureVmError> out) {
  if (!out) return std::unexpected(out.error().display());
  return *out;
}

std::unexpected<VmError> vm_runtime_error(std::string text) {
  return std::unexpected(VmError::with_message(VmError::Kind::RuntimeError, std::move(text)));
}

// The handle and a reference-holding copy of the call-backs of a plugin
// object, read under a shared borrow that ends before the plugin is called.
struct PluginTarget {
  uint64_t handle = 0;
  PluginCallbacks callbacks;
};
std::expected<PluginTarget, VmError> plugin_target(PyObject* object) {
  auto g = NativePluginObjectType::try_borrow(object);
  if (!g) return std::unexpected(vm_error_from_pyerr());
  const NativeObjectRecord* obj = plugin_object_of((*g)->value.v);
  if (!obj) return vm_runtime_error("invalid plugin object");
  return PluginTarget{obj->handle, callbacks_of(*obj)};
}

}  // namespace

std::expected<PureValue, std::string> call_plugin_method_nogil(uint64_t handle, PluginMethodFn call_method,
                                                               std::string_view name, std::span<const PureValue> args,
                                                               const PluginCallbacks& callbacks) {
  std::expected<PureValue, PureVmError> out;
  Py_BEGIN_ALLOW_THREADS out = call_plugin_method(handle, call_method, name, args, callbacks);
  Py_END_ALLOW_THREADS
  return as_text(std::move(out));
}

std::expected<PureValue, std::string> get_plugin_attr_nogil(uint64_t handle, PluginGetAttrFn get_attr,
                                                            std::string_view name, const PluginCallbacks& callbacks) {
  std::expected<PureValue, PureVmError> out;
  Py_BEGIN_ALLOW_THREADS out = get_plugin_attr(handle, get_attr, name, callbacks);
  Py_END_ALLOW_THREADS
  return as_text(std::move(out));
}

// Unlike plugin_attribute, this passes names with a leading underscore to the plugin too, and
// reports the plugin's error as a RuntimeError instead of trying a method of that name.
std::optional<std::expected<Value, VmError>> plugin_object_getattr(PyObject* object, std::string_view name) {
  if (!NativePluginObjectType::check(object)) return std::nullopt;
  auto target = plugin_target(object);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!target->callbacks.get_attr) return vm_runtime_error(fmt::format("plugin object has no attribute '{}'", name));
  auto out = get_plugin_attr_nogil(target->handle, target->callbacks.get_attr, name, target->callbacks);
  if (!out) return vm_runtime_error(std::move(out.error()));
  Owned o = Owned::steal(plugin_value_to_py(*out));
  if (!o) return std::unexpected(vm_error_from_pyerr());
  auto v = Value::from_py(o.get());
  if (!v) {
    // Puts the error back as Python's pending one, because vm_error_from_pyerr takes it from
    // there.
    std::move(v.error()).restore();
    return std::unexpected(vm_error_from_pyerr());
  }
  return *v;
}

std::optional<std::expected<PyObject*, VmError>> plugin_object_call_method(PyObject* object, std::string_view name,
                                                                           std::span<const Value> args) {
  if (!NativePluginObjectType::check(object)) return std::nullopt;
  auto target = plugin_target(object);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!target->callbacks.call_method) return vm_runtime_error(fmt::format("plugin object has no method '{}'", name));
  // The VM's arguments pass through Python objects, so the limits of a call from Python hold here
  // too: an integer outside the signed 64-bit range is refused. If a later argument fails, words
  // drops the earlier ones.
  Words words;
  for (Value a : args) {
    Owned o = Owned::steal(a.to_py());
    if (!o) return std::unexpected(vm_error_from_pyerr());
    auto w = py_to_plugin_value(o.get());
    if (!w) return std::unexpected(vm_error_from_pyerr());
    words.items.push_back(*w);
  }
  auto out = call_plugin_method_nogil(target->handle, target->callbacks.call_method, name, words.items,
                                      target->callbacks);
  if (!out) return vm_runtime_error(std::move(out.error()));
  PyObject* r = plugin_value_to_py(*out);
  if (!r) return std::unexpected(vm_error_from_pyerr());
  return r;
}

void NativePluginFnClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot<Py_tp_call, NativePluginFnClass, &fn_call>());
  s.push_back(py::slot<Py_tp_repr, NativePluginFnClass, &fn_repr>());
}

void NativePluginObjectClass::slots(std::vector<PyType_Slot>& s) {
  // Set as a plain function rather than through the record template: the generic lookup needs only
  // self, and object_getattro opens the record itself once that lookup has failed.
  s.push_back(py::slot(Py_tp_getattro, &object_getattro));
  s.push_back(py::slot<Py_tp_repr, NativePluginObjectClass, &object_repr>());
}

void NativePluginBoundMethodClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot<Py_tp_call, NativePluginBoundMethodClass, &method_call>());
  s.push_back(py::slot<Py_tp_repr, NativePluginBoundMethodClass, &method_repr>());
}

namespace {

class Objects final : public PluginObjects {
 public:
  PyObject* to_py(PureValue owned) override { return plugin_value_to_py(owned); }
  std::optional<std::expected<Value, VmError>> getattr(PyObject* object, std::string_view name) override {
    return plugin_object_getattr(object, name);
  }
  std::optional<std::expected<PyObject*, VmError>> call_method(PyObject* object, std::string_view name,
                                                               std::span<const Value> args) override {
    return plugin_object_call_method(object, name, args);
  }
};

}  // namespace

void register_plugin_objects() {
  // Static because the port is given a reference: the object has to live on after this function
  // returns. A second call would pass the same object again.
  static Objects objects;
  set_plugin_objects(objects);
}

}  // namespace ombrel
