/*
 * Gives Python a read-only look at an IR tree: each property read tests the node's kind and builds
 * a fresh Python value from what it holds. Getters that don't apply to a kind answer with a
 * neutral value (None, False, -1, an empty list or dict), so callers can read a property without
 * checking the kind first. Children are copied as IR trees and passed through ir_node_list or
 * node_or_null into new wrapper objects. The tables and slots at the end connect these functions
 * to the Python type.
 */
#include "engine/src/ir/ir_node.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/src/ir/ir_compact_json.hpp"
#include "engine/src/binding/property.hpp"
#include "engine/src/binding/slots.hpp"

namespace ombrel {

using py::Owned;

namespace {

// The shortest round-trip digits of a double, written out positionally:
// 1.0 -> "1", 1e20 -> "100000000000000000000", 1.5e-7 -> "0.00000015".
std::string plain_double(double v) {
  // NaN and the infinities have no digits or exponent, so they must leave before the parsing
  // below, which relies on finding an 'e'.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific form puts one digit before the point and gives every finite value an exponent (12.5
  // becomes 1.25e+01), so a single search separates the digits from the scale.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  int exponent = std::stoi(std::string(sci.substr(e + 1)));
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  // For 12.5 the digits are 125 and the exponent is 1, so point is 2 and the last branch gives
  // "12.5". For 1.5e-7 point is -6, which puts six zeros between "0." and "15". For 1e20 point is
  // 21 against one digit, so twenty zeros are appended.
  int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// The child vector of a kind that keeps its children in one plain list, or null for the rest. The
// pointer leads into `n` itself, so it must not outlive the node.
const std::vector<IR>* items_of(const IR& n) {
  if (auto* p = n.get_if<ir::Op>()) return &p->args;
  if (auto* p = n.get_if<ir::List>()) return &p->items;
  if (auto* p = n.get_if<ir::Tuple>()) return &p->items;
  if (auto* p = n.get_if<ir::Set>()) return &p->items;
  if (auto* p = n.get_if<ir::Program>()) return &p->items;
  if (auto* p = n.get_if<ir::PatternOr>()) return &p->items;
  if (auto* p = n.get_if<ir::PatternTuple>()) return &p->items;
  return nullptr;
}

// Turns the Result of new_ir_node into the C API convention of a new reference or null.
PyObject* node_or_null(IR tree) {
  auto o = new_ir_node(std::move(tree));
  return o ? *o : nullptr;
}

// --- properties ----------------------------------------------------------------------

PyObject* get_kind(const IR& n, PyObject*) { return py::new_str(kind_name(n.kind())); }

PyObject* get_opcode(const IR& n, PyObject*) {
  if (auto* op = n.get_if<ir::Op>()) return py::new_str(opcode_name(op->opcode));
  return py::none();
}

// Call and Slice hold children in separate members, so their list is put together here. The callee
// comes before the arguments, so f(x, y) reads as three children. Kinds without a branch, Dict
// among them, give an empty list.
PyObject* get_args(const IR& n, PyObject*) {
  std::vector<IR> children;
  if (auto* items = items_of(n)) {
    children = *items;
  } else if (auto* c = n.get_if<ir::Call>()) {
    children.push_back(*c->func);
    children.insert(children.end(), c->args.begin(), c->args.end());
  } else if (auto* p = n.get_if<ir::PatternLiteral>()) {
    children.push_back(*p->value);
  } else if (auto* s = n.get_if<ir::Slice>()) {
    children = {*s->start, *s->stop, *s->step};
  }
  return ir_node_list(std::move(children));
}

PyObject* get_kwargs(const IR& n, PyObject*) {
  const KwArgs* kw = nullptr;
  if (auto* op = n.get_if<ir::Op>()) kw = &op->kwargs;
  if (auto* c = n.get_if<ir::Call>()) kw = &c->kwargs;
  Owned dict = Owned::steal(PyDict_New());
  // One exit for two cases: a failed allocation releases null, and a node that is neither Op nor
  // Call releases the still empty dict.
  if (!dict || !kw) return dict.release();
  for (const auto& [key, value] : *kw) {
    Owned k = Owned::steal(py::new_str(key));
    Owned v = Owned::steal(node_or_null(value));
    if (!v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* get_tail(const IR& n, PyObject*) {
  auto* op = n.get_if<ir::Op>();
  return PyBool_FromLong(op && op->tail);
}

// One body serves both ends of the range, picked at compile time. Op and Call offsets are unsigned
// and Ref offsets signed, hence the two conversions.
template <bool Start>
PyObject* get_position(const IR& n, PyObject*) {
  if (auto* op = n.get_if<ir::Op>()) return PyLong_FromUnsignedLongLong(Start ? op->start_byte : op->end_byte);
  if (auto* c = n.get_if<ir::Call>()) return PyLong_FromUnsignedLongLong(Start ? c->start_byte : c->end_byte);
  if (auto* r = n.get_if<ir::Ref>()) return PyLong_FromLongLong(Start ? r->start : r->end);
  return PyLong_FromLong(-1);
}

// Decimal and Imaginary come back as their stored text, not as Python numbers; ir_to_python_nodes
// is the path that builds real values for them. A None literal and a node without a branch both
// read as None, so `kind` is needed to tell them apart.
PyObject* get_value(const IR& n, PyObject*) {
  if (auto* v = n.get_if<ir::Int>()) return PyLong_FromLongLong(v->value);
  if (auto* v = n.get_if<ir::Float>()) return PyFloat_FromDouble(v->value);
  if (auto* v = n.get_if<ir::String>()) return PyUnicode_FromStringAndSize(v->value.data(), static_cast<Py_ssize_t>(v->value.size()));
  if (auto* v = n.get_if<ir::Bool>()) return PyBool_FromLong(v->value);
  if (auto* v = n.get_if<ir::Decimal>()) return py::new_str(v->text);
  if (auto* v = n.get_if<ir::Imaginary>()) return py::new_str(v->text);
  return py::none();
}

PyObject* get_name(const IR& n, PyObject*) {
  if (auto* v = n.get_if<ir::Identifier>()) return py::new_str(v->name);
  if (auto* v = n.get_if<ir::Ref>()) return py::new_str(v->name);
  if (auto* v = n.get_if<ir::PatternVar>()) return py::new_str(v->name);
  return py::none();
}

PyObject* to_json(const IR& n, PyObject*) { return py::new_str(ir_to_compact_json_pretty(n)); }
PyObject* repr(const IR& n, PyObject*) { return py::new_str(ir_node_summary(n)); }

}  // namespace

// The argument count of a Call leaves out the callee, so f(x, y) shows 2 args while its `args`
// property has three entries. Keyword arguments are not counted. Floats go through plain_double,
// so 1.0 prints as IRNode(1), just like the integer 1.
std::string ir_node_summary(const IR& n) {
  switch (n.kind()) {
    case IRKind::Int: return fmt::format("IRNode({})", n.as<ir::Int>().value);
    case IRKind::Float: return fmt::format("IRNode({})", plain_double(n.as<ir::Float>().value));
    case IRKind::String: return fmt::format("IRNode({})", quote_text(n.as<ir::String>().value));
    // fmt writes a bool in lower case, so this gives IRNode(true) and not Python's spelling True.
    case IRKind::Bool: return fmt::format("IRNode({})", n.as<ir::Bool>().value);
    case IRKind::None: return "IRNode(None)";
    case IRKind::Op: {
      const auto& op = n.as<ir::Op>();
      return fmt::format("IRNode({}, {} args)", opcode_name(op.opcode), op.args.size());
    }
    case IRKind::Identifier: return fmt::format("IRNode(id={})", n.as<ir::Identifier>().name);
    case IRKind::Ref: return fmt::format("IRNode(ref={})", n.as<ir::Ref>().name);
    case IRKind::List: return fmt::format("IRNode(List, {} items)", n.as<ir::List>().items.size());
    case IRKind::Program: return fmt::format("IRNode(Program, {} stmts)", n.as<ir::Program>().items.size());
    case IRKind::Tuple: return fmt::format("IRNode(Tuple, {} items)", n.as<ir::Tuple>().items.size());
    case IRKind::Call: return fmt::format("IRNode(Call, {} args)", n.as<ir::Call>().args.size());
    default: return fmt::format("IRNode({})", kind_name(n.kind()));
  }
}

py::Result<PyObject*> new_ir_node(IR tree) { return IRNodeType::create(std::move(tree)); }

PyObject* ir_node_list(std::vector<IR> trees) {
  Owned list = Owned::steal(PyList_New(static_cast<Py_ssize_t>(trees.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < trees.size(); ++i) {
    PyObject* node = node_or_null(std::move(trees[i]));
    if (!node) return nullptr;
    // SET_ITEM takes over the reference to node, so no release follows. If a later node fails,
    // dropping the list frees those already stored; the unfilled slots are null, which list
    // destruction accepts.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), node);
  }
  return list.release();
}

// CPython keeps pointing at this table after the type is made, so it has static storage. The empty
// last entry marks its end.
PyMethodDef* IRNodeClass::methods() {
  static PyMethodDef defs[] = {py::method<IRNodeClass, "to_json()", &to_json>("Compact JSON representation."),
                               {}};
  return defs;
}

PyGetSetDef* IRNodeClass::getset() {
  static PyGetSetDef defs[] = {
      py::computed<IRNodeClass, &get_kind>(
          "kind", "Variant discriminator: \"Op\", \"Int\", \"Identifier\", \"Call\", etc."),
      py::computed<IRNodeClass, &get_opcode>(
          "opcode", "Opcode name for Op nodes (e.g. \"Add\", \"SetLocals\"), None otherwise."),
      py::computed<IRNodeClass, &get_args>(
          "args",
          "Child nodes as a list.\n- Op: args list\n- Call: [func] + args\n- List/Tuple/Set/Program: items\n"
          "- PatternLiteral: [inner]\n- PatternOr/PatternTuple: items\n- Slice: [start, stop, step]\n- "
          "Others: empty"),
      py::computed<IRNodeClass, &get_kwargs>("kwargs", "Keyword arguments (for Op and Call nodes)."),
      py::computed<IRNodeClass, &get_tail>("tail", "Tail-call flag (Op nodes only)."),
      py::computed<IRNodeClass, &get_position<true>>("start_byte",
                                                     "Source start position (-1 if unavailable)."),
      py::computed<IRNodeClass, &get_position<false>>("end_byte", "Source end position (-1 if unavailable)."),
      py::computed<IRNodeClass, &get_value>("value",
                                            "Literal value as Python object (Int\u2192int, Float\u2192float, "
                                            "etc.).\nReturns None for non-literal nodes."),
      py::computed<IRNodeClass, &get_name>("name", "Name for Identifier, Ref, PatternVar nodes."),
      {}};
  return defs;
}

// str() gives the JSON text of the whole tree, repr() only the short summary of its top node.
void IRNodeClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot<Py_tp_repr, IRNodeClass, &repr>());
  s.push_back(py::slot<Py_tp_str, IRNodeClass, &to_json>());
}

}  // namespace ombrel
