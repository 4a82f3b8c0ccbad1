/*
 * Compiles both pure IR trees and Python node objects to VM code by giving the shared Emitter
 * template one view of the two forms. An Item holds either a tree pointer or a Python object, and
 * the view's static functions answer the emitter's questions about it, build constants and
 * patterns, and dispatch nodes back into the emitter. The public entry points reset the one
 * emitter kept in State, compile the root, emit the closing opcode and call finish, which
 * optimizes the code and fills the record. Failures travel as a Python exception already set, so
 * the result carries no details.
 */
#include "engine/src/vm/compile/unified_compiler.hpp"

#include <bit>
#include <cstring>
#include <unordered_map>

#include "engine/src/binding/convert.hpp"
#include "engine/src/ir/op.hpp"
#include "engine/src/ir/ref.hpp"
#include "engine/src/semantics/patterns.hpp"
#include "engine/src/vm/compile/compile_step.hpp"
#include "engine/src/vm/state/py_classes.hpp"
#include "vm/src/compiler/constant_pool.hpp"
#include "vm/src/compiler/pure_view.hpp"
#include "vm/src/value/big_int.hpp"
#include "vm/src/value/parameter_words.hpp"

namespace ombrel {

namespace {

// ---- small Python helpers ---------------------------------------------------------

// The `__name__` of an object's type, compared without the module path.
bool type_named(PyObject* o, const char* name) {
  py::Owned n = py::Owned::steal(PyType_GetName(Py_TYPE(o)));
  if (!n) {
    // A failed lookup counts as no match and leaves no error behind, so callers can test one name
    // after another.
    PyErr_Clear();
    return false;
  }
  const char* text = PyUnicode_AsUTF8(n.get());
  if (!text) {
    PyErr_Clear();
    return false;
  }
  return std::strcmp(text, name) == 0;
}

// None for null, for an object that is not a str, and for a str with no UTF-8 form, such as one
// with a lone surrogate. The length is taken along, so a text with an embedded NUL stays whole.
std::optional<std::string> str_of(PyObject* o) {
  if (!o || !PyUnicode_Check(o)) return std::nullopt;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(s, std::size_t(n));
}

// An attribute that must be read; empty with the error set when it fails.
py::Owned attr(PyObject* o, const char* name) { return py::Owned::steal(PyObject_GetAttrString(o, name)); }

// A missing attribute and one that is not a str look the same to the caller: none, with no error
// pending. Use attr where the failure has to be reported.
std::optional<std::string> str_attr(PyObject* o, const char* name) {
  py::Owned a = attr(o, name);
  if (!a) {
    PyErr_Clear();
    return std::nullopt;
  }
  return str_of(a.get());
}

// A Value (one count) for a Python object, or none with the error cleared.
std::optional<Value> value_of(PyObject* o) {
  auto v = Value::from_py(o);
  if (!v) return std::nullopt;
  return *v;
}

// ---- the constant pool: identical words share; doubles with the same bits
// (0.0 and -0.0 apart, every NaN its own entry); big integers and complex
// numbers by value ---------------------------------------------------------------

bool same_value(Value a, Value b) {
  // Equal words are the same constant except for the canonical NaN, which does not match even
  // itself.
  if (a.bits() == b.bits()) return !(a.is_double() && a.bits() == CANONICAL_NAN);
  // The words differ by now, so a double cannot match: 1.0 stays apart from the integer 1, and 0.0
  // from -0.0.
  if (a.is_double() || b.is_double()) return false;
  if (a.is(ValueTag::BigInt) && b.is(ValueTag::BigInt)) return mpz_cmp(a.big_int()->z, b.big_int()->z) == 0;
  if (a.is(ValueTag::Complex) && b.is(ValueTag::Complex)) {
    auto* x = a.complex_data();
    auto* y = b.complex_data();
    return x->re == y->re && x->im == y->im;
  }
  return false;
}

// Must agree with same_value: two values it calls the same have to hash alike, or the pool would
// store both.
std::uint64_t value_hash(Value v) {
  if (v.is(ValueTag::BigInt)) {
    auto* z = v.big_int()->z;
    // GMP keeps the sign in `_mp_size` and the limb count in its absolute value. Starting from it
    // gives a number and its negation different starting values, though their limbs are equal; the
    // loop then mixes in the limbs.
    std::uint64_t h = std::uint64_t(z->_mp_size);
    for (int i = 0; i < std::abs(z->_mp_size); ++i) h = (h ^ z->_mp_d[i]) * 0x100000001b3ull;
    return h;
  }
  if (v.is(ValueTag::Complex)) {
    auto* c = v.complex_data();
    // Adding 0.0 turns -0.0 into 0.0. The parts are compared with ==, which treats the two zeros
    // as equal, so they must hash alike too.
    return std::bit_cast<std::uint64_t>(c->re + 0.0) * 31 ^ std::bit_cast<std::uint64_t>(c->im + 0.0);
  }
  // Values of the remaining kinds match on equal bits alone, so the bits can serve as the hash.
  return v.bits();
}

struct ValueRules {
  static std::uint64_t hash(const HeldValue& v) { return value_hash(v.get()); }
  static bool same(const HeldValue& a, const HeldValue& b) { return same_value(a.get(), b.get()); }
};
using ValuePool = ConstantPool<HeldValue, ValueRules>;

// ---- operand items -------------------------------------------------------------------

struct Item {
  // Points into a tree that the caller keeps alive during the compile. When it is set `obj` is
  // empty, so the readers below test `ir` first and touch `obj` only when it is null.
  const IR* ir = nullptr;
  py::Owned obj;  // set when the item is a Python object

