// Call trampolines: the C entry points CPython calls for methods, functions
// and constructors. Each enters the engine (EntryGuard), checks the thread,
// takes the borrow the method needs, matches arguments and turns faults and
// C++ exceptions into Python exceptions.
#pragma once

#include <Python.h>

#include <new>

#include "engine/src/binding/args.hpp"
#include "engine/src/binding/class.hpp"

namespace ombrel::py {

// None: the method touches only parts of the record that are safe to use
// while another call holds the object (its own locks, fields never rebound).
enum class Borrow { Shared, Exclusive, None };

namespace detail {
template <class F>
PyObject* guarded(F&& f) noexcept {
  try {
    EntryGuard entry;
    return f();
  } catch (const Fault& e) {
    set_fault_error(e);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_fault_error(Fault(e.what()));
  }
  return nullptr;
}

template <class C, Borrow B, class F>
PyObject* with_borrow(PyObject* self, F&& f) {
  using K = Class<C>;
  K::check_thread(self);
  if constexpr (B == Borrow::None) {
    return f(K::record(self));
  } else if constexpr (B == Borrow::Exclusive) {
    if (!K::acquire_exclusive(self)) return nullptr;
    typename K::template Guard<true, false> g(self);
    return f(*g);
  } else {
    if (!K::acquire_shared(self)) return nullptr;
    typename K::template Guard<false, false> g(self);
    return f(*g);
  }
}
}  // namespace detail

// A method: Fn(Record& or const Record&, PyObject* self, const Args&) -> new reference or nullptr.
template <class C, const Sig& S, auto Fn, Borrow B = Borrow::Shared>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return detail::guarded([&]() -> PyObject* {
    return detail::with_borrow<C, B>(self, [&](auto& rec) -> PyObject* {
      Args a;
      if (!match_args(S, args, nargs, kwnames, a)) return nullptr;
      return Fn(rec, self, a);
    });
  });
}

// A method without arguments: Fn(Record&, PyObject* self).
template <class C, auto Fn, Borrow B = Borrow::Shared>
PyObject* method_noargs(PyObject* self, PyObject*) noexcept {
  return detail::guarded([&]() -> PyObject* {
    return detail::with_borrow<C, B>(self, [&](auto& rec) -> PyObject* { return Fn(rec, self); });
  });
}

// A module function: Fn(PyObject* module, const Args&).
template <const Sig& S, auto Fn>
PyObject* function(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return detail::guarded([&]() -> PyObject* {
    Args a;
    if (!match_args(S, args, nargs, kwnames, a)) return nullptr;
    return Fn(module, a);
  });
}

template <auto Fn>
PyObject* function_noargs(PyObject* module, PyObject*) noexcept {
  return detail::guarded([&]() -> PyObject* { return Fn(module); });
}

// A constructor (tp_new): Fn(const Args&) -> Result<Record>.
template <class C, const Sig& S, auto Fn>
PyObject* constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return detail::guarded([&]() -> PyObject* {
    Args a;
    if (!match_args(S, args, kwargs, a)) return nullptr;
    Result<typename C::Record> rec = Fn(a);
    if (!rec) return nullptr;
    auto o = Class<C>::create_in(type, std::move(*rec));
    return o ? *o : nullptr;
  });
}

// Method table entries.
template <class C, const Sig& S, auto Fn, Borrow B = Borrow::Shared>
constexpr PyMethodDef def(const char* name, const char* doc = nullptr) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method<C, S, Fn, B>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}
template <class C, auto Fn, Borrow B = Borrow::Shared>
constexpr PyMethodDef def_noargs(const char* name, const char* doc = nullptr) {
  return {name, &method_noargs<C, Fn, B>, METH_NOARGS, doc};
}
template <const Sig& S, auto Fn>
constexpr PyMethodDef def_function(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function<S, Fn>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}
template <auto Fn>
constexpr PyMethodDef def_function_noargs(const char* name, const char* doc) {
  return {name, &function_noargs<Fn>, METH_NOARGS, doc};
}

}  // namespace ombrel::py
