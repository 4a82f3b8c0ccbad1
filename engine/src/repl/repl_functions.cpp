#include "engine/src/repl/repl_functions.hpp"

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/module/function_docs.hpp"
#include "tools/src/repl/repl_helpers.hpp"

namespace ombrel {

namespace {

using py::Args;

PyObject* should_continue(PyObject*, const Args& a) {
  auto text = py::noted(py::to_string(a[0]), "text");
  if (!text) return nullptr;
  return PyBool_FromLong(should_continue_multiline(*text));
}

PyObject* preprocess(PyObject*, const Args& a) {
  auto code = py::noted(py::to_string(a[0]), "code");
  if (!code) return nullptr;
  return py::new_str(preprocess_multiline(*code));
}

PyObject* optional_str(const std::optional<std::string>& s) { return s ? py::new_str(*s) : py::none(); }

PyObject* repl_command(PyObject*, const Args& a) {
  auto command = py::noted(py::to_string(a[0]), "command");
  if (!command) return nullptr;
  ReplCommand c = parse_repl_command(*command);
  py::Owned name = py::Owned::steal(optional_str(c.name));
  py::Owned args = py::Owned::steal(optional_str(c.args));
  return PyTuple_Pack(2, name.get(), args.get());
}

PyObject* exit_message(PyObject*, const Args& a) {
  auto reason = py::noted(py::to_string(a[0]), "reason");
  if (!reason) return nullptr;
  return py::new_str(repl_exit_message(*reason));
}

constexpr std::string_view text_params[] = {"text"};
constexpr py::Sig continue_sig{"should_continue_multiline", text_params, 1};
constexpr std::string_view code_params[] = {"code"};
constexpr py::Sig preprocess_sig{"preprocess_multiline", code_params, 1};
constexpr std::string_view command_params[] = {"command"};
constexpr py::Sig command_sig{"parse_repl_command", command_params, 1};
constexpr std::string_view reason_params[] = {"reason"};
constexpr py::Sig reason_sig{"repl_exit_message", reason_params, 1};

PyMethodDef defs[] = {
    py::def_function<continue_sig, &should_continue>("should_continue_multiline", docs::should_continue_multiline),
    py::def_function<preprocess_sig, &preprocess>("preprocess_multiline", docs::preprocess_multiline),
    py::def_function<command_sig, &repl_command>("parse_repl_command", docs::parse_repl_command),
    py::def_function<reason_sig, &exit_message>("repl_exit_message", docs::repl_exit_message),
};

}  // namespace

int add_repl_function(PyObject* module, int which) { return py::add_function(module, &defs[which]); }

}  // namespace ombrel