  static Item of(const IR* n) { return Item{n, {}}; }
  static Item of(py::Owned o) { return Item{nullptr, std::move(o)}; }
};

// Keyword arguments in the order they were given; kw_find searches them from the front, so the
// first entry with a key wins.
struct KwView {
  std::vector<std::pair<std::string, Item>> entries;
};

// Empty, because the unified compiler has nothing to share between emitters; the type fills the
// `Shared` place in the view, and code_constant accepts it unused.
struct UnifiedShared {};

std::vector<Item> items_of(std::span<const IR> xs) {
  std::vector<Item> out;
  out.reserve(xs.size());
  // Stores the address of the element in the span, not a copy, so the items are valid as long as
  // the tree is.
  for (auto& x : xs) out.push_back(Item::of(&x));
  return out;
}

// The items of a Python sequence object (an `Op` stands for its args); none
// for a str or an object without a length.
std::optional<std::vector<Item>> py_items(PyObject* o) {
  py::Owned seq = py::Owned::borrow(o);
  if (OpType::check(o)) {
    auto g = OpType::try_borrow(o);
    if (!g) {
      PyErr_Clear();
      return std::nullopt;
    }
    seq = (*g)->args;
  }
  // A str passes PySequence_Check, so it is ruled out by name; otherwise "ab" would come back as
  // the items "a" and "b".
  if (!seq || PyUnicode_Check(seq.get()) || !PySequence_Check(seq.get())) return std::nullopt;
  Py_ssize_t n = PySequence_Size(seq.get());
  if (n < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<Item> out;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::Owned item = py::Owned::steal(PySequence_GetItem(seq.get(), i));
    // One unreadable item discards those gathered so far: the caller gets the full list or none.
    if (!item) {
      PyErr_Clear();
      return std::nullopt;
    }
    out.push_back(Item::of(std::move(item)));
  }
  return out;
}

// The items of a Python object read as a sequence, by its length and its
// items from 0 (an `Op` stands for its args): none for a str, the error of
// the length or an item otherwise.
py::Result<std::optional<std::vector<Item>>> py_items_checked(PyObject* o) {
  py::Owned seq = py::Owned::borrow(o);
  if (OpType::check(o)) {
    auto g = OpType::try_borrow(o);
    if (!g) return py::err();
    seq = (*g)->args;
  }
  if (PyUnicode_Check(seq.get())) return std::optional<std::vector<Item>>();
  // Length and subscripts are used in place of the sequence protocol, so a class with just
  // `__len__` and `__getitem__` works. An int fails here with the TypeError of its missing length,
  // and a dict is subscripted with the keys 0, 1 and so on.
  Py_ssize_t n = PyObject_Length(seq.get());
  if (n < 0) return py::err();
  std::vector<Item> out;
  out.reserve(std::size_t(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::Owned index = py::Owned::steal(PyLong_FromSsize_t(i));
    if (!index) return py::err();
    py::Owned item = py::Owned::steal(PyObject_GetItem(seq.get(), index.get()));
    if (!item) return py::err();
    out.push_back(Item::of(std::move(item)));
  }
  return std::optional<std::vector<Item>>(std::move(out));
}

std::optional<std::int32_t> op_ident(PyObject* o) {
  if (!OpType::check(o)) return std::nullopt;
  auto g = OpType::try_borrow(o);
  if (!g) {
    PyErr_Clear();
    return std::nullopt;
  }
  return (*g)->ident;
}

// The policy that adapts Emitter to Items. A function that returns an optional answers "not of
// this shape" with none, while one that returns a py::Result can also fail with a Python error
// set; the two must not be confused, since many of the optional readers clear the error they meet.
struct UnifiedView {
  using Node = Item;
  using Args = std::vector<Item>;
  using Kw = KwView;
  using Constant = HeldValue;
  using Error = py::ErrSet;
  using Code = CodeObject;
  using Shared = UnifiedShared;
  using Pattern = VMPattern;
  using Pool = ValuePool;
  using E = Emitter<UnifiedView>;

  static constexpr bool kSliceGetItem = false;
  // Entries are taken item by item: a short entry fails in the taking
  // (the items of a pure node by index, a Python object by subscript).
  static constexpr bool kIndexedEntries = true;

  // Raises the Python exception that belongs to a compile error. Some messages are recognised by
  // their exact text and reworded, so a change to such a text where it is produced has to be
  // repeated here. For example "'break' outside loop" is raised as a SyntaxError reading
  // "SyntaxError: 'break' outside loop".
  static std::unexpected<py::ErrSet> fail(CompileErrorKind k, std::string msg) {
    switch (k) {
      case CompileErrorKind::SyntaxError:
        if (msg == "'break' outside loop" || msg == "'continue' outside loop")
          return py::raise(PyExc_SyntaxError, "SyntaxError: " + msg);
        if (msg == "Unsupported complex assignment pattern")
          return py::raise(PyExc_RuntimeError, msg + " in VM compiler");
        return py::raise(PyExc_SyntaxError, msg);
      case CompileErrorKind::TypeError:
        if (msg == "Broadcast requires 4 arguments")
          return py::raise(PyExc_TypeError, msg + ": target, operator, operand, is_filter");
        return py::raise(PyExc_TypeError, msg);
      case CompileErrorKind::ValueError:
        return py::raise(PyExc_ValueError, msg);
      case CompileErrorKind::IndexError:
        return py::raise(PyExc_IndexError, msg);
      case CompileErrorKind::UnsupportedLiteral:
        return py::raise(PyExc_ValueError, msg);
      case CompileErrorKind::NotImplemented:
        // A test for the prefix: any detail after it is dropped, and the exception becomes a
        // RuntimeError, the same one unsupported_pattern raises for Python patterns.
        if (msg.rfind("unsupported match pattern", 0) == 0)
          return py::raise(PyExc_RuntimeError, "unsupported match pattern");
        return py::raise(PyExc_NotImplementedError, msg);
    }
    return py::raise(PyExc_RuntimeError, msg);
  }
  static std::unexpected<py::ErrSet> refuse_opcode(IROpCode code) {
    return py::raise(PyExc_NotImplementedError,
                     fmt::format("UnifiedCompiler: cannot compile IR opcode: {}", opcode_name(code)));
  }
  static std::string operand_message(std::string_view name) {
    return fmt::format("{} requires 2 operands", name);
  }

  // ---- reading items
  static std::size_t size(const Args& a) { return a.size(); }
  static Item at(const Args& a, std::size_t i) { return a[i]; }
  static Args slice(const Args& a, std::size_t from) {
    // The start is clamped to the size, so slicing two items from 3 gives an empty list and not an
    // iterator past the end.
    return Args(a.begin() + std::ptrdiff_t(std::min(from, a.size())), a.end());
  }
  static bool is_op(const Item& n, IROpCode op) {
    if (n.ir) return n.ir->is_op(op);
    auto ident = op_ident(n.obj.get());
    return ident && *ident == std::int32_t(op);
  }
  // Yields an empty list for a Python object that is no `Op` and for args that cannot be read, so
  // callers check the size before they index.
  static Args op_args(const Item& n) {
    if (n.ir) return items_of(PureView::op_args(n.ir));
    if (!OpType::check(n.obj.get())) return {};
    return py_items(n.obj.get()).value_or(Args{});
  }
  static std::optional<std::string> text(const Item& n) {
    if (n.ir) {
      auto t = PureView::text(n.ir);
      return t ? std::optional<std::string>(std::string(*t)) : std::nullopt;
    }
    PyObject* o = n.obj.get();
    // Python nodes are told apart by type name, and the attribute that holds the text depends on
    // the type. Anything else, an `Op` included, has no text.
    if (PyUnicode_Check(o)) return str_of(o);
    if (type_named(o, "Identifier")) return str_attr(o, "value");  // the engine's Identifier carries `value`
    if (type_named(o, "Ref")) return str_attr(o, "ident");
    if (type_named(o, "Lvalue")) return str_attr(o, "value");
    return std::nullopt;
  }
  // A text the code holds literally: a pure String, Identifier or Ref node,
  // or a Python str.
  static std::optional<std::string> string_literal(const Item& n) {
    if (n.ir) return text(n);
    return str_of(n.obj.get());
  }
  static std::optional<std::string> literal_name(const Item& n) { return string_literal(n); }
  static py::Result<std::string> node_text(const Item& n) {
    if (n.ir) {
      if (auto t = text(n)) return std::move(*t);
      return py::raise(PyExc_TypeError, "expected string");
    }
    return py::to_string(n.obj.get());
  }
  // Item i of an entry: a pure node's child, or the Python object (an
  // `Op`'s args) subscripted with i.
  static py::Result<Item> item(const Item& n, std::size_t i) {
    if (n.ir) {
      auto children = pure_children(n.ir);
      if (!children) return py::raise(PyExc_TypeError, "node is not indexable");
      // Checked by hand so that a short pure entry raises IndexError, as subscripting a short
      // Python list does.
      if (i >= children->size())
        return py::raise(PyExc_IndexError, fmt::format("index {} out of range (len {})", i, children->size()));
      return Item::of(&(*children)[i]);
    }
    py::Owned seq = py::Owned::borrow(n.obj.get());
    if (OpType::check(seq.get())) {
      auto g = OpType::try_borrow(seq.get());
      if (!g) return py::err();
      seq = (*g)->args;
    }
    py::Owned index = py::Owned::steal(PyLong_FromSize_t(i));
    if (!index) return py::err();
    py::Owned got = py::Owned::steal(PyObject_GetItem(seq.get(), index.get()));
    if (!got) return py::err();
    return Item::of(std::move(got));
  }
  // The children of an Op, List, Program, Tuple or Set node.
  static std::optional<std::span<const IR>> pure_children(const IR* n) {
    if (auto* op = n->get_if<ir::Op>()) return std::span<const IR>(op->args);
    if (auto* p = n->get_if<ir::Program>()) return std::span<const IR>(p->items);
    if (auto* st = n->get_if<ir::Set>()) return std::span<const IR>(st->items);
    if (auto* l = n->get_if<ir::List>()) return std::span<const IR>(l->items);
    if (auto* t = n->get_if<ir::Tuple>()) return std::span<const IR>(t->items);
    return std::nullopt;
  }
  static bool is_list_or_tuple(const Item& n) {
    if (n.ir) return n.ir->is<ir::List>() || n.ir->is<ir::Tuple>();
    return PyList_Check(n.obj.get()) || PyTuple_Check(n.obj.get());
  }
  static bool is_tuple(const Item& n) { return n.ir ? n.ir->is<ir::Tuple>() : PyTuple_Check(n.obj.get()); }
  // Keeps the error that sequence would clear. For a Python int this fails with the TypeError of
  // its length, while a str gives none without an error.
  static py::Result<std::optional<Args>> read_sequence(const Item& n) {
    if (n.ir) return sequence(n);
    return py_items_checked(n.obj.get());
  }
  static std::optional<Args> formatted_part(const Item& n) {
    if (n.ir) {
      auto t = PureView::tuple_items(n.ir);
      return t ? std::optional<Args>(items_of(*t)) : std::nullopt;
    }
    // A tuple whose items cannot be read still counts as a part, with no items, since none would
    // say that it is not a tuple.
    if (PyTuple_Check(n.obj.get())) return py_items(n.obj.get()).value_or(Args{});
    return std::nullopt;
  }
  // A loop target that unpacks: a pure Tuple, or any Python sequence.
  static std::optional<Args> target_items(const Item& n) {
    if (n.ir) return tuple_items(n);
    return py_items(n.obj.get());
  }
  static std::unexpected<py::ErrSet> bad_for_target(const Item& n) {
    if (n.ir) return fail(CompileErrorKind::SyntaxError, "for requires a name or tuple target");
    return unnamed_target(n.obj.get());
  }
  static std::unexpected<py::ErrSet> unnamed_target(PyObject* o) {
    return py::raise(PyExc_TypeError, fmt::format("Cannot extract variable name from type: {}", py::type_name(o)));
  }
  static py::Result<std::string> star_target_name(const Item& n) {
    if (n.ir) return std::string(PureView::star_name(n.ir).value_or(""));
    PyObject* target = PyTuple_GET_ITEM(n.obj.get(), 1);  // star_name saw a pair
    if (auto name = text(Item::of(py::Owned::borrow(target)))) return std::move(*name);
    return unnamed_target(target);
  }
  static bool is_none(const Item& n) { return n.ir ? PureView::is_none(n.ir) : n.obj.get() == Py_None; }
  static std::optional<bool> bool_literal(const Item& n) {
    if (n.ir) return PureView::bool_literal(n.ir);
    if (PyBool_Check(n.obj.get())) return n.obj.get() == Py_True;
    return std::nullopt;
  }
  static std::optional<std::int64_t> int_literal(const Item& n) {
    if (n.ir) return PureView::int_literal(n.ir);
    PyObject* o = n.obj.get();
    // bool is a subclass of int in Python, so True would pass as 1 without the second test.
    if (!PyLong_Check(o) || PyBool_Check(o)) return std::nullopt;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // -1 is both a valid result and the sign of failure, so the pending error tells them apart. An
    // integer beyond 64 bits gives none, as if it were no literal.
    if (overflow || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return std::nullopt;
    }
    return v;
  }
  // Op, Program and Set nodes are opened here, before PureView is asked about the rest. A Python
  // `Op` stands for its args in py_items, so both forms of an operation give the same items.
  static std::optional<Args> sequence(const Item& n) {
    if (n.ir) {
      if (auto* op = n.ir->get_if<ir::Op>()) return items_of(op->args);
      if (auto* p = n.ir->get_if<ir::Program>()) return items_of(p->items);
      if (auto* s = n.ir->get_if<ir::Set>()) return items_of(s->items);
      auto seq = PureView::sequence(n.ir);
      return seq ? std::optional<Args>(items_of(*seq)) : std::nullopt;
    }
    return py_items(n.obj.get());
  }
  static std::optional<Args> sequence_or_op(const Item& n) { return sequence(n); }
  static std::optional<Args> tuple_items(const Item& n) {
    if (n.ir) {
      auto t = PureView::tuple_items(n.ir);
      return t ? std::optional<Args>(items_of(*t)) : std::nullopt;
    }
    if (PyTuple_Check(n.obj.get()) || PyList_Check(n.obj.get())) return py_items(n.obj.get());
    return std::nullopt;
  }
  static bool is_list(const Item& n) { return n.ir ? PureView::is_list(n.ir) : PyList_Check(n.obj.get()); }
  static std::optional<std::string> star_name(const Item& n) {
    if (n.ir) {
      auto s = PureView::star_name(n.ir);
      return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
    }
    PyObject* o = n.obj.get();
    if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2) return std::nullopt;
    auto first = str_of(PyTuple_GET_ITEM(o, 0));
    if (!first || *first != "*") return std::nullopt;
    // The pair is a star even when its target has no name; the empty string says so, and
    // star_target_name is the one that raises for such a target.
    return text(Item::of(py::Owned::borrow(PyTuple_GET_ITEM(o, 1)))).value_or("");
  }
  static bool is_nested_target_item(const Item& n) {
    if (n.ir) return PureView::is_nested_target_item(n.ir);
    return type_named(n.obj.get(), "tuple") || type_named(n.obj.get(), "Ref");
  }
  static std::optional<std::array<Item, 3>> slice_parts(const Item&) { return std::nullopt; }
  static std::size_t kw_size(const Kw& kw) { return kw.entries.size(); }
  static const std::vector<std::pair<std::string, Item>>& kw_entries(const Kw& kw) { return kw.entries; }
  static const Item& kw_value(const Item& v) { return v; }
  static std::optional<Item> kw_find(const Kw& kw, std::string_view key) {
    for (auto& [k, v] : kw.entries)
      if (k == key) return v;
    return std::nullopt;
  }
  static std::optional<Args> range_call_args(const Item& n) {
    if (n.ir) {
      auto a = PureView::range_call_args(n.ir);
      return a ? std::optional<Args>(items_of(*a)) : std::nullopt;
    }
    auto ident = op_ident(n.obj.get());
    if (!ident || *ident != std::int32_t(IROpCode::Call)) return std::nullopt;
    auto args = op_args(n);
    // The callee comes first in a Call's args, so `range` needs at least one argument to qualify.
    // Args of Ref range, 0 and 10 give 0 and 10; a bare range() has size 1 and gives none.
    if (args.size() < 2 || args[0].ir || !type_named(args[0].obj.get(), "Ref")) return std::nullopt;
    if (str_attr(args[0].obj.get(), "ident") != std::optional<std::string>("range")) return std::nullopt;
    return slice(args, 1);
  }
  static std::optional<std::int64_t> literal_step(const Item& n) {
    if (n.ir) return PureView::literal_step(n.ir);
    if (auto v = int_literal(n)) return v;
    if (is_op(n, IROpCode::Neg)) {
      auto a = op_args(n);
      // A negative step may arrive as an operation: Neg with the single argument 2 gives -2.
      // INT64_MIN is left out because its negation does not fit in 64 bits.
      if (a.size() == 1)
        if (auto v = int_literal(a[0]); v && *v != INT64_MIN) return -*v;
    }
    return std::nullopt;
  }
  // Past the nesting budget a body counts as making code (the conservative answer).
  static bool makes_code(const Item& n, unsigned depth = 0) {
    if (n.ir) return PureView::makes_code(n.ir);
    if (depth >= kMaxCompileDepth) return true;
    PyObject* o = n.obj.get();
    if (type_named(o, "Broadcast")) return true;
    if (auto ident = op_ident(o)) {
      // These opcodes settle the answer at once; for other operations, and for lists and tuples,
      // the items are searched in turn.
      switch (IROpCode(*ident)) {
        case IROpCode::OpLambda:
        case IROpCode::FnDef:
        case IROpCode::Broadcast:
        case IROpCode::NdRecursion:
        case IROpCode::NdMap:
          return true;
        default:
          break;
      }
    } else if (!PyList_Check(o) && !PyTuple_Check(o)) {
      return false;
    }
    for (auto& item : py_items(o).value_or(Args{}))
      if (makes_code(item, depth + 1)) return true;
    return false;
  }

  // The targets of every SetLocals below `n`, nested bodies included, as the
  // pure compiler collects them: a program means the same in either form
  // (a worker compiles an ND task from node objects).
  static void collect_assigned_names(const Item& n, std::unordered_set<std::string>& out, unsigned depth = 0) {
    if (n.ir) {
      PureView::collect_assigned_names(n.ir, out);
      return;
    }
    PyObject* o = n.obj.get();
    auto ident = op_ident(o);
    // Descends through operations, lists and tuples; other objects hold no assignments. At the
    // depth limit the search stops and keeps the names found so far.
    if (depth >= kMaxCompileDepth || (!ident && !PyList_Check(o) && !PyTuple_Check(o))) return;
    auto items = py_items(o);
    if (!items) {
      PyErr_Clear();
      return;
    }
    // The first item of SetLocals is its target list. The loop after it still visits every item,
    // so assignments nested in the assigned value are found too.
    if (ident && IROpCode(*ident) == IROpCode::SetLocals && !items->empty()) target_names((*items)[0], out, depth);
    for (auto& item : *items) collect_assigned_names(item, out, depth + 1);
  }
  static void target_names(const Item& t, std::unordered_set<std::string>& out, unsigned depth) {
    if (auto name = text(t)) {
      out.insert(*name);
      return;
    }
    // For the target ("a", ("*", "rest")) the first item is a text and adds a, and the second is a
    // starred pair and adds rest. A nested tuple recurses with one more level of depth.
    auto items = tuple_items(t);
    if (!items || depth >= kMaxCompileDepth) return;
    for (auto& item : *items) {
      if (auto star = star_name(item)) out.insert(*star);
      else target_names(item, out, depth + 1);
    }
  }

  // ---- constants
  static HeldValue nil() { return HeldValue::adopt(Value::nil()); }
  // The default of a required parameter: the unset-slot word.
  static HeldValue required() { return HeldValue::adopt(Value::from_bits(CANARY)); }
  static HeldValue not_passed() { return HeldValue::adopt(Value::from_bits(NOT_PASSED)); }
  static HeldValue boolean(bool b) { return HeldValue::adopt(Value::boolean(b)); }
  static HeldValue integer(std::int64_t v) { return HeldValue::adopt(Value::from_i64(v)); }
  // Cannot fail: an empty handle or a value that does not convert becomes nil, and an error from
  // making the object is cleared. A caller that has to report a failure must test its object
  // first, as the Decimal case in pure_literal does.
  static HeldValue object(py::Owned o) {
    if (!o) {
      PyErr_Clear();
      return nil();
    }
    auto v = value_of(o.get());
    return v ? HeldValue::adopt(*v) : nil();
  }
  static HeldValue string(std::string_view s) {
    return object(py::Owned::steal(PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size()))));
  }
  // Builds a real Python list or tuple and makes one constant of it.
  static HeldValue sequence_value(std::vector<HeldValue> items, bool as_list) {
    py::Owned seq = py::Owned::steal(as_list ? PyList_New(Py_ssize_t(items.size()))
                                             : PyTuple_New(Py_ssize_t(items.size())));
    if (!seq) return object({});
    for (std::size_t i = 0; i < items.size(); ++i) {
      PyObject* o = items[i].get().to_py();
      if (!o) return object({});
      // SET_ITEM takes over the reference that to_py returned, so nothing is released here. If a
      // later item fails, dropping `seq` frees the items already placed; slots not yet filled are
      // null, which Python allows at destruction.
      if (as_list)
        PyList_SET_ITEM(seq.get(), Py_ssize_t(i), o);
      else
        PyTuple_SET_ITEM(seq.get(), Py_ssize_t(i), o);
    }
    return object(std::move(seq));
  }
  static HeldValue tuple(std::vector<HeldValue> items) { return sequence_value(std::move(items), false); }
  static HeldValue list(std::vector<HeldValue> items) { return sequence_value(std::move(items), true); }

