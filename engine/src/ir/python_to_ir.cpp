// `python_to_ir` (python_ir.hpp): a tree read from the package's Python
// node objects, literals and IRNode wrappers.
#include <optional>
#include <string_view>

#include <cstring>

#include "engine/src/binding/convert.hpp"
#include "core/src/support/stack.hpp"
#include "engine/src/ir/op.hpp"
#include "engine/src/ir/ref.hpp"
#include "engine/src/ir/ir_node.hpp"
#include "engine/src/ir/python_ir.hpp"

namespace ombrel {

using py::Owned;
using py::Result;

namespace {

std::unexpected<py::ErrSet> cannot_convert(PyObject* obj) {
  Owned text = Owned::steal(PyObject_Repr(obj));
  if (!text) return py::err();
  PyErr_Format(PyExc_ValueError, "Cannot convert Python object to IR: %U", text.get());
  return py::err();
}

// Attribute names, made once for the process: a conversion reads them per node.
struct Names {
  PyObject *ident, *args, *kwargs, *tail, *start_byte, *end_byte, *start, *stop, *step, *name, *class_;
};
const Names& names() {
  static const Names n = {PyUnicode_InternFromString("ident"),      PyUnicode_InternFromString("args"),
                          PyUnicode_InternFromString("kwargs"),     PyUnicode_InternFromString("tail"),
                          PyUnicode_InternFromString("start_byte"), PyUnicode_InternFromString("end_byte"),
                          PyUnicode_InternFromString("start"),      PyUnicode_InternFromString("stop"),
                          PyUnicode_InternFromString("step"),       PyUnicode_InternFromString("name"),
                          PyUnicode_InternFromString("__class__")};
  return n;
}

Owned get_attr(PyObject* obj, PyObject* name) { return Owned::steal(PyObject_GetAttr(obj, name)); }

// An attribute, or nothing with the lookup's error cleared.
Owned attr_or_clear(PyObject* obj, PyObject* name) {
  Owned v = get_attr(obj, name);
  if (!v) PyErr_Clear();
  return v;
}

// The __name__ of the object's type, read without allocating: the last
// dotted part of the type's name.
bool type_named_slice(PyObject* obj) {
  const char* full = Py_TYPE(obj)->tp_name;
  const char* dot = std::strrchr(full, '.');
  return std::strcmp(dot ? dot + 1 : full, "slice") == 0;
}

class ToIR {
 public:
  Result<IR> convert(PyObject* obj) {
    if (depth_ >= kMaxPythonIrDepth || stack_nearly_exhausted(kConversionStackReserve)) [[unlikely]] {
      PyErr_Format(PyExc_ValueError, "Cannot convert Python object to IR: nested more than %zu levels deep",
                   kMaxPythonIrDepth);
      return py::err();
    }
    ++depth_;
    Result<IR> r = dispatch(obj);
    --depth_;
    return r;
  }

 private:
  // The recursion runs through here and `dispatch`; the branches that need
  // large temporaries live in functions of their own to keep these frames small.
  [[gnu::noinline]] Result<std::vector<IR>> items(PyObject* seq) {
    std::vector<IR> out;
    // Re-read the size each time: a conversion may run Python code that changes a list.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
      Owned item = Owned::borrow(PySequence_Fast_GET_ITEM(seq, i));
      auto v = convert(item.get());
      if (!v) return py::err();
      out.push_back(std::move(*v));
    }
    return out;
  }

