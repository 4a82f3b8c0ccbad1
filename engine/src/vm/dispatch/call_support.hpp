// What the files of calls share: small helpers for the operand stack and
// frames, and the call paths one kind of call hands to another.
#pragma once
#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/src/value/object_table.hpp"
#include "engine/src/vm/code/native_scope.hpp"
#include "engine/src/vm/state/ops.hpp"

namespace ombrel {

// The Python type an argument word's object has, read from the word: null
// for a struct, a function and the other words Python sees only converted.
inline PyTypeObject* word_type(Value v) {
  uint64_t w = v.bits();
  if (word::is_double(w)) return &PyFloat_Type;
  switch (word::tag_of(w)) {
    case unsigned(ValueTag::Int):
    case unsigned(ValueTag::BigInt): return &PyLong_Type;
    case unsigned(ValueTag::Bool): return &PyBool_Type;
    case unsigned(ValueTag::Object): return Py_TYPE(ObjectTable::instance().peek(v.handle()));
    default: return nullptr;
  }
}


// Internal to each call file: small enough to be inlined where they are used.
namespace {

inline Step fail(VMState& vm, VmError e) {
  vm.fail(std::move(e));
  return Step::Fail;
}

inline void release_all(std::span<Value> values) {
  for (Value v : values) release(v);
}

// Stores into a local slot the frame has; a slot beyond them drops the value.
inline void store_local(Frame& f, uint64_t slot, Value v) {
  if (slot < f.locals.size()) {
    Value old = f.locals[slot];
    f.locals[slot] = v;
    release(old);
  } else {
    release(v);
  }
}

// Defaults of the parameters that nothing reached: the last `d` of the
// first `fixed` parameters, from `first` on, where unset.
inline void fill_defaults(Frame& f, size_t first, size_t fixed) {
  const CodeObject& c = *f.code;
  size_t d = std::min(c.defaults.size(), fixed);
  size_t base = fixed - d;
  for (size_t i = std::max(first, base); i < fixed && i < f.locals.size(); ++i) {
    if (!f.locals[i].is_canary()) continue;
    Value dv = c.defaults[i - base];
    retain(dv);
    f.locals[i] = dv;
  }
}

// The operand stack must hold `n` values; bytecode built from Python may
// promise more than it pushed.
inline bool has_operands(VMState& vm, Frame& f, size_t n) {
  if (f.stack.size() >= n) return true;
  vm.fail(runtime_error(fmt::format("malformed bytecode: {} operands needed, {} on the stack", n, f.stack.size())));
  return false;
}

// Moves the top `n` values off the stack into a vector (their counts move).
inline std::vector<Value> take_top(Frame& f, size_t n) {
  uint32_t size = f.stack.size();
  std::vector<Value> out(f.stack.data() + (size - n), f.stack.data() + size);
  f.stack.set_size(uint32_t(size - n));
  return out;
}

}  // namespace

struct Callee {
  CodeRef code;
  NativeScopeRef closure;
};

// Calls with fewer arguments than this pass them on the native stack.
constexpr size_t SMALL_CALL = 8;

// Calls into Python and of VM callees (calls.cpp). vm_callee: the code and
// closure of a VMFunction or of an object with `vm_code`; none (no error
// set) for other objects, none with `failed` and `vm.error` on a failed
// conversion.
std::optional<Callee> vm_callee(VMState& vm, PyObject* obj, bool& failed);
PyObject* call_with_values(PyObject* callee, std::vector<Value>& args, PyObject* first, PyObject* kwargs);
// The Python callable `callee`, held by the word below the `argc` (fewer
// than SMALL_CALL) arguments on the stack, called with them by vectorcall:
// no argument list or tuple is made, and an object argument goes as the
// object its word holds. The words leave the stack before the call, which
// may run the VM again, and keep what they hold until it returns.
Step call_in_place(VMState& vm, Frame& f, PyObject* callee, uint32_t argc);
// `sorted(xs, key=f)` of a VM function `f`, its keys made in one run of `f`
// (builtin_calls.cpp): the sorted list, or null with the Python error set;
// none, nothing done, for any other call.
std::optional<PyObject*> sorted_by_vm_key(PyObject* callee, PyObject* const* argv, size_t n, PyObject* names);
// A new function `_extend(out, x)` doing `out.extend(x)`, a `map` or
// `filter` of a VM function over a list or tuple run as a broadcast runs
// its elements (builtin_calls.cpp): the list spread of the run's helpers.
PyObject* new_spread_extend();

// Struct construction (construct.cpp).
std::optional<uint32_t> live_type_id(const VMState& vm, PyObject* obj);
std::optional<Step> construct_plain_struct(VMState& vm, Frame& f, uint32_t argc);
std::optional<Step> call_struct_type(VMState& vm, PyObject* obj, std::vector<Value>& args,
                                     std::span<const std::pair<std::string_view, Value>> kwargs, bool keyword);

// Method calls (method_calls.cpp).
Step call_bound_method(VMState& vm, PyObject* bound, std::vector<Value>& args, PyObject* kwargs);

}  // namespace ombrel
