#include "engine/src/debug/command_classes.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/enum_class.hpp"
#include "engine/src/binding/property.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/core/siphash.hpp"
#include "engine/src/module/function_docs.hpp"
#include "tools/src/debugger/commands.hpp"
#include "tools/src/debugger/texts.hpp"

namespace ombrel {

namespace {

using py::Args;
using py::Owned;
using py::Result;

struct DebugCommandClass : py::SimpleEnum<DebugCommandClass> {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::DebugCommand);
  static constexpr py::EnumMember members[] = {
      {"Continue", 0}, {"StepInto", 1}, {"StepOver", 2},  {"StepOut", 3},    {"Break", 4},
      {"RemoveBreak", 5}, {"Print", 6}, {"Vars", 7},      {"List", 8},       {"Backtrace", 9},
      {"Repl", 10},    {"Quit", 11},    {"Help", 12},     {"Repeat", 13},    {"Unknown", 14}};

  static PyObject* repr(const py::EnumRecord& r, PyObject*) {
    return py::new_str(fmt::format("DebugCommand.{}", debug_command_name(DebugCommandKind(r.value))));
  }

  static Result<Py_hash_t> hash(const py::EnumRecord& r, PyObject*) {
    char bytes[8] = {};
    bytes[0] = static_cast<char>(r.value);
    return static_cast<Py_hash_t>(siphash13_zero_key(std::string_view(bytes, sizeof bytes)));
  }

  static PyObject* as_int(PyObject* self) noexcept {
    return py::detail::guarded(
        [&]() -> PyObject* { return PyLong_FromLong(py::Class<DebugCommandClass>::record(self).value); });
  }

  static void slots(std::vector<PyType_Slot>& s) {
    s.push_back(py::slot(Py_tp_repr, &py::repr_slot<DebugCommandClass, &repr>));
    s.push_back(py::slot(Py_tp_richcompare, &py::richcompare_slot<DebugCommandClass, &compare_by_value>));
    s.push_back(py::slot(Py_tp_hash, &py::hash_slot<DebugCommandClass, &hash>));
    s.push_back(py::slot(Py_nb_int, &as_int));
    s.push_back(py::slot(Py_nb_index, &as_int));
  }
};

struct ParsedDebugCommandClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::ParsedDebugCommand);
  using Record = ParsedDebugCommand;

  static PyObject* repr(const ParsedDebugCommand& c, PyObject*) { return py::new_str(debug_command_repr(c)); }

  static PyGetSetDef* getset() {
    using namespace py;
    static PyGetSetDef defs[] = {
        field<ParsedDebugCommandClass, &ParsedDebugCommand::kind, kind::Member<DebugCommandClass>>("kind"),
        field<ParsedDebugCommandClass, &ParsedDebugCommand::arg_int, kind::U32>("arg_int"),
        field<ParsedDebugCommandClass, &ParsedDebugCommand::arg_str, kind::Str>("arg_str"),
        {}};
    return defs;
  }

  static void slots(std::vector<PyType_Slot>& s) {
    s.push_back(py::slot(Py_tp_repr, &py::repr_slot<ParsedDebugCommandClass, &repr>));
  }
};

PyObject* parse_command(PyObject*, const Args& a) {
  auto input = py::noted(py::to_string(a[0]), "input");
  if (!input) return nullptr;
  auto o = py::Class<ParsedDebugCommandClass>::create(parse_debug_command(*input));
  return o ? *o : nullptr;
}

PyObject* help(PyObject*) { return py::new_str(debug_help_text()); }
PyObject* header(PyObject*) { return py::new_str(debug_header_text()); }

PyObject* pause(PyObject*, const Args& a) {
  auto line = py::noted(py::to_u32(a[0]), "line");
  if (!line) return nullptr;
  auto col = py::noted(py::to_u32(a[1]), "col");
  if (!col) return nullptr;
  auto snippet = py::noted(py::to_string(a[2]), "snippet");
  if (!snippet) return nullptr;
  return py::new_str(debug_pause_text(*line, *col, *snippet));
}

