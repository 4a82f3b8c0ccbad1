// Registry construction, its tables and its Python surface.
#include "engine/src/treewalk/registry.hpp"
#include "engine/src/ir/op.hpp"
#include "engine/src/ir/ref.hpp"

#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/property.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/treewalk/function.hpp"
#include "engine/src/semantics/support.hpp"

namespace ombrel {

using py::Args;
using py::Owned;
using py::Result;
using namespace reg;

namespace {

// Python source run in the context's globals. Each entry is a pair of a spread flag and a value,
// so (False, 1), (True, [2, 3]) gives 1, 2, 3; an unspread dict entry is a triple of flag, key and
// value, and later keys win. The set, tuple and dict types are taken from the builtins module
// because a program may bind those names in the same globals.
constexpr const char* SPREAD_HELPERS = R"(
def __ombrel_spread_list(entries):
    out = []
    for entry in entries:
        if entry[0]:
            for item in entry[1]:
                out.append(item)
        else:
            out.append(entry[1])
    return out

def __ombrel_spread_tuple(entries):
    import builtins
    return builtins.tuple(__ombrel_spread_list(entries))

def __ombrel_spread_set(entries):
    import builtins
    out = builtins.set()
    for entry in entries:
        if entry[0]:
            for item in entry[1]:
                out.add(item)
        else:
            out.add(entry[1])
    return out

def __ombrel_spread_dict(entries):
    import builtins
    out = builtins.dict()
    for entry in entries:
        if entry[0]:
            out.update(entry[1])
        else:
            out[entry[1]] = entry[2]
    return out
)";

// The "globals" and "locals" helpers: their self is the context.
PyObject* globals_helper(PyObject* ctx, PyObject*, PyObject*) {
  // The result is a shallow copy: adding or removing keys in it leaves the context's globals
  // alone, while the values are shared. Arguments passed to the helper are ignored.
  Owned g = Owned::steal(PyObject_GetAttr(ctx, names().globals));
  if (!g) return nullptr;
  if (!PyDict_Check(g.get())) return not_instance(g.get(), "dict"), nullptr;
  return PyDict_Copy(g.get());
}
PyObject* locals_helper(PyObject* ctx, PyObject*, PyObject*) {
  // Returns whatever the `items` method of the context's locals gives, or null when reading the
  // attribute or calling the method fails.
  Owned l = Owned::steal(PyObject_GetAttr(ctx, names().locals));
  return l ? PyObject_CallMethodNoArgs(l.get(), names().items) : nullptr;
}
// Python keeps a pointer to this definition inside the function object, so it needs static
// lifetime. METH_KEYWORDS makes Python call the helper with three arguments, which is why the
// pointer is cast to the two-argument PyCFunction type.
PyMethodDef globals_def = {"globals", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&globals_helper)),
                           METH_VARARGS | METH_KEYWORDS, nullptr};
PyMethodDef locals_def = {"locals", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&locals_helper)),
                          METH_VARARGS | METH_KEYWORDS, nullptr};

// Writes into the context's own globals, replacing entries already named `globals` or `locals`.
// Each function object gets the context as its self, which is how the helpers find the names they
// report. A failure partway leaves the entries written so far.
Result<void> install_context_helpers(PyObject* ctx) {
  Owned g = Owned::steal(PyObject_GetAttr(ctx, names().globals));
  if (!g) return py::err();
  if (!PyDict_Check(g.get())) return not_instance(g.get(), "dict");
  for (PyMethodDef* def : {&globals_def, &locals_def}) {
    Owned f = Owned::steal(PyCFunction_NewEx(def, ctx, nullptr));
    if (!f || PyDict_SetItemString(g.get(), def->ml_name, f.get()) < 0) return py::err();
  }
  // The same dict serves as globals and locals, so the definitions land as globals and
  // __ombrel_spread_tuple can find __ombrel_spread_list when it is called.
  Owned r = Owned::steal(PyRun_String(SPREAD_HELPERS, Py_file_input, g.get(), g.get()));
  if (!r) return py::err();
  return {};
}

