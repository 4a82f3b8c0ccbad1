// Matching of call arguments to a parameter list, by position and keyword,
// and their conversion, with the errors Python gives for its own callables.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/signature.hpp"

namespace ombrel::py {

// A parameter list. `name` is the callable's name ("process_input", "get",
// "__new__"), `owner` the class of a method or constructor (empty for a
// module function); the first `required` names must be given.
struct Sig {
  std::string_view name;
  std::span<const std::string_view> names;
  std::uint8_t required = 0;
  std::uint8_t positional_only = 0;
  bool varargs = false;  // extra positional arguments are collected (*args)
  bool varkw = false;    // unknown keywords are collected (**kwargs)
  std::string_view owner = {};
  std::uint8_t keyword_only = 0;  // the last names take no position

  // The parameter list of a parsed text signature.
  static constexpr Sig of(const ParsedSig& p, std::string_view owner, std::string_view name) {
    return {name,       std::span(p.names.data(), p.count),
            p.required, p.positional_only,
            p.varargs,  p.varkw,
            owner,      p.keyword_only};
  }
  std::size_t positional() const { return names.size() - keyword_only; }
};

// How errors name the callable: "lint_code()", "Pipeline.set_global()",
// "Pipeline.__new__()" (the matching of arguments)...
std::string callable(const Sig& s);
// ... and "Pipeline()" where an argument is converted.
std::string converting_callable(const Sig& s);

// The matched arguments: one borrowed reference per name (nullptr when not
// given), plus the collected extras when the signature has them.
struct Args {
  static constexpr std::size_t MAX = MAX_PARAMS;
  PyObject* v[MAX] = {};
  PyObject* extra_args = nullptr;    // new reference (tuple) when sig.varargs
  PyObject* extra_kwargs = nullptr;  // new reference (dict) when sig.varkw
  const Sig* sig = nullptr;          // set by the matching
  Args() = default;
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;
  ~Args() {
    Py_XDECREF(extra_args);
    Py_XDECREF(extra_kwargs);
  }
  PyObject* operator[](std::size_t i) const { return v[i]; }
  // Whether argument i was given and is not None.
  bool given(std::size_t i) const { return v[i] && v[i] != Py_None; }

  // Argument i converted to T (see Conv in convert.hpp). A value of the
  // wrong type fails with Python's own text for it ("f() argument 'x' must
  // be str, not int"); any failure gets the note naming the argument.
  // Inlined: conversions run on every call of a method, most on its fast path.
  template <class T>
  [[gnu::always_inline]] Result<typename Conv<T>::type> as(std::size_t i) const {
    PyObject* o = v[i];
    if (!Conv<T>::accepts(o)) [[unlikely]]
      return refused(i, Conv<T>::expected(o));
    auto r = Conv<T>::convert(o);
    if (!r) [[unlikely]]
      note(i);
    return r;
  }
  // As `as`, with `fallback` when the argument was not given (None is
  // converted like any value).
  template <class T>
  Result<typename Conv<T>::type> as(std::size_t i, typename Conv<T>::type fallback) const {
    if (!v[i]) return fallback;
    return as<T>(i);
  }
  // Nothing when the argument was not given or is None.
  template <class T>
  Result<std::optional<typename Conv<T>::type>> opt(std::size_t i) const {
    std::optional<typename Conv<T>::type> out;
    if (given(i)) {
      auto r = as<T>(i);
      if (!r) return err();
      out.emplace(std::move(*r));
    }
    return out;
  }

  // Argument i is of the wrong type: TypeError in Python's form, with the note.
  [[gnu::cold]] std::unexpected<ErrSet> wrong_type(std::size_t i, std::string_view expected) const;
  // A type test that failed with an error of its own keeps it.
  [[gnu::cold]] std::unexpected<ErrSet> refused(std::size_t i, std::string_view expected) const;
  // Adds the note "while processing '{name}'" to the error set by a
  // conversion of argument i.
  [[gnu::cold]] void note(std::size_t i) const;
  // The note added to a failed result.
  template <class R>
  R noted(std::size_t i, R r) const {
    if (!r) note(i);
    return r;
  }
};

// Vectorcall form. Returns false with a TypeError set on mismatch.
bool match_args(const Sig& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& out);
// Tuple/dict form, used by constructors.
bool match_args(const Sig& sig, PyObject* args, PyObject* kwargs, Args& out);

}  // namespace ombrel::py