  Result<IR> dispatch(PyObject* obj) {
    if (IRNodeType::check(obj)) return IRNodeType::record(obj);
    if (PyBool_Check(obj)) return IR(ir::Bool{obj == Py_True});
    if (PyLong_Check(obj)) {
      long long v = PyLong_AsLongLong(obj);
      if (!(v == -1 && PyErr_Occurred())) return IR(ir::Int{v});
      PyErr_Clear();  // beyond 64 bits: the wide literal's form
      Owned digits = Owned::steal(PyObject_Str(obj));
      const char* text = digits ? PyUnicode_AsUTF8(digits.get()) : nullptr;
      if (!text) return py::err();
      if (*text != '-') return make_wide_int_literal(text, 0, 0);
      std::vector<IR> negated;
      negated.push_back(make_wide_int_literal(text + 1, 0, 0));
      return make_op(IROpCode::Neg, std::move(negated));
    }
    if (PyFloat_Check(obj)) {
      double v = PyFloat_AsDouble(obj);
      if (!(v == -1.0 && PyErr_Occurred())) return IR(ir::Float{v});
      PyErr_Clear();
    }
    if (PyUnicode_Check(obj)) {
      Py_ssize_t n = 0;
      if (const char* s = PyUnicode_AsUTF8AndSize(obj, &n)) return IR(ir::String{std::string(s, static_cast<std::size_t>(n))});
      PyErr_Clear();  // a lone surrogate
    }
    if (PyBytes_Check(obj)) {
      auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj));
      return IR(ir::Bytes{std::vector<std::uint8_t>(p, p + PyBytes_GET_SIZE(obj))});
    }
    if (obj == Py_None) return IR(ir::None{});
    if (PyTuple_Check(obj) || PyList_Check(obj)) return sequence(obj);
    // The engine's own node classes, read from their records: the same
    // values their attributes give, without a lookup per field.
    if (Py_IS_TYPE(obj, OpType::type_object_raw())) {
      if (auto op = engine_op(obj)) return std::move(*op);
      if (PyErr_Occurred()) return py::err();
      return named(obj);
    }
    if (Py_IS_TYPE(obj, RefType::type_object_raw())) {
      auto g = RefType::try_borrow(obj);
      if (!g) return py::err();
      return IR(ir::Ref{(*g)->ident, (*g)->start_byte, (*g)->end_byte});
    }
    if (type_named_slice(obj)) return slice(obj);
    if (auto op = operation(obj)) return std::move(*op);
    if (PyErr_Occurred()) return py::err();
    return named(obj);
  }

  [[gnu::noinline]] Result<IR> sequence(PyObject* obj) {
    auto v = items(obj);
    if (!v) return py::err();
    if (PyTuple_Check(obj)) return IR(ir::Tuple{std::move(*v)});
    return IR(ir::List{std::move(*v)});
  }

  [[gnu::noinline]] Result<IR> slice(PyObject* obj) {
    Owned parts[3];
    PyObject* fields[3] = {names().start, names().stop, names().step};
    for (int i = 0; i < 3; ++i)
      if (!(parts[i] = get_attr(obj, fields[i]))) return py::err();
    IR out[3];
    for (int i = 0; i < 3; ++i) {
      auto v = convert(parts[i].get());
      if (!v) return py::err();
      out[i] = std::move(*v);
    }
    return IR(ir::Slice{Box(std::move(out[0])), Box(std::move(out[1])), Box(std::move(out[2]))});
  }

  // An object whose "ident" is an opcode number from 1 to 72; nothing (and no
  // error) when it is not operation-like, nothing with an error on a failure.
  [[gnu::noinline]] std::optional<IR> engine_op(PyObject* obj) {
    // The operands are copied out first: converting them may run Python code
    // that writes to this very object.
    Owned args, kwargs;
    ir::Op op;
    {
      auto g = OpType::try_borrow(obj);
      if (!g) return std::nullopt;
      const OpRecord& r = **g;
      if (r.ident < 1 || r.ident > kIROpCodeCount) return std::nullopt;
      op.opcode = static_cast<IROpCode>(r.ident);
      op.tail = r.tail;
      op.start_byte = r.start_byte < 0 ? 0 : static_cast<std::uint64_t>(r.start_byte);
      op.end_byte = r.end_byte < 0 ? 0 : static_cast<std::uint64_t>(r.end_byte);
      args = r.args;
      kwargs = r.kwargs;
    }
    if (!operands(args.get(), kwargs.get(), op)) return std::nullopt;
    return IR(std::move(op));
  }

  bool operands(PyObject* args, PyObject* kwargs, ir::Op& op) {
    if (PyTuple_Check(args) || PyList_Check(args)) {
      auto v = items(args);
      if (!v) return false;
      op.args = std::move(*v);
    }
    return !PyDict_Check(kwargs) || keywords(kwargs, op.kwargs);
  }

  [[gnu::noinline]] std::optional<IR> operation(PyObject* obj) {
    Owned ident = attr_or_clear(obj, names().ident);
    if (!ident) return std::nullopt;
    auto number = py::to_u8(ident.get());
    if (!number || *number == 0 || *number > kIROpCodeCount) {
      PyErr_Clear();
      return std::nullopt;
    }
    ir::Op op;
    op.opcode = static_cast<IROpCode>(*number);
    // Each attribute is read just before it is converted.
    Owned args = get_attr(obj, names().args);
    if (!args) return std::nullopt;
    if (PyTuple_Check(args.get()) || PyList_Check(args.get())) {
      auto v = items(args.get());
      if (!v) return std::nullopt;
      op.args = std::move(*v);
    }
    Owned kwargs = get_attr(obj, names().kwargs);
    if (!kwargs) return std::nullopt;
    if (PyDict_Check(kwargs.get()) && !keywords(kwargs.get(), op.kwargs)) return std::nullopt;
    Owned tail = get_attr(obj, names().tail);
    if (!tail) return std::nullopt;
    op.tail = tail.get() == Py_True;
    op.start_byte = position(obj, names().start_byte);
    op.end_byte = position(obj, names().end_byte);
    return IR(std::move(op));
  }

  bool keywords(PyObject* dict, KwArgs& out) {
    // A snapshot of the entries: converting a value may run Python code.
    Owned entries = Owned::steal(PyDict_Items(dict));
    if (!entries) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
      PyObject* pair = PyList_GET_ITEM(entries.get(), i);
      auto key = py::to_string(PyTuple_GET_ITEM(pair, 0));
      if (!key) return false;
      auto value = convert(PyTuple_GET_ITEM(pair, 1));
      if (!value) return false;
      out.put(std::move(*key), std::move(*value));
    }
    return true;
  }

  // Missing, negative or not a number: 0.
  static std::uint64_t position(PyObject* obj, PyObject* name) {
    Owned v = attr_or_clear(obj, name);
    if (!v) return 0;
    Owned index = Owned::steal(PyNumber_Index(v.get()));
    unsigned long long n = index ? PyLong_AsUnsignedLongLong(index.get()) : static_cast<unsigned long long>(-1);
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return 0;
    }
    return n;
  }

  // Missing or not a 64-bit integer: -1.
  static std::int64_t signed_position(PyObject* obj, PyObject* name) {
    Owned v = attr_or_clear(obj, name);
    if (!v) return -1;
    auto n = py::to_i64(v.get());
    if (!n) {
      PyErr_Clear();
      return -1;
    }
    return *n;
  }

  // Identifier-like and reference-like objects, told apart by their class text.
  [[gnu::noinline]] Result<IR> named(PyObject* obj) {
    Owned cls = get_attr(obj, names().class_);
    if (!cls) {
      PyErr_Clear();
      return cannot_convert(obj);
    }
    Owned text = Owned::steal(PyObject_Str(cls.get()));
    if (!text) return py::err();
    auto t = py::to_string(text.get());
    if (!t) return py::err();
    if (t->find("Identifier") != std::string::npos) {
      if (Owned name = attr_or_clear(obj, names().name)) {
        auto s = py::to_string(name.get());
        if (!s) return py::err();
        return IR(ir::Identifier{std::move(*s)});
      }
    }
    if (t->find("Ref") != std::string::npos) {
      Owned ident = attr_or_clear(obj, names().ident);
      if (!ident) return cannot_convert(obj);
      std::int64_t start = signed_position(obj, names().start_byte);
      std::int64_t end = signed_position(obj, names().end_byte);
      auto s = py::to_string(ident.get());
      if (!s) return py::err();
      return IR(ir::Ref{std::move(*s), start, end});
    }
    return cannot_convert(obj);
  }

  std::size_t depth_ = 0;
};

}  // namespace

Result<IR> python_to_ir(PyObject* obj) {
  ToIR converter;
  return converter.convert(obj);
}

}  // namespace ombrel
