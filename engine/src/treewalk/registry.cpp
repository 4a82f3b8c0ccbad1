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
  Owned g = Owned::steal(PyObject_GetAttr(ctx, names().globals));
  if (!g) return nullptr;
  if (!PyDict_Check(g.get())) return not_instance(g.get(), "dict"), nullptr;
  return PyDict_Copy(g.get());
}
PyObject* locals_helper(PyObject* ctx, PyObject*, PyObject*) {
  Owned l = Owned::steal(PyObject_GetAttr(ctx, names().locals));
  return l ? PyObject_CallMethodNoArgs(l.get(), names().items) : nullptr;
}
PyMethodDef globals_def = {"globals", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&globals_helper)),
                           METH_VARARGS | METH_KEYWORDS, nullptr};
PyMethodDef locals_def = {"locals", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&locals_helper)),
                          METH_VARARGS | METH_KEYWORDS, nullptr};

Result<void> install_context_helpers(PyObject* ctx) {
  Owned g = Owned::steal(PyObject_GetAttr(ctx, names().globals));
  if (!g) return py::err();
  if (!PyDict_Check(g.get())) return not_instance(g.get(), "dict");
  for (PyMethodDef* def : {&globals_def, &locals_def}) {
    Owned f = Owned::steal(PyCFunction_NewEx(def, ctx, nullptr));
    if (!f || PyDict_SetItemString(g.get(), def->ml_name, f.get()) < 0) return py::err();
  }
  Owned r = Owned::steal(PyRun_String(SPREAD_HELPERS, Py_file_input, g.get(), g.get()));
  if (!r) return py::err();
  return {};
}

constexpr const char* OPERATOR_NAMES[] = {"add", "sub", "mul", "truediv", "floordiv", "mod", "pow", "lt",
                                          "le", "gt", "ge", "eq", "ne", "and_", "or_", "xor", "lshift",
                                          "rshift", "neg", "pos", "invert", "not_"};

// The operation map: every operation the tree-walker reads is served
// natively (True); DIV takes TRUEDIV's entry.
Result<void> fill_operation_map(PyObject* map, PyObject* opcode_enum, const OpCodeTable& numbers) {
  for (int n = 1; n <= kIROpCodeCount; ++n) {
    if (!tree_walker_reads(IROpCode(n))) continue;
    Owned key = Owned::steal(PyLong_FromLong(numbers.numbers[n]));
    if (!key || PyObject_SetItem(map, key.get(), Py_True) < 0) return py::err();
  }
  // The name is a string literal, so terminated.
  const char* div_name = IR_OP_INFO[std::size_t(IROpCode::Div)].package_name.data();
  Owned member = Owned::steal(PyObject_GetAttrString(opcode_enum, div_name));
  if (!member) return py::err();
  auto number = py::to_i32(member.get());
  if (!number) return py::err();
  Owned key = Owned::steal(PyLong_FromLong(*number));
  Owned truediv_key = Owned::steal(PyLong_FromLong(numbers[IROpCode::TrueDiv]));
  if (!key || !truediv_key) return py::err();
  PyObject* entry = PyDict_GetItemWithError(map, truediv_key.get());
  if (!entry && PyErr_Occurred()) return py::err();
  if (entry && entry != Py_None && PyObject_SetItem(map, key.get(), entry) < 0) return py::err();
  return {};
}

}  // namespace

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
  Owned builtins = op ? Owned::steal(PyImport_ImportModule("builtins")) : Owned();
  if (!builtins) return py::err();
  for (int i = 0; i < F_ABS; ++i)
    if (!(r.fns_[i] = Owned::steal(PyObject_GetAttrString(op.get(), OPERATOR_NAMES[i])))) return py::err();
  if (!(r.fns_[F_ABS] = Owned::steal(PyObject_GetAttrString(builtins.get(), "abs")))) return py::err();

  r.internals_ = Owned::steal(PyDict_New());
  if (!r.internals_) return py::err();
  Owned opcode_enum = Owned::steal(PyObject_GetAttrString(opmod.get(), "OpCode"));
  if (!opcode_enum) return py::err();
  if (!fill_operation_map(r.internals_.get(), opcode_enum.get(), r.opcodes_)) return py::err();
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
    if (number >= 0 && number < 256) {
      if (r.dense_small_[number] == IROpCode{}) r.dense_small_[number] = d;
    } else {
      r.dense_large_.emplace(number, d);
    }
  }

  for (IROpCode op : {IROpCode::SetLocals, IROpCode::OpFor, IROpCode::OpWhile, IROpCode::OpBlock, IROpCode::OpMatch,
                      IROpCode::OpTry, IROpCode::OpStruct, IROpCode::TraitDef, IROpCode::EnumDef, IROpCode::UnionDef}) {
    std::int32_t number = r.opcodes_[op];
    r.scoped_numbers_.push_back(number);
    if (number >= 0 && number < 256) r.scoped_small_[number] = true;
  }

  if (!install_context_helpers(context)) return py::err();
  return r;
}