// The position matters: create stores the function named at index i in fns_[i] for each i below
// F_ABS. A name added or moved here needs the same change in the order of the Fn codes. `abs` is
// not in the list because it comes from builtins, not from the operator module.
constexpr const char* OPERATOR_NAMES[] = {"add", "sub", "mul", "truediv", "floordiv", "mod", "pow", "lt",
                                          "le", "gt", "ge", "eq", "ne", "and_", "or_", "xor", "lshift",
                                          "rshift", "neg", "pos", "invert", "not_"};

// The operation map: every operation the tree-walker reads is served
// natively (True); DIV takes TRUEDIV's entry.
Result<void> fill_operation_map(PyObject* map, PyObject* opcode_enum, const OpCodeTable& numbers) {
  // Counting starts at 1 because the zero value IROpCode{} stands for no operation in the lookup
  // tables. Keys are plain Python integers, not enum members.
  for (int n = 1; n <= kIROpCodeCount; ++n) {
    if (!tree_walker_reads(IROpCode(n))) continue;
    Owned key = Owned::steal(PyLong_FromLong(numbers.numbers[n]));
    if (!key || PyObject_SetItem(map, key.get(), Py_True) < 0) return py::err();
  }
  // The name is a string literal, so terminated.
  const char* div_name = IR_OP_INFO[std::size_t(IROpCode::Div)].package_name.data();
  // DIV's number is read from the enum by its name, and must fit 32 bits.
  Owned member = Owned::steal(PyObject_GetAttrString(opcode_enum, div_name));
  if (!member) return py::err();
  auto number = py::to_i32(member.get());
  if (!number) return py::err();
  Owned key = Owned::steal(PyLong_FromLong(*number));
  Owned truediv_key = Owned::steal(PyLong_FromLong(numbers[IROpCode::TrueDiv]));
  if (!key || !truediv_key) return py::err();
  // The lookup gives a borrowed reference, and null means either a missing key or an error, so the
  // pending error decides. If TRUEDIV has no entry, or has None, DIV is simply not added. This
  // lookup also needs `map` to be a real dict.
  PyObject* entry = PyDict_GetItemWithError(map, truediv_key.get());
  if (!entry && PyErr_Occurred()) return py::err();
  if (entry && entry != Py_None && PyObject_SetItem(map, key.get(), entry) < 0) return py::err();
  return {};
}

}  // namespace

