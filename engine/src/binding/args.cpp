/*
 * Matches the arguments of a Python call to a signature's parameters and words the errors for
 * those that do not fit. The two match_args overloads take the vectorcall layout and the
 * tuple-and-dict layout. Both try a short path for purely positional calls, then place
 * positionals, then keywords, and let finish check the result. The slots in v must start out null,
 * since a null slot is read as not given. When match_args returns false, a Python exception is
 * set.
 */
#include "engine/src/binding/args.hpp"

#include <fmt/format.h>
#include <string>
#include <vector>

#include "engine/src/binding/py.hpp"

namespace ombrel::py {

std::string callable(const Sig& s) {
  if (s.owner.empty()) return fmt::format("{}()", s.name);
  return fmt::format("{}.{}()", s.owner, s.name);
}

std::string converting_callable(const Sig& s) {
  // Python names a class itself where it converts the class's arguments.
  if (s.name == "__new__") return fmt::format("{}()", s.owner);
  return callable(s);
}

std::unexpected<ErrSet> Args::wrong_type(std::size_t i, std::string_view expected) const {
  PyObject* o = v[i];
  // None is named by its value rather than its type, as in "f() argument 'x' must be int, not
  // None".
  std::string got = o == Py_None ? "None" : type_name(o);
  // Python names a positional-only parameter by its place.
  std::string which =
      i < sig->positional_only ? fmt::format("{}", i + 1) : fmt::format("'{}'", sig->names[i]);
  PyErr_SetString(PyExc_TypeError, fmt::format("{} argument {} must be {}, not {}", converting_callable(*sig),
                                               which, expected, got)
                                       .c_str());
  note(i);
  return err();
}

std::unexpected<ErrSet> Args::refused(std::size_t i, std::string_view expected) const {
  // An exception that is already set is kept and only gains the note; a refusal that set none
  // becomes the TypeError of wrong_type.
  if (!PyErr_Occurred()) return wrong_type(i, expected);
  note(i);
  return err();
}

void Args::note(std::size_t i) const {
  add_note_to_current(fmt::format("while processing '{}'", sig->names[i]));
}

namespace {

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

// With 1 required of 2 positional parameters and 3 given, the text is "f() takes from 1 to 2
// positional arguments but 3 were given". The result is false so that a caller can return it
// directly.
bool too_many_positional(const Sig& s, Py_ssize_t given) {
  std::size_t total = s.positional();
  const char* verb = given == 1 ? "was" : "were";
  std::string msg =
      s.required == total
          ? fmt::format("{} takes {} positional arguments but {} {} given", callable(s), total, given, verb)
          : fmt::format("{} takes from {} to {} positional arguments but {} {} given", callable(s), s.required,
                        total, given, verb);
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return false;
}

bool fail(const std::string& msg) {
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return false;
}

int find_name(const Sig& s, std::string_view key) {
  for (std::size_t i = 0; i < s.names.size(); ++i)
    if (s.names[i] == key) return static_cast<int>(i);
  return -1;
}

// Places one keyword argument; `posonly` collects names that may only be
// given by position so that they are reported together.
bool place_keyword(const Sig& s, PyObject* key, PyObject* value, Args& out, std::vector<std::string_view>& posonly) {
  Py_ssize_t len = 0;
  // The UTF-8 buffer belongs to the key object, so the views collected in posonly are good only
  // while the caller's keyword names live.
  const char* k = PyUnicode_AsUTF8AndSize(key, &len);
  if (!k) return false;
  std::string_view name(k, static_cast<std::size_t>(len));
  int i = find_name(s, name);
  if (i >= 0 && i < s.positional_only) {
    if (!s.varkw) {
      // Returns true although nothing was placed: the remaining keywords are still looked at, and
      // finish raises the error.
      posonly.push_back(name);
      return true;
    }
    i = -1;  // goes to **kwargs like any unknown name
  }
  if (i < 0) {
    if (!s.varkw) return fail(fmt::format("{} got an unexpected keyword argument '{}'", callable(s), name));
    // The dict is made at the first unmatched name. PyDict_SetItem takes its own references to the
    // key and the value.
    if (!out.extra_kwargs && !(out.extra_kwargs = PyDict_New())) return false;
    return PyDict_SetItem(out.extra_kwargs, key, value) == 0;
  }
  // A filled slot means the parameter was already given, as in f(1, a=2) where a is the first
  // parameter.
  if (out.v[i]) return fail(fmt::format("{} got multiple values for argument '{}'", callable(s), name));
  out.v[i] = value;
  return true;
}

bool finish(const Sig& s, Args& out, const std::vector<std::string_view>& posonly) {
  // Reported before missing arguments: a required positional-only parameter passed by keyword has
  // an empty slot and would otherwise be called missing.
  if (!posonly.empty()) {
    std::string names;
    for (auto n : posonly) names += (names.empty() ? "" : ", ") + std::string(n);
    return fail(fmt::format("{} got some positional-only arguments passed as keyword arguments: {}", callable(s),
                            names));
  }
  std::vector<std::string_view> missing;
  // Required parameters come first in names, so the slots from s.required on may stay null, which
  // tells that the argument was left out.
  for (std::size_t i = 0; i < s.required; ++i)
    if (!out.v[i]) missing.push_back(s.names[i]);
  if (!missing.empty())
    return fail(fmt::format("{} missing {} required positional {}: {}", callable(s), missing.size(),
                            missing.size() == 1 ? "argument" : "arguments", quoted_list(missing)));
  // After success a signature with varargs or varkw has its tuple or dict, empty if nothing went
  // into it.
  if (s.varargs && !out.extra_args && !(out.extra_args = PyTuple_New(0))) return false;
  if (s.varkw && !out.extra_kwargs && !(out.extra_kwargs = PyDict_New())) return false;
  return true;
}

bool place_positional(const Sig& s, PyObject* const* args, Py_ssize_t nargs, Args& out) {
  auto n = static_cast<Py_ssize_t>(s.positional());
  if (nargs > n) {
    if (!s.varargs) return too_many_positional(s, nargs);
    if (!(out.extra_args = PyTuple_New(nargs - n))) return false;
    // With 2 positional parameters and 5 arguments, args[2] to args[4] fill a tuple of 3.
    // PyTuple_SET_ITEM steals a reference, hence the Py_NewRef.
    for (Py_ssize_t i = n; i < nargs; ++i) PyTuple_SET_ITEM(out.extra_args, i - n, Py_NewRef(args[i]));
  }
  // No reference is taken here, so the caller's arguments must outlive the use of v.
  for (Py_ssize_t i = 0; i < nargs && i < n; ++i) out.v[i] = args[i];
  return true;
}

}  // namespace

namespace {
// The usual call gives its arguments by position, as many as the parameters
// take: they are placed without the general matching.
bool positional_only_call(const Sig& s, PyObject* const* args, Py_ssize_t nargs, Args& out) {
  // False here sets no exception and leaves the slots untouched; the general matching then runs
  // and words any error. Signatures with varargs or varkw are left to it because finish creates
  // their containers.
  if (s.varargs || s.varkw || nargs < s.required || std::size_t(nargs) > s.positional()) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) out.v[i] = args[i];
  return true;
}
}  // namespace

