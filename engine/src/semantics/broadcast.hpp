// Broadcast over collections, shared by the tree-walker and the hosts.
#pragma once

#include <Python.h>

#include <optional>
#include <string_view>

#include "engine/src/binding/py.hpp"

namespace ombrel {

// A result, an error, or nullopt: the vector path does not apply.
using KernelResult = std::optional<py::Result<py::Owned>>;

// The list as it is, or as a tuple when the broadcast's target was one.
py::Result<py::Owned> list_or_tuple(py::Owned list, bool tuple);

// How a map or filter calls its function on one element when the caller knows a way
// cheaper than a Python call with the same outcome; a new reference, or null
// with the Python error set.
struct ElementCall {
  PyObject* (*call)(void* self, PyObject* item);
  void* self;
  // Optional: maps the items of an exact list or tuple `seq` from `from` on,
  // appending each result to `out` (an exact list), for as long as it can do so cheaper than
  // `call` item by item; the index of the first item it left (at least
  // `from`), or -1 with the Python error set.
  Py_ssize_t (*map_items)(void* self, PyObject* seq, Py_ssize_t from, PyObject* out) = nullptr;
  // Optional: as map_items, taking the items through `iterator` (a list's
  // or tuple's, advanced past each item before its call, as `map` and
  // `filter` advance theirs) for as long as it can; with `filter`, each item
  // whose result is true is appended instead of the result. How many items
  // it took, or -1 with the Python error set.
  Py_ssize_t (*iterate_items)(void* self, PyObject* iterator, PyObject* out, bool filter) = nullptr;
};

py::Result<py::Owned> broadcast_map(PyObject* target, PyObject* fn, const ElementCall* direct = nullptr);
py::Result<py::Owned> broadcast_filter(PyObject* target, PyObject* cond, const ElementCall* direct = nullptr);
py::Result<bool> is_bool_mask(PyObject* v);
py::Result<py::Owned> broadcast_mask(PyObject* target, PyObject* mask);
py::Result<py::Owned> broadcast_binary(PyObject* target, PyObject* fn, PyObject* operand, bool filter);
KernelResult simd_broadcast_map(PyObject* target, std::string_view symbol, PyObject* operand);
KernelResult simd_broadcast_filter(PyObject* target, std::string_view symbol, PyObject* operand);

// A new one-argument function over `operand`: `fn(x, operand)`, `x and operand` or `x or operand`.
enum class BroadcastLambda { Apply, And, Or };
py::Result<py::Owned> make_broadcast_lambda(BroadcastLambda which, PyObject* fn, PyObject* operand);

}  // namespace ombrel