// Builds the record step by step, and the first failure drops it with the Python error set. The
// opcode numbers must be loaded before the operation map, the native tables and the scoped tables,
// which are derived from them. The helpers go into the context last, so an earlier failure does
// not leave them behind in its globals.
Result<RegistryRecord> RegistryRecord::create(PyObject* context) {
  RegistryRecord r;
  r.ctx_ = Owned::borrow(context);
  r.op_type_ = OpType::type_object_raw();
  r.ref_type_ = RefType::type_object_raw();
  r.find_native_scope();

  Owned opmod = Owned::steal(PyImport_ImportModule("ombrel.semantic.opcode"));
  if (!opmod) return py::err();
  Owned flow = Owned::steal(PyObject_GetAttrString(opmod.get(), "CONTROL_FLOW_OPS"));
  if (!flow) return py::err();
  Owned it = Owned::steal(PyObject_GetIter(flow.get()));
  if (!it) return py::err();
  // PyIter_Next returns null both at the end and on an error, so the check after the loop is what
  // tells a complete set from a broken iteration.
  while (Owned item = Owned::steal(PyIter_Next(it.get()))) {
    auto n = py::to_i32(item.get());
    if (!n) return py::err();
    r.control_flow_ops_.insert(*n);
  }
  if (PyErr_Occurred()) return py::err();

  auto table = load_opcode_table();
  if (!table) return py::err();
  r.opcodes_ = *table;

  Owned op = Owned::steal(PyImport_ImportModule("operator"));
  // An import that failed for `operator` leaves `builtins` empty too, so the single check below
  // covers both.
  Owned builtins = op ? Owned::steal(PyImport_ImportModule("builtins")) : Owned();
  if (!builtins) return py::err();
  for (int i = 0; i < F_ABS; ++i)
    if (!(r.fns_[i] = Owned::steal(PyObject_GetAttrString(op.get(), OPERATOR_NAMES[i])))) return py::err();
  if (!(r.fns_[F_ABS] = Owned::steal(PyObject_GetAttrString(builtins.get(), "abs")))) return py::err();

  // Starts as an empty dict and is filled at once, so a record that create returns has a populated
  // map behind the `internals` property.
  r.internals_ = Owned::steal(PyDict_New());
  if (!r.internals_) return py::err();
  Owned opcode_enum = Owned::steal(PyObject_GetAttrString(opmod.get(), "OpCode"));
  if (!opcode_enum) return py::err();
  if (!fill_operation_map(r.internals_.get(), opcode_enum.get(), r.opcodes_)) return py::err();
  // CALL's number is kept in a field of its own, read directly from the enum member.
  Owned call_member = Owned::steal(PyObject_GetAttrString(opcode_enum.get(), "CALL"));
  if (!call_member) return py::err();
  auto call_number = py::to_i32(call_member.get());
  if (!call_number) return py::err();
  r.call_opcode_ = *call_number;

  // The native operations by number: the first row of the IR opcode table
  // wins on a shared number.
  for (int n = 1; n <= kIROpCodeCount; ++n) {
    if (IR_OP_INFO[n].walk != TreeWalk::Native) continue;
    std::int32_t number = r.opcodes_.numbers[n];
    IROpCode d = IROpCode(n);
    // Numbers from 0 to 255 index an array and the others, negative ones included, go to a hash
    // map: 70 lands in dense_small_[70], 300 in dense_large_. Both keep the first row seen, the
    // array by testing for an empty slot and the map because emplace does not overwrite.
    if (number >= 0 && number < 256) {
      if (r.dense_small_[number] == IROpCode{}) r.dense_small_[number] = d;
    } else {
      r.dense_large_.emplace(number, d);
    }
  }

  // These operations are recorded twice: the vector holds the full set of numbers, and the flag
  // table answers by index for those from 0 to 255. A number outside that range is found only in
  // the vector, so code that tests the flags alone would miss it.
  for (IROpCode op : {IROpCode::SetLocals, IROpCode::OpFor, IROpCode::OpWhile, IROpCode::OpBlock, IROpCode::OpMatch,
                      IROpCode::OpTry, IROpCode::OpStruct, IROpCode::TraitDef, IROpCode::EnumDef, IROpCode::UnionDef}) {
    std::int32_t number = r.opcodes_[op];
    r.scoped_numbers_.push_back(number);
    if (number >= 0 && number < 256) r.scoped_small_[number] = true;
  }

  if (!install_context_helpers(context)) return py::err();
  return r;
}

// Serves numbers that have no slot in the small array; IROpCode{} means no native operation is
// known for the number.
IROpCode RegistryRecord::dense_large(std::int32_t opcode) const {
  auto it = dense_large_.find(opcode);
  return it == dense_large_.end() ? IROpCode{} : it->second;
}

// Reports the references through which a cycle can run. Py_VISIT contains a return and uses the
// names `visit` and `arg`, so it must stay in this function with these parameter names. A member
// added to clear_held should be reported here as well, or the collector cannot recognise its
// cycles.
int RegistryRecord::traverse(visitproc visit, void* arg) const {
  for (const Owned* o :
       std::initializer_list<const Owned*>{&ctx_, &native_scope_, &internals_, &active_exception_, &return_signal_})
    Py_VISIT(o->get());
  for (const Owned& v : value_stack_) Py_VISIT(v.get());
  for (const auto& [opcode, entry] : operation_cache_) Py_VISIT(entry.get());
  return 0;
}

// The members are emptied before the objects are released, because releasing an object can run
// Python code that reaches this registry again; it then finds empty fields, not half-destroyed
// ones. The context, the native scope and the operation map are kept, so the `ctx` and `internals`
// properties still have something to return.
void RegistryRecord::clear_held() const {
  Owned exception = std::move(active_exception_), signal = std::move(return_signal_);
  std::vector<Owned> stack = std::move(value_stack_);
  value_stack_.clear();
  clear_cache();
}

// The swap empties the cache before any entry is released, so code run by a release sees a valid,
// empty map. The old entries die at the end of the function, after the new map has reserved room
// comparable to the old one.
void RegistryRecord::clear_cache() const {
  std::unordered_map<std::int32_t, Owned> dropped;
  dropped.swap(operation_cache_);
  operation_cache_.reserve(dropped.bucket_count());
}

// --- Python surface -------------------------------------------------------------------

