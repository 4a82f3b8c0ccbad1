/*
 * Exposes the linter to Python as a Severity enum, a Diagnostic result, a LintConfig of settings
 * and the function lint_code. A call to lint_code copies the settings, runs lint_run on the source
 * and wraps each resulting LintDiagnostic in a Python object, collected in a list. Reading a
 * diagnostic's severity makes a fresh Severity object, which is why severities compare and hash by
 * number. The add_ functions at the end put the classes and the function on a module.
 */
#include "engine/src/linter/lint_classes.hpp"

#include <climits>
#include <cstring>
#include <fmt/format.h>

#include "engine/src/binding/enum_class.hpp"
#include "engine/src/binding/property.hpp"
#include "engine/src/binding/slots.hpp"
#include "core/src/support/siphash.hpp"
#include "engine/src/binding/function_docs.hpp"
#include "tools/src/linter/driver.hpp"

namespace ombrel {

namespace {

using py::Args;
using py::Owned;
using py::Result;

// --- Severity ------------------------------------------------------------------

struct SeverityClass : py::SimpleEnum<SeverityClass> {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::Severity);
  // These numbers are cast to and from the C++ Severity without a check, so they must match its
  // enumerators.
  static constexpr py::EnumMember members[] = {{"Error", 0}, {"Warning", 1}, {"Info", 2}, {"Hint", 3}};

  static Severity severity(const py::EnumRecord& r) { return static_cast<Severity>(r.value); }

  static PyObject* repr(const py::EnumRecord& r, PyObject*) {
    return py::new_str(fmt::format("Severity.{}", severity_name(severity(r))));
  }

  // Compares by number with another Severity or with an integer; ordering is not offered.
  static PyObject* richcompare(const py::EnumRecord& r, PyObject*, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) return py::not_implemented();
    long theirs = 0;
    if (py::Class<SeverityClass>::check(other)) {
      theirs = py::Class<SeverityClass>::record(other).value;
    } else {
      // Anything Python reads as a C long compares by that number.
      theirs = PyLong_AsLong(other);
      // -1 is both a legal number and PyLong_AsLong's error mark, so the error state decides. A
      // real -1 goes on and equals no member; a value that cannot be read, such as a str, has its
      // error cleared and Python tries the other operand.
      if (theirs == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return py::not_implemented();
      }
    }
    // One expression serves both operators: for Warning (1) != 2 the numbers differ (false) and
    // the operator is not == (false), and false == false gives True.
    return PyBool_FromLong((theirs == r.value) == (op == Py_EQ));
  }

  // Depends on the number alone, so the separate objects NewSeverity makes for one severity find
  // the same dict entry.
  static Result<Py_hash_t> hash(const py::EnumRecord& r, PyObject*) {
    char bytes[8] = {};
    bytes[0] = static_cast<char>(r.value);  // the number as 8 bytes, little-endian
    // The length is passed explicitly because the buffer contains zero bytes, which would end a C
    // string early.
    return static_cast<Py_hash_t>(siphash13_zero_key(std::string_view(bytes, sizeof bytes)));
  }

  // Takes the text from severity_name, as repr does, and not from the `members` table; a renamed
  // member has to change in both places.
  static PyObject* name(const py::EnumRecord& r, PyObject*) {
    return py::new_str(severity_name(severity(r)));
  }

  static PyGetSetDef* getset() {
    static PyGetSetDef defs[] = {py::computed<SeverityClass, &name>("name"), {}};
    return defs;
  }

  static void slots(std::vector<PyType_Slot>& s) {
    s.push_back(py::slot<Py_tp_repr, SeverityClass, &repr>());
    s.push_back(py::slot<Py_tp_richcompare, SeverityClass, &richcompare>());
    s.push_back(py::slot<Py_tp_hash, SeverityClass, &hash>());
    s.push_back(py::slot<Py_nb_int, SeverityClass, &as_int>());
  }
};

// A new Severity object on every read, equal to the member of its number.
struct NewSeverity {
  static PyObject* read(Severity s) {
    // The new reference goes to the caller; a failed creation becomes the null return Python
    // expects of a getter.
    auto o = py::Class<SeverityClass>::create(py::EnumRecord{static_cast<std::uint8_t>(s)});
    return o ? *o : nullptr;
  }
};