  // The constant of a pure literal node: Python objects for texts, bytes and
  // decimals; none for any other node.
  static py::Result<std::optional<HeldValue>> pure_literal(const IR* n) {
    switch (n->kind()) {
      case IRKind::String:
        return string(n->as<ir::String>().value);
      case IRKind::Bytes: {
        auto& b = n->as<ir::Bytes>().value;
        return object(py::Owned::steal(
            PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), Py_ssize_t(b.size()))));
      }
      case IRKind::Decimal: {
        // Python's Decimal is built from the source text, so the digits do not pass through a
        // double; "1.10" keeps its last zero. Import, lookup and call errors are all passed on.
        py::Owned mod = py::Owned::steal(PyImport_ImportModule("decimal"));
        if (!mod) return py::err();
        py::Owned cls = attr(mod.get(), "Decimal");
        if (!cls) return py::err();
        py::Owned d =
            py::Owned::steal(PyObject_CallFunction(cls.get(), "s", n->as<ir::Decimal>().text.c_str()));
        if (!d) return py::err();
        return object(std::move(d));
      }
      case IRKind::Imaginary: {
        auto& text = n->as<ir::Imaginary>().text;
        char* end = nullptr;
        double im = std::strtod(text.c_str(), &end);
        // strtod must use up the whole text, which therefore has to come without a suffix: "2"
        // gives the complex number 0+2i, while "2x" stops early and raises ValueError.
        if (text.empty() || end != text.c_str() + text.size())
          return py::raise(PyExc_ValueError, fmt::format("invalid imaginary: {}", text));
        return HeldValue::adopt(Value::complex(0.0, im));
      }
      default: {
        // Numbers, booleans, None and folded negations: the pure word.
        auto c = PureView::literal_constant(n);
        if (!c) return py::raise(PyExc_ValueError, c.error().message);
        if (!*c) return std::optional<HeldValue>();
        PureValue v = (*c)->get();
        if (v.is_double()) return HeldValue::adopt(Value::from_double(v.as_double()));
        if (v.is(PureTag::Int)) return HeldValue::adopt(Value::from_i64(v.as_int()));
        if (v.is(PureTag::Bool)) return boolean(v.as_bool());
        if (v.is(PureTag::Nil)) return nil();
        if (v.is(PureTag::BigInt)) {
          mpz_t z;
          // Copies the number, so the pure constant `c` keeps its own limbs when it is released.
          mpz_init_set(z, v.data<BigInt>()->z);
          return HeldValue::adopt(Value::from_mpz(z));
        }
        if (v.is(PureTag::Extended))
          if (auto* cx = std::get_if<ComplexRecord>(&v.data<ExtendedObject>()->body))
            return HeldValue::adopt(Value::complex(cx->re, cx->im));
        // A constant of some other pure kind is reported as no literal, like a node that holds
        // none.
        return std::optional<HeldValue>();
      }
    }
  }
  // A negated number given as an operation, which folds to its value.
  static bool is_negated_number(const Item& n) {
    // Accepts Neg with one int or float, so that Neg of 5 counts as the literal -5. A bool is
    // excluded, though Python would negate it as an integer.
    if (n.ir || !is_op(n, IROpCode::Neg)) return false;
    auto a = op_args(n);
    return a.size() == 1 && !a[0].ir && !PyBool_Check(a[0].obj.get()) &&
           (PyLong_Check(a[0].obj.get()) || PyFloat_Check(a[0].obj.get()));
  }
  static bool is_computed_default(const Item& n) {
    if (n.ir) return PureView::is_computed_default(n.ir);
    PyObject* o = n.obj.get();
    // Operations and names have to be evaluated when the code runs. A negated number is an `Op`
    // too, but literal_value folds it, so it is let through as a literal.
    return !is_negated_number(n) && (OpType::check(o) || type_named(o, "Ref") || type_named(o, "Identifier"));
  }
  static py::Result<HeldValue> literal_value(const Item& n) {
    if (!n.ir) {
      if (is_negated_number(n))
        return object(py::Owned::steal(PyNumber_Negative(op_args(n)[0].obj.get())));
      return object(n.obj);
    }
    auto c = pure_literal(n.ir);
    if (!c) return py::err();
    // A pure node with no literal value becomes nil, without an error.
    return *c ? std::move(**c) : nil();
  }

  // ---- functions
  static SharedBytes encode_body(const Item& body) {
    // Just pure bodies have an encoding; a body made of Python objects gives null.
    return body.ir ? PureView::encode_body(body.ir) : nullptr;
  }
  // Wraps nested code in a Python object, because a constant is a Value and a record by itself is
  // not.
  static py::Result<HeldValue> code_constant(Shared&, CodeObject code) {
    auto object = code_object_to_py(share_code_object(std::move(code)));
    if (!object) return py::err();
    py::Owned o = py::Owned::steal(*object);
    auto v = Value::from_py(o.get());
    if (!v) {
      // The error arrives inside the result, whereas py::err() says that one is already pending in
      // Python, so it must be restored before returning.
      std::move(v.error()).restore();
      return py::err();
    }
    return HeldValue::adopt(*v);
  }

  // ---- patterns: pure IR through the pure builders, converted; Python
  // pattern objects read through their attributes
  static py::Result<std::optional<Args>> match_cases(const Item& n) {
    if (n.ir) return std::optional<Args>(sequence(n).value_or(Args{}));
    auto items = py_items_checked(n.obj.get());
    if (!items) return py::err();
    // A str yields no cases at all; an object without a length has failed just above with Python's
    // own error.
    return std::optional<Args>(std::move(items->value_or(Args{})));
  }
  // The items of an iterable attribute; none with the error set.
  static std::optional<std::vector<py::Owned>> iterate_attr(PyObject* o, const char* name) {
    py::Owned a = attr(o, name);
    if (!a) return std::nullopt;
    py::Owned it = py::Owned::steal(PyObject_GetIter(a.get()));
    if (!it) return std::nullopt;
    std::vector<py::Owned> out;
    while (py::Owned x = py::Owned::steal(PyIter_Next(it.get()))) out.push_back(std::move(x));
    // PyIter_Next returns null both at the end and on an error, so the pending error is what
    // separates a finished list from a broken one.
    if (PyErr_Occurred()) return std::nullopt;
    return out;
  }
  // ("*", name): the name, empty when it is no str.
  static std::optional<std::string> py_star(PyObject* o) {
    if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2) return std::nullopt;
    if (str_of(PyTuple_GET_ITEM(o, 0)) != std::optional<std::string>("*")) return std::nullopt;
    return str_of(PyTuple_GET_ITEM(o, 1)).value_or("");
  }
  // Gives the names a pattern binds their local slots ahead of matching. The walk uses its own
  // work list and no recursion, so depth costs no native stack. The name "_" gets no slot, as it
  // binds nothing.
  template <class Em>
  static void predeclare(Em& em, const Item& pattern) {
    if (pattern.ir) {
      PureView::predeclare(em, pattern.ir);
      return;
    }
    std::vector<py::Owned> work{pattern.obj};
    while (!work.empty()) {
      py::Owned p = std::move(work.back());
      work.pop_back();
      PyObject* o = p.get();
      if (auto star = py_star(o)) {
        if (!star->empty() && *star != "_") em.local_slot(*star);
      } else if (type_named(o, "PatternVar")) {
        if (auto name = str_attr(o, "name"); name && *name != "_") em.local_slot(*name);
      } else if (type_named(o, "PatternStruct")) {
        for (auto& f : iterate_attr(o, "fields").value_or(std::vector<py::Owned>{}))
          if (auto name = str_of(f.get()); name && *name != "_") em.local_slot(*name);
      } else if (type_named(o, "PatternOr") || type_named(o, "PatternTuple")) {
        auto items = iterate_attr(o, "patterns").value_or(std::vector<py::Owned>{});
        // Pushed in reverse because the list is popped from its end: for the patterns a, b the
        // push order is b, a, so a is handled first and slots are asked for from left to right.
        for (auto it = items.rbegin(); it != items.rend(); ++it) work.push_back(*it);
      }
      // iterate_attr leaves its error set, and it must not leak into the next Python call.
      // match_pattern reads the same attributes and reports the failure itself.
      PyErr_Clear();
    }
  }
  // Brings a pattern from the pure builder into VM form. The table of nested code is empty, so a
  // literal in the pattern must not refer to a nested unit.
  template <class Em>
  static py::Result<VMPattern> convert(std::expected<PurePattern, CompileError> p) {
    if (!p) return fail(p.error().kind, p.error().message);
    return convert_pure_pattern(*p, {});
  }
  static std::unexpected<py::ErrSet> unsupported_pattern() {
    return py::raise(PyExc_RuntimeError, "unsupported match pattern");
  }
  // Builds the VM pattern for one match case. Pure nodes go through the pure builder; for Python
  // objects pattern_kind picks the case and the attributes are read here. Slots come from the
  // emitter by name, so a name used in several alternatives asks for the same local.
  template <class Em>
  static py::Result<VMPattern> match_pattern(Em& em, const Item& n) {
    if (n.ir) return convert<Em>(PureView::match_pattern(em, n.ir));
    PyObject* o = n.obj.get();
    auto kind = pattern_kind(o);
    if (!kind) return unsupported_pattern();
    VMPattern p;
    switch (*kind) {
      case PatternKind::Wildcard:
        return p;
      case PatternKind::Literal: {
        py::Owned value = attr(o, "value");
        if (!value) return py::err();
        // An operation would need evaluation, and a pattern literal has to be a finished value.
        if (OpType::check(value.get())) return unsupported_pattern();
        auto v = value_of(value.get());
        if (!v) return unsupported_pattern();
        p.kind = VMPattern::Kind::Literal;
        p.literal = HeldValue::adopt(*v);
        return p;
      }
      case PatternKind::Var: {
        py::Owned name = attr(o, "name");
        if (!name) return py::err();
        auto text = py::to_string(name.get());
        if (!text) return py::err();
        // Leaves the pattern in its default state, which is also what the Wildcard case returns.
        if (*text == "_") return p;
        p.kind = VMPattern::Kind::Var;
        p.slot = em.local_slot(*text);
        return p;
      }
      case PatternKind::Or:
      case PatternKind::Tuple: {
        bool is_or = *kind == PatternKind::Or;
        p.kind = is_or ? VMPattern::Kind::Or : VMPattern::Kind::Tuple;
        auto items = iterate_attr(o, "patterns");
        if (!items) return py::err();
        // The counter belongs to the emitter, so pattern depth adds to the depth of the code
        // around it. The limit turns endless or very deep nesting into a SyntaxError before the
        // recursion uses up the native stack.
        if (em.nesting_ >= kMaxCompileDepth)
          return fail(CompileErrorKind::SyntaxError, "program nested too deeply to compile");
        for (auto& item : *items) {
          // Starred pairs have a meaning in a tuple pattern alone. Inside an Or the pair goes to
          // match_pattern like any other item.
          if (!is_or) {
            if (auto star = py_star(item.get())) {
              VMPatternElement e;
              e.star = true;
              // Both `*_` and a star without a name take up the remaining items but bind no local.
              e.slot = star->empty() || *star == "_" ? VMPattern::NO_SLOT : em.local_slot(*star);
              p.elements.push_back(std::move(e));
              continue;
            }
          }
          ++em.nesting_;
          auto sub = match_pattern(em, Item::of(item));
          // Lowered before the result is tested, so the count stays balanced on the error path
          // too.
          --em.nesting_;
          if (!sub) return py::err();
          if (is_or) {
            p.alternatives.push_back(std::move(*sub));
          } else {
            VMPatternElement e;
            e.pattern = std::move(*sub);
            p.elements.push_back(std::move(e));
          }
        }
        return p;
      }
      case PatternKind::Struct: {
        py::Owned name = attr(o, "name"), variant = attr(o, "variant");
        if (!name || !variant) return py::err();
        auto text = py::to_string(name.get());
        if (!text) return py::err();
        p.kind = VMPattern::Kind::Struct;
        p.name = *text;
        // None means that no variant was named, and p.variant then stays at its default.
        if (variant.get() != Py_None) {
          auto v = py::to_string(variant.get());
          if (!v) return py::err();
          p.variant = *v;
        }
        auto fields = iterate_attr(o, "fields");
        if (!fields) return py::err();
        for (auto& f : *fields) {
          auto field = py::to_string(f.get());
          if (!field) return py::err();
          // The field name doubles as the local's name: a field x is paired with the slot of the
          // local x.
          p.fields.emplace_back(*field, em.local_slot(*field));
        }
        return p;
      }
      case PatternKind::Enum:
        return unsupported_pattern();
    }
    return unsupported_pattern();
  }
  // Builds the pattern for an unpacking assignment. Unlike in match_pattern, "_" is an ordinary
  // name here and gets a slot.
  template <class Em>
  static py::Result<VMPattern> assignment_pattern(Em& em, const Item& n) {
    if (n.ir) return convert<Em>(PureView::assignment_pattern(em, n.ir));
    // Python targets: names, tuples and lists of targets, starred pairs.
    VMPattern p;
    if (auto name = text(n)) {
      p.kind = VMPattern::Kind::Var;
      p.slot = em.local_slot(*name);
      return p;
    }
    auto items = tuple_items(n);
    if (!items) return py::raise(PyExc_RuntimeError, "Unsupported complex assignment pattern in VM compiler");
    if (em.nesting_ >= kMaxCompileDepth)
      return fail(CompileErrorKind::SyntaxError, "program nested too deeply to compile");
    p.kind = VMPattern::Kind::Tuple;
    for (auto& item : *items) {
      VMPatternElement e;
      // Items of a Python target are Python objects, so `obj` is set. For (a, ("*", "rest")) the
      // first item becomes a Var element and the second a star element with the slot of rest. The
      // pair has to be a tuple; a list is read as a nested target.
      if (PyTuple_Check(item.obj.get()) && PyTuple_GET_SIZE(item.obj.get()) == 2 &&
          str_of(PyTuple_GET_ITEM(item.obj.get(), 0)) == std::optional<std::string>("*")) {
        PyObject* target = PyTuple_GET_ITEM(item.obj.get(), 1);
        auto name = text(Item::of(py::Owned::borrow(target)));
        if (!name)
          return py::raise(PyExc_TypeError,
                           fmt::format("Cannot extract variable name from type: {}", py::type_name(target)));
        e.star = true;
        e.slot = em.local_slot(*name);
      } else {
        ++em.nesting_;
        auto sub = assignment_pattern(em, item);
        --em.nesting_;
        if (!sub) return py::err();
        e.pattern = std::move(*sub);
      }
      p.elements.push_back(std::move(e));
    }
    return p;
  }

  // ---- try
  static std::optional<Args> try_clauses(const Item& n) {
    if (n.ir) {
      auto s = PureView::sequence(n.ir);
      return s ? std::optional<Args>(items_of(*s)) : std::nullopt;
    }
    if (PyList_Check(n.obj.get()) || PyTuple_Check(n.obj.get())) return py_items(n.obj.get());
    return std::nullopt;
  }
  static py::Result<std::optional<std::array<Item, 3>>> try_clause(const Item& n) {
    auto items = read_sequence(n);
    if (!items) return py::err();
    // Fewer than three items, or a str, is no clause and gives none. Items after the third are
    // ignored.
    if (!*items || (*items)->size() < 3) return std::nullopt;
    return std::array<Item, 3>{(**items)[0], (**items)[1], (**items)[2]};
  }
  static py::Result<std::vector<std::string>> clause_types(const Item& n) {
    std::vector<std::string> out;
    bool typed = n.ir ? (n.ir->is<ir::List>() || n.ir->is<ir::Tuple>())
                      : (PyList_Check(n.obj.get()) || PyTuple_Check(n.obj.get()));
    // A clause with no list or tuple of types gives an empty result, the same as an empty list
    // does, so the caller cannot tell the two apart.
    if (!typed) return out;
    auto items = read_sequence(n);
    if (!items) return py::err();
    for (auto& item : items->value_or(Args{})) {
      auto t = string_literal(item);
      // One entry that is not a literal string fails the whole clause; names given as Identifier
      // or Ref objects do not count as strings here.
      if (!t) return py::raise(PyExc_TypeError, "expected string");
      out.push_back(*t);
    }
    return out;
  }
  static py::Result<std::optional<std::string>> clause_name(const Item& n) {
    if (is_none(n)) return std::optional<std::string>();
    return string_literal(n);
  }

  // ---- dispatch
  static py::Result<KwView> kw_of_ir(const KwArgs& kw) {
    KwView v;
    for (auto& [k, value] : kw) v.entries.emplace_back(k, Item::of(&value));
    return v;
  }
  static py::Result<KwView> kw_of_dict(PyObject* dict, PyObject* owner) {
    KwView v;
    // A missing dict and None both mean no keyword arguments.
    if (!dict || dict == Py_None) return v;
    if (!PyDict_Check(dict))
      return py::raise(PyExc_TypeError, fmt::format("{}: kwargs must be a dict", py::type_name(owner)));
    Py_ssize_t pos = 0;
    PyObject *k, *value;
    // PyDict_Next hands out borrowed references and requires that the dict keeps its size during
    // the loop. A key that is no str ends it with an error.
    while (PyDict_Next(dict, &pos, &k, &value)) {
      auto key = py::to_string(k);
      if (!key) return py::err();
      v.entries.emplace_back(std::move(*key), Item::of(py::Owned::borrow(value)));
    }
    return v;
  }

  // Entry point for a node of either form; the emitter comes back here for children, so a tree may
  // be walked to any depth the emitter allows.
  static E::Status dispatch(E& em, const Item& n) {
    if (n.ir) return dispatch_pure(em, n.ir);
    return dispatch_py(em, n.obj.get());
  }

  // dispatch_ir reads the pure items through these.
  static Item ir_node(const IR* n) { return Item::of(n); }
  static Args ir_args(std::span<const IR> xs) { return items_of(xs); }
  template <class F>
  static E::Status with_ir_kwargs(const KwArgs& kw, F&& f) {
    // kw_of_ir has no failing path, so the result is read without a test. The view lives until `f`
    // returns and must not be kept by it.
    auto v = kw_of_ir(kw);
    return f(&*v);
  }
  // For literal nodes alone: the inner optional is taken as filled, which pure_literal ensures for
  // strings, bytes, numbers, booleans and None.
  static E::Status ir_literal(E& em, const IR* n) {
    auto c = pure_literal(n);
    if (!c) return py::err();
    em.emit(bytecode::VmOpcode::LoadConst, em.add_constant(std::move(**c)));
    return {};
  }
  static E::Status dispatch_pure(E& em, const IR* n) { return dispatch_ir<UnifiedView>(em, n); }
  // Its errors are Python's, raised already; they carry no place.
  static void place_error(Error&, const Item&) {}

  // Moves the emitter's source position to the node's start_byte. With `strict` a missing or
  // non-int attribute is an error; without it the earlier position stays in force. A negative
  // value means no position and is skipped in both modes.
  static E::Status set_py_pos(E& em, PyObject* o, bool strict) {
    py::Owned pos = attr(o, "start_byte");
    if (!pos || !PyLong_Check(pos.get())) {
      if (!strict) {
        PyErr_Clear();
        return {};
      }
      if (pos) return py::raise(PyExc_TypeError, "start_byte must be an int");
      return py::err();
    }
    long long v = PyLong_AsLongLong(pos.get());
    if (v == -1 && PyErr_Occurred()) return py::err();
    if (v >= 0) em.set_pos(std::uint64_t(v));
    return {};
  }

  // Compiles one Python object. The order of the tests matters: a list is a block of statements,
  // the special node types come next, and whatever is left over is loaded as a constant, a tuple
  // included.
  static E::Status dispatch_py(E& em, PyObject* o) {
    if (PyList_Check(o)) {
      auto items = py_items(o);
      if (!items) return py::err();
      return em.compile_statements(*items);
    }
    if (type_named(o, "Broadcast")) {
      py::Owned target = attr(o, "target"), op = attr(o, "operator"), operand = attr(o, "operand"),
                filter = attr(o, "is_filter");
      if (!target || !op || !operand || !filter) return py::err();
      int is_filter = PyObject_IsTrue(filter.get());
      // PyObject_IsTrue gives -1 when the truth test itself raises, so that case is split off
      // before the flag is compared with 1.
      if (is_filter < 0) return py::err();
      std::optional<Item> operand_item;
      // None stands for a broadcast without an operand, and the empty optional passes that on.
      if (operand.get() != Py_None) operand_item = Item::of(operand);
      return em.compile_broadcast_parts(Item::of(target), Item::of(op), operand_item, is_filter == 1);
    }
    // This is the separate `Call` node class; an `Op` is excluded so that it reaches the branch
    // below, which reads its opcode.
    if (type_named(o, "Call") && !OpType::check(o)) {
      OMBREL_TRY(set_py_pos(em, o, false));
      py::Owned func = attr(o, "func"), args = attr(o, "args"), kwargs = attr(o, "kwargs");
      if (!func || !args || !kwargs) return py::err();
      if (!PyDict_Check(kwargs.get())) return py::raise(PyExc_TypeError, "Call: kwargs must be a dict");
      auto read = py_items_checked(args.get());
      if (!read) return py::err();
      auto& items = *read;
      if (!items) return py::raise(PyExc_TypeError, "Call: args must be a sequence");
      auto kw = kw_of_dict(kwargs.get(), o);
      if (!kw) return py::err();
      return em.compile_call(Item::of(func), *items, &*kw, false);
    }
    if (OpType::check(o)) {
      // The fields are taken out in a block of their own, so the borrow of the `Op` has ended
      // before its children are compiled.
      OpRecord rec;
      {
        auto g = OpType::try_borrow(o);
        if (!g) return py::err();
        rec.ident = (*g)->ident;
        rec.args = (*g)->args;
        rec.kwargs = (*g)->kwargs;
        rec.tail = (*g)->tail;
        rec.start_byte = (*g)->start_byte;
      }
      if (rec.start_byte >= 0) em.set_pos(std::uint64_t(rec.start_byte));
      if (!rec.kwargs || !PyDict_Check(rec.kwargs.get()))
        return py::raise(PyExc_TypeError, fmt::format("{}: kwargs must be a dict", py::type_name(o)));
      // Checked before the cast to IROpCode, so the emitter sees no number outside 1 to
      // kIROpCodeCount; 0 raises ValueError.
      if (rec.ident < 1 || rec.ident > kIROpCodeCount)
        return py::raise(PyExc_ValueError, fmt::format("Invalid IR opcode: {}", rec.ident));
      auto read = py_items_checked(rec.args.get());
      if (!read) return py::err();
      auto& items = *read;
      if (!items) return py::raise(PyExc_TypeError, "Op: args must be a sequence");
      auto kw = kw_of_dict(rec.kwargs.get(), o);
      if (!kw) return py::err();
      return em.compile_op(IROpCode(rec.ident), *items, &*kw, rec.tail);
    }
    if (type_named(o, "Ref")) {
      OMBREL_TRY(set_py_pos(em, o, true));
      py::Owned ident = attr(o, "ident");
      if (!ident) return py::err();
      auto name = str_of(ident.get());
      if (!name) return py::raise(PyExc_TypeError, "Ref.ident must be a str");
      em.load_name(*name);
      return {};
    }
    // Any other object is its own value, such as an int or a str. One that has no Value form is
    // loaded as nil, as object() decides.
    em.emit(bytecode::VmOpcode::LoadConst, em.add_constant(object(py::Owned::borrow(o))));
    return {};
  }

  // Copies the emitter's state into a new record and leaves the emitter as it was. Code and line
  // table go through the peephole optimizer together, so that positions still match the
  // instructions.
  static CodeObject finish(const E& em) {
    CodeObject code;
    for (std::uint32_t i = 0; i < em.varnames_.size(); ++i) code.slotmap.emplace(em.varnames_[i], i);
    auto optimized = peephole_optimize(em.code_, em.lines_);
    code.bytecode = std::move(optimized.code);
    code.line_table = std::move(optimized.lines);
    // Measured on the optimized code, so instructions that the optimizer removed do not count.
    code.complexity = code.bytecode.size();
    for (auto& c : em.pool_.items()) {
      // The pool keeps its own count until the emitter drops it, and the record stores a bare
      // Value, so the record needs a second count. Without it, the next reset could free a
      // constant still in use. The defaults below follow the same rule.
      c.get().incref();
      code.constants.push_back(c.get());
    }
    for (auto& d : em.defaults_) {
      d.get().incref();
      code.defaults.push_back(d.get());
    }
    code.names = em.names_;
    code.varnames = em.varnames_;
    code.name = em.name_;
    code.patterns = em.patterns_;
    // Parameters are locals too, so this number includes them.
    code.nlocals = em.varnames_.size();
    code.nargs = em.nargs_;
    return code;
  }
};

}  // namespace

