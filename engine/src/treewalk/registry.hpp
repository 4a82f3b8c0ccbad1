// The tree-walking executor: evaluates the package's IR node objects against
// a context (globals, the locals `Scope`, run settings). Every operation takes
// its argument nodes unevaluated and evaluates them through `exec`; errors
// travel as the Python error indicator behind a `py::Result`, raised only at
// the binding boundary.
#pragma once

#include <Python.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/src/binding/class.hpp"
#include "engine/src/treewalk/opcode_table.hpp"
#include "engine/src/treewalk/scope.hpp"

namespace ombrel {

using Evaluated = py::Result<py::Owned>;

// What an object is to the evaluator, decided once per type object.
enum class NodeKind : std::uint8_t { Plain, Op, Call, Ref, Broadcast, Lvalue, TailCall, Break, Continue, Return };

// Indices into the operator functions, in their fetching order.
enum Fn : std::uint8_t {
  F_ADD, F_SUB, F_MUL, F_TRUEDIV, F_FLOORDIV, F_MOD, F_POW, F_LT, F_LE, F_GT, F_GE, F_EQ, F_NE,
  F_AND, F_OR, F_XOR, F_LSHIFT, F_RSHIFT, F_NEG, F_POS, F_INVERT, F_NOT, F_ABS, F_COUNT
};

class RegistryRecord {
 public:
  // Construction over a context; installs the helpers in its globals.
  static py::Result<RegistryRecord> create(PyObject* context);

  RegistryRecord() = default;
  RegistryRecord(RegistryRecord&&) = default;

  // --- evaluation ---
  Evaluated exec(PyObject* node) const;
  Evaluated exec_op(PyObject* node) const;
  // As `exec`, answering a literal integer and a local's name in place:
  // leaves nest nothing, so they skip the nesting count and its stack check.
  Evaluated operand(PyObject* node) const {
    PyTypeObject* t = Py_TYPE(node);
    if (t == &PyLong_Type) return py::Owned::borrow(node);
    if (t == ref_type_)
      if (PyObject* v = local_value(node)) return py::Owned::borrow(v);
    return exec(node);
  }
  // The value a Ref names when the native scope holds it (borrowed); nullptr
  // when it does not, or when the node or scope is in use (no error set).
  PyObject* local_value(PyObject* ref) const;
  // A function body: as `exec`, except that a return statement reached
  // through blocks and conditionals hands its value back with `returned`
  // set, instead of raising the return signal its caller would catch at
  // once. A return anywhere else (in a loop, say) still raises it.
  Evaluated exec_body(PyObject* node, bool& returned) const;
  // The value of a name; an empty Owned when unknown and `check` is false.
  Evaluated resolve_ident(PyObject* name, bool check) const;
  // The same by text, with the name's str when the caller has one.
  Evaluated resolve_name(std::string_view text, PyObject* name, bool check) const;
  // The globals and the unknown-name error of a name the locals do not hold.
  Evaluated resolve_global(std::string_view text, PyObject* name, bool check) const;
  // A cached str for a name's text (borrowed, lives with the registry).
  PyObject* name_str(std::string_view text) const;

  // --- operations (argument tuples unevaluated unless said otherwise) ---
  // With `returned`, statements run as in `exec_body`.
  Evaluated op_if(PyObject* a, bool* returned = nullptr) const;
  Evaluated op_while(PyObject* a) const;
  Evaluated op_block(PyObject* a, bool* returned = nullptr) const;
  Evaluated op_break() const;
  Evaluated op_continue() const;
  Evaluated op_return(PyObject* a) const;
  Evaluated raise_return(PyObject* value) const;
  Evaluated op_raise(PyObject* a) const;
  Evaluated exc_info() const;
  Evaluated op_globals() const;
  Evaluated op_locals() const;

  Evaluated fold(PyObject* items, Fn fn, long empty_value, bool has_empty) const;
  Evaluated compare_chain(PyObject* items, int op) const;
  Evaluated bool_or_and(PyObject* items, bool is_or) const;
  Evaluated bool_not(PyObject* stmt) const;
  Evaluated null_coalesce(PyObject* items) const;
  Evaluated membership(PyObject* items, bool negate) const;
  Evaluated identity(PyObject* items, bool negate) const;
  Evaluated unary(PyObject* stmt, const char* method) const;

