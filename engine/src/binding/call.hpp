// The declarations of a class's methods, of module functions and of
// constructors, and the trampolines CPython calls for them. Each trampoline
// enters the engine (EntryGuard), checks the thread, matches the arguments,
// takes the borrow the body needs and turns faults and C++ exceptions into
// Python exceptions.
#pragma once

#include <Python.h>

#include <new>
#include <type_traits>
#include <utility>

#include "engine/src/binding/args.hpp"
#include "engine/src/binding/class.hpp"

namespace ombrel::py {

// None: the method touches only parts of the record that are safe to use
// while another call holds the object (its own locks, fields never rebound).
enum class Borrow { Shared, Exclusive, None };

namespace detail {
// What an entry returns when it failed with the Python error set.
template <class R>
R failure() {
  if constexpr (std::is_pointer_v<R>)
    return nullptr;
  else if constexpr (std::is_integral_v<R>)
    return -1;
  else
    return err();
}

// Runs f as an entry from Python: a fault or C++ exception inside becomes a
// Python error and the entry's failure.
template <class F, class R = std::invoke_result_t<F>>
R guarded(F&& f) noexcept {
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
  return failure<R>();
}

// Runs f on the record of self under borrow B (the thread already checked).
template <class C, Borrow B, class F>
auto borrowed(PyObject* self, F&& f) {
  using K = Class<C>;
  using R = decltype(f(K::record(self)));
  if constexpr (B == Borrow::None) {
    return f(K::record(self));
  } else if constexpr (B == Borrow::Exclusive) {
    if (!K::acquire_exclusive(self)) return failure<R>();
    typename K::template Guard<true, false> g(self);
    return R(f(*g));
  } else {
    if (!K::acquire_shared(self)) return failure<R>();
    typename K::template Guard<false, false> g(self);
    return R(f(*g));
  }
}

template <class C, Borrow B, class F>
auto with_borrow(PyObject* self, F&& f) {
  Class<C>::check_thread(self);
  return borrowed<C, B>(self, std::forward<F>(f));
}

// The trampolines CPython calls; the declarations below make them.
// The thread is checked first, then the arguments are matched (a wrong
// count is reported before a borrow conflict), then the borrow is taken and
// the body converts the arguments under it.
template <class C, const Sig& S, auto Fn, Borrow B>
PyObject* method_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    Class<C>::check_thread(self);
    Args a;
    if (!match_args(S, args, nargs, kwnames, a)) return nullptr;
    return borrowed<C, B>(self, [&](auto& rec) -> PyObject* { return Fn(rec, self, a); });
  });
}

template <class C, auto Fn, Borrow B>
PyObject* method_noargs(PyObject* self, PyObject*) noexcept {
  return guarded([&]() -> PyObject* {
    return with_borrow<C, B>(self, [&](auto& rec) -> PyObject* { return Fn(rec, self); });
  });
}

template <const Sig& S, auto Fn>
PyObject* function_fast(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    Args a;
    if (!match_args(S, args, nargs, kwnames, a)) return nullptr;
    return Fn(module, a);
  });
}

template <auto Fn>
PyObject* function_noargs(PyObject* module, PyObject*) noexcept {
  return guarded([&]() -> PyObject* { return Fn(module); });
}

template <class C, const Sig& S, auto Fn>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&]() -> PyObject* {
    Args a;
    if (!match_args(S, args, kwargs, a)) return nullptr;
    Result<typename C::Record> rec = Fn(a);
    if (!rec) return nullptr;
    auto o = Class<C>::create_in(type, std::move(*rec));
    return o ? *o : nullptr;
  });
}

template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// What a docstring's signature line names first: nothing (a function or
// static method), the instance or the class.
enum class Bound { None, Self, Class };

// Text made at compile time, NUL-terminated.
template <std::size_t N>
struct Chars {
  char s[N] = {};
};
template <const ParsedSig& P>
consteval auto name_chars() {
  Chars<P.name.size() + 1> c;
  for (std::size_t i = 0; i < P.name.size(); ++i) c.s[i] = P.name[i];
  return c;
}
// "name($self, params)\n--\n\n": the signature line of a docstring.
template <const ParsedSig& P, Bound Self>
consteval auto line_chars() {
  constexpr std::string_view bound = Self == Bound::Self ? "$self" : Self == Bound::Class ? "$cls" : "";
  constexpr std::string_view self = bound.empty()         ? ""
                                    : P.params.empty()    ? bound
                                    : Self == Bound::Self ? "$self, "
                                                          : "$cls, ";
  constexpr std::string_view tail = ")\n--\n\n";
  Chars<P.name.size() + 1 + self.size() + P.params.size() + tail.size() + 1> c;
  std::size_t n = 0;
  for (std::string_view part : {P.name, std::string_view("("), self, P.params, tail})
    for (char ch : part) c.s[n++] = ch;
  return c;
}
template <const ParsedSig& P>
inline constexpr auto name_of = name_chars<P>();
template <const ParsedSig& P, Bound Self>
inline constexpr auto line_of = line_chars<P, Self>();

// The docstring of a declaration: its signature line and its body, joined
// once and kept for the process.
const char* join_doc(const char* line, const char* body);

template <const char* Doc>
inline constexpr ParsedSig parsed_doc = parse_signature(Doc);
template <class C>
inline constexpr ParsedSig parsed_ctor = parse_signature(C::info.text_signature);
}  // namespace detail

// f() run as an entry from Python (the guard every entry takes): for code
// that stands for an entry on a path that skips it, a fault inside becoming
// the Python error the entry would have raised.
template <class F>
auto as_entry(F&& f) noexcept {
  return detail::guarded(std::forward<F>(f));
}

