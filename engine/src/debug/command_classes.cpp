/*
 * Exposes the debugger's command parser and text formatters to Python. The wrappers share one
 * path: convert the arguments in order, return nullptr with the Python error set at the first bad
 * one, then pass plain C++ values to the debugger library and wrap its result as a new Python
 * object. Two classes carry parsed commands, the enum for the kind and a record for the kind with
 * its arguments. The functions sit in one table and are registered by index.
 */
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
#include "core/src/support/siphash.hpp"
#include "engine/src/binding/function_docs.hpp"
#include "tools/src/debugger/commands.hpp"
#include "tools/src/debugger/texts.hpp"

namespace ombrel {

namespace {

using py::Args;
using py::Owned;
using py::Result;

struct DebugCommandClass : py::SimpleEnum<DebugCommandClass> {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::DebugCommand);
  // The numbers must agree with DebugCommandKind, since repr casts a member's value straight to
  // that type to find its name.
  static constexpr py::EnumMember members[] = {
      {"Continue", 0}, {"StepInto", 1}, {"StepOver", 2},  {"StepOut", 3},    {"Break", 4},
      {"RemoveBreak", 5}, {"Print", 6}, {"Vars", 7},      {"List", 8},       {"Backtrace", 9},
      {"Repl", 10},    {"Quit", 11},    {"Help", 12},     {"Repeat", 13},    {"Unknown", 14}};

  static PyObject* repr(const py::EnumRecord& r, PyObject*) {
    return py::new_str(fmt::format("DebugCommand.{}", debug_command_name(DebugCommandKind(r.value))));
  }

  // Hashes the value as eight bytes, the value first and zeros after it: member 3 gives 03 00 00
  // 00 00 00 00 00. Members that compare equal by value therefore hash alike, as dicts and sets
  // require.
  static Result<Py_hash_t> hash(const py::EnumRecord& r, PyObject*) {
    char bytes[8] = {};
    bytes[0] = static_cast<char>(r.value);
    return static_cast<Py_hash_t>(siphash13_zero_key(std::string_view(bytes, sizeof bytes)));
  }

  static void slots(std::vector<PyType_Slot>& s) {
    s.push_back(py::slot<Py_tp_repr, DebugCommandClass, &repr>());
    s.push_back(py::slot<Py_tp_richcompare, DebugCommandClass, &compare_by_value>());
    // Python makes a type unhashable when it defines comparison without a hash, so this slot has
    // to accompany the one above.
    s.push_back(py::slot<Py_tp_hash, DebugCommandClass, &hash>());
    s.push_back(py::slot<Py_nb_int, DebugCommandClass, &as_int>());
    // With the index slot a member also works where Python wants an integer, such as a list
    // subscript.
    s.push_back(py::slot<Py_nb_index, DebugCommandClass, &as_int>());
  }
};

struct ParsedDebugCommandClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::ParsedDebugCommand);
  using Record = ParsedDebugCommand;

  static PyObject* repr(const ParsedDebugCommand& c, PyObject*) { return py::new_str(debug_command_repr(c)); }

  static PyGetSetDef* getset() {
    using namespace py;
    // The array is static because the type's descriptors keep pointers into it. The empty last
    // entry marks its end.
    static PyGetSetDef defs[] = {
        field<ParsedDebugCommandClass, &ParsedDebugCommand::kind, kind::Member<DebugCommandClass>>("kind"),
        field<ParsedDebugCommandClass, &ParsedDebugCommand::arg_int, kind::U32>("arg_int"),
        field<ParsedDebugCommandClass, &ParsedDebugCommand::arg_str, kind::Str>("arg_str"),
        {}};
    return defs;
  }

  static void slots(std::vector<PyType_Slot>& s) {
    s.push_back(py::slot<Py_tp_repr, ParsedDebugCommandClass, &repr>());
  }
};

