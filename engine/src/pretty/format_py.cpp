/*
 * Formatter.format and format_code both end in format_with, where the source string is converted,
 * formatted and turned back into a Python string. Settings travel by value: a FormatConfig is
 * built from arguments or from a TOML section, and config_of copies it out, so a Formatter keeps
 * the settings it was created with while format_code reads them afresh on each call. Failures come
 * back as null or an error result with the Python exception already set.
 */
#include "engine/src/pretty/format_py.hpp"

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/property.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/binding/function_docs.hpp"
#include "tools/src/pretty/config.hpp"

namespace ombrel {

using py::Args;
using py::Result;
using Config = pretty::FormatConfig;

namespace {

// The explicit length keeps embedded null characters; bytes that are not valid UTF-8 give null
// with a Python exception set.
PyObject* text_result(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Formats argument 0, the source.
PyObject* format_with(const Config& config, const Args& a) {
  auto source = a.as<std::string>(0);
  if (!source) return nullptr;
  auto out = pretty::format_source(*source, config);
  // The formatter reports failure as a value, not as a Python exception, so its message is raised
  // here as RuntimeError.
  if (!out) {
    PyErr_SetString(PyExc_RuntimeError, out.error().c_str());
    return nullptr;
  }
  return text_result(*out);
}

// Argument i: None (or nothing) gives the defaults; a FormatConfig (or
// subclass) its settings.
Result<Config> config_of(const Args& a, std::size_t i) {
  auto arg = a.opt<py::Of<FormatConfigClass>>(i);
  if (!arg) return py::err();
  if (!*arg) return Config{};
  // The guard must outlive the copy made by the return statement below.
  auto guard = py::Class<FormatConfigClass>::try_borrow(**arg);
  if (!guard) return py::err();
  return **guard;
}

// --- FormatConfig ---

Result<Config> make_config(const Args& a) {
  // A default Config supplies the fallback for each argument left out, so FormatConfig(2) changes
  // indent_size alone. The fields are assigned only after all three conversions succeed.
  Config c;
  auto indent_size = a.as<py::Index>(0, c.indent_size);
  if (!indent_size) return py::err();
  auto line_length = a.as<py::Index>(1, c.line_length);
  if (!line_length) return py::err();
  auto align = a.as<bool>(2, c.align);
  if (!align) return py::err();
  c.indent_size = *indent_size, c.line_length = *line_length, c.align = *align;
  return c;
}

PyObject* config_repr(const Config& c, PyObject*) {
  std::string s = fmt::format("FormatConfig(indent_size={}, line_length={}, align={})", c.indent_size, c.line_length,
                              c.align ? "True" : "False");
  return text_result(s);
}

PyObject* from_toml_section(const Args& a) {
  auto text = a.as<std::string>(0);
  if (!text) return nullptr;
  auto config = pretty::format_config_from_toml(*text);
  // Text that can't be read as settings is a ValueError, unlike a formatting failure.
  if (!config) {
    PyErr_SetString(PyExc_ValueError, config.error().c_str());
    return nullptr;
  }
  auto o = py::Class<FormatConfigClass>::create(std::move(*config));
  return o ? *o : nullptr;
}

// --- Formatter and format_code ---

Result<FormatterClass::Record> make_formatter(const Args& a) {
  auto config = config_of(a, 0);
  if (!config) return py::err();
  return FormatterClass::Record{*config};
}

PyObject* format_method(const FormatterClass::Record& r, PyObject*, const Args& a) {
  return format_with(r.config, a);
}

PyObject* format_code(PyObject*, const Args& a) {
  // A bad source is named before a bad config.
  if (!PyUnicode_Check(a[0])) return format_with(Config{}, a);
  auto config = config_of(a, 1);
  if (!config) return nullptr;
  return format_with(*config, a);
}

PyMethodDef format_code_def = py::function<docs::format_code, &format_code>();

}  // namespace

PyMethodDef* FormatConfigClass::methods() {
  // Static because the Python type keeps pointers into this table after the call returns; the
  // empty entry ends it.
  static PyMethodDef defs[] = {
      py::static_method<FormatConfigClass, "from_toml_section(text)", &from_toml_section>(), {}};
  return defs;
}

PyGetSetDef* FormatConfigClass::getset() {
  using namespace py::kind;
  static PyGetSetDef defs[] = {
      py::field<FormatConfigClass, &Config::indent_size, Size, py::Writable>("indent_size"),
      py::field<FormatConfigClass, &Config::line_length, Size, py::Writable>("line_length"),
      py::field<FormatConfigClass, &Config::align, Bool, py::Writable>("align"),
      {}};
  return defs;
}

void FormatConfigClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<FormatConfigClass, &make_config>));
  s.push_back(py::slot<Py_tp_repr, FormatConfigClass, &config_repr>());
}

PyMethodDef* FormatterClass::methods() {
  static PyMethodDef defs[] = {py::method<FormatterClass, "format(source)", &format_method>(), {}};
  return defs;
}

void FormatterClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<FormatterClass, &make_formatter>));
}

int add_format_code(PyObject* module) { return py::add_function(module, &format_code_def); }

}  // namespace ombrel