// A sequence of 2-tuples (str, T), T read by `second`; a failure carries
// the argument's name.
template <class T, class Read>
Result<std::vector<std::pair<std::string, T>>> pairs(PyObject* arg, std::string_view name, Read second) {
  auto failed = [&] {
    py::add_note_to_current(fmt::format("while processing '{}'", name));
    return py::err();
  };
  if (!py::to_sequence(arg)) return failed();
  Owned fast = Owned::steal(PySequence_Fast(arg, "expected a sequence"));
  if (!fast) return failed();
  std::vector<std::pair<std::string, T>> out;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
    if (!PyTuple_Check(item)) {
      (void)py::detail::downcast_error(item, "PyTuple");
      return failed();
    }
    if (PyTuple_GET_SIZE(item) != 2) {
      py::raise(PyExc_ValueError,
                fmt::format("expected tuple of length 2, but got tuple of length {}", PyTuple_GET_SIZE(item)));
      return failed();
    }
    auto first = py::to_string(PyTuple_GET_ITEM(item, 0));
    if (!first) return failed();
    auto value = second(PyTuple_GET_ITEM(item, 1));
    if (!value) return failed();
    out.emplace_back(std::move(*first), std::move(*value));
  }
  return out;
}

PyObject* vars(PyObject*, const Args& a) {
  auto v = pairs<std::string>(a[0], "vars", py::to_string);
  if (!v) return nullptr;
  return py::new_str(debug_vars_text(*v));
}

PyObject* backtrace(PyObject*, const Args& a) {
  auto f = pairs<std::uint64_t>(a[0], "frames", [](PyObject* o) -> Result<std::uint64_t> {
    auto v = py::to_u32(o);
    if (!v) return py::err();
    return *v;
  });
  if (!f) return nullptr;
  return py::new_str(debug_backtrace_text(*f));
}

PyObject* unknown(PyObject*, const Args& a) {
  auto cmd = py::noted(py::to_string(a[0]), "cmd");
  if (!cmd) return nullptr;
  return py::new_str(debug_unknown_command_text(*cmd));
}

constexpr std::string_view input_params[] = {"input"};
constexpr py::Sig parse_sig{"parse_debug_command", input_params, 1};
constexpr std::string_view pause_params[] = {"line", "col", "snippet"};
constexpr py::Sig pause_sig{"format_debug_pause", pause_params, 3};
constexpr std::string_view vars_params[] = {"vars"};
constexpr py::Sig vars_sig{"format_debug_vars", vars_params, 1};
constexpr std::string_view frames_params[] = {"frames"};
constexpr py::Sig frames_sig{"format_debug_backtrace", frames_params, 1};
constexpr std::string_view cmd_params[] = {"cmd"};
constexpr py::Sig cmd_sig{"format_debug_unknown_command", cmd_params, 1};

PyMethodDef defs[] = {
    py::def_function<parse_sig, &parse_command>("parse_debug_command", docs::parse_debug_command),
    py::def_function_noargs<&help>("format_debug_help", docs::format_debug_help),
    py::def_function_noargs<&header>("format_debug_header", docs::format_debug_header),
    py::def_function<pause_sig, &pause>("format_debug_pause", docs::format_debug_pause),
    py::def_function<vars_sig, &vars>("format_debug_vars", docs::format_debug_vars),
    py::def_function<frames_sig, &backtrace>("format_debug_backtrace", docs::format_debug_backtrace),
    py::def_function<cmd_sig, &unknown>("format_debug_unknown_command", docs::format_debug_unknown_command),
};

}  // namespace

int add_debug_command_class(PyObject* module) { return py::Class<DebugCommandClass>::add_to_module(module); }
int add_parsed_debug_command_class(PyObject* module) {
  return py::Class<ParsedDebugCommandClass>::add_to_module(module);
}
int add_debug_text_function(PyObject* module, int which) { return py::add_function(module, &defs[which]); }

}  // namespace ombrel