PyObject* parse_command(PyObject*, const Args& a) {
  auto input = a.as<std::string>(0);
  if (!input) return nullptr;
  auto o = py::Class<ParsedDebugCommandClass>::create(parse_debug_command(*input));
  return o ? *o : nullptr;
}

PyObject* help(PyObject*) { return py::new_str(debug_help_text()); }
PyObject* header(PyObject*) { return py::new_str(debug_header_text()); }

PyObject* pause(PyObject*, const Args& a) {
  auto line = a.as<std::uint32_t>(0);
  if (!line) return nullptr;
  auto col = a.as<std::uint32_t>(1);
  if (!col) return nullptr;
  auto snippet = a.as<std::string>(2);
  if (!snippet) return nullptr;
  return py::new_str(debug_pause_text(*line, *col, *snippet));
}

// Argument 0, a sequence of 2-tuples (str, T), T read by `second`; a
// failure carries the argument's name.
template <class T, class Read>
Result<std::vector<std::pair<std::string, T>>> pairs(const Args& a, Read second) {
  // Call this only with a Python error already set: it adds the argument to that error and does
  // not raise one itself.
  auto failed = [&] {
    a.note(0);
    return py::err();
  };
  auto arg = a.as<py::SequenceArg>(0);
  if (!arg) return py::err();
  // Lists and tuples come back as they are, while other iterables are copied into a list. `fast`
  // must outlive the loop, whose items are borrowed from it.
  Owned fast = Owned::steal(PySequence_Fast(*arg, "expected a sequence"));
  if (!fast) return failed();
  std::vector<std::pair<std::string, T>> out;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
    // The type check has to come first, since the tuple macros below do no checking of their own.
    if (!PyTuple_Check(item)) {
      (void)py::detail::downcast_error(item, "tuple");
      return failed();
    }
    // An exact length is required: ("x", 1, 2) raises ValueError with "got tuple of length 3". One
    // bad item fails the whole call, and an empty sequence gives an empty vector.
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
  auto v = pairs<std::string>(a, py::to_string);
  if (!v) return nullptr;
  return py::new_str(debug_vars_text(*v));
}

PyObject* backtrace(PyObject*, const Args& a) {
  // The formatter takes 64-bit numbers, but only 32-bit input is accepted, so 4294967296 is an
  // error rather than a large value.
  auto f = pairs<std::uint64_t>(a, [](PyObject* o) -> Result<std::uint64_t> {
    auto v = py::to_u32(o);
    if (!v) return py::err();
    return *v;
  });
  if (!f) return nullptr;
  return py::new_str(debug_backtrace_text(*f));
}

PyObject* unknown(PyObject*, const Args& a) {
  auto cmd = a.as<std::string>(0);
  if (!cmd) return nullptr;
  return py::new_str(debug_unknown_command_text(*cmd));
}

// The order is a contract with the callers of add_debug_text_function, who pick an entry by
// number; insert in the middle and the later numbers shift. The table has static storage because
// Python function objects keep a pointer to their definition.
PyMethodDef defs[] = {
    py::function<docs::parse_debug_command, &parse_command>(),
    py::function<docs::format_debug_help, &help>(),
    py::function<docs::format_debug_header, &header>(),
    py::function<docs::format_debug_pause, &pause>(),
    py::function<docs::format_debug_vars, &vars>(),
    py::function<docs::format_debug_backtrace, &backtrace>(),
    py::function<docs::format_debug_unknown_command, &unknown>(),
};

}  // namespace

int add_debug_command_class(PyObject* module) { return py::Class<DebugCommandClass>::add_to_module(module); }
int add_parsed_debug_command_class(PyObject* module) {
  return py::Class<ParsedDebugCommandClass>::add_to_module(module);
}
// `which` indexes the table directly and must be 0 to 6; 3, for example, registers the pause
// formatter.
int add_debug_text_function(PyObject* module, int which) { return py::add_function(module, &defs[which]); }

}  // namespace ombrel
