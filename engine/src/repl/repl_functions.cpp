/*
 * Exposes four REPL text helpers to Python as module functions. Each wrapper converts its one
 * argument to a std::string, returns nullptr if that conversion fails, and turns the helper's
 * answer into a Python object. The wrappers hold no state and are reached through one method
 * table, which is indexed by number at registration.
 */
#include "engine/src/repl/repl_functions.hpp"

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/function_docs.hpp"
#include "tools/src/repl/repl_helpers.hpp"

namespace ombrel {

namespace {

using py::Args;

PyObject* should_continue(PyObject*, const Args& a) {
  auto text = a.as<std::string>(0);
  if (!text) return nullptr;
  return PyBool_FromLong(should_continue_multiline(*text));
}

PyObject* preprocess(PyObject*, const Args& a) {
  auto code = a.as<std::string>(0);
  if (!code) return nullptr;
  return py::new_str(preprocess_multiline(*code));
}

PyObject* optional_str(const std::optional<std::string>& s) { return s ? py::new_str(*s) : py::none(); }

PyObject* repl_command(PyObject*, const Args& a) {
  auto command = a.as<std::string>(0);
  if (!command) return nullptr;
  ReplCommand c = parse_repl_command(*command);
  // An absent part becomes None, so the caller gets a two-element tuple in either case.
  // PyTuple_Pack takes its own references, and the Owned locals then drop theirs.
  py::Owned name = py::Owned::steal(optional_str(c.name));
  py::Owned args = py::Owned::steal(optional_str(c.args));
  return PyTuple_Pack(2, name.get(), args.get());
}

PyObject* exit_message(PyObject*, const Args& a) {
  auto reason = a.as<std::string>(0);
  if (!reason) return nullptr;
  return py::new_str(repl_exit_message(*reason));
}

PyMethodDef defs[] = {
    py::function<docs::should_continue_multiline, &should_continue>(),
    py::function<docs::preprocess_multiline, &preprocess>(),
    py::function<docs::parse_repl_command, &repl_command>(),
    py::function<docs::repl_exit_message, &exit_message>(),
};

}  // namespace

// The index is not range-checked: which must be 0 to 3, in the order of the table above.
int add_repl_function(PyObject* module, int which) { return py::add_function(module, &defs[which]); }

}  // namespace ombrel
