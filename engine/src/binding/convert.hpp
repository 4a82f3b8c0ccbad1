// Conversions between Python objects and record fields, shared by arguments
// and field properties. Failures set a Python error (TypeError in the
// downcast form, OverflowError for integers out of range).
#pragma once

#include <Python.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/binding/py.hpp"

namespace ombrel::py {

namespace detail {
std::unexpected<ErrSet> downcast_error(PyObject* o, std::string_view class_name);
}

Result<std::string> to_string(PyObject* o);
Result<std::int64_t> to_i64(PyObject* o);
Result<std::int32_t> to_i32(PyObject* o);
Result<std::uint32_t> to_u32(PyObject* o);
Result<std::uint8_t> to_u8(PyObject* o);
Result<std::uint64_t> to_u64(PyObject* o);
Result<std::size_t> to_size(PyObject* o);
Result<bool> to_bool(PyObject* o);

// A list-typed parameter: a sequence (or collections.abc.Sequence), not a str.
Result<PyObject*> to_sequence(PyObject* o);

// A file-system path argument: str, bytes or an os.PathLike object.
Result<std::filesystem::path> to_path(PyObject* o);

// An attribute of a module, importing it: a new reference, or nullptr with
// the error set.
PyObject* import_attr(const char* module, const char* attr);

// A directory result as a pathlib.Path.
PyObject* path_result(const std::filesystem::path& p);

// What an argument converts to, by the type named: Conv<T>::accepts(o)
// tells whether o is of a type the conversion takes (a wrong type is the
// caller's error to word; false with an error set when the test itself
// failed), convert(o) does the rest (an integer out of range, a str that
// cannot be encoded) and `expected(o)` names what was expected, as Python
// names it.
template <class T>
struct Conv;

namespace detail {
inline bool is_integer(PyObject* o) { return PyLong_Check(o) || PyIndex_Check(o); }
template <class T, Result<T> (*F)(PyObject*), bool (*Accepts)(PyObject*), const char* Name>
struct Simple {
  using type = T;
  static bool accepts(PyObject* o) { return Accepts(o); }
  static Result<T> convert(PyObject* o) { return F(o); }
  static std::string_view expected(PyObject*) { return Name; }
};
inline constexpr char int_name[] = "int";
inline constexpr char str_name[] = "str";
inline constexpr char bool_name[] = "bool";
inline constexpr char float_name[] = "float";
inline bool is_str(PyObject* o) { return PyUnicode_Check(o); }
bool is_bool(PyObject* o);
inline bool is_real(PyObject* o) {
  if (PyFloat_Check(o) || PyLong_Check(o)) return true;
  PyNumberMethods* n = Py_TYPE(o)->tp_as_number;
  return n && (n->nb_float || n->nb_index);
}
Result<double> to_double(PyObject* o);
Result<std::string_view> to_view_slow(PyObject* o);
// Names are read on every call of some methods: the usual ASCII str inline.
inline Result<std::string_view> to_view(PyObject* o) {
  if (PyUnicode_IS_COMPACT_ASCII(o))
    return std::string_view(static_cast<const char*>(PyUnicode_DATA(o)),
                            std::size_t(PyUnicode_GET_LENGTH(o)));
  return to_view_slow(o);
}
}  // namespace detail

template <>
struct Conv<std::string> : detail::Simple<std::string, to_string, detail::is_str, detail::str_name> {};
// The str's own UTF-8 text, valid while the argument lives (the call).
template <>
struct Conv<std::string_view>
    : detail::Simple<std::string_view, detail::to_view, detail::is_str, detail::str_name> {};
template <>
struct Conv<std::int64_t> : detail::Simple<std::int64_t, to_i64, detail::is_integer, detail::int_name> {};
template <>
struct Conv<std::int32_t> : detail::Simple<std::int32_t, to_i32, detail::is_integer, detail::int_name> {};
template <>
struct Conv<std::uint32_t> : detail::Simple<std::uint32_t, to_u32, detail::is_integer, detail::int_name> {};
template <>
struct Conv<std::uint8_t> : detail::Simple<std::uint8_t, to_u8, detail::is_integer, detail::int_name> {};
template <>
struct Conv<std::uint64_t> : detail::Simple<std::uint64_t, to_u64, detail::is_integer, detail::int_name> {};
template <>
struct Conv<bool> : detail::Simple<bool, to_bool, detail::is_bool, detail::bool_name> {};
template <>
struct Conv<double> : detail::Simple<double, detail::to_double, detail::is_real, detail::float_name> {};
// An index or size: any integer, through __index__.
struct Index {};
template <>
struct Conv<Index> : detail::Simple<std::size_t, to_size, detail::is_integer, detail::int_name> {};

// An object of a Python type given by its check: the object itself (borrowed).
template <int (*Check)(PyObject*), const char* Name>
struct Checked {};
template <int (*Check)(PyObject*), const char* Name>
struct Conv<Checked<Check, Name>> {
  using type = PyObject*;
  static bool accepts(PyObject* o) { return Check(o); }
  static Result<PyObject*> convert(PyObject* o) { return o; }
  static std::string_view expected(PyObject*) { return Name; }
};
namespace detail {
inline constexpr char dict_name[] = "dict";
inline constexpr char list_name[] = "list";
inline constexpr char tuple_name[] = "tuple";
inline constexpr char bytes_name[] = "bytes";
inline int check_dict(PyObject* o) { return PyDict_Check(o); }
inline int check_list(PyObject* o) { return PyList_Check(o); }
inline int check_tuple(PyObject* o) { return PyTuple_Check(o); }
inline int check_bytes(PyObject* o) { return PyBytes_Check(o); }
inline int check_str(PyObject* o) { return PyUnicode_Check(o); }
}  // namespace detail
using DictArg = Checked<detail::check_dict, detail::dict_name>;
using ListArg = Checked<detail::check_list, detail::list_name>;
using TupleArg = Checked<detail::check_tuple, detail::tuple_name>;
using BytesArg = Checked<detail::check_bytes, detail::bytes_name>;
using StrArg = Checked<detail::check_str, detail::str_name>;

// A list-typed parameter: a sequence (or collections.abc.Sequence) other than a str.
struct SequenceArg {};
template <>
struct Conv<SequenceArg> {
  using type = PyObject*;
  static bool accepts(PyObject* o);
  static Result<PyObject*> convert(PyObject* o) { return o; }
  static std::string_view expected(PyObject* o) {
    return PyUnicode_Check(o) ? "Sequence other than str" : "Sequence";
  }
};

// A file-system path: str, bytes or an os.PathLike object.
template <>
struct Conv<std::filesystem::path> {
  using type = std::filesystem::path;
  static bool accepts(PyObject* o);
  static Result<std::filesystem::path> convert(PyObject* o) { return to_path(o); }
  static std::string_view expected(PyObject*) { return "str, bytes or os.PathLike"; }
};

// Runs a conversion for the named parameter or property; a failure gets the
// note "while processing '{name}'".
template <class T>
Result<T> noted(Result<T> r, std::string_view name) {
  if (!r) add_note_to_current(std::string("while processing '") + std::string(name) + "'");
  return r;
}

}  // namespace ombrel::py
