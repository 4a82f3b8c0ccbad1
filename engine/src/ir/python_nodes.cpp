// IR trees to the package's Python node objects.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/src/support/stack.hpp"
#include "engine/src/ir/op.hpp"
#include "engine/src/ir/python_ir.hpp"

namespace ombrel {

using py::Owned;

namespace {

// The decimal floating-point syntax of an imaginary literal's text: a sign,
// digits with an optional point and exponent, or inf / infinity / nan.
std::optional<double> parse_float_text(std::string_view text) {
  // The text is checked by hand before any number is parsed, because from_chars would accept a
  // valid start and ignore the rest. "1." and ".5" pass; ".", "1e" and "2.5j" give nullopt.
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string lower(body);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "inf" || lower == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  // The sign of a nan is dropped.
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  // `digits` counts the digits before and after the point together, so either side may be empty
  // but not both. The exponent adds to the same counter, which is why its start value is saved
  // below.
  std::size_t i = 0, digits = 0;
  auto run = [&] {
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  };
  run();
  if (i < body.size() && body[i] == '.') ++i, run();
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t before = digits;
    run();
    if (digits == before) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double v = 0;
  // from_chars takes no '+' and no leading '.', so hand it a normalised copy.
  std::string normal(body[0] == '.' ? 1 : 0, '0');
  // The sign is already gone and at least one digit was seen, so body[0] exists. For "+.5e3" the
  // body is ".5e3", the copy becomes "0.5e3" and the result is 500.
  normal.append(body);
  // On overflow or underflow from_chars leaves v untouched, so without the fallback "1e999" would
  // come out as 0 instead of infinity.
  auto res = std::from_chars(normal.data(), normal.data() + normal.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Beyond the double range: the nearest representable value, as strtod gives.
    v = std::strtod(normal.c_str(), nullptr);
  }
  return negative ? -v : v;
}

PyObject* int_of(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

// Converts one tree by recursion. The modules and the classes fetched from them are kept for the
// life of the object, so a tree with many nodes looks up each cached class once. Every method that
// returns a PyObject* gives a new reference, or null with a Python error set, and a null passes
// straight up so that the first failure ends the whole conversion.
class ToPython {
 public:
  ToPython(Owned nodes, Owned engine, Owned builtins)
      : nodes_(std::move(nodes)), engine_(std::move(engine)), builtins_(std::move(builtins)) {}

  // Measures the stack that is really left instead of counting levels, since frames differ in size
  // between kinds. Every level of nesting passes through here, so this one check guards the whole
  // recursion.
  PyObject* convert(const IR& n) {
    if (stack_nearly_exhausted(kConversionStackReserve)) [[unlikely]] {
      PyErr_SetString(PyExc_RecursionError, "IR tree nested too deeply to convert to Python objects");
      return nullptr;
    }
    switch (n.kind()) {
      case IRKind::Int: return PyLong_FromLongLong(n.as<ir::Int>().value);
      case IRKind::Float: return PyFloat_FromDouble(n.as<ir::Float>().value);
      case IRKind::String: return str(n.as<ir::String>().value);
      case IRKind::Bytes: {
        const auto& b = n.as<ir::Bytes>().value;
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
      }
      case IRKind::Bool: return PyBool_FromLong(n.as<ir::Bool>().value);
      case IRKind::None: return py::none();
      case IRKind::Decimal: return decimal(n.as<ir::Decimal>().text);
      case IRKind::Imaginary: return imaginary(n.as<ir::Imaginary>().text);
      case IRKind::Op: return op(n.as<ir::Op>());
      case IRKind::Identifier: return str(n.as<ir::Identifier>().name);
      // Offsets are cast to long long because "L" in the format reads exactly that type from the
      // variable arguments.
      case IRKind::Ref: {
        const auto& r = n.as<ir::Ref>();
        Owned cls = attr(nodes_, "Ref", ref_);
        if (!cls) return nullptr;
        Owned name = Owned::steal(str(r.name));
        if (!name) return nullptr;
        return PyObject_CallFunction(cls.get(), "OLL", name.get(), static_cast<long long>(r.start),
                                     static_cast<long long>(r.end));
      }
      // List and Program both become a plain Python list, so the difference between them is lost.
      case IRKind::List: return list(n.as<ir::List>().items);
      case IRKind::Program: return list(n.as<ir::Program>().items);
      case IRKind::Tuple: return tuple(n.as<ir::Tuple>().items);
      case IRKind::Dict: return dict(n.as<ir::Dict>());
      // The items go through a list first, and set() then drops duplicates by Python's equality,
      // so 1 and True end up as one element. An item that can't be hashed raises TypeError.
      case IRKind::Set: {
        Owned cls = attr(builtins_, "set", set_);
        if (!cls) return nullptr;
        Owned items = Owned::steal(list(n.as<ir::Set>().items));
        return items ? PyObject_CallOneArg(cls.get(), items.get()) : nullptr;
      }
      // Wide literals must be tested before the general case, or they would turn into an Op. The
      // copy into std::string supplies the terminating zero that PyLong_FromString needs.
      case IRKind::Call:
        // A literal too wide for `Int` is its value here: nothing the
        // program names `int` can change it.
        if (auto digits = wide_int_literal_digits(n)) return PyLong_FromString(std::string(*digits).c_str(), nullptr, 10);
        return call(n.as<ir::Call>());
      case IRKind::PatternLiteral: {
        Owned cls = attr(nodes_, "PatternLiteral", pattern_literal_);
        if (!cls) return nullptr;
        Owned v = Owned::steal(convert(*n.as<ir::PatternLiteral>().value));
        return v ? PyObject_CallOneArg(cls.get(), v.get()) : nullptr;
      }
      case IRKind::PatternVar: {
        Owned cls = attr(nodes_, "PatternVar", pattern_var_);
        if (!cls) return nullptr;
        Owned name = Owned::steal(str(n.as<ir::PatternVar>().name));
        return name ? PyObject_CallOneArg(cls.get(), name.get()) : nullptr;
      }
      case IRKind::PatternWildcard: {
        Owned cls = attr(nodes_, "PatternWildcard", pattern_wildcard_);
        return cls ? PyObject_CallNoArgs(cls.get()) : nullptr;
      }
      case IRKind::PatternOr: return patterns("PatternOr", pattern_or_, n.as<ir::PatternOr>().items);
      case IRKind::PatternTuple: return patterns("PatternTuple", pattern_tuple_, n.as<ir::PatternTuple>().items);
      case IRKind::PatternStruct: return pattern_struct(n.as<ir::PatternStruct>());
      case IRKind::PatternEnum: {
        const auto& e = n.as<ir::PatternEnum>();
        Owned cls = attr(nodes_, "PatternEnum", pattern_enum_);
        if (!cls) return nullptr;
        Owned a = Owned::steal(str(e.enum_name));
        // The second name is made only if the first was, so checking b alone covers both.
        Owned b = a ? Owned::steal(str(e.variant_name)) : Owned();
        return b ? PyObject_CallFunctionObjArgs(cls.get(), a.get(), b.get(), nullptr) : nullptr;
      }
      case IRKind::Slice: return slice(n.as<ir::Slice>());
      case IRKind::Broadcast: return broadcast(n.as<ir::Broadcast>());
    }
    // Reached only when the kind matches none of the cases. The switch has no default, which lets
    // a compiler warn when a new kind is added without a case.
    PyErr_SetString(PyExc_SystemError, "unknown IR kind");
    return nullptr;
  }

 private:
  // A module attribute, fetched when the first node of this call needs it.
  static Owned attr(const Owned& module, const char* name, Owned& cache) {
    if (!cache) cache = Owned::steal(PyObject_GetAttrString(module.get(), name));
    return cache;
  }

  static PyObject* str(const std::string& s) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  }

  // Fills the slots as it goes. When an item fails, destroying the partly filled list releases the
  // earlier ones.
  PyObject* list(const std::vector<IR>& items) {
    Owned out = Owned::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!out) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
      PyObject* v = convert(items[i]);
      if (!v) return nullptr;
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), v);
    }
    return out.release();
  }

  // A tuple of `first` (when given) followed by the converted items.
  PyObject* tuple(const std::vector<IR>& items, PyObject* first = nullptr) {
    // With `first` given, every item moves up by one: items x and y with callee f give (f, x, y).
    Py_ssize_t offset = first ? 1 : 0;
    Owned out = Owned::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size()) + offset));
    if (!out) return nullptr;
    // SET_ITEM takes over a reference while the caller still owns its own, hence the extra one.
    if (first) PyTuple_SET_ITEM(out.get(), 0, Py_NewRef(first));
    for (std::size_t i = 0; i < items.size(); ++i) {
      PyObject* v = convert(items[i]);
      if (!v) return nullptr;
      PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i) + offset, v);
    }
    return out.release();
  }

  // Values are full nodes and are converted, while keys are plain text and become str.
  PyObject* keywords(const KwArgs& kw) {
    Owned out = Owned::steal(PyDict_New());
    if (!out) return nullptr;
    for (const auto& [key, value] : kw) {
      Owned k = Owned::steal(str(key));
      Owned v = k ? Owned::steal(convert(value)) : Owned();
      if (!v || PyDict_SetItem(out.get(), k.get(), v.get()) < 0) return nullptr;
    }
    return out.release();
  }

  // Keys are converted like any other node and must be hashable, or SetItem raises TypeError. Keys
  // that are equal in Python share one entry: the pairs (1, "a") and (True, "b") give {1: "b"},
  // with the first key and the last value.
  PyObject* dict(const ir::Dict& d) {
    Owned out = Owned::steal(PyDict_New());
    if (!out) return nullptr;
    for (const auto& [key, value] : d.pairs) {
      Owned k = Owned::steal(convert(key));
      Owned v = k ? Owned::steal(convert(value)) : Owned();
      if (!v || PyDict_SetItem(out.get(), k.get(), v.get()) < 0) return nullptr;
    }
    return out.release();
  }

  // cls(ident, args, kwargs, start, end), then its "tail" set. An `Op` of the
  // engine's own class is made directly, skipping argument matching.
  PyObject* make_op(PyObject* cls, int ident, Owned args, Owned kwargs, std::uint64_t start, std::uint64_t end,
                    std::optional<bool> tail) {
    // The shortcut needs the exact engine class, since a subclass or another class may have its
    // own constructor. Both offsets must also fit a signed 64-bit field, because the cast would
    // make larger ones negative. Those go on to the constructor as full Python integers.
    if (cls == reinterpret_cast<PyObject*>(OpType::type_object_raw()) &&
        start <= static_cast<std::uint64_t>(INT64_MAX) && end <= static_cast<std::uint64_t>(INT64_MAX)) {
      // Args and kwargs are moved only inside this branch, so the general path below still finds
      // them intact.
      OpRecord rec{ident, std::move(args), std::move(kwargs), tail.value_or(false), static_cast<std::int64_t>(start),
                   static_cast<std::int64_t>(end)};
      auto o = new_op(std::move(rec));
      return o ? *o : nullptr;
    }
    Owned s = Owned::steal(int_of(start));
    Owned e = s ? Owned::steal(int_of(end)) : Owned();
    if (!e) return nullptr;
    Owned ident_obj = Owned::steal(PyLong_FromLong(ident));
    if (!ident_obj) return nullptr;
    Owned o = Owned::steal(
        PyObject_CallFunctionObjArgs(cls, ident_obj.get(), args.get(), kwargs.get(), s.get(), e.get(), nullptr));
    if (!o) return nullptr;
    // The constructor call has no argument for the flag, so it is set as an attribute afterwards.
    // Without a value the attribute keeps whatever the class gave it.
    if (tail && PyObject_SetAttrString(o.get(), "tail", *tail ? Py_True : Py_False) < 0) return nullptr;
    return o.release();
  }

  // Uses the Op of the nodes module, while call() uses the one from the engine module. The
  // opcode's enum value is passed on as the Python ident.
  PyObject* op(const ir::Op& o) {
    Owned cls = attr(nodes_, "Op", op_);
    if (!cls) return nullptr;
    Owned args = Owned::steal(tuple(o.args));
    Owned kwargs = args ? Owned::steal(keywords(o.kwargs)) : Owned();
    if (!kwargs) return nullptr;
    return make_op(cls.get(), static_cast<int>(o.opcode), std::move(args), std::move(kwargs), o.start_byte,
                   o.end_byte, o.tail);
  }

  // A Call has no node class of its own here: it becomes an Op with the Call opcode and the callee
  // as its first argument. The callee is converted first, so its error is the one reported if
  // several parts would fail.
  PyObject* call(const ir::Call& c) {
    Owned callee = Owned::steal(convert(*c.func));
    if (!callee) return nullptr;
    Owned args = Owned::steal(tuple(c.args, callee.get()));
    Owned kwargs = args ? Owned::steal(keywords(c.kwargs)) : Owned();
    if (!kwargs) return nullptr;
    Owned cls = attr(engine_, "Op", engine_op_);
    if (!cls) return nullptr;
    return make_op(cls.get(), static_cast<int>(IROpCode::Call), std::move(args), std::move(kwargs), c.start_byte,
                   c.end_byte, c.tail);
  }

  // Becomes an Op with the Slice opcode and always three arguments, in the order start, stop,
  // step. A Slice passes no source range, so both offsets are 0, and no tail value is given.
  PyObject* slice(const ir::Slice& s) {
    Owned cls = attr(nodes_, "Op", op_);
    if (!cls) return nullptr;
    Owned parts = Owned::steal(PyTuple_New(3));
    if (!parts) return nullptr;
    const IR* items[3] = {&*s.start, &*s.stop, &*s.step};
    for (int i = 0; i < 3; ++i) {
      PyObject* v = convert(*items[i]);
      if (!v) return nullptr;
      PyTuple_SET_ITEM(parts.get(), i, v);
    }
    Owned kwargs = Owned::steal(PyDict_New());
    if (!kwargs) return nullptr;
    return make_op(cls.get(), static_cast<int>(IROpCode::Slice), std::move(parts), std::move(kwargs), 0, 0,
                   std::nullopt);
  }

  // Shared by the two pattern kinds that hold just a list. The cache passed in must be the one
  // that belongs to `name`, or later lookups would return the wrong class.
  PyObject* patterns(const char* name, Owned& cache, const std::vector<IR>& items) {
    Owned cls = attr(nodes_, name, cache);
    if (!cls) return nullptr;
    Owned t = Owned::steal(tuple(items));
    return t ? PyObject_CallOneArg(cls.get(), t.get()) : nullptr;
  }

  PyObject* pattern_struct(const ir::PatternStruct& p) {
    Owned cls = attr(nodes_, "PatternStruct", pattern_struct_);
    if (!cls) return nullptr;
    Owned name = Owned::steal(str(p.name));
    Owned fields = Owned::steal(PyList_New(static_cast<Py_ssize_t>(p.fields.size())));
    if (!name || !fields) return nullptr;
    for (std::size_t i = 0; i < p.fields.size(); ++i) {
      PyObject* f = str(p.fields[i]);
      if (!f) return nullptr;
      PyList_SET_ITEM(fields.get(), static_cast<Py_ssize_t>(i), f);
    }
    // A missing variant is passed as None, so an empty `variant` below can only mean that making
    // the string failed.
    Owned variant = p.variant ? Owned::steal(str(*p.variant)) : Owned::borrow(Py_None);
    if (!variant) return nullptr;
    return PyObject_CallFunctionObjArgs(cls.get(), name.get(), fields.get(), variant.get(), nullptr);
  }

  PyObject* broadcast(const ir::Broadcast& b) {
    Owned cls = attr(nodes_, "Broadcast", broadcast_);
    if (!cls) return nullptr;
    // A part that isn't there becomes None, which is a real object, so it stays distinct from a
    // failed conversion, which is empty.
    auto optional = [&](const std::optional<Box>& v) { return v ? Owned::steal(convert(**v)) : Owned::borrow(Py_None); };
    Owned target = optional(b.target);
    // Each part is converted only if the one before it succeeded. Testing `operand` at the end
    // therefore covers all three and keeps the first error.
    Owned op = target ? Owned::steal(convert(*b.op)) : Owned();
    Owned operand = op ? optional(b.operand) : Owned();
    if (!operand) return nullptr;
    PyObject* is_if = b.broadcast_type == BroadcastType::If ? Py_True : Py_False;
    return PyObject_CallFunctionObjArgs(cls.get(), target.get(), op.get(), operand.get(), is_if, nullptr);
  }

  // The text goes to Decimal as a str and never passes through a double, so 0.1 stays exactly 0.1
  // and trailing zeros survive.
  PyObject* decimal(const std::string& text) {
    Owned module = Owned::steal(PyImport_ImportModule("decimal"));
    Owned cls = module ? Owned::steal(PyObject_GetAttrString(module.get(), "Decimal")) : Owned();
    Owned arg = cls ? Owned::steal(str(text)) : Owned();
    return arg ? PyObject_CallOneArg(cls.get(), arg.get()) : nullptr;
  }

  // The text is the number alone, without a suffix: "2.5" gives complex(0.0, 2.5). It is parsed
  // before anything is imported, so bad text raises ValueError, with a separate message for an
  // empty string.
  PyObject* imaginary(const std::string& text) {
    std::optional<double> v = parse_float_text(text);
    if (!v) {
      PyErr_Format(PyExc_ValueError, "invalid imaginary: %s",
                   text.empty() ? "cannot parse float from empty string" : "invalid float literal");
      return nullptr;
    }
    Owned module = Owned::steal(PyImport_ImportModule("builtins"));
    Owned cls = module ? Owned::steal(PyObject_GetAttrString(module.get(), "complex")) : Owned();
    return cls ? PyObject_CallFunction(cls.get(), "dd", 0.0, *v) : nullptr;
  }

  Owned nodes_, engine_, builtins_;
  Owned op_, ref_, broadcast_, engine_op_, set_;
  Owned pattern_literal_, pattern_var_, pattern_wildcard_, pattern_or_, pattern_tuple_, pattern_struct_,
      pattern_enum_;
};

}  // namespace

// All three modules are imported before the first node is converted, so an import failure is
// reported even for a tree that needs none of them, such as a single Int. The tree is held by
// value and outlives the recursion, which works on references into it.
PyObject* ir_to_python_nodes(IR tree) {
  Owned nodes = Owned::steal(PyImport_ImportModule("ombrel.nodes"));
  if (!nodes) return nullptr;
  Owned engine = Owned::steal(PyImport_ImportModule("ombrel._engine"));
  if (!engine) return nullptr;
  Owned builtins = Owned::steal(PyImport_ImportModule("builtins"));
  if (!builtins) return nullptr;
  ToPython converter(std::move(nodes), std::move(engine), std::move(builtins));
  return converter.convert(tree);
}

}  // namespace ombrel