// `em` is built from a reference to `shared`, so `shared` has to be declared first: members are
// initialised in the order of declaration.
struct UnifiedCompiler::State {
  UnifiedShared shared;
  Emitter<UnifiedView> em{shared};
};

UnifiedCompiler::UnifiedCompiler() : state_(std::make_unique<State>()) {}
// Defined here because destroying the unique_ptr needs the complete State type.
UnifiedCompiler::~UnifiedCompiler() = default;

namespace {

// Ends a module with Halt, where compile_function ends with Return. On failure no opcode is added
// and the Python error is already set.
py::Result<CodeRef> finish_module(Emitter<UnifiedView>& em, Emitter<UnifiedView>::Status r) {
  if (!r) return py::err();
  em.emit(bytecode::VmOpcode::Halt);
  return share_code_object(em.finish());
}

}  // namespace

py::Result<CodeRef> UnifiedCompiler::compile_module(const IR& tree) {
  auto& em = state_->em;
  // The emitter is reused from call to call, and a failed compile leaves its partial code behind,
  // so each entry point has to reset before it does anything else.
  em.reset();
  return finish_module(em, em.compile(Item::of(&tree)));
}

py::Result<CodeRef> UnifiedCompiler::compile_module(PyObject* node) {
  auto& em = state_->em;
  em.reset();
  return finish_module(em, em.compile(Item::of(py::Owned::borrow(node))));
}

py::Result<CodeRef> UnifiedCompiler::compile_function(const std::vector<std::string>& params,
                                                      std::vector<Value> defaults, PyObject* body,
                                                      const std::string& name) {
  auto& em = state_->em;
  em.reset();
  em.name_ = name;
  em.nargs_ = std::uint32_t(params.size());
  // The counts are taken over before the body is compiled, so an error there leaves them with the
  // emitter and the caller must not release them.
  for (Value d : defaults) em.defaults_.push_back(HeldValue::adopt(d));
  em.record_scope_reads_ = true;
  em.scope_depth_ = 1;
  // Registered before the body compiles, so that parameters come first among the locals: a and b
  // take slots 0 and 1, and names met in the body follow.
  for (auto& p : params) em.local_slot(p);
  if (!em.compile(Item::of(py::Owned::borrow(body)))) return py::err();
  em.emit(bytecode::VmOpcode::Return);
  return share_code_object(em.finish());
}

}  // namespace ombrel
