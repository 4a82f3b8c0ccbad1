// Which out-of-line bodies run no code that could read the module: a
// module-level loop's waiting copies need not be written before them.
#include <Python.h>

#include <array>
#include <string_view>

#include "engine/src/value/object_table.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "vm/src/bytecode/fused_opcode.hpp"

namespace ombrel {

namespace {

using Op = bytecode::VmOpcode;

[[gnu::always_inline]] inline PyObject* object_of(Value v) { return v.is(ValueTag::Object) ? ObjectTable::instance().peek(v.handle()) : nullptr; }

bool scalar_type(PyTypeObject* t) {
  return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
         t == Py_TYPE(Py_None) || t == &PyBytes_Type;
}

// A number, boolean, nil or exact str, int, float or bytes: hashing,
// comparing, formatting or converting it runs nothing of the program's.
bool scalar(Value v) {
  uint64_t w = v.bits();
  if (word::is_double(w)) return true;
  switch (word::tag_of(w)) {
    case unsigned(ValueTag::Int):
    case unsigned(ValueTag::Bool):
    case unsigned(ValueTag::Nil):
    case unsigned(ValueTag::BigInt): return true;
    case unsigned(ValueTag::Object): return scalar_type(Py_TYPE(object_of(v)));
    default: return false;
  }
}

bool index_word(Value v) { return v.is(ValueTag::Int) || v.is(ValueTag::Bool); }

// Every item of an exact list or tuple is a scalar of an exact type.
bool scalar_items(PyObject* seq) {
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  PyObject** items = PySequence_Fast_ITEMS(seq);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!scalar_type(Py_TYPE(items[i]))) return false;
  return true;
}

bool exact_sequence(PyObject* o) { return o && (PyList_CheckExact(o) || PyTuple_CheckExact(o)); }

// A method of an exact str, list or dict whose arguments `args` (`argc` of
// them) give it nothing that could call back.
bool plain_method(PyObject* recv, std::string_view name, const Value* args, uint32_t argc) {
  if (PyUnicode_CheckExact(recv)) {
    for (uint32_t i = 0; i < argc; ++i) {
      if (scalar(args[i])) continue;
      // `sep.join(parts)`: a non-str part fails without running anything.
      if (name == "join" && argc == 1 && exact_sequence(object_of(args[0]))) continue;
      return false;
    }
    return true;
  }
  if (PyList_CheckExact(recv)) {
    if (name == "append") return argc == 1;
    if (name == "pop") return argc == 0 || (argc == 1 && index_word(args[0]));
    if (name == "insert") return argc == 2 && index_word(args[0]);
    if (name == "extend") return argc == 1 && exact_sequence(object_of(args[0]));
    if (name == "copy" || name == "reverse") return argc == 0;
    return false;
  }
  if (PyDict_CheckExact(recv)) {
    if (name == "get" || name == "setdefault" || name == "pop") return argc >= 1 && argc <= 2 && scalar(args[0]);
    if (name == "items" || name == "keys" || name == "values" || name == "copy") return argc == 0;
    return false;
  }
  return false;
}

// A pattern of wildcards, bindings, literals of scalars and tuples or
// alternatives of them: matching it against scalars compares scalars only
// and reads nothing of the module (an enum or struct pattern looks its type
// up there).
bool plain_pattern(const VMPattern& p) {
  switch (p.kind) {
    case VMPattern::Kind::Wildcard:
    case VMPattern::Kind::Var: return true;
    case VMPattern::Kind::Literal: return scalar(p.literal.get());
    case VMPattern::Kind::Or:
      for (const VMPattern& a : p.alternatives)
        if (!plain_pattern(a)) return false;
      return true;
    case VMPattern::Kind::Tuple:
      for (const VMPatternElement& e : p.elements)
        if (!e.star && (!e.pattern || !plain_pattern(*e.pattern))) return false;
      return true;
    default: return false;
  }
}

// The written instruction a fused form's slow road runs first when that is
// one instruction alone (`a + b` into a local, a comparison deciding a
// branch): the form's operands are then where the written one finds them.
// A written opcode stands for itself.
constexpr auto WRITTEN_FIRST = [] {
  std::array<Op, 256> first{};
  for (size_t i = 0; i < first.size(); ++i) first[i] = Op(i);
  for (const bytecode::FusedInfo& row : bytecode::FUSED_INFO) {
    if (row.name == "End") continue;
    const bytecode::FusedStep& step = row.written.steps[0];
    for (int k = 0; k < row.width; ++k)
      first[row.number + k] = step.kind == bytecode::FusedStep::Ops && step.count == 1 ? step.ops[0] : Op::Nop;
  }
  return first;
}();

bool binary_op(Op op) {
  switch (op) {
    case Op::Add: case Op::Sub: case Op::Mul: case Op::Div: case Op::FloorDiv: case Op::Mod: case Op::Pow:
    case Op::BOr: case Op::BXor: case Op::BAnd: case Op::LShift: case Op::RShift:
    case Op::Lt: case Op::Le: case Op::Gt: case Op::Ge: case Op::Eq: case Op::Ne:
      return true;
    default: return false;
  }
}

}  // namespace