IROpCode RegistryRecord::dense_large(std::int32_t opcode) const {
  auto it = dense_large_.find(opcode);
  return it == dense_large_.end() ? IROpCode{} : it->second;
}

int RegistryRecord::traverse(visitproc visit, void* arg) const {
  for (const Owned* o :
       std::initializer_list<const Owned*>{&ctx_, &native_scope_, &internals_, &active_exception_, &return_signal_})
    Py_VISIT(o->get());
  for (const Owned& v : value_stack_) Py_VISIT(v.get());
  for (const auto& [opcode, entry] : operation_cache_) Py_VISIT(entry.get());
  return 0;
}

void RegistryRecord::clear_held() const {
  Owned exception = std::move(active_exception_), signal = std::move(return_signal_);
  std::vector<Owned> stack = std::move(value_stack_);
  value_stack_.clear();
  clear_cache();
}

void RegistryRecord::clear_cache() const {
  std::unordered_map<std::int32_t, Owned> dropped;
  dropped.swap(operation_cache_);
  operation_cache_.reserve(dropped.bucket_count());
}

// --- Python surface -------------------------------------------------------------------

namespace {

using R = RegistryRecord;

PyObject* out(Evaluated v) { return v ? v->release() : nullptr; }

constexpr std::string_view context_params[] = {"context"};
constexpr py::Sig new_sig{"Registry.__new__", context_params, 1};
Result<RegistryRecord> make(const Args& a) { return RegistryRecord::create(a[0]); }

constexpr py::Sig va_sig{"Registry.method", {}, 0, 0, true};
constexpr std::string_view stmt_params[] = {"stmt"};
constexpr py::Sig stmt_sig{"Registry.method", stmt_params, 1};
constexpr std::string_view ident_params[] = {"ident", "check"};
constexpr py::Sig ident_sig{"Registry.resolve_ident", ident_params, 1};
constexpr std::string_view enabled_params[] = {"enabled"};
constexpr py::Sig enabled_sig{"Registry.enable_cache", enabled_params, 0};
constexpr std::string_view match_params[] = {"pattern", "value"};
constexpr py::Sig match_sig{"Registry._match_pattern", match_params, 2};
constexpr std::string_view node_params[] = {"node"};
constexpr py::Sig node_sig{"Registry._handle_broadcast", node_params, 1};
constexpr std::string_view map_helper_params[] = {"target", "func"};
constexpr py::Sig map_helper_sig{"Registry._broadcast_map_helper", map_helper_params, 2};
constexpr std::string_view apply_params[] = {"target", "operator", "operand", "is_filter"};
constexpr py::Sig apply_sig{"Registry._apply_broadcast", apply_params, 2};
constexpr std::string_view ndrec_params[] = {"seed", "nd_lambda"};
constexpr py::Sig ndrec_sig{"Registry.execute_nd_recursion_py", ndrec_params, 2};
constexpr std::string_view ndmap_params[] = {"data", "func"};
constexpr py::Sig ndmap_sig{"Registry.execute_nd_map_py", ndmap_params, 2};

template <auto Body>
constexpr PyMethodDef va(const char* name, const char* doc) {
  return py::def<RegistryClass, va_sig, [](const R& r, PyObject*, const Args& a) -> PyObject* {
    return out(Body(r, a.extra_args));
  }>(name, doc);
}
template <auto Body>
constexpr PyMethodDef one(const char* name, const char* doc) {
  return py::def<RegistryClass, stmt_sig, [](const R& r, PyObject*, const Args& a) -> PyObject* {
    return out(Body(r, a[0]));
  }>(name, doc);
}

PyObject* resolve_ident_method(const R& r, PyObject*, const Args& a) {
  if (!PyUnicode_Check(a[0])) return py::noted<int>(not_instance(a[0], "str"), "ident"), nullptr;
  bool check = true;
  if (a[1]) {
    auto b = py::noted(py::to_bool(a[1]), "check");
    if (!b) return nullptr;
    check = *b;
  }
  auto v = r.resolve_ident(a[0], check);
  if (!v) return nullptr;
  return *v ? v->release() : py::none();
}

PyObject* enable_cache(const R& r, PyObject*, const Args& a) {
  bool enabled = true;
  if (a[0]) {
    auto b = py::noted(py::to_bool(a[0]), "enabled");
    if (!b) return nullptr;
    enabled = *b;
  }
  if (!enabled) r.clear_cache();
  return py::none();
}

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
  bool is_filter = false;
  if (a[3]) {
    auto b = py::noted(py::to_bool(a[3]), "is_filter");
    if (!b) return nullptr;
    is_filter = *b;
  }
  PyObject* operand = a[2] ? a[2] : Py_None;
  return out(r.apply_broadcast(a[0], a[1], operand == Py_None ? nullptr : operand, is_filter));
}

