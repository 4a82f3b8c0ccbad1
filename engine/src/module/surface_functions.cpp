// Module functions of the surface itself: running a text to one of four
// depths for the package's tools, and reading the name out of a NameError.
#include "engine/src/module/surface_functions.hpp"

#include <fmt/format.h>

#include "core/src/lower/lower.hpp"
#include "core/src/parser/grammar.hpp"
#include "engine/src/binding/call.hpp"
#include "engine/src/binding/class.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/ir/ir_node.hpp"
#include "engine/src/binding/function_docs.hpp"
#include "engine/src/parser/tree_node.hpp"
#include "tools/src/errors/friendly_syntax_error.hpp"
#include "vm/src/value/error_text.hpp"

namespace ombrel {

using py::Args;
using py::Owned;

namespace {

// Returns null, so that a caller can set the error and leave in one return statement.
PyObject* syntax_error(const std::string& msg) {
  PyErr_SetString(PyExc_SyntaxError, msg.c_str());
  return nullptr;
}

// Levels 0 and 1: the parse tree, or its lowering as IRNode objects.
PyObject* front_end(std::string_view text, int level) {
  if (auto refused = language_version_error()) return py::raise(PyExc_RuntimeError, "Language error: " + *refused), nullptr;
  ParserPtr parser = make_parser();
  auto parsed = parse_text(parser.get(), text);
  // Two kinds of failure are told apart here: `failed` becomes a RuntimeError, and any other parse
  // error goes on to the SyntaxError below with its own message.
  if (!parsed && parsed.error().failed) return py::raise(PyExc_RuntimeError, "Failed to parse source"), nullptr;
  if (!parsed) return syntax_error(parsed.error().message);
  TSNode root = ts_tree_root_node(parsed->tree.get());
  // The parser can hand back a tree for malformed text, so this check comes before the level is
  // looked at and guards both levels.
  if (auto msg = friendly_syntax_error(*parsed, text)) return syntax_error(*msg);
  if (level == 0) return TreeNodeClass::from_node(root, text);
  LowerResult ir = transform_node(root, text);
  if (!ir) return syntax_error(ir.error());
  std::vector<IR> items;
  // A program is unwrapped into its items and any other node becomes a list of one, so level 1
  // gives a list either way.
  if (auto* program = std::get_if<ir::Program>(&ir->node)) items = std::move(program->items);
  else items.push_back(std::move(*ir));
  return ir_node_list(std::move(items));
}

// Levels 0 and 1 need only the text, while 2 and 3 call methods of the first argument: 2 returns
// what `parse` gave, 3 goes on to `execute`. A level left out counts as 3.
PyObject* process_input(PyObject*, const Args& a) {
  auto text = a.as<std::string>(1);
  if (!text) return nullptr;
  auto level = a.as<std::uint8_t>(2, 3);
  if (!level) return nullptr;
  if (*level > 3)
    return py::raise(PyExc_ValueError, fmt::format("Invalid parsing level: {}. Must be 0-3", *level)),
           nullptr;
  if (*level < 2) return front_end(*text, *level);
  Owned parsed = Owned::steal(PyObject_CallMethod(a[0], "parse", "O", a[1]));
  if (!parsed || *level == 2) return parsed.release();
  // The parse result is let go before the run. `execute` gets no argument, so it depends on what
  // `parse` left in the object.
  parsed = Owned();
  return PyObject_CallMethod(a[0], "execute", nullptr);
}

PyObject* extract_name(PyObject*, const Args& a) {
  auto msg = a.as<std::string>(0);
  if (!msg) return nullptr;
  auto name = extract_name_from_error(*msg);
  return name ? py::new_str(*name) : py::none();
}

// The two add functions below pick their entry by position, so the order matters. Python keeps
// pointers to these entries, hence the static table.
PyMethodDef defs[] = {
    py::function<docs::process_input, &process_input>(),
    py::function<docs::extract_name_from_error, &extract_name>(),
};

}  // namespace

int add_process_input(PyObject* m) { return py::add_function(m, &defs[0]); }
int add_extract_name_from_error(PyObject* m) { return py::add_function(m, &defs[1]); }

}  // namespace ombrel
