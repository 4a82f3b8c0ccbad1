// Struct operands of the operator instructions: which operator methods an
// instruction asks for, in which order, and what follows a NotImplemented
// answer. The rule is the proxy's: the left operand's method with (left,
// right); when it is missing or answers NotImplemented, the right operand's
// method with (right, left) (the mirrored one for `<` .. `>=`); then the
// instruction's own fallback. Methods run as frames of the dispatch loop, so
// the NotImplemented test happens when such a frame returns.
#include <Python.h>

#include <fmt/format.h>

#include "engine/src/value/object_table.hpp"
#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/state/py_classes.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"

namespace ombrel {

namespace {

using Op = bytecode::VmOpcode;

// The method asked of the left operand and the one asked of the right.
struct Forms {
  OpMethod left, right;
};

std::optional<Forms> binary_forms(Op op) {
  auto same = [](OpMethod m) { return Forms{m, m}; };
  switch (op) {
    case Op::Add: return same(OpMethod::Add);
    case Op::Sub: return same(OpMethod::Sub);
    case Op::Mul: return same(OpMethod::Mul);
    case Op::Div: return same(OpMethod::Div);
    case Op::FloorDiv: return same(OpMethod::FloorDiv);
    case Op::Mod: return same(OpMethod::Mod);
    case Op::Pow: return same(OpMethod::Pow);
    case Op::BAnd: return same(OpMethod::BAnd);
    case Op::BOr: return same(OpMethod::BOr);
    case Op::BXor: return same(OpMethod::BXor);
    case Op::LShift: return same(OpMethod::LShift);
    case Op::RShift: return same(OpMethod::RShift);
    case Op::Eq: return same(OpMethod::Eq);
    case Op::Ne: return same(OpMethod::Ne);
    case Op::Lt: return Forms{OpMethod::Lt, OpMethod::Gt};
    case Op::Le: return Forms{OpMethod::Le, OpMethod::Ge};
    case Op::Gt: return Forms{OpMethod::Gt, OpMethod::Lt};
    case Op::Ge: return Forms{OpMethod::Ge, OpMethod::Le};
    default: return std::nullopt;
  }
}

bool is_not_implemented(Value v) {
  if (!v.is(ValueTag::Object)) return false;
  PyObject* o = ObjectTable::instance().get(v.handle());
  bool r = o == Py_NotImplemented;
  Py_XDECREF(o);
  return r;
}

// A count taken in the running VM's own registry.
void retain_here(VMState& vm, Value v) {
  if (v.is(ValueTag::Struct)) vm.structs->incref(v.handle());
  else retain(v);
}

void release_here(VMState& vm, Value v) {
  if (v.is(ValueTag::Struct)) vm.structs->release(v.handle());
  else release(v);
}

// Enters the method found with its `argc` arguments (their counts move).
Step enter_method(VMState& vm, const OperatorMethod& m) {
  StructType::OpCallee& callee = *m.callee;
  if (!callee.code) {
    const VMFunctionRecord& f = vm_classes().functions.record(m.function);
    callee = {code_of(f.code.get()), f.closure};
  }
  std::vector<Value>& args = vm.operator_args;
  args.assign(m.args.begin(), m.args.begin() + m.argc);
  return enter_code(vm, callee.code, callee.closure, args, nullptr);
}

// Enters a binary operator's method; the frame keeps counts of its own of
// the operands for a NotImplemented answer.
Step enter(VMState& vm, const OperatorMethod& m, uint8_t op, Value a, Value b, bool right) {
  retain_here(vm, a);
  retain_here(vm, b);
  Step s = enter_method(vm, m);
  if (s == Step::Switch) {
    vm.current().rare_parts().operator_call = OperatorCall{a, b, op, right};
    return Step::Switch;
  }
  release(a);
  release(b);
  return s;
}

bool is_number(Value v) {
  return v.is_double() || v.is(ValueTag::Int) || v.is(ValueTag::BigInt) || v.is(ValueTag::Bool) ||
         v.is(ValueTag::Complex);
}

std::optional<Step> call_right(VMState& vm, uint8_t op, Value a, Value b) {
  if (!b.is(ValueTag::Struct)) return std::nullopt;
  std::optional<OperatorMethod> m;
  if (Op(op) == Op::In || Op(op) == Op::NotIn) {
    // The container (the top of the stack) answers, with (container, item).
    m = find_operator_method(*vm.structs, OperandSide::Right, a, b, Op(op) == Op::In ? OpMethod::In : OpMethod::NotIn,
                             is_vm_function);
  } else if (auto forms = binary_forms(Op(op))) {
    if (!right_operand_answers(forms->right, is_number(a))) return std::nullopt;
    m = find_operator_method(*vm.structs, OperandSide::Right, a, b, forms->right, is_vm_function);
  }
  if (!m) return std::nullopt;
  return enter(vm, *m, op, a, b, true);
}

// Python's own operands never answer for a struct (numbers, booleans,
// None, the builtin containers and strings) and a struct's proxy would only
// ask its methods again: with such operands, Python's TypeError is given
// here, so that no method that answered NotImplemented runs twice.
bool only_methods_answer(Value v) {
  if (v.is(ValueTag::Object)) {
    PyObject* o = ObjectTable::instance().peek(v.handle());
    return o && (PyUnicode_CheckExact(o) || PyBytes_CheckExact(o) || PyList_CheckExact(o) || PyTuple_CheckExact(o) ||
                 PyDict_CheckExact(o) || PyAnySet_CheckExact(o));
  }
  return v.is(ValueTag::Struct) || v.is(ValueTag::Symbol) || v.is_double() || v.is(ValueTag::Int) ||
         v.is(ValueTag::BigInt) || v.is(ValueTag::Bool) || v.is(ValueTag::Nil);
}

bool is_ordering(Op op) { return op == Op::Lt || op == Op::Le || op == Op::Gt || op == Op::Ge; }


std::optional<VmError> unanswered(VMState& vm, uint8_t op, Value a, Value b) {
  const char* symbol = nullptr;
  bool ordering = false;
  switch (Op(op)) {
    case Op::Add: symbol = "+"; break;
    case Op::Sub: symbol = "-"; break;
    case Op::Mul: symbol = "*"; break;
    case Op::Div: symbol = "/"; break;
    case Op::FloorDiv: symbol = "//"; break;
    case Op::Mod: symbol = "%"; break;
    case Op::Pow: symbol = "** or pow()"; break;
    case Op::Lt: symbol = "<", ordering = true; break;
    case Op::Le: symbol = "<=", ordering = true; break;
    case Op::Gt: symbol = ">", ordering = true; break;
    case Op::Ge: symbol = ">=", ordering = true; break;
    case Op::In:
    case Op::NotIn: {
      // The proxy's text for a container without a membership answer.
      const StructInstance* inst = b.is(ValueTag::Struct) ? vm.structs->instance(b.handle()) : nullptr;
      const StructType* t = inst ? vm.structs->type(inst->type_id) : nullptr;
      if (!t) return std::nullopt;
      return type_error(fmt::format("argument of type '{}' is not iterable", t->name));
    }
    default: return std::nullopt;  // the bitwise instructions and == give their own answers
  }
  if (!only_methods_answer(a) || !only_methods_answer(b)) return std::nullopt;
  return type_error(ordering ? fmt::format("'{}' not supported between instances of '{}' and '{}'", symbol,
                                           operand_type_name(vm, a), operand_type_name(vm, b))
                             : fmt::format("unsupported operand type(s) for {}: '{}' and '{}'", symbol,
                                           operand_type_name(vm, a), operand_type_name(vm, b)));
}

}  // namespace

std::optional<Step> call_struct_operator(VMState& vm, uint8_t op, Value a, Value b) {
  if (a.is(ValueTag::Struct)) {
    // A struct on the left settles == and != itself (its method, else
    // structural equality), as the proxy's comparison does.
    bool settles = Op(op) == Op::Eq || Op(op) == Op::Ne;
    if (auto forms = binary_forms(Op(op)))
      if (auto m = find_operator_method(*vm.structs, OperandSide::Left, a, b, forms->left, is_vm_function))
        return enter(vm, *m, op, a, b, settles);
    if (settles) return std::nullopt;
  }
  if (auto s = call_right(vm, op, a, b)) return s;
  // An ordering with no method on either side: Python would refuse it too,
  // but naming the classes that carry structs and enum variants.
  bool program_operand = a.is(ValueTag::Struct) || b.is(ValueTag::Struct) || a.is(ValueTag::Symbol) ||
                         b.is(ValueTag::Symbol);
  if (program_operand && is_ordering(Op(op)))
    if (auto error = unanswered(vm, op, a, b)) {
      release(a);
      release(b);
      vm.fail(std::move(*error));
      return Step::Fail;
    }
  return std::nullopt;
}

std::optional<Step> call_struct_unary(VMState& vm, uint8_t op, Value v) {
  if (!v.is(ValueTag::Struct)) return std::nullopt;
  OpMethod method = Op(op) == Op::Neg ? OpMethod::Neg : Op(op) == Op::Pos ? OpMethod::Pos : OpMethod::BNot;
  auto m = find_operator_method(*vm.structs, OperandSide::Unary, v, Value::nil(), method, is_vm_function);
  if (!m) return std::nullopt;
  return enter_method(vm, *m);
}

Step return_from_operator(VMState& vm, VMHost& host, Value value) {
  Frame& f = vm.current();
  OperatorCall call = *f.rare->operator_call;  // its counts move here
  f.rare->operator_call.reset();
  if (!is_not_implemented(value)) {
    release_here(vm, call.a);
    release_here(vm, call.b);
    return_to_caller(vm, value);
    return Step::Switch;
  }
  release(value);
  vm.pop_call_entry();
  vm.pop_frame();
  if (!call.right) {
    // The record's counts move on into the right operand's call.
    if (auto s = call_right(vm, call.op, call.a, call.b)) return *s;
  }
  if (auto error = unanswered(vm, call.op, call.a, call.b)) {
    release(call.a);
    release(call.b);
    vm.fail(std::move(*error));
    return Step::Fail;
  }
  Step s = push_binary_fallback(vm, host, call.op, call.a, call.b);
  return s == Step::Next ? Step::Switch : s;
}

std::expected<bool, VmError> struct_fields_equal(VMState& vm, Value a, Value b) {
  const StructInstance* x = vm.structs->instance(a.handle());
  const StructInstance* y = vm.structs->instance(b.handle());
  if (!x || !y) internal_fault("struct equality of a dead instance");
  if (x->type_id != y->type_id) return false;
  for (size_t i = 0;; ++i) {
    // Python's == may run code that changes the registry: read the slots anew.
    x = vm.structs->instance(a.handle());
    y = vm.structs->instance(b.handle());
    if (!x || !y || i >= x->fields.size() || i >= y->fields.size()) return true;
    Value p = x->fields[i], q = y->fields[i];
    switch (eq_native(p, q)) {
      case EqOutcome::Equal: continue;
      case EqOutcome::NotEqual: return false;
      case EqOutcome::Undecided: break;
    }
    retain(p);
    retain(q);
    auto r = python_compare(p, q, Py_EQ);
    release(p);
    release(q);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!r->as_bool()) return false;
  }
}

std::string operand_type_name(VMState& vm, Value v) {
  if (v.is(ValueTag::Struct)) {
    const StructInstance* inst = vm.structs->instance(v.handle());
    if (const StructType* t = inst ? vm.structs->type(inst->type_id) : nullptr) return t->name;
  }
  py::Owned o = py::Owned::steal(v.to_py());
  if (!o) {
    PyErr_Clear();
    return "object";
  }
  return program_type_name(o.get());
}

}  // namespace ombrel
