/*
 * Turns pure values into engine `Value` words and Python objects through two functions that call
 * each other. `vm_value_to_py` picks the form by tag; for a container it asks `pure_to_object` for
 * each element, which converts the element to a word and that word to an object. The filled
 * container is then wrapped as a word itself. The input is only borrowed, so elements taken out of
 * a container are owned copies that must be dropped on each path. Failures travel as a pending
 * Python error plus an empty result.
 */
#include "engine/src/vm/py_interop/pure.hpp"

#include <Python.h>

#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/state/py_classes.hpp"
#include "engine/src/vm/py_interop/plugin_port.hpp"
#include "vm/src/value/pure_collections.hpp"
#include "vm/src/value/big_int.hpp"
#include "vm/src/value/extended_object.hpp"
#include "vm/src/value/parameter_words.hpp"

namespace ombrel {

namespace {

py::Result<Value> unsupported() { return py::raise(PyExc_TypeError, "cannot convert ombrel_vm value: unsupported type"); }

// Drops every value of an owned vector.
struct Dropping {
  std::vector<PureValue> values;
  // Runs on early returns too, so a conversion that fails half way still drops the elements it
  // never reached.
  ~Dropping() {
    for (PureValue v : values) v.drop();
  }
};

}  // namespace

py::Result<PyObject*> pure_to_object(PureValue v, size_t nested_count, const NestedCode& nested) {
  auto value = vm_value_to_py(v, nested_count, nested);
  if (!value) return py::err();
  PyObject* o = value->to_py();
  // The word's count is given back whether or not to_py succeeded; the object holds its own
  // reference.
  release(*value);
  if (!o) return py::err();
  return o;
}

py::Result<Value> vm_value_to_py(PureValue v, size_t nested_count, const NestedCode& nested) {
  // Doubles and the two marker words are dealt with before the switch, which sorts the remaining
  // values by tag.
  if (v.is_double()) return Value::from_double(v.as_double());
  // A required parameter's default and an expression default's.
  if (v.bits() == CANARY || v.bits() == NOT_PASSED) return Value::from_bits(v.bits());
  // Takes over the reference even when it fails. Null means the creating call has already set an
  // error, so callers pass results in unchecked. An error from from_py comes back as a value and
  // is restored as the pending one.
  auto object_value = [](PyObject* owned) -> py::Result<Value> {
    py::Owned o = py::Owned::steal(owned);
    if (!o) return py::err();
    auto r = Value::from_py(o.get());
    if (!r) {
      std::move(r.error()).restore();
      return py::err();
    }
    return *r;
  };
  // Consumes `items` and fills a container already created at their size. On failure the later
  // slots stay null, which lists and tuples accept when they are freed.
  auto items_into = [&](std::vector<PureValue> items, PyObject* container, bool list) -> bool {
    Dropping held{std::move(items)};
    for (size_t i = 0; i < held.values.size(); ++i) {
      auto o = pure_to_object(held.values[i], nested_count, nested);
      if (!o) return false;
      if (list) PyList_SET_ITEM(container, Py_ssize_t(i), *o);
      else PyTuple_SET_ITEM(container, Py_ssize_t(i), *o);
    }
    return true;
  };
  switch (v.tag()) {
    case PureTag::Int: return Value::small_int(v.as_int());
    case PureTag::Bool: return Value::boolean(v.as_bool());
    case PureTag::Nil: return Value::nil();
    case PureTag::BigInt: {
      mpz_t z;
      // from_mpz consumes its argument, so it gets a copy and the borrowed value keeps its number.
      mpz_init_set(z, v.data<BigInt>()->z);
      return Value::from_mpz(z);
    }
    case PureTag::Function: {
      uint32_t index = v.id();
      // With a `nested_count` of 3, index 2 is turned into a code object, while index 3 becomes
      // the function word 3.
      if (index >= nested_count) return Value::function(index);
      auto code = nested(index);
      if (!code) return py::err();
      auto obj = code_object_to_py(std::move(*code));
      if (!obj) return py::err();
      return object_value(*obj);
    }
    case PureTag::String: {
      const std::string& t = v.data<PureString>()->text;
      // The explicit size keeps embedded zero bytes. Text that is not valid UTF-8 fails here with
      // a decoding error.
      return object_value(PyUnicode_FromStringAndSize(t.data(), Py_ssize_t(t.size())));
    }
    case PureTag::Bytes: {
      const auto& d = v.data<PureBytes>()->data;
      return object_value(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(d.data()), Py_ssize_t(d.size())));
    }
    case PureTag::List:
    case PureTag::Tuple: {
      bool list = v.is(PureTag::List);
      std::vector<PureValue> items;
      // Both branches end with owned elements, so one cleanup serves lists and tuples alike.
      if (list) items = v.data<PureList>()->values();
      else
        for (PureValue x : v.data<PureTuple>()->items) items.push_back(x.clone());
      py::Owned c = py::Owned::steal(list ? PyList_New(Py_ssize_t(items.size())) : PyTuple_New(Py_ssize_t(items.size())));
      if (!c) {
        // items_into has not taken the elements yet, so they are dropped here.
        Dropping d{std::move(items)};
        return py::err();
      }
      if (!items_into(std::move(items), c.get(), list)) return py::err();
      return object_value(c.release());
    }
    case PureTag::Set: {
      Dropping items{v.data<PureSet>()->values()};
      py::Owned s = py::Owned::steal(PySet_New(nullptr));
      if (!s) return py::err();
      for (PureValue x : items.values) {
        auto o = pure_to_object(x, nested_count, nested);
        if (!o) return py::err();
        py::Owned held = py::Owned::steal(*o);
        // PySet_Add takes its own reference, so `held` still releases ours. An element Python
        // cannot hash, such as a list, fails the whole conversion, and elements Python finds
        // equal, such as 1 and 1.0, end up as one.
        if (PySet_Add(s.get(), held.get()) < 0) return py::err();
      }
      return object_value(s.release());
    }
    case PureTag::Dict: {
      // Two parallel vectors: the key at position i belongs to the value at position i, and
      // entries are inserted in that order.
      Dropping keys{v.data<PureDict>()->keys()};
      Dropping values{v.data<PureDict>()->values()};
      py::Owned d = py::Owned::steal(PyDict_New());
      if (!d) return py::err();
      for (size_t i = 0; i < keys.values.size(); ++i) {
        auto k = pure_to_object(keys.values[i], nested_count, nested);
        if (!k) return py::err();
        py::Owned kh = py::Owned::steal(*k);
        auto val = pure_to_object(values.values[i], nested_count, nested);
        if (!val) return py::err();
        py::Owned vh = py::Owned::steal(*val);
        // Takes its own references to both. If Python finds two keys equal, the first key stays
        // and the later value replaces the earlier one.
        if (PyDict_SetItem(d.get(), kh.get(), vh.get()) < 0) return py::err();
      }
      return object_value(d.release());
    }
    case PureTag::Extended: {
      auto* obj = v.data<ExtendedObject>();
      if (auto* c = std::get_if<ComplexRecord>(&obj->body)) return Value::complex(c->re, c->im);
      // `v` is borrowed, so the plugin port is handed a clone and the caller's value is left
      // alone.
      if (std::holds_alternative<NativeObjectRecord>(obj->body)) return object_value(plugin_objects().to_py(v.clone()));
      return unsupported();
    }
    default: return unsupported();
  }
}

}  // namespace ombrel
