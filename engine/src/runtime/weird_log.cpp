/*
 * Turns a Python call describing an internal error into a weird::Report and writes it under the
 * "weird" folder of the user's state directory. Arguments are converted one after another, and the
 * first that cannot be converted ends the call with a Python exception before anything is written.
 * Detail values are treated more leniently: they fall back to their repr() or are dropped. A
 * second function tells Python whether this log is enabled.
 */
#include "engine/src/runtime/weird_log.hpp"

#include "core/src/config/directories.hpp"
#include "core/src/config/weird_report.hpp"
#include "engine/src/binding/call.hpp"
#include "engine/src/binding/class.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/function_docs.hpp"

namespace ombrel {

using py::Args;
using py::Owned;
using py::Result;

namespace {

// An item of a frame that may be None.
template <class T>
Result<std::optional<T>> optional_item(PyObject* o, Result<T> (*convert)(PyObject*)) {
  // An empty optional is a successful result standing for None; a failed conversion is reported
  // separately through the outer Result.
  std::optional<T> out;
  if (o != Py_None) {
    auto v = convert(o);
    if (!v) return py::err();
    out = std::move(*v);
  }
  return out;
}

// A detail value as JSON: bool, 64-bit int and str as themselves, anything
// else as its repr(); none when repr() itself fails.
std::optional<weird::Detail> detail_value(PyObject* v) {
  // The bool test must come before the integer one: bool is a subclass of int, so True would
  // otherwise be recorded as 1.
  if (PyBool_Check(v)) return weird::Detail(v == Py_True);
  if (PyIndex_Check(v)) {
    Owned idx = Owned::steal(PyNumber_Index(v));
    if (idx) {
      int overflow = 0;
      long long n = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
      // A value outside 64 bits, such as 2**63, leaves this branch and is recorded as its repr()
      // text. Since -1 is also the error return, it counts as a failure only when an exception is
      // set.
      if (!overflow && !(n == -1 && PyErr_Occurred())) return weird::Detail(std::int64_t(n));
    }
    PyErr_Clear();
  } else if (PyUnicode_Check(v)) {
    // A str with a lone surrogate has no UTF-8 form. The error is cleared and the repr(), which
    // escapes the surrogate, is used instead.
    if (const char* s = PyUnicode_AsUTF8(v)) return weird::Detail(std::string(s));
    PyErr_Clear();
  }
  Owned r = Owned::steal(PyObject_Repr(v));
  const char* text = r ? PyUnicode_AsUTF8(r.get()) : nullptr;
  if (!text) {
    PyErr_Clear();
    return std::nullopt;
  }
  return weird::Detail(std::string(text));
}

// Positions of the details and frames arguments in the Python call, used both to read them and to
// attribute conversion errors to them.
constexpr std::size_t DETAILS = 2, FRAMES = 7;

Result<bool> read_details(const Args& a, weird::Report& out) {
  if (!a.given(DETAILS)) return true;
  auto o = a.as<py::DictArg>(DETAILS);
  if (!o) return py::err();
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(*o, &pos, &k, &v)) {
    auto key = a.noted(DETAILS, py::to_string(k));
    if (!key) return py::err();
    // A value without a usable repr() loses only its own entry, whereas a key that is not
    // convertible fails the whole call.
    if (auto d = detail_value(v)) out.details.emplace_back(std::move(*key), std::move(*d));
  }
  return true;
}

Result<bool> read_frames(const Args& a, weird::Report& out) {
  if (!a.given(FRAMES)) return true;
  auto seq = a.as<py::SequenceArg>(FRAMES);
  if (!seq) return py::err();
  // A list or tuple is used as it is; another sequence is first copied into a list, so the item
  // macros below work on either.
  Owned fast = Owned::steal(PySequence_Fast(*seq, "expected a sequence"));
  if (!fast) return a.noted(FRAMES, Result<bool>(py::err()));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    PyObject* t = PySequence_Fast_GET_ITEM(fast.get(), i);
    if (!PyTuple_Check(t)) return a.noted(FRAMES, Result<bool>(py::detail::downcast_error(t, "tuple")));
    // A frame is exactly (function, filename, line), and each of the three may be None.
    if (PyTuple_GET_SIZE(t) != 3) {
      PyErr_Format(PyExc_ValueError, "expected tuple of length 3, but got tuple of length %zd", PyTuple_GET_SIZE(t));
      return a.noted(FRAMES, Result<bool>(py::err()));
    }
    auto function = a.noted(FRAMES, optional_item<std::string>(PyTuple_GET_ITEM(t, 0), py::to_string));
    if (!function) return py::err();
    auto filename = a.noted(FRAMES, optional_item<std::string>(PyTuple_GET_ITEM(t, 1), py::to_string));
    if (!filename) return py::err();
    auto line = a.noted(FRAMES, optional_item<std::uint32_t>(PyTuple_GET_ITEM(t, 2), py::to_u32));
    if (!line) return py::err();
    out.traceback.push_back({std::move(*function), std::move(*filename), *line});
  }
  return true;
}

PyObject* log_weird_error_py(PyObject*, const Args& a) {
  weird::Report r;
  auto message = a.as<std::string>(0);
  if (!message) return nullptr;
  r.message = std::move(*message);
  auto cause = a.opt<std::string>(1);
  // The arguments are read in positional order, with details at 2 and frames at 7, so when several
  // are bad the error concerns the leftmost one.
  if (!cause || !read_details(a, r)) return nullptr;
  auto filename = a.opt<std::string>(3);
  if (!filename) return nullptr;
  auto line = a.opt<std::uint32_t>(4);
  if (!line) return nullptr;
  auto column = a.opt<std::uint32_t>(5);
  if (!column) return nullptr;
  auto context = a.opt<std::string>(6);
  if (!context || !read_frames(a, r)) return nullptr;
  auto python_traceback = a.opt<std::string>(8);
  if (!python_traceback) return nullptr;
  auto python_version = a.opt<std::string>(9);
  if (!python_version) return nullptr;
  r.cause = std::move(*cause);
  r.filename = std::move(*filename);
  r.line = *line;
  r.column = *column;
  r.context = std::move(*context);
  r.python_traceback = std::move(*python_traceback);
  r.python_version = std::move(*python_version);
  // Reached only once the whole report has been converted, so a rejected call leaves no partial
  // report.
  weird::write(r, config::user_dir(config::UserDir::State) / "weird");
  return py::none();
}

PyObject* is_weird_log_enabled(PyObject*) { return PyBool_FromLong(weird::enabled()); }

PyMethodDef defs[] = {
    py::function<docs::log_weird_error_py, &log_weird_error_py>(),
    py::function<docs::is_weird_log_enabled, &is_weird_log_enabled>(),
};

}  // namespace

// The indexes here and below must follow the order of the table above.
int add_log_weird_error_py(PyObject* m) { return py::add_function(m, &defs[0]); }
int add_is_weird_log_enabled(PyObject* m) { return py::add_function(m, &defs[1]); }

}  // namespace ombrel
