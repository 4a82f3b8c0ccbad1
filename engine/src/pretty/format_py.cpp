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

PyObject* text_result(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* format_with(const Config& config, PyObject* source_arg) {
  auto source = py::noted(py::to_string(source_arg), "source");
  if (!source) return nullptr;
  auto out = pretty::format_source(*source, config);
  if (!out) {
    PyErr_SetString(PyExc_RuntimeError, out.error().c_str());
    return nullptr;
  }
  return text_result(*out);
}

// None (or nothing) gives the defaults; a FormatConfig (or subclass) its settings.
Result<Config> config_of(PyObject* arg) {
  if (!arg || arg == Py_None) return Config{};
  auto checked = py::noted(py::Class<FormatConfigClass>::downcast(arg), "config");
  if (!checked) return py::err();
  auto guard = py::Class<FormatConfigClass>::try_borrow(arg);
  if (!guard) return py::err();
  return **guard;
}

// --- FormatConfig ---

constexpr std::string_view config_params[] = {"indent_size", "line_length", "align"};
constexpr py::Sig config_sig{"FormatConfig.__new__", config_params, 0};

Result<Config> make_config(const Args& a) {
  Config c;
  if (a[0]) {
    auto v = py::noted(py::to_size(a[0]), "indent_size");
    if (!v) return py::err();
    c.indent_size = *v;
  }
  if (a[1]) {
    auto v = py::noted(py::to_size(a[1]), "line_length");
    if (!v) return py::err();
    c.line_length = *v;
  }
  if (a[2]) {
    auto v = py::noted(py::to_bool(a[2]), "align");
    if (!v) return py::err();
    c.align = *v;
  }
  return c;
}

PyObject* config_repr(const Config& c, PyObject*) {
  std::string s = fmt::format("FormatConfig(indent_size={}, line_length={}, align={})", c.indent_size, c.line_length,
                              c.align ? "True" : "False");
  return text_result(s);
}

constexpr std::string_view toml_params[] = {"text"};
constexpr py::Sig toml_sig{"from_toml_section", toml_params, 1};

PyObject* from_toml_section(PyObject*, const Args& a) {
  auto text = py::noted(py::to_string(a[0]), "text");
  if (!text) return nullptr;
  auto config = pretty::format_config_from_toml(*text);
  if (!config) {
    PyErr_SetString(PyExc_ValueError, config.error().c_str());
    return nullptr;
  }
  auto o = py::Class<FormatConfigClass>::create(std::move(*config));
  return o ? *o : nullptr;
}

// --- Formatter and format_code ---

constexpr std::string_view formatter_params[] = {"config"};
constexpr py::Sig formatter_sig{"Formatter.__new__", formatter_params, 0};

Result<FormatterClass::Record> make_formatter(const Args& a) {
  auto config = config_of(a[0]);
  if (!config) return py::err();
  return FormatterClass::Record{*config};
}

constexpr std::string_view format_params[] = {"source"};
constexpr py::Sig format_sig{"Formatter.format", format_params, 1};

PyObject* format_method(const FormatterClass::Record& r, PyObject*, const Args& a) {
  return format_with(r.config, a[0]);
}

constexpr std::string_view format_code_params[] = {"source", "config"};
constexpr py::Sig format_code_sig{"format_code", format_code_params, 1};

PyObject* format_code(PyObject*, const Args& a) {
  // A bad source is named before a bad config.
  if (!PyUnicode_Check(a[0])) return format_with(Config{}, a[0]);
  auto config = config_of(a[1]);
  if (!config) return nullptr;
  return format_with(*config, a[0]);
}

PyMethodDef format_code_def =
    py::def_function<format_code_sig, &format_code>("format_code", docs::format_code);

}  // namespace

PyMethodDef* FormatConfigClass::methods() {
  static PyMethodDef defs[] = {
      {"from_toml_section",
       reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&py::function<toml_sig, &from_toml_section>)),
       METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "from_toml_section(text)\n--\n\n"},
      {}};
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
  s.push_back({Py_tp_new, reinterpret_cast<void*>(&py::constructor<FormatConfigClass, config_sig, &make_config>)});
  s.push_back(py::slot(Py_tp_repr, &py::repr_slot<FormatConfigClass, &config_repr>));
}

PyMethodDef* FormatterClass::methods() {
  static PyMethodDef defs[] = {
      py::def<FormatterClass, format_sig, &format_method>("format", "format($self, source)\n--\n\n"), {}};
  return defs;
}

void FormatterClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back({Py_tp_new, reinterpret_cast<void*>(&py::constructor<FormatterClass, formatter_sig, &make_formatter>)});
}

int add_format_code(PyObject* module) { return py::add_function(module, &format_code_def); }

}  // namespace ombrel