bool match_args(const Sig& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& out) {
  out.sig = &s;
  // The raw vectorcall count may carry a flag in its top bit, which has to be masked off before
  // the count is compared or used as an index.
  nargs = PyVectorcall_NARGS(nargs);
  if (!kwnames && positional_only_call(s, args, nargs, out)) return true;
  if (!place_positional(s, args, nargs, out)) return false;
  std::vector<std::string_view> posonly;
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    // In a vectorcall the keyword values follow the positional ones in args, in the order of
    // kwnames.
    for (Py_ssize_t i = 0; i < nkw; ++i)
      if (!place_keyword(s, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], out, posonly)) return false;
  }
  return finish(s, out, posonly);
}

bool match_args(const Sig& s, PyObject* args, PyObject* kwargs, Args& out) {
  out.sig = &s;
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  // A null args gives a count of 0, so the null items pointer is not read.
  PyObject* const* items = args ? &PyTuple_GET_ITEM(args, 0) : nullptr;
  // An empty kwargs dict counts as no keywords and still takes the short path.
  if ((!kwargs || PyDict_GET_SIZE(kwargs) == 0) && positional_only_call(s, items, nargs, out)) return true;
  if (!place_positional(s, items, nargs, out)) return false;
  std::vector<std::string_view> posonly;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(kwargs, &pos, &k, &v))
      if (!place_keyword(s, k, v, out, posonly)) return false;
  }
  return finish(s, out, posonly);
}

}  // namespace ombrel::py