namespace {

using R = RegistryRecord;

// Turns a result into the C API convention: the caller receives the reference, and null means a
// Python error is already set.
PyObject* out(Evaluated v) { return v ? v->release() : nullptr; }

// The constructor's first argument is the context to evaluate against.
Result<RegistryRecord> make(const Args& a) { return RegistryRecord::create(a[0]); }

// An operation over the extra arguments (the tuple of evaluated or
// unevaluated items), and one over its single argument.
template <py::Text T, auto Body>
PyMethodDef va(const char* doc) {
  // The operation is a template argument, so each table entry gets its own plain function with no
  // stored state. It receives the whole tuple of extra arguments, and operand_sequence later
  // decides how operators read that tuple.
  return py::method<RegistryClass, T, [](const R& r, PyObject*, const Args& a) -> PyObject* {
    return out(Body(r, a.extra_args));
  }>(doc);
}
template <py::Text T, auto Body>
PyMethodDef one(const char* doc) {
  // Same scheme for operations on one node, which is passed on its own and not inside a tuple.
  return py::method<RegistryClass, T, [](const R& r, PyObject*, const Args& a) -> PyObject* {
    return out(Body(r, a[0]));
  }>(doc);
}

PyObject* resolve_ident_method(const R& r, PyObject*, const Args& a) {
  // This call only checks that the name is a string; the original object is what goes to
  // resolve_ident.
  if (!a.as<py::StrArg>(0)) return nullptr;
  auto check = a.as<bool>(1, true);
  if (!check) return nullptr;
  auto v = r.resolve_ident(a[0], *check);
  if (!v) return nullptr;
  // A successful lookup may still hold no object, which Python sees as None. A failed one has
  // already returned null above.
  return *v ? v->release() : py::none();
}

// Passing False empties the cache once, and passing True changes nothing. The cache_enabled flag
// is not written here; it is set through its own property.
PyObject* enable_cache(const R& r, PyObject*, const Args& a) {
  auto enabled = a.as<bool>(0, true);
  if (!enabled) return nullptr;
  if (!*enabled) r.clear_cache();
  return py::none();
}

// There are three outcomes: null for an error, None for no match, and a dict of bindings for a
// match. A pattern that matches without binding a name gives an empty dict, so Python callers must
// test for None and not for truth.
PyObject* match_method(const R& r, PyObject*, const Args& a) {
  auto m = r.match_pattern(a[0], a[1]);
  if (!m) return nullptr;
  if (!*m) return py::none();
  Owned d = Owned::steal(PyDict_New());
  if (!d) return nullptr;
  for (auto& [name, value] : **m) {
    Owned key = Owned::steal(py::new_str(name));
    if (PyDict_SetItem(d.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return d.release();
}

PyObject* apply_method(const R& r, PyObject*, const Args& a) {
  // The flag is converted first, so a bad value fails before the broadcast runs.
  auto is_filter = a.as<bool>(3, false);
  if (!is_filter) return nullptr;
  // An operand that was not given is passed as null, not as Python's None.
  return out(r.apply_broadcast(a[0], a[1], a.given(2) ? a[2] : nullptr, *is_filter));
}

// `_lambda` hands the Registry itself to the new lambda and takes no borrow.
PyObject* lambda_method(const R&, PyObject* self, const Args& a) {
  PyObject* args = a.extra_args;
  if (PyTuple_GET_SIZE(args) < 2) {
    PyErr_SetString(PyExc_TypeError, "lambda requires 2 arguments: params, body");
    return nullptr;
  }
  // The order is swapped on purpose: Python passes parameters then body, while lambda_new takes
  // body, registry, parameters. Arguments after the second are ignored.
  auto rec = lambda_new(PyTuple_GET_ITEM(args, 1), self, PyTuple_GET_ITEM(args, 0));
  if (!rec) return nullptr;
  auto o = LambdaType::create(std::move(*rec));
  return o ? *o : nullptr;
}

// Both getters hand out a new reference to the live object, not a copy, so a change made to
// `internals` from Python is seen by the registry.
PyObject* get_ctx(const R& r, PyObject*) { return Py_NewRef(r.ctx()); }
PyObject* get_internals(const R& r, PyObject*) { return Py_NewRef(r.internals()); }

}  // namespace

PyMethodDef* RegistryClass::methods() {
  using C = RegistryClass;
  using py::method;
  // The table is static because the type keeps pointers into it, and the empty last entry marks
  // its end. In the fold entries, the number is the result for no operands and the flag says
  // whether it applies: _add() and _sub() give 0, _mul() gives 1, and the other folds raise a
  // TypeError. exec_stmt and resolve_stmt both run exec.
  static PyMethodDef defs[] = {
      one<"exec_stmt(stmt)", [](const R& r, PyObject* s) { return r.exec(s); }>(
          "Execute a statement or expression node."),
      one<"resolve_stmt(stmt)", [](const R& r, PyObject* s) { return r.exec(s); }>(
          "Evaluate a statement or expression node."),
      method<C, "take_error_byte()",
             [](const R& r, PyObject*) -> PyObject* { return PyLong_FromLongLong(r.take_error_byte()); }>(
          "The start byte of the deepest failing node, once (-1 when none)."),
      method<C, "resolve_ident(ident, check=True)", &resolve_ident_method>(
          "Resolve a name through '_', the locals and the globals."),
      method<C, "clear_cache()",
             [](const R& r, PyObject*) -> PyObject* { return r.clear_cache(), py::none(); }>(
          "Empty the operation cache."),
      method<C, "enable_cache(enabled=True)", &enable_cache>("Empty the operation cache when disabled."),
      one<"_neg(stmt)", [](const R& r, PyObject* s) { return r.unary(s, "__neg__"); }>(
          "Unary negation: -value"),
      one<"_pos(stmt)", [](const R& r, PyObject* s) { return r.unary(s, "__pos__"); }>(
          "Unary positive: +value"),
      one<"_inv(stmt)", [](const R& r, PyObject* s) { return r.unary(s, "__invert__"); }>(
          "Bitwise inversion: ~value (Note: also called \"inv\" in some contexts)"),
      one<"_bool_not(stmt)", [](const R& r, PyObject* s) { return r.bool_not(s); }>("Boolean NOT: not value"),
      va<"_add(*items)", [](const R& r, PyObject* a) { return r.fold(a, F_ADD, 0, true); }>(
          "Addition: fold left with __add__"),
      va<"_sub(*items)", [](const R& r, PyObject* a) { return r.fold(a, F_SUB, 0, true); }>(
          "Subtraction: fold left with __sub__"),
      va<"_mul(*items)", [](const R& r, PyObject* a) { return r.fold(a, F_MUL, 1, true); }>(
          "Multiplication: fold left with __mul__"),
      va<"_truediv(*items)", [](const R& r, PyObject* a) { return r.fold(a, F_TRUEDIV, 0, false); }>(
          "True division: fold left with __truediv__"),
      va<"_floordiv(*items)", [](const R& r, PyObject* a) { return r.fold(a, F_FLOORDIV, 0, false); }>(
          "Floor division: fold left with __floordiv__"),
      va<"_mod(*items)", [](const R& r, PyObject* a) { return r.fold(a, F_MOD, 0, false); }>(
          "Modulo: fold left with __mod__"),
      va<"_pow(*items)", [](const R& r, PyObject* a) { return r.fold(a, F_POW, 0, false); }>(
          "Power: fold left with __pow__"),
      va<"_bit_and(*items)", [](const R& r, PyObject* a) { return r.fold(a, F_AND, 0, false); }>(
          "Bitwise AND: fold left with &"),
      va<"_bit_or(*items)", [](const R& r, PyObject* a) { return r.fold(a, F_OR, 0, false); }>(
          "Bitwise OR: fold left with |"),
      va<"_bit_xor(*items)", [](const R& r, PyObject* a) { return r.fold(a, F_XOR, 0, false); }>(
          "Bitwise XOR: fold left with ^"),
      va<"_lshift(*items)", [](const R& r, PyObject* a) { return r.fold(a, F_LSHIFT, 0, false); }>(
          "Left shift: fold left with <<"),
      va<"_rshift(*items)", [](const R& r, PyObject* a) { return r.fold(a, F_RSHIFT, 0, false); }>(
          "Right shift: fold left with >>"),
      va<"_lt(*items)", [](const R& r, PyObject* a) { return r.compare_chain(a, Py_LT); }>(
          "Less than: a < b < c < ..."),
      va<"_le(*items)", [](const R& r, PyObject* a) { return r.compare_chain(a, Py_LE); }>(
          "Less than or equal: a <= b <= c <= ..."),
      va<"_gt(*items)", [](const R& r, PyObject* a) { return r.compare_chain(a, Py_GT); }>(
          "Greater than: a > b > c > ..."),
      va<"_ge(*items)", [](const R& r, PyObject* a) { return r.compare_chain(a, Py_GE); }>(
          "Greater than or equal: a >= b >= c >= ..."),
      va<"_eq(*items)", [](const R& r, PyObject* a) { return r.compare_chain(a, Py_EQ); }>(
          "Equality: a == b == c == ..."),
      va<"_ne(*items)", [](const R& r, PyObject* a) { return r.compare_chain(a, Py_NE); }>(
          "Not equal: a != b != c != ..."),
      va<"_bool_or(*items)", [](const R& r, PyObject* a) { return r.bool_or_and(a, true); }>(
          "Boolean OR: short-circuit evaluation"),
      va<"_bool_and(*items)", [](const R& r, PyObject* a) { return r.bool_or_and(a, false); }>(
          "Boolean AND: short-circuit evaluation"),
      va<"_null_coalesce(*items)", [](const R& r, PyObject* a) { return r.null_coalesce(a); }>(
          "Nil-coalescing: a ?? b"),
      va<"_in(*items)", [](const R& r, PyObject* a) { return r.membership(a, false); }>(
          "Membership test: item in container"),
      va<"_not_in(*items)", [](const R& r, PyObject* a) { return r.membership(a, true); }>(
          "Negated membership test: item not in container"),
      va<"_is(*items)", [](const R& r, PyObject* a) { return r.identity(a, false); }>(
          "Identity test: a is b"),
      va<"_is_not(*items)", [](const R& r, PyObject* a) { return r.identity(a, true); }>(
          "Negated identity test: a is not b"),
      one<"_push(stmt)", [](const R& r, PyObject* s) { return r.push(s, false); }>(
          "Push a value on the value stack."),
      one<"_push_peek(stmt)", [](const R& r, PyObject* s) { return r.push(s, true); }>(
          "Push a value and return it."),
      method<C, "_pop()", [](const R& r, PyObject*) -> PyObject* { return out(r.pop()); }>(
          "Pop a value from the value stack."),
      va<"_getattr(*args)", [](const R& r, PyObject* a) { return r.op_getattr(a); }>(
          "Get an attribute: parent.ident"),
      va<"_getitem(*args)", [](const R& r, PyObject* a) { return r.op_getitem(a); }>(
          "Get an item: obj[index]"),
      va<"_setattr(*args)", [](const R& r, PyObject* a) { return r.op_setattr(a); }>(
          "Set an attribute: obj.attr = value"),
      va<"_setitem(*args)", [](const R& r, PyObject* a) { return r.op_setitem(a); }>(
          "Set an item: obj[index] = value"),
      va<"_slice(*args)", [](const R& r, PyObject* a) { return r.op_slice(a); }>(
          "Build a slice: start:stop:step"),
      va<"_list_literal(*items)", [](const R& r, PyObject* a) { return r.list_literal(a); }>(
          "Build a list: [a, b, c]"),
      va<"_tuple_literal(*items)", [](const R& r, PyObject* a) { return r.tuple_literal(a); }>(
          "Build a tuple: (a, b, c)"),
      va<"_set_literal(*items)", [](const R& r, PyObject* a) { return r.set_literal(a); }>(
          "Build a set: {a, b, c}"),
      va<"_dict_literal(*pairs)", [](const R& r, PyObject* a) { return r.dict_literal(a); }>(
          "Build a dict: {k: v, ...}"),
      va<"_fstring(*parts)", [](const R& r, PyObject* a) { return r.fstring(a); }>(
          "Build a formatted string."),
      va<"_set_locals(*args)", [](const R& r, PyObject* a) { return r.set_locals(a); }>(
          "Set local variables: set_locals((names,), value)"),
      va<"_for(*args)", [](const R& r, PyObject* a) { return r.op_for(a); }>(
          "Execute a for loop: for identifier in iterable { block }"),
      va<"_while(*args)", [](const R& r, PyObject* a) { return r.op_while(a); }>(
          "Execute a while loop: while condition { block }"),
      va<"_block(*args)", [](const R& r, PyObject* a) { return r.op_block(a); }>(
          "Execute a block of statements: { stmt1; stmt2; ... }"),
      va<"_if(*args)", [](const R& r, PyObject* a) { return r.op_if(a); }>(
          "Execute conditional branches: if/elif/else"),
      va<"_return(*args)", [](const R& r, PyObject* a) { return r.op_return(a); }>(
          "Return from a function or lambda"),
      va<"_break(*args)", [](const R& r, PyObject*) { return r.op_break(); }>(
          "Break out of the current loop"),
      va<"_continue(*args)", [](const R& r, PyObject*) { return r.op_continue(); }>(
          "Continue to the next iteration of the current loop"),
      method<C, "_match_pattern(pattern, value)", &match_method>(
          "Match a pattern against a value (for VM bytecode execution).\n\nReturns a dict of bindings, or "
          "None "
          "when the pattern does not match."),
      method<C, "_lambda(*args)", &lambda_method, py::Borrow::None>("Create a lambda (anonymous function)"),
      method<C, "_handle_broadcast(node)",
             [](const R& r, PyObject*, const Args& a) -> PyObject* { return out(r.exec_broadcast(a[0])); }>(
          "Evaluate a broadcast node."),
      method<C, "_broadcast_map_helper(target, func)",
             [](const R& r, PyObject*, const Args& a) -> PyObject* {
               // Equivalent to _apply_broadcast(target, func) with its defaults: no operand and no
               // filtering.
               return out(r.apply_broadcast(a[0], a[1], nullptr, false));
             }>("Map a function over a target, deeply."),
      method<C, "_apply_broadcast(target, operator, operand=None, is_filter=False)", &apply_method>(
          "Apply a broadcast to evaluated values."),
      method<C, "execute_nd_recursion_py(seed, nd_lambda)",
             [](const R& r, PyObject*, const Args& a) -> PyObject* {
               return out(r.run_nd_recursion(a[0], a[1]));
             }>("Run ND recursion of a function from a seed."),
      method<C, "execute_nd_map_py(data, func)",
             [](const R& r, PyObject*, const Args& a) -> PyObject* {
               return out(r.nd_map_checked(a[0], a[1]));
             }>("Run ND map of a function over data."),
      {}};
  return defs;
}

PyGetSetDef* RegistryClass::getset() {
  // `ctx` and `internals` are given a getter alone, while `cache_enabled` is marked writable and
  // maps straight onto the record's field.
  static PyGetSetDef defs[] = {
      py::computed<RegistryClass, &get_ctx>("ctx", "The execution context the registry evaluates against."),
      py::computed<RegistryClass, &get_internals>("internals",
                                                  "The operation map: opcode number to handler entry."),
      py::field<RegistryClass, &RegistryRecord::cache_enabled, py::kind::Bool, py::Writable>(
          "cache_enabled", "Whether the operation-map fallback uses the operation cache."),
      {}};
  return defs;
}

namespace {

// A function a program defined holds its registry, and the registry's
// context holds the function in its globals. Only a collection on the
// registry's own thread is told: one elsewhere would release it there.
int registry_traverse(PyObject* self, visitproc visit, void* arg) {
  using K = RegistryType;
  // Returning 0 without visiting is the cautious answer: the collector then cannot account for the
  // registry's references and treats what they point to as still in use. An exclusive borrow is
  // skipped too, since the record may be in the middle of a change.
  if (K::inst(self)->owner != py::current_thread_id() || K::flag_value(self) == py::EXCLUSIVE) return 0;
  return K::record(self).traverse(visit, arg);
}

int registry_clear(PyObject* self) {
  using K = RegistryType;
  // Stricter than the traversal: the flag must be exactly 0, so a shared borrow also blocks
  // clearing. A running method could otherwise lose its value stack or pending exception. When the
  // test fails nothing is released, and the call still reports success.
  if (K::inst(self)->owner == py::current_thread_id() && K::flag_value(self) == 0) K::record(self).clear_held();
  return 0;
}

}  // namespace

// Traverse and clear belong together: the first lets the collector find a cycle through the
// registry, and the second breaks it by dropping what the record holds.
void RegistryClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<RegistryClass, &make>));
  s.push_back(py::slot(Py_tp_traverse, &registry_traverse));
  s.push_back(py::slot(Py_tp_clear, &registry_clear));
}

}  // namespace ombrel
