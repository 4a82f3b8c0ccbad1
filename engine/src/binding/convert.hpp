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

// Runs a conversion for the named parameter or property; a failure gets the
// note "while processing '{name}'".
template <class T>
Result<T> noted(Result<T> r, std::string_view name) {
  if (!r) add_note_to_current(std::string("while processing '") + std::string(name) + "'");
  return r;
}

}  // namespace ombrel::py