  Evaluated push(PyObject* stmt, bool peek) const;
  Evaluated pop() const;
  Evaluated op_getattr(PyObject* a) const;
  Evaluated op_getitem(PyObject* a) const;
  Evaluated op_setattr(PyObject* a) const;
  Evaluated op_setitem(PyObject* a) const;
  Evaluated op_slice(PyObject* a) const;

  Evaluated list_literal(PyObject* a) const;
  Evaluated tuple_literal(PyObject* a) const;
  Evaluated set_literal(PyObject* a) const;
  Evaluated dict_literal(PyObject* a) const;
  Evaluated fstring(PyObject* a) const;

  Evaluated set_locals(PyObject* a) const;
  // The names a function body made now binds as its own variables (see
  // statements.cpp); null when it binds none.
  std::shared_ptr<const NameSet> own_names(PyObject* body) const;
  Evaluated op_for(PyObject* a) const;
  // A call node's operation; an engine `Op` node is held (shared) by the caller.
  Evaluated call(PyObject* a, PyObject* node) const;
  Evaluated op_try(PyObject* a) const;
  Evaluated type_of(PyObject* a) const;
  Evaluated enum_def(PyObject* a) const;
  Evaluated trait_def(PyObject* a) const;
  Evaluated struct_def(PyObject* a) const;
  Evaluated union_def(PyObject* a) const;
  // The language name of a struct instance or an enum variant.
  std::optional<std::string> struct_type_name(PyObject* o) const;
  // A SuperProxy for a method call through a bound struct method (empty: none).
  Evaluated method_super(PyObject* callee) const;
  Evaluated super_proxy(const std::vector<std::string>& mro, std::size_t from, PyObject* instance) const;
  // `globals.get(name, None)`.
  Evaluated global_get(PyObject* globals, std::string_view name) const;
  // `init` of a struct instance just constructed, with its super bound.
  Evaluated run_init(PyObject* result) const;
  // Raising a struct instance whose MRO names an exception kind (empty: not such a struct).
  Evaluated raise_struct(PyObject* v) const;

  // Matching: a match with bindings, no match (nullopt), or an error.
  using Bindings = std::vector<std::pair<std::string, py::Owned>>;
  py::Result<std::optional<Bindings>> match_pattern(PyObject* pattern, PyObject* subject) const;
  Evaluated match(PyObject* a) const;

  Evaluated nd_recursion(PyObject* a) const;
  Evaluated nd_map(PyObject* a) const;
  Evaluated run_nd_recursion(PyObject* seed, PyObject* fn) const;
  Evaluated nd_map_checked(PyObject* data, PyObject* fn) const;

  Evaluated exec_broadcast(PyObject* node) const;
  // ND recursion or ND map per element of `target`; `fn` is evaluated for each.
  Evaluated broadcast_nd(PyObject* target, PyObject* fn, bool recursion) const;
  Evaluated apply_broadcast(PyObject* target, PyObject* op, PyObject* operand, bool is_filter) const;

  // --- members ---
  PyObject* ctx() const { return ctx_.get(); }
  // The Scope of an exact ContextBase (its `locals`, which never changes); nullptr otherwise.
  PyObject* native_scope() const { return native_scope_.get(); }
  PyObject* internals() const { return internals_.get(); }
  PyObject* fn(Fn f) const { return fns_[f].get(); }
  const OpCodeTable& opcodes() const { return opcodes_; }
  bool cache_enabled = true;
  void clear_cache() const;
  // The collector's view: what the registry holds, and the letting go of
  // what it holds between operations. The context is kept, since every path
  // reads it unchecked; clearing the context ends the cycles through it.
  int traverse(visitproc visit, void* arg) const;
  void clear_held() const;
  std::int64_t take_error_byte() const { return std::exchange(error_byte_, -1); }
  py::Owned swap_active_exception(py::Owned e) const {
    std::swap(active_exception_, e);
    return e;
  }

