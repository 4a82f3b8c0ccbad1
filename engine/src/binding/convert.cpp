/*
 * Turns Python objects into C++ integers, strings, bools and paths or a borrowed sequence, and
 * turns a path back into a pathlib.Path. Each conversion yields the value, or err() with the
 * Python error already set, so a caller only has to pass the failure on. The two accepts tests run
 * ahead of a conversion and answer false both for a wrong type and for a test that itself failed.
 * These functions call the Python C API, so the thread must be attached to the interpreter.
 */
#include "engine/src/binding/convert.hpp"

#include <limits>

#include "engine/src/binding/fault.hpp"

namespace ombrel::py {
namespace {

constexpr const char* OUT_OF_RANGE = "out of range integral type conversion attempted";

// T must fit inside long long, since the limits are compared in that type. For uint8_t, 300 and -1
// both fit long long and are refused by the range check. With uint64_t the comparison would turn a
// negative v into a huge unsigned number, hence the separate to_u64.
template <class T>
Result<T> narrow(PyObject* o) {
  long long v = PyLong_AsLongLong(o);
  // -1 is both a legal value and the API's failure mark; only a pending error tells them apart.
  if (v == -1 && PyErr_Occurred()) {
    // Only overflow is reworded; a TypeError from a non-integer stays as Python raised it.
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_SetString(PyExc_OverflowError, OUT_OF_RANGE);
    }
    return err();
  }
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
    return raise(PyExc_OverflowError, OUT_OF_RANGE);
  return static_cast<T>(v);
}

}  // namespace

PyObject* import_attr(const char* module, const char* attr) {
  Owned m = Owned::steal(PyImport_ImportModule(module));
  return m ? PyObject_GetAttrString(m.get(), attr) : nullptr;
}

Result<std::string> to_string(PyObject* o) {
  if (!PyUnicode_Check(o)) return detail::downcast_error(o, "str");
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) return err();
  // The explicit length keeps embedded NUL characters: "a\0b" gives three bytes, not one.
  return std::string(s, static_cast<std::size_t>(n));
}

Result<std::int64_t> to_i64(PyObject* o) { return narrow<std::int64_t>(o); }
Result<std::int32_t> to_i32(PyObject* o) { return narrow<std::int32_t>(o); }
Result<std::uint32_t> to_u32(PyObject* o) { return narrow<std::uint32_t>(o); }
Result<std::uint8_t> to_u8(PyObject* o) { return narrow<std::uint8_t>(o); }

Result<std::uint64_t> to_u64(PyObject* o) {
  unsigned long long v = PyLong_AsUnsignedLongLong(o);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) PyErr_SetString(PyExc_OverflowError, OUT_OF_RANGE);
    return err();
  }
  return v;
}

Result<std::size_t> to_size(PyObject* o) {
  // PyLong_AsSize_t takes only a real int, so __index__ has to run first.
  Owned idx = Owned::steal(PyNumber_Index(o));
  if (!idx) return err();
  std::size_t v = PyLong_AsSize_t(idx.get());
  if (v == static_cast<std::size_t>(-1) && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) PyErr_SetString(PyExc_OverflowError, OUT_OF_RANGE);
    return err();
  }
  return v;
}

namespace detail {
// NumPy's bool scalar behaves as a bool everywhere else; it is taken by value.
bool is_bool(PyObject* o) {
  if (PyBool_Check(o)) return true;
  // Matching by type name avoids importing NumPy; the scalar type goes by either name, depending
  // on the release.
  std::string_view name = Py_TYPE(o)->tp_name;
  return name == "numpy.bool_" || name == "numpy.bool";
}

Result<double> to_double(PyObject* o) {
  double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) return err();
  return d;
}

// o must already be a str. The view points into the UTF-8 text cached in that str, so nothing is
// copied.
Result<std::string_view> to_view_slow(PyObject* o) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) return err();
  return std::string_view(s, static_cast<std::size_t>(n));
}
}  // namespace detail

Result<bool> to_bool(PyObject* o) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  // True and False were settled by identity above, so this serves NumPy scalars; an int such as 1
  // is refused.
  if (detail::is_bool(o)) {
    int v = PyObject_IsTrue(o);
    if (v < 0) return err();
    return v != 0;
  }
  return detail::downcast_error(o, "bool");
}

bool Conv<SequenceArg>::accepts(PyObject* o) {
  // A str passes PySequence_Check, so it has to be turned away first.
  if (PyUnicode_Check(o)) return false;
  if (PySequence_Check(o)) return true;
  static PyObject* abc_sequence = nullptr;  // kept for the process once imported
  if (!abc_sequence && !(abc_sequence = import_attr("collections.abc", "Sequence"))) return false;
  // A failed check returns -1, which becomes false here with its error left set.
  return PyObject_IsInstance(o, abc_sequence) > 0;
}

bool Conv<std::filesystem::path>::accepts(PyObject* o) {
  if (PyUnicode_Check(o) || PyBytes_Check(o)) return true;
  static PyObject* fspath = nullptr;
  if (!interned(fspath, "__fspath__")) return false;
  // The lookup is on the type, so an __fspath__ set on the instance alone does not count.
  return _PyType_Lookup(Py_TYPE(o), fspath) != nullptr;
}

Result<PyObject*> to_sequence(PyObject* o) {
  if (PyUnicode_Check(o)) return raise(PyExc_TypeError, "Can't extract `str` to a list");
  if (PySequence_Check(o)) return o;
  static PyObject* abc_sequence = nullptr;  // kept for the process once imported
  if (!abc_sequence && !(abc_sequence = import_attr("collections.abc", "Sequence"))) return err();
  int r = PyObject_IsInstance(o, abc_sequence);
  if (r < 0) return err();
  if (r) return o;
  return detail::downcast_error(o, "Sequence");
}

Result<std::filesystem::path> to_path(PyObject* o) {
  Owned fs = Owned::steal(PyOS_FSPath(o));
  if (!fs) return err();
  // str goes through the file-system encoding, so undecodable bytes survive.
  Owned bytes = PyBytes_Check(fs.get()) ? fs : Owned::steal(PyUnicode_EncodeFSDefault(fs.get()));
  if (!bytes) return err();
  return std::filesystem::path(std::string(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get())));
}

PyObject* path_result(const std::filesystem::path& p) {
  static PyObject* path_class = nullptr;  // kept for the process once imported
  if (!path_class && !(path_class = import_attr("pathlib", "Path"))) return nullptr;
  // Non-UTF-8 bytes survive through the file-system encoding's escapes.
  Owned text = Owned::steal(PyUnicode_DecodeFSDefault(p.c_str()));
  if (!text) return nullptr;
  return PyObject_CallOneArg(path_class, text.get());
}

}  // namespace ombrel::py