struct LineText {
  // A diagnostic without a source line holds a null pointer here and reads as None.
  static PyObject* read(const SharedLine& s) { return s ? py::new_str(*s) : py::none(); }
};

struct HasText {
  // Tests presence, not length: a suggestion that is an empty string still gives True.
  static PyObject* read(const std::optional<std::string>& s) { return PyBool_FromLong(s.has_value()); }
};

// --- Diagnostic ----------------------------------------------------------------

struct DiagnosticClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::Diagnostic);
  using Record = LintDiagnostic;

  static PyObject* repr(const LintDiagnostic& d, PyObject*) {
    return py::new_str(fmt::format("Diagnostic({}, {}:{})", d.code, d.line, d.column));
  }

  static PyObject* str(const LintDiagnostic& d, PyObject*) {
    std::string location = d.end_line && d.end_column
                               ? fmt::format("{}:{}-{}:{}", d.line, d.column, *d.end_line, *d.end_column)
                               : fmt::format("{}:{}", d.line, d.column);
    return py::new_str(fmt::format("{}: {} [{}]: {}", location, severity_word(d.severity), d.code, d.message));
  }

  static PyGetSetDef* getset() {
    using namespace py;
    // Fields carry no Writable mark, unlike those of LintConfig. `suggestion` is bound twice, once
    // for its text and once as a flag.
    static PyGetSetDef defs[] = {
        field<DiagnosticClass, &LintDiagnostic::code, kind::Str>("code"),
        field<DiagnosticClass, &LintDiagnostic::message, kind::Str>("message"),
        field<DiagnosticClass, &LintDiagnostic::severity, NewSeverity>("severity"),
        field<DiagnosticClass, &LintDiagnostic::line, kind::Size>("line"),
        field<DiagnosticClass, &LintDiagnostic::column, kind::Size>("column"),
        field<DiagnosticClass, &LintDiagnostic::end_line, kind::OptSize>("end_line"),
        field<DiagnosticClass, &LintDiagnostic::end_column, kind::OptSize>("end_column"),
        field<DiagnosticClass, &LintDiagnostic::source_line, LineText>("source_line"),
        field<DiagnosticClass, &LintDiagnostic::suggestion, kind::OptStr>("suggestion"),
        field<DiagnosticClass, &LintDiagnostic::suggestion, HasText>("has_suggestion"),
        {}};
    return defs;
  }

  // Adds no constructor, unlike LintConfigClass; lint_code makes the instances from finished
  // LintDiagnostic values.
  static void slots(std::vector<PyType_Slot>& s) {
    s.push_back(py::slot<Py_tp_repr, DiagnosticClass, &repr>());
    s.push_back(py::slot<Py_tp_str, DiagnosticClass, &str>());
  }
};

// --- LintConfig ----------------------------------------------------------------

