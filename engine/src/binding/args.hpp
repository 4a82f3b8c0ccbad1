// Matching of call arguments to a parameter list, by position and keyword,
// with the engine's TypeError texts.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace ombrel::py {

// A parameter list. `display` is the callable's name as errors show it
// ("process_input", "Op.__new__"); the first `required` names must be given.
struct Sig {
  std::string_view display;
  std::span<const std::string_view> names;
  std::uint8_t required = 0;
  std::uint8_t positional_only = 0;
  bool varargs = false;  // extra positional arguments are collected (*args)
  bool varkw = false;    // unknown keywords are collected (**kwargs)
};

// The matched arguments: one borrowed reference per name (nullptr when not
// given), plus the collected extras when the signature has them.
struct Args {
  static constexpr std::size_t MAX = 16;
  PyObject* v[MAX] = {};
  PyObject* extra_args = nullptr;    // new reference (tuple) when sig.varargs
  PyObject* extra_kwargs = nullptr;  // new reference (dict) when sig.varkw
  Args() = default;
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;
  ~Args() {
    Py_XDECREF(extra_args);
    Py_XDECREF(extra_kwargs);
  }
  PyObject* operator[](std::size_t i) const { return v[i]; }
};

// Vectorcall form. Returns false with a TypeError set on mismatch.
bool match_args(const Sig& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& out);
// Tuple/dict form, used by constructors.
bool match_args(const Sig& sig, PyObject* args, PyObject* kwargs, Args& out);

}  // namespace ombrel::py