bool local_method_runs_no_code(const Frame& f, Value recv, const bytecode::Instruction* loads, uint32_t argc) {
  PyObject* self = object_of(recv);
  const uint32_t name_index = loads[argc].arg >> 16;
  if (!self || !f.code || name_index >= f.code->names.size()) return false;
  Value args[4];
  for (uint32_t i = 0; i < argc && i < 4; ++i) {
    const bytecode::Instruction& load = loads[i];
    args[i] = load.op == Op::LoadConst ? f.consts[load.arg] : f.locals[load.arg];
  }
  return argc <= 4 && plain_method(self, f.code->names[name_index], args, argc);
}

bool runs_no_code(const Frame& f, bytecode::VmOpcode op, uint32_t arg) {
  const Value* top = f.stack.data() + f.stack.size();
  const uint32_t depth = f.stack.size();
  switch (op) {
    case Op::GetItem: {
      if (arg != 0 || depth < 2) return false;
      PyObject* obj = object_of(top[-2]);
      if (!obj) return false;
      if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj) || PyUnicode_CheckExact(obj)) return index_word(top[-1]);
      return PyDict_CheckExact(obj) && scalar(top[-1]);
    }
    case Op::SetItem: {
      if (depth < 3) return false;
      PyObject* obj = object_of(top[-3]);
      if (!obj) return false;
      if (PyList_CheckExact(obj)) return index_word(top[-2]);
      return PyDict_CheckExact(obj) && scalar(top[-2]);
    }
    case Op::In:
    case Op::NotIn: {
      if (depth < 2 || !scalar(top[-2])) return false;
      PyObject* c = object_of(top[-1]);
      if (!c) return false;
      if (PyDict_CheckExact(c) || PySet_CheckExact(c) || PyFrozenSet_CheckExact(c)) return true;
      if (PyUnicode_CheckExact(c)) return top[-2].is(ValueTag::Object) && PyUnicode_CheckExact(object_of(top[-2]));
      // A list's items compare with the needle: their own `==` must be plain.
      return exact_sequence(c) && scalar_items(c);
    }
    case Op::FormatValue: {
      uint32_t n = (arg & 1) ? 2 : 1;
      if (depth < n) return false;
      for (uint32_t i = 1; i <= n; ++i)
        if (!scalar(top[-int64_t(i)])) return false;
      return true;
    }
    case Op::BuildString: {
      if (depth < arg) return false;
      for (uint32_t i = 1; i <= arg; ++i)
        if (!scalar(top[-int64_t(i)])) return false;
      return true;
    }
    case Op::BuildList:
    case Op::BuildTuple: return true;
    case Op::UnpackSequence: return depth >= 1 && exact_sequence(object_of(top[-1]));
    case Op::CallMethod: {
      uint32_t argc = arg & 0xffff, name_index = arg >> 16;
      if (depth < argc + 1 || !f.code || name_index >= f.code->names.size()) return false;
      PyObject* recv = object_of(top[-int64_t(argc) - 1]);
      return recv && plain_method(recv, f.code->names[name_index], top - argc, argc);
    }
    case Op::Call: {
      // An everyday builtin over scalars (`int(s)`, `str(x)`, `float(t)`).
      if (depth < arg + 1 || arg == 0) return false;
      PyObject* callee = object_of(top[-int64_t(arg) - 1]);
      DirectBuiltin kind = callee ? direct_builtin_of(callee, arg) : DirectBuiltin::None;
      if (kind == DirectBuiltin::None || kind == DirectBuiltin::IsInstance) return false;
      for (uint32_t i = 1; i <= arg; ++i)
        if (!scalar(top[-int64_t(i)])) return false;
      return true;
    }
    case Op::MatchPatternVM: {
      // A subject of scalars, or an exact tuple or list of them.
      if (depth < 1 || !f.code || arg >= f.code->patterns.size() || !plain_pattern(f.code->patterns[arg]))
        return false;
      if (scalar(top[-1])) return true;
      PyObject* subject = object_of(top[-1]);
      return exact_sequence(subject) && scalar_items(subject);
    }
    // Into the frame's own locals.
    case Op::BindMatch: return true;
    // A handler's test by the clause's name, the caught error's message or
    // class, and its end: nothing of the program's runs.
    case Op::CheckExcMatch:
    case Op::LoadException:
    case Op::ClearException: return true;
    case Op::Neg:
    case Op::Pos:
    case Op::BNot:
    case Op::Not: return depth >= 1 && scalar(top[-1]);
    default:
      // Arithmetic and comparisons of scalars (big integers, strings).
      return binary_op(WRITTEN_FIRST[uint8_t(op)]) && depth >= 2 && scalar(top[-1]) && scalar(top[-2]);
  }
}

bool raise_runs_no_code(VMState& vm, const Frame& f, uint32_t arg) {
  if (arg == 1) return true;
  if (f.stack.size() == 0) return false;
  const Value v = f.stack.data()[f.stack.size() - 1];
  if (!v.is(ValueTag::Struct)) return false;
  const StructInstance* inst = vm.structs->instance(v.handle());
  return inst && (inst->fields.empty() || scalar(inst->fields[0]));
}

}  // namespace ombrel