  // The two node types met most are answered inline.
  NodeKind kind_of(PyObject* o) const {
    PyTypeObject* t = Py_TYPE(o);
    if (t == op_type_) return NodeKind::Op;
    if (t == ref_type_) return NodeKind::Ref;
    if (t == &PyLong_Type) return NodeKind::Plain;
    return kind_of_type(o);
  }
  NodeKind kind_of_type(PyObject* o) const;
  // The context's locals and globals (empty Owned with the error set on
  // failure), and its scope push and pop (empty Owned on failure). An exact
  // ContextBase over an exact Scope is served natively, with the same effects.
  py::Owned ctx_locals() const;
  py::Owned ctx_globals() const;
  py::Owned ctx_push_scope() const;
  py::Owned ctx_pop_scope() const;
  // The IR operation the native dispatch runs for a package opcode number;
  // IROpCode{} for the numbers it leaves to the operation map.
  IROpCode dense(std::int32_t opcode) const {
    if (opcode >= 0 && opcode < 256) [[likely]]
      return dense_small_[opcode];
    return dense_large(opcode);
  }
  IROpCode dense_large(std::int32_t opcode) const;
  // Finds the Scope of an exact ContextBase once: its `locals` never changes.
  void find_native_scope();
  bool is_signal(PyObject* exc) const;

  // Bodies of the Python methods that carry their own operand shapes.
  Evaluated call_entry(std::int32_t opcode, PyObject* args, PyObject* kwargs, bool raw) const;

 private:
  // One run of a loop body: its value becomes `result`; BreakLoop stops the
  // loop, ContinueLoop goes on; any other error stays raised (Fail).
  enum class LoopStep { Next, Stop, Fail };
  LoopStep loop_body(PyObject* block, py::Owned& result) const;

  Evaluated dispatch(IROpCode d, PyObject* args, PyObject* node) const;
  // An operation by its fields, read from `node` and borrowed from it.
  Evaluated run_op(PyObject* node, std::int32_t ident, PyObject* args, PyObject* kwargs) const;
  Evaluated exec_call_node(PyObject* node) const;
  Evaluated exec_branch_body(PyObject* node, bool* returned = nullptr) const;
  bool block_needs_scope(PyObject* stmts) const;
  // Whether an operation number is one of those a block takes its own frame for.
  bool scoped_statement(std::int32_t ident) const {
    if (ident >= 0 && ident < 256) [[likely]]
      return scoped_small_[ident];
    for (std::int32_t n : scoped_numbers_)
      if (n == ident) return true;
    return false;
  }
  // Whether a loop body binds names at its top level: 1, 0, or -1 with an error set.
  int loop_body_needs_scope(PyObject* block) const;
  bool op_ident_is(PyObject* node, std::initializer_list<std::int32_t> codes) const;
  void record_error_byte(PyObject* node) const;
  Evaluated bind_names(PyObject* names, PyObject* value, Bindings& out) const;
  py::Result<void> name_lambda(PyObject* name, PyObject* lambda, PyObject* locals) const;
  py::Result<std::optional<Bindings>> match_tuple(PyObject* patterns, PyObject* subject) const;
  Evaluated nd_scheduler() const;

  py::Owned ctx_;
  // The engine's `Op` and `Ref` types, made once per process and never released.
  PyTypeObject* op_type_ = nullptr;
  PyTypeObject* ref_type_ = nullptr;
  py::Owned native_scope_;  // the Scope of an exact ContextBase; empty for any other context
  py::Owned internals_;
  std::unordered_set<std::int32_t> control_flow_ops_;
  std::array<py::Owned, F_COUNT> fns_;
  OpCodeTable opcodes_;
  std::int32_t call_opcode_ = 0;
  // The native operations of small opcode numbers; larger ones go through the map.
  std::array<IROpCode, 256> dense_small_{};
  std::unordered_map<std::int32_t, IROpCode> dense_large_;
  std::array<bool, 256> scoped_small_{};
  std::vector<std::int32_t> scoped_numbers_;

  // Interior state: touched for one lookup, push, pop or swap at a time,
  // never across a call into Python.
  mutable std::unordered_map<std::int32_t, py::Owned> operation_cache_;
  mutable std::vector<py::Owned> value_stack_;
  mutable py::Owned active_exception_;
  mutable py::Owned return_signal_;  // the ReturnValue a return raises again when no one else holds it
  mutable std::int64_t error_byte_ = -1;
  mutable unsigned depth_ = 0;  // nesting of `exec`, to space out the stack checks
  mutable std::unordered_map<PyTypeObject*, NodeKind> kinds_;
  mutable std::vector<py::Owned> kind_types_;  // keeps cached type objects alive
  mutable tsl::ordered_map<std::string, py::Owned, NameHash, NameEq> name_strs_;
};

struct RegistryClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::Registry);
  using Record = RegistryRecord;
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using RegistryType = py::Class<RegistryClass>;

}  // namespace ombrel