struct LintConfigClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::LintConfig);
  using Record = LintConfig;

  static Result<LintConfig> make(const Args& a) {
    // Starts from the struct's own defaults; each field's current value is then the default for
    // its argument, so the defaults are kept in one place.
    LintConfig c;
    // The order of this array is the order of arguments 0 to 4; moving an entry changes what
    // positional callers set.
    bool* flags[] = {&c.check_syntax, &c.check_style, &c.check_semantic, &c.check_ir, &c.check_names};
    for (std::size_t i = 0; i < 5; ++i) {
      auto v = a.as<bool>(i, *flags[i]);
      if (!v) return py::err();
      *flags[i] = *v;
    }
    std::uint64_t* limits[] = {&c.max_nesting_depth, &c.max_cyclomatic_complexity, &c.max_function_length,
                               &c.max_parameters};
    // The limits follow the five flags, so i = 2 reads argument 7 into max_function_length. A flag
    // added above must shift this offset too.
    for (std::size_t i = 0; i < 4; ++i) {
      auto v = a.as<py::Index>(5 + i, *limits[i]);
      if (!v) return py::err();
      *limits[i] = *v;
    }
    return c;
  }

  static PyObject* repr(const LintConfig& c, PyObject*) {
    // Some labels are shorter than the attributes they show: max_nesting is max_nesting_depth, and
    // max_params is max_parameters.
    return py::new_str(fmt::format(
        "LintConfig(syntax={}, style={}, semantic={}, ir={}, names={}, max_nesting={}, max_complexity={}, "
        "max_length={}, max_params={})",
        c.check_syntax, c.check_style, c.check_semantic, c.check_ir, c.check_names, c.max_nesting_depth,
        c.max_cyclomatic_complexity, c.max_function_length, c.max_parameters));
  }

  static PyGetSetDef* getset() {
    using namespace py;
    // Writable lets Python change a setting after construction. lint_code copies the record on
    // each call, so a change counts from the next call on.
    static PyGetSetDef defs[] = {
        field<LintConfigClass, &LintConfig::check_syntax, kind::Bool, Writable>("check_syntax"),
        field<LintConfigClass, &LintConfig::check_style, kind::Bool, Writable>("check_style"),
        field<LintConfigClass, &LintConfig::check_semantic, kind::Bool, Writable>("check_semantic"),
        field<LintConfigClass, &LintConfig::check_ir, kind::Bool, Writable>("check_ir"),
        field<LintConfigClass, &LintConfig::check_names, kind::Bool, Writable>("check_names"),
        field<LintConfigClass, &LintConfig::max_nesting_depth, kind::Size, Writable>("max_nesting_depth"),
        field<LintConfigClass, &LintConfig::max_cyclomatic_complexity, kind::Size, Writable>(
            "max_cyclomatic_complexity"),
        field<LintConfigClass, &LintConfig::max_function_length, kind::Size, Writable>("max_function_length"),
        field<LintConfigClass, &LintConfig::max_parameters, kind::Size, Writable>("max_parameters"),
        {}};
    return defs;
  }

  static void slots(std::vector<PyType_Slot>& s) {
    s.push_back(py::slot(Py_tp_new, &py::constructor<LintConfigClass, &make>));
    s.push_back(py::slot<Py_tp_repr, LintConfigClass, &repr>());
  }
};

// --- lint_code -----------------------------------------------------------------

PyObject* lint_code(PyObject*, const Args& a) {
  auto source = a.as<std::string>(0);
  if (!source) return nullptr;
  LintConfig config;
  // Two levels of result: a failed conversion ends the call with its error, while an empty value
  // means no config was given and the defaults stand.
  auto given = a.opt<py::Of<LintConfigClass>>(1);
  if (!given) return nullptr;
  if (*given) {
    auto borrowed = py::Class<LintConfigClass>::try_borrow(**given);
    if (!borrowed) return nullptr;
    // Copies the settings, so the borrow ends with this block and is not held while the linter
    // runs.
    config = **borrowed;
  }
  LintRun run = lint_run(*source, config, {.analysis = true});
  Owned list = Owned::steal(PyList_New(0));
  if (!list) return nullptr;
  // Taken by non-const reference because each diagnostic is moved into its Python object; `run` is
  // not read afterwards.
  for (LintDiagnostic& d : run.diagnostics) {
    auto o = py::Class<DiagnosticClass>::create(std::move(d));
    if (!o) return nullptr;
    // PyList_Append takes its own reference, so `item` must drop the one from creation or every
    // diagnostic would leak.
    Owned item = Owned::steal(*o);
    if (PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  // Hands the list's reference to the caller. On the early returns above, `list` frees the partly
  // filled list instead.
  return list.release();
}

// Lives at namespace scope because the Python function made from it keeps a pointer to this
// definition.
PyMethodDef lint_code_def = py::function<docs::lint_code, &lint_code>();

}  // namespace

// These wrappers are the only way in from outside, as the classes sit in the unnamed namespace;
// each passes the helper's int status on unchanged.
int add_severity_class(PyObject* module) { return py::Class<SeverityClass>::add_to_module(module); }
int add_diagnostic_class(PyObject* module) { return py::Class<DiagnosticClass>::add_to_module(module); }
int add_lint_config_class(PyObject* module) { return py::Class<LintConfigClass>::add_to_module(module); }
int add_lint_code(PyObject* module) { return py::add_function(module, &lint_code_def); }

}  // namespace ombrel