// f(record) run under borrow B of self, after the thread check: for code
// that borrows for part of its work.
template <class C, Borrow B, class F>
auto with_borrow(PyObject* self, F&& f) {
  return detail::with_borrow<C, B>(self, std::forward<F>(f));
}

// An entry from Python that runs Fn(record, self, a...) under borrow B: the
// body of a bespoke entry point (a vectorcall, a slot's slow path).
template <class C, auto Fn, Borrow B = Borrow::Shared, class... A>
auto on_record(PyObject* self, A... a) noexcept {
  return detail::guarded(
      [&] { return detail::with_borrow<C, B>(self, [&](auto& rec) { return Fn(rec, self, a...); }); });
}

// The parameter lists, each made from its one text.
template <class C, Text T>
inline constexpr Sig method_sig = Sig::of(parsed<T>, C::info.name, parsed<T>.name);
template <const char* Doc>
inline constexpr Sig function_sig = Sig::of(detail::parsed_doc<Doc>, {}, detail::parsed_doc<Doc>.name);
template <class C>
inline constexpr Sig constructor_sig = Sig::of(detail::parsed_ctor<C>, C::info.name, "__new__");
// A parameter list named as the program wrote the callable ("~~", "recur").
template <Text T>
inline constexpr Sig free_sig = Sig::of(parsed<T>, {}, parsed<T>.name);

// A method, declared once by its text signature (without $self), its body
// and its docstring's body:
//   py::method<C, "get(key, default=None)", &get>("Return the value of key.")
// Fn(Record& or const Record&, PyObject* self, const Args&) -> new reference
// or nullptr; without parameters Fn(Record&, PyObject* self). B is the
// borrow of the record the body runs under.
template <class C, Text T, auto Fn, Borrow B = Borrow::Shared>
PyMethodDef method(const char* body = nullptr) {
  constexpr const ParsedSig& p = parsed<T>;
  static_assert(!p.bound, "a method's text signature leaves $self out");
  static_assert(p.identifier, "a method is named by an identifier");
  const char* doc = detail::join_doc(detail::line_of<p, detail::Bound::Self>.s, body);
  if constexpr (p.takes_arguments())
    return {detail::name_of<p>.s, detail::as_cfunction(&detail::method_fast<C, method_sig<C, T>, Fn, B>),
            METH_FASTCALL | METH_KEYWORDS, doc};
  else
    return {detail::name_of<p>.s, &detail::method_noargs<C, Fn, B>, METH_NOARGS, doc};
}

// A static method of class C: Fn(const Args&), or Fn() without parameters.
template <class C, Text T, auto Fn>
PyMethodDef static_method(const char* body = nullptr) {
  constexpr const ParsedSig& p = parsed<T>;
  const char* doc = detail::join_doc(detail::line_of<p, detail::Bound::None>.s, body);
  constexpr auto call = [](PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return detail::guarded([&]() -> PyObject* {
      Args a;
      if (!match_args(method_sig<C, T>, args, nargs, kwnames, a)) return nullptr;
      return Fn(a);
    });
  };
  return {detail::name_of<p>.s, detail::as_cfunction(+call), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
          doc};
}

// A class method of class C: Fn(PyTypeObject* type, const Args&), or
// Fn(PyTypeObject* type) without parameters.
template <class C, Text T, auto Fn>
PyMethodDef class_method(const char* body = nullptr) {
  constexpr const ParsedSig& p = parsed<T>;
  const char* doc = detail::join_doc(detail::line_of<p, detail::Bound::Class>.s, body);
  if constexpr (p.takes_arguments()) {
    constexpr auto call = [](PyObject* type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
      return detail::guarded([&]() -> PyObject* {
        Args a;
        if (!match_args(method_sig<C, T>, args, nargs, kwnames, a)) return nullptr;
        return Fn(reinterpret_cast<PyTypeObject*>(type), a);
      });
    };
    return {detail::name_of<p>.s, detail::as_cfunction(+call), METH_CLASS | METH_FASTCALL | METH_KEYWORDS, doc};
  } else {
    constexpr auto call = [](PyObject* type, PyObject*) noexcept {
      return detail::guarded([&]() -> PyObject* { return Fn(reinterpret_cast<PyTypeObject*>(type)); });
    };
    return {detail::name_of<p>.s, +call, METH_CLASS | METH_NOARGS, doc};
  }
}

// A module function, declared by its docstring (signature line first, as
// Python reads it) and its body: Fn(PyObject* module, const Args&), or
// Fn(PyObject* module) without parameters.
template <const char* Doc, auto Fn>
PyMethodDef function() {
  constexpr const ParsedSig& p = detail::parsed_doc<Doc>;
  if constexpr (p.takes_arguments())
    return {detail::name_of<p>.s, detail::as_cfunction(&detail::function_fast<function_sig<Doc>, Fn>),
            METH_FASTCALL | METH_KEYWORDS, Doc};
  else
    return {detail::name_of<p>.s, &detail::function_noargs<Fn>, METH_NOARGS, Doc};
}

// The constructor (tp_new) of class C, whose parameters are those of the
// text signature in its catalogue entry: Fn(const Args&) -> Result<Record>.
template <class C, auto Fn>
PyObject* constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return detail::construct<C, constructor_sig<C>, Fn>(type, args, kwargs);
}
// The same for a constructor that makes the object itself (a class deriving
// from another fills the base's record too): Fn(PyTypeObject*, const Args&)
// -> new reference or nullptr.
template <class C, auto Fn>
PyObject* making_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return detail::guarded([&]() -> PyObject* {
    Args a;
    if (!match_args(constructor_sig<C>, args, kwargs, a)) return nullptr;
    return Fn(type, a);
  });
}

}  // namespace ombrel::py