// `_lambda` hands the Registry itself to the new lambda and takes no borrow.
PyObject* lambda_method(PyObject* self, PyObject* args) {
  if (PyTuple_GET_SIZE(args) < 2) {
    PyErr_SetString(PyExc_TypeError, "lambda requires 2 arguments: params, body");
    return nullptr;
  }
  return py::detail::guarded([&]() -> PyObject* {
    auto rec = lambda_new(PyTuple_GET_ITEM(args, 1), self, PyTuple_GET_ITEM(args, 0));
    if (!rec) return nullptr;
    auto o = LambdaType::create(std::move(*rec));
    return o ? *o : nullptr;
  });
}

PyObject* get_ctx(PyObject* self, void*) noexcept {
  return py::detail::guarded([&]() -> PyObject* {
    return py::detail::with_borrow<RegistryClass, py::Borrow::Shared>(
        self, [](const R& r) -> PyObject* { return Py_NewRef(r.ctx()); });
  });
}
PyObject* get_internals(PyObject* self, void*) noexcept {
  return py::detail::guarded([&]() -> PyObject* {
    return py::detail::with_borrow<RegistryClass, py::Borrow::Shared>(
        self, [](const R& r) -> PyObject* { return Py_NewRef(r.internals()); });
  });
}

}  // namespace

