#include "engine/src/freeze/frozen_py.hpp"

#include <Python.h>

namespace ombrel {

namespace {

std::expected<FrozenValue, PyError> failed() { return std::unexpected(PyError::fetch()); }

template <class Items>
std::expected<FrozenValue, PyError> freeze_sequence(PyObject* seq) {
  Items out;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  PyObject** items = PySequence_Fast_ITEMS(seq);
  out.items.reserve(size_t(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto item = python_to_frozen(items[i]);
    if (!item) return item;
    out.items.push_back(std::move(*item));
  }
  return FrozenValue{std::move(out)};
}

std::expected<FrozenValue, PyError> freeze(PyObject* o) {
  if (o == Py_None) return FrozenValue{FrozenNone{}};
  if (PyBool_Check(o)) return FrozenValue{o == Py_True};
  if (PyLong_Check(o)) {
    long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) return failed();
    return FrozenValue{int64_t(v)};
  }
  if (PyFloat_Check(o)) return FrozenValue{PyFloat_AsDouble(o)};
  if (PyUnicode_Check(o)) {
    Py_ssize_t n;
    const char* text = PyUnicode_AsUTF8AndSize(o, &n);
    if (!text) return failed();
    return FrozenValue{std::string(text, size_t(n))};
  }
  if (PyBytes_Check(o)) {
    auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o));
    return FrozenValue{FrozenBytes{{p, p + PyBytes_GET_SIZE(o)}}};
  }
  if (PyList_Check(o)) return freeze_sequence<FrozenList>(o);
  if (PyTuple_Check(o)) return freeze_sequence<FrozenTuple>(o);
  if (PyDict_Check(o)) {
    FrozenDict out;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(o, &pos, &key, &value)) {
      auto k = python_to_frozen(key);
      if (!k) return k;
      auto v = python_to_frozen(value);
      if (!v) return v;
      out.entries.push_back({std::move(*k), std::move(*v)});
    }
    return FrozenValue{std::move(out)};
  }
  if (PyAnySet_Check(o)) {
    PyObject* items = PySequence_List(o);
    if (!items) return failed();
    auto out = freeze_sequence<FrozenSet>(items);
    Py_DECREF(items);
    return out;
  }
  PyErr_Format(PyExc_TypeError, "cannot freeze object of type '%s'", Py_TYPE(o)->tp_name);
  return failed();
}

PyObject* thaw_items(const std::vector<FrozenValue>& items, PyObject* (*make)(Py_ssize_t),
                     void (*set)(PyObject*, Py_ssize_t, PyObject*)) {
  PyObject* out = make(Py_ssize_t(items.size()));
  if (!out) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = frozen_to_python(items[i]);
    if (!item) {
      Py_DECREF(out);
      return nullptr;
    }
    set(out, Py_ssize_t(i), item);
  }
  return out;
}

struct Thaw {
  PyObject* operator()(int64_t i) const { return PyLong_FromLongLong(i); }
  PyObject* operator()(double d) const { return PyFloat_FromDouble(d); }
  PyObject* operator()(const std::string& s) const {
    return PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "surrogatepass");
  }
  PyObject* operator()(bool b) const { return PyBool_FromLong(b); }
  PyObject* operator()(const FrozenNone&) const { Py_RETURN_NONE; }
  PyObject* operator()(const FrozenList& l) const {
    return thaw_items(l.items, PyList_New, [](PyObject* o, Py_ssize_t i, PyObject* v) { PyList_SET_ITEM(o, i, v); });
  }
  PyObject* operator()(const FrozenTuple& t) const {
    return thaw_items(t.items, PyTuple_New, [](PyObject* o, Py_ssize_t i, PyObject* v) { PyTuple_SET_ITEM(o, i, v); });
  }
  PyObject* operator()(const FrozenDict& d) const {
    PyObject* out = PyDict_New();
    for (const auto& [k, v] : d.entries) {
      if (!out) break;
      PyObject* key = frozen_to_python(k);
      PyObject* value = key ? frozen_to_python(v) : nullptr;
      if (!value || PyDict_SetItem(out, key, value) < 0) Py_CLEAR(out);
      Py_XDECREF(key);
      Py_XDECREF(value);
    }
    return out;
  }
  PyObject* operator()(const FrozenSet& s) const {
    PyObject* out = PySet_New(nullptr);
    for (const FrozenValue& item : s.items) {
      if (!out) break;
      PyObject* member = frozen_to_python(item);
      if (!member || PySet_Add(out, member) < 0) Py_CLEAR(out);
      Py_XDECREF(member);
    }
    return out;
  }
  PyObject* operator()(const FrozenBytes& b) const {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data.data()), Py_ssize_t(b.data.size()));
  }
};

}  // namespace

std::expected<FrozenValue, PyError> python_to_frozen(PyObject* object) {
  if (Py_EnterRecursiveCall(" while freezing a value")) return failed();
  auto out = freeze(object);
  Py_LeaveRecursiveCall();
  return out;
}

PyObject* frozen_to_python(const FrozenValue& frozen) {
  if (Py_EnterRecursiveCall(" while thawing a value")) return nullptr;
  PyObject* out = std::visit(Thaw{}, frozen.v);
  Py_LeaveRecursiveCall();
  return out;
}

}  // namespace ombrel
