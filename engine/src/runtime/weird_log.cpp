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

template <class T, class Convert>
Result<std::optional<T>> optional_arg(PyObject* o, std::string_view name, Convert convert) {
  std::optional<T> none;
  if (!o || o == Py_None) return none;
  auto v = py::noted(convert(o), name);
  if (!v) return py::err();
  return std::optional<T>(std::move(*v));
}

Result<std::optional<std::string>> opt_str(PyObject* o, std::string_view name) {
  return optional_arg<std::string>(o, name, py::to_string);
}
Result<std::optional<std::uint32_t>> opt_u32(PyObject* o, std::string_view name) {
  return optional_arg<std::uint32_t>(o, name, py::to_u32);
}

// A detail value as JSON: bool, 64-bit int and str as themselves, anything
// else as its repr(); none when repr() itself fails.
std::optional<weird::Detail> detail_value(PyObject* v) {
  if (PyBool_Check(v)) return weird::Detail(v == Py_True);
  if (PyIndex_Check(v)) {
    Owned idx = Owned::steal(PyNumber_Index(v));
    if (idx) {
      int overflow = 0;
      long long n = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
      if (!overflow && !(n == -1 && PyErr_Occurred())) return weird::Detail(std::int64_t(n));
    }
    PyErr_Clear();
  } else if (PyUnicode_Check(v)) {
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

Result<bool> read_details(PyObject* o, weird::Report& out) {
  if (!o || o == Py_None) return true;
  if (!PyDict_Check(o)) return py::noted(Result<bool>(py::detail::downcast_error(o, "PyDict")), "details");
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(o, &pos, &k, &v)) {
    auto key = py::noted(py::to_string(k), "details");
    if (!key) return py::err();
    if (auto d = detail_value(v)) out.details.emplace_back(std::move(*key), std::move(*d));
  }
  return true;
}

Result<bool> read_frames(PyObject* o, weird::Report& out) {
  if (!o || o == Py_None) return true;
  auto seq = py::noted(py::to_sequence(o), "traceback_frames");
  if (!seq) return py::err();
  Owned fast = Owned::steal(PySequence_Fast(*seq, "expected a sequence"));
  if (!fast) return py::err();
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    PyObject* t = PySequence_Fast_GET_ITEM(fast.get(), i);
    if (!PyTuple_Check(t))
      return py::noted(Result<bool>(py::detail::downcast_error(t, "PyTuple")), "traceback_frames");
    if (PyTuple_GET_SIZE(t) != 3) {
      PyErr_Format(PyExc_ValueError, "expected tuple of length 3, but got tuple of length %zd", PyTuple_GET_SIZE(t));
      return py::noted(Result<bool>(py::err()), "traceback_frames");
    }
    auto function = opt_str(PyTuple_GET_ITEM(t, 0), "traceback_frames");
    if (!function) return py::err();
    auto filename = opt_str(PyTuple_GET_ITEM(t, 1), "traceback_frames");
    if (!filename) return py::err();
    auto line = opt_u32(PyTuple_GET_ITEM(t, 2), "traceback_frames");
    if (!line) return py::err();
    out.traceback.push_back({std::move(*function), std::move(*filename), *line});
  }
  return true;
}

constexpr std::string_view log_params[] = {"message", "cause", "details", "filename", "line", "column",
                                           "context", "traceback_frames", "python_traceback", "python_version"};
constexpr py::Sig log_sig{"log_weird_error_py", log_params, 1};

PyObject* log_weird_error_py(PyObject*, const Args& a) {
  weird::Report r;
  auto message = py::noted(py::to_string(a[0]), "message");
  if (!message) return nullptr;
  r.message = std::move(*message);
  auto cause = opt_str(a[1], "cause");
  if (!cause || !read_details(a[2], r)) return nullptr;
  auto filename = opt_str(a[3], "filename");
  if (!filename) return nullptr;
  auto line = opt_u32(a[4], "line");
  if (!line) return nullptr;
  auto column = opt_u32(a[5], "column");
  if (!column) return nullptr;
  auto context = opt_str(a[6], "context");
  if (!context || !read_frames(a[7], r)) return nullptr;
  auto python_traceback = opt_str(a[8], "python_traceback");
  if (!python_traceback) return nullptr;
  auto python_version = opt_str(a[9], "python_version");
  if (!python_version) return nullptr;
  r.cause = std::move(*cause);
  r.filename = std::move(*filename);
  r.line = *line;
  r.column = *column;
  r.context = std::move(*context);
  r.python_traceback = std::move(*python_traceback);
  r.python_version = std::move(*python_version);
  weird::write(r, config::user_dir(config::UserDir::State) / "weird");
  return py::none();
}

PyObject* is_weird_log_enabled(PyObject*) { return PyBool_FromLong(weird::enabled()); }

PyMethodDef defs[] = {
    py::def_function<log_sig, &log_weird_error_py>("log_weird_error_py", docs::log_weird_error_py),
    py::def_function_noargs<&is_weird_log_enabled>("is_weird_log_enabled", docs::is_weird_log_enabled),
};

}  // namespace

int add_log_weird_error_py(PyObject* m) { return py::add_function(m, &defs[0]); }
int add_is_weird_log_enabled(PyObject* m) { return py::add_function(m, &defs[1]); }

}  // namespace ombrel