PyMethodDef* RegistryClass::methods() {
  using py::def;
  static PyMethodDef defs[] = {
      one<[](const R& r, PyObject* s) { return r.exec(s); }>("exec_stmt", "exec_stmt($self, stmt)\n--\n\nExecute a statement or expression node."),
      one<[](const R& r, PyObject* s) { return r.exec(s); }>("resolve_stmt", "resolve_stmt($self, stmt)\n--\n\nEvaluate a statement or expression node."),
      py::def_noargs<RegistryClass, [](const R& r, PyObject*) -> PyObject* { return PyLong_FromLongLong(r.take_error_byte()); }>(
          "take_error_byte", "take_error_byte($self)\n--\n\nThe start byte of the deepest failing node, once (-1 when none)."),
      def<RegistryClass, ident_sig, &resolve_ident_method>("resolve_ident", "resolve_ident($self, ident, check=True)\n--\n\nResolve a name through '_', the locals and the globals."),
      py::def_noargs<RegistryClass, [](const R& r, PyObject*) -> PyObject* { return r.clear_cache(), py::none(); }>(
          "clear_cache", "clear_cache($self)\n--\n\nEmpty the operation cache."),
      def<RegistryClass, enabled_sig, &enable_cache>("enable_cache", "enable_cache($self, enabled=True)\n--\n\nEmpty the operation cache when disabled."),
      one<[](const R& r, PyObject* s) { return r.unary(s, "__neg__"); }>("_neg", "_neg($self, stmt)\n--\n\nUnary negation: -value"),
      one<[](const R& r, PyObject* s) { return r.unary(s, "__pos__"); }>("_pos", "_pos($self, stmt)\n--\n\nUnary positive: +value"),
      one<[](const R& r, PyObject* s) { return r.unary(s, "__invert__"); }>("_inv", "_inv($self, stmt)\n--\n\nBitwise inversion: ~value (Note: also called \"inv\" in some contexts)"),
      one<[](const R& r, PyObject* s) { return r.bool_not(s); }>("_bool_not", "_bool_not($self, stmt)\n--\n\nBoolean NOT: not value"),
      va<[](const R& r, PyObject* a) { return r.fold(a, F_ADD, 0, true); }>("_add", "_add($self, *items)\n--\n\nAddition: fold left with __add__"),
      va<[](const R& r, PyObject* a) { return r.fold(a, F_SUB, 0, true); }>("_sub", "_sub($self, *items)\n--\n\nSubtraction: fold left with __sub__"),
      va<[](const R& r, PyObject* a) { return r.fold(a, F_MUL, 1, true); }>("_mul", "_mul($self, *items)\n--\n\nMultiplication: fold left with __mul__"),
      va<[](const R& r, PyObject* a) { return r.fold(a, F_TRUEDIV, 0, false); }>("_truediv", "_truediv($self, *items)\n--\n\nTrue division: fold left with __truediv__"),
      va<[](const R& r, PyObject* a) { return r.fold(a, F_FLOORDIV, 0, false); }>("_floordiv", "_floordiv($self, *items)\n--\n\nFloor division: fold left with __floordiv__"),
      va<[](const R& r, PyObject* a) { return r.fold(a, F_MOD, 0, false); }>("_mod", "_mod($self, *items)\n--\n\nModulo: fold left with __mod__"),
      va<[](const R& r, PyObject* a) { return r.fold(a, F_POW, 0, false); }>("_pow", "_pow($self, *items)\n--\n\nPower: fold left with __pow__"),
      va<[](const R& r, PyObject* a) { return r.fold(a, F_AND, 0, false); }>("_bit_and", "_bit_and($self, *items)\n--\n\nBitwise AND: fold left with &"),
      va<[](const R& r, PyObject* a) { return r.fold(a, F_OR, 0, false); }>("_bit_or", "_bit_or($self, *items)\n--\n\nBitwise OR: fold left with |"),
      va<[](const R& r, PyObject* a) { return r.fold(a, F_XOR, 0, false); }>("_bit_xor", "_bit_xor($self, *items)\n--\n\nBitwise XOR: fold left with ^"),
      va<[](const R& r, PyObject* a) { return r.fold(a, F_LSHIFT, 0, false); }>("_lshift", "_lshift($self, *items)\n--\n\nLeft shift: fold left with <<"),
      va<[](const R& r, PyObject* a) { return r.fold(a, F_RSHIFT, 0, false); }>("_rshift", "_rshift($self, *items)\n--\n\nRight shift: fold left with >>"),
      va<[](const R& r, PyObject* a) { return r.compare_chain(a, Py_LT); }>("_lt", "_lt($self, *items)\n--\n\nLess than: a < b < c < ..."),
      va<[](const R& r, PyObject* a) { return r.compare_chain(a, Py_LE); }>("_le", "_le($self, *items)\n--\n\nLess than or equal: a <= b <= c <= ..."),
      va<[](const R& r, PyObject* a) { return r.compare_chain(a, Py_GT); }>("_gt", "_gt($self, *items)\n--\n\nGreater than: a > b > c > ..."),
      va<[](const R& r, PyObject* a) { return r.compare_chain(a, Py_GE); }>("_ge", "_ge($self, *items)\n--\n\nGreater than or equal: a >= b >= c >= ..."),
      va<[](const R& r, PyObject* a) { return r.compare_chain(a, Py_EQ); }>("_eq", "_eq($self, *items)\n--\n\nEquality: a == b == c == ..."),
      va<[](const R& r, PyObject* a) { return r.compare_chain(a, Py_NE); }>("_ne", "_ne($self, *items)\n--\n\nNot equal: a != b != c != ..."),
      va<[](const R& r, PyObject* a) { return r.bool_or_and(a, true); }>("_bool_or", "_bool_or($self, *items)\n--\n\nBoolean OR: short-circuit evaluation"),
      va<[](const R& r, PyObject* a) { return r.bool_or_and(a, false); }>("_bool_and", "_bool_and($self, *items)\n--\n\nBoolean AND: short-circuit evaluation"),
      va<[](const R& r, PyObject* a) { return r.null_coalesce(a); }>("_null_coalesce", "_null_coalesce($self, *items)\n--\n\nNil-coalescing: a ?? b"),
      va<[](const R& r, PyObject* a) { return r.membership(a, false); }>("_in", "_in($self, *items)\n--\n\nMembership test: item in container"),
      va<[](const R& r, PyObject* a) { return r.membership(a, true); }>("_not_in", "_not_in($self, *items)\n--\n\nNegated membership test: item not in container"),
      va<[](const R& r, PyObject* a) { return r.identity(a, false); }>("_is", "_is($self, *items)\n--\n\nIdentity test: a is b"),
      va<[](const R& r, PyObject* a) { return r.identity(a, true); }>("_is_not", "_is_not($self, *items)\n--\n\nNegated identity test: a is not b"),
      one<[](const R& r, PyObject* s) { return r.push(s, false); }>("_push", "_push($self, stmt)\n--\n\nPush a value on the value stack."),
      one<[](const R& r, PyObject* s) { return r.push(s, true); }>("_push_peek", "_push_peek($self, stmt)\n--\n\nPush a value and return it."),
      py::def_noargs<RegistryClass, [](const R& r, PyObject*) -> PyObject* { return out(r.pop()); }>(
          "_pop", "_pop($self)\n--\n\nPop a value from the value stack."),
      va<[](const R& r, PyObject* a) { return r.op_getattr(a); }>("_getattr", "_getattr($self, *args)\n--\n\nGet an attribute: parent.ident"),
      va<[](const R& r, PyObject* a) { return r.op_getitem(a); }>("_getitem", "_getitem($self, *args)\n--\n\nGet an item: obj[index]"),
      va<[](const R& r, PyObject* a) { return r.op_setattr(a); }>("_setattr", "_setattr($self, *args)\n--\n\nSet an attribute: obj.attr = value"),
      va<[](const R& r, PyObject* a) { return r.op_setitem(a); }>("_setitem", "_setitem($self, *args)\n--\n\nSet an item: obj[index] = value"),
      va<[](const R& r, PyObject* a) { return r.op_slice(a); }>("_slice", "_slice($self, *args)\n--\n\nBuild a slice: start:stop:step"),
      va<[](const R& r, PyObject* a) { return r.list_literal(a); }>("_list_literal", "_list_literal($self, *items)\n--\n\nBuild a list: [a, b, c]"),
      va<[](const R& r, PyObject* a) { return r.tuple_literal(a); }>("_tuple_literal", "_tuple_literal($self, *items)\n--\n\nBuild a tuple: (a, b, c)"),
      va<[](const R& r, PyObject* a) { return r.set_literal(a); }>("_set_literal", "_set_literal($self, *items)\n--\n\nBuild a set: {a, b, c}"),
      va<[](const R& r, PyObject* a) { return r.dict_literal(a); }>("_dict_literal", "_dict_literal($self, *pairs)\n--\n\nBuild a dict: {k: v, ...}"),
      va<[](const R& r, PyObject* a) { return r.fstring(a); }>("_fstring", "_fstring($self, *parts)\n--\n\nBuild a formatted string."),
      va<[](const R& r, PyObject* a) { return r.set_locals(a); }>("_set_locals", "_set_locals($self, *args)\n--\n\nSet local variables: set_locals((names,), value)"),
      va<[](const R& r, PyObject* a) { return r.op_for(a); }>("_for", "_for($self, *args)\n--\n\nExecute a for loop: for identifier in iterable { block }"),
      va<[](const R& r, PyObject* a) { return r.op_while(a); }>("_while", "_while($self, *args)\n--\n\nExecute a while loop: while condition { block }"),
      va<[](const R& r, PyObject* a) { return r.op_block(a); }>("_block", "_block($self, *args)\n--\n\nExecute a block of statements: { stmt1; stmt2; ... }"),
      va<[](const R& r, PyObject* a) { return r.op_if(a); }>("_if", "_if($self, *args)\n--\n\nExecute conditional branches: if/elif/else"),
      va<[](const R& r, PyObject* a) { return r.op_return(a); }>("_return", "_return($self, *args)\n--\n\nReturn from a function or lambda"),
      va<[](const R& r, PyObject*) { return r.op_break(); }>("_break", "_break($self, *args)\n--\n\nBreak out of the current loop"),
      va<[](const R& r, PyObject*) { return r.op_continue(); }>("_continue", "_continue($self, *args)\n--\n\nContinue to the next iteration of the current loop"),
      def<RegistryClass, match_sig, &match_method>("_match_pattern", "_match_pattern($self, pattern, value)\n--\n\nMatch a pattern against a value (for VM bytecode execution).\n\nReturns a dict of bindings, or None when the pattern does not match."),
      {"_lambda", &lambda_method, METH_VARARGS, "_lambda($self, *args)\n--\n\nCreate a lambda (anonymous function)"},
      def<RegistryClass, node_sig, [](const R& r, PyObject*, const Args& a) -> PyObject* { return out(r.exec_broadcast(a[0])); }>(
          "_handle_broadcast", "_handle_broadcast($self, node)\n--\n\nEvaluate a broadcast node."),
      def<RegistryClass, map_helper_sig, [](const R& r, PyObject*, const Args& a) -> PyObject* {
        return out(r.apply_broadcast(a[0], a[1], nullptr, false));
      }>("_broadcast_map_helper", "_broadcast_map_helper($self, target, func)\n--\n\nMap a function over a target, deeply."),
      def<RegistryClass, apply_sig, &apply_method>("_apply_broadcast", "_apply_broadcast($self, target, operator, operand=None, is_filter=False)\n--\n\nApply a broadcast to evaluated values."),
      def<RegistryClass, ndrec_sig, [](const R& r, PyObject*, const Args& a) -> PyObject* { return out(r.run_nd_recursion(a[0], a[1])); }>(
          "execute_nd_recursion_py", "execute_nd_recursion_py($self, seed, nd_lambda)\n--\n\nRun ND recursion of a function from a seed."),
      def<RegistryClass, ndmap_sig, [](const R& r, PyObject*, const Args& a) -> PyObject* { return out(r.nd_map_checked(a[0], a[1])); }>(
          "execute_nd_map_py", "execute_nd_map_py($self, data, func)\n--\n\nRun ND map of a function over data."),
      {}};
  return defs;
}

PyGetSetDef* RegistryClass::getset() {
  static PyGetSetDef defs[] = {
      {"ctx", &get_ctx, nullptr, "The execution context the registry evaluates against.", nullptr},
      {"internals", &get_internals, nullptr, "The operation map: opcode number to handler entry.", nullptr},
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
  if (K::inst(self)->owner != py::current_thread_id() || K::flag_value(self) == py::EXCLUSIVE) return 0;
  return K::record(self).traverse(visit, arg);
}

int registry_clear(PyObject* self) {
  using K = RegistryType;
  if (K::inst(self)->owner == py::current_thread_id() && K::flag_value(self) == 0) K::record(self).clear_held();
  return 0;
}

}  // namespace

void RegistryClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<RegistryClass, new_sig, &make>));
  s.push_back(py::slot(Py_tp_traverse, &registry_traverse));
  s.push_back(py::slot(Py_tp_clear, &registry_clear));
}

}  // namespace ombrel
