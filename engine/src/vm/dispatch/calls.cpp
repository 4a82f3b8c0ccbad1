// Calls and returns, method calls, calls into Python, function creation and
// closures. Calls of VM functions never recurse on the native stack: the
// callee becomes the next active frame and the loop carries on there.
#include <Python.h>

#include <span>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "engine/src/vm/objects/hash_lookup.hpp"
#include "engine/src/vm/nd/parallel_decl.hpp"
#include "engine/src/vm/nd/vm_decl.hpp"
#include "engine/src/value/object_table.hpp"
#include "engine/src/value/py_int.hpp"
#include "engine/src/value/py_list.hpp"
#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/jit/vm_jit.hpp"
#include "engine/src/vm/state/classes.hpp"
#include "engine/src/vm/code/native_scope.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "engine/src/vm/py_interop/plugin_objects.hpp"
#include "engine/src/vm/objects/methods.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"
#include "engine/src/vm/objects/trait_objects.hpp"
#include "tools/src/suggest/suggest.hpp"
#include "vm/src/value/argument_text.hpp"

namespace ombrel {

std::atomic<uint64_t> globals_generation{0};

namespace {

Step fail(VMState& vm, VmError e) {
  vm.fail(std::move(e));
  return Step::Fail;
}

Step call_bound_method(VMState& vm, PyObject* bound, std::vector<Value>& args, PyObject* kwargs);

void release_all(std::span<Value> values) {
  for (Value v : values) release(v);
}

// Stores into a local slot the frame has; a slot beyond them drops the value.
void store_local(Frame& f, uint64_t slot, Value v) {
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
void fill_defaults(Frame& f, size_t first, size_t fixed) {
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
bool has_operands(VMState& vm, Frame& f, size_t n) {
  if (f.stack.size() >= n) return true;
  vm.fail(runtime_error(fmt::format("malformed bytecode: {} operands needed, {} on the stack", n, f.stack.size())));
  return false;
}

// Moves the top `n` values off the stack into a vector (their counts move).
std::vector<Value> take_top(Frame& f, size_t n) {
  uint32_t size = f.stack.size();
  std::vector<Value> out(f.stack.data() + (size - n), f.stack.data() + size);
  f.stack.set_size(uint32_t(size - n));
  return out;
}

Step recursion_too_deep(VMState& vm) {
  return fail(vm, runtime_error("RecursionError: maximum recursion depth exceeded"));
}

}  // namespace

Step enter_code(VMState& vm, CodeRef code, NativeScopeRef closure, std::vector<Value>& args, PyObject* kwargs) {
  if (vm.depth >= MAX_CALL_DEPTH) [[unlikely]] {
    release_all(args);
    args.clear();
    return recursion_too_deep(vm);
  }
  if (auto err = arity_error(*code, args.size(), kwargs)) [[unlikely]] {
    release_all(args);
    args.clear();
    return fail(vm, std::move(*err));
  }
  uint32_t pos = position_of(vm.current());
  Frame& nf = vm.push_frame(code);
  bind_arguments(nf, args.data(), args.size(), kwargs);
  args.clear();
  nf.closure = std::move(closure);
  vm.sync_call_stack();
  vm.call_stack.push_back({code.get(), pos});
  return Step::Switch;
}

namespace {

// Builtin functions, bound builtin methods and method descriptors have no
// instance dict, and the builtin types below are immutable: none of them
// can carry a `pass_context` or `vm_code` attribute, so asking would only
// cost a failed lookup and a discarded AttributeError.
bool cannot_carry_attributes(PyObject* callee) {
  PyTypeObject* t = Py_TYPE(callee);
  if (t == &PyCFunction_Type || t == &PyMethodDescr_Type || t == &PyWrapperDescr_Type) return true;
  if (t != &PyType_Type) return false;
  for (PyTypeObject* b : {&PyLong_Type, &PyFloat_Type, &PyUnicode_Type, &PyList_Type, &PyDict_Type, &PyTuple_Type,
                          &PySet_Type, &PyFrozenSet_Type, &PyBool_Type, &PyRange_Type, &PyBytes_Type,
                          &PyComplex_Type, &PyEnum_Type, &PyReversed_Type})
    if (callee == reinterpret_cast<PyObject*>(b)) return true;
  return false;
}

// The code and closure of a VMFunction or of an object with `vm_code`;
// false (no error set) for other objects, false with `vm.error` on a failed
// conversion.
struct Callee {
  CodeRef code;
  NativeScopeRef closure;
};
std::optional<Callee> vm_callee(VMState& vm, PyObject* obj, bool& failed) {
  failed = false;
  if (VMFunctionType::check(obj)) {
    auto g = VMFunctionType::try_borrow(obj);
    if (!g) {
      failed = true;
      vm.fail(vm_error_from_pyerr());
      return std::nullopt;
    }
    return Callee{code_of((*g)->code.get()), (*g)->closure};
  }
  if (cannot_carry_attributes(obj)) return std::nullopt;
  // Most callees lack the attribute: ask without raising AttributeError.
  static PyObject* const name = PyUnicode_InternFromString("vm_code");
  PyObject* found = nullptr;
  if (int r = PyObject_GetOptionalAttr(obj, name, &found); r <= 0) {
    if (r < 0) PyErr_Clear();
    return std::nullopt;
  }
  LockedRef attr = LockedRef::steal(found);
  auto code = code_object_from_py(attr.get());
  if (!code) {
    failed = true;
    vm.fail(vm_error_from_pyerr());
    return std::nullopt;
  }
  return Callee{std::move(*code), nullptr};
}

// Names of module-level variables may have new values after Python code ran
// VM code that stored them; only the module frame's slots hold them.
void refresh_module_variables(VMState& vm, VMHost& host) {
  if (vm.depth != 1) return;
  Frame& f = vm.current();
  if (!f.code) return;
  for (const auto& [name, slot] : f.code->slotmap) {
    if (slot < f.locals.size()) {
      Value cur = f.locals[slot];
      if (cur.is(ValueTag::Struct) || cur.is(ValueTag::BigInt) || cur.is(ValueTag::Function)) continue;
    }
    auto got = host.get_global(name);
    if (!got || !*got) continue;
    Value v = **got;
    if (slot < f.locals.size()) {
      retain(v);
      store_local(f, slot, v);
    }
    auto it = vm.exports.find(name);
    if (it != vm.exports.end()) {
      retain(v);
      Value old = it->second;
      it.value() = v;
      vm.note_export_written(uint32_t(it - vm.exports.begin()));
      release(old);
    }
  }
}


bool wants_context(PyObject* callee) {
  if (cannot_carry_attributes(callee)) return false;
  static PyObject* const name = PyUnicode_InternFromString("pass_context");
  PyObject* found = nullptr;
  if (int r = PyObject_GetOptionalAttr(callee, name, &found); r <= 0) {
    if (r < 0) PyErr_Clear();
    return false;
  }
  LockedRef flag = LockedRef::steal(found);
  int t = PyObject_IsTrue(flag.get());
  if (t < 0) {
    PyErr_Clear();
    return false;
  }
  return t != 0;
}

// Builds a tuple of the values (their counts are released), `first` before them.
LockedRef values_to_tuple(std::vector<Value>& args, PyObject* first) {
  size_t extra = first ? 1 : 0;
  LockedRef tuple = LockedRef::steal(PyTuple_New(Py_ssize_t(args.size() + extra)));
  if (tuple && first) PyTuple_SET_ITEM(tuple.get(), 0, Py_NewRef(first));
  bool ok = bool(tuple);
  for (size_t i = 0; i < args.size(); ++i) {
    if (ok) {
      PyObject* o = args[i].to_py();
      if (o) PyTuple_SET_ITEM(tuple.get(), Py_ssize_t(i + extra), o);
      else ok = false;
    }
    release(args[i]);
  }
  args.clear();
  return ok ? std::move(tuple) : LockedRef();
}

// Calls with fewer arguments than this pass them on the native stack.
constexpr size_t SMALL_CALL = 8;

// Calls `callee` with `first` (when given) and the values (their counts are
// released), the way calling it with a tuple of them and `kwargs` would: a
// new reference, or null with the Python error set. Most calls have no
// keywords and few arguments, which go by vectorcall without a tuple.
PyObject* call_with_values(PyObject* callee, std::vector<Value>& args, PyObject* first, PyObject* kwargs) {
  if (kwargs || args.size() >= SMALL_CALL) {
    LockedRef tuple = values_to_tuple(args, first);
    return tuple ? PyObject_Call(callee, tuple.get(), kwargs) : nullptr;
  }
  PyObject* argv[SMALL_CALL + 1];
  size_t n = 0;
  if (first) argv[n++] = Py_NewRef(first);
  bool ok = true;
  for (Value& v : args) {
    if (ok && !(argv[n] = v.to_py())) ok = false;
    else if (ok) ++n;
    release(v);
  }
  args.clear();
  PyObject* r = ok ? PyObject_Vectorcall(callee, argv, n, nullptr) : nullptr;
  for (size_t i = 0; i < n; ++i) Py_DECREF(argv[i]);
  return r;
}


// The id of the struct type of this VM's registry that `obj` is. The
// registry holds the objects it maps, so an address found there is never a
// freed type's.
std::optional<uint32_t> live_type_id(const VMState& vm, PyObject* obj) {
  const auto& ids = vm.structs->type_objects();
  auto it = ids.find(obj);
  if (it == ids.end() || !OmbrelStructTypeType::check(obj)) return std::nullopt;
  const StructType* t = vm.structs->type(it->second);
  if (!t || OmbrelStructTypeType::record(obj).uid != t->uid) return std::nullopt;
  return it->second;
}

// A call of a struct type this VM defined, without `init`, given its
// required fields by position and no more than it has: the arguments'
// counts become the instance's fields, defaults take counts of their own,
// as the general path below does. None, with nothing changed, for any
// other call.
std::optional<Step> construct_plain_struct(VMState& vm, Frame& f, uint32_t argc) {
  uint32_t n = f.stack.size();
  Value callee = f.stack[n - argc - 1];
  if (!callee.is(ValueTag::Object)) return std::nullopt;
  PyObject* obj = ObjectTable::instance().peek(callee.handle());  // lent by the callee's word
  if (Py_TYPE(obj) != OmbrelStructTypeType::type_object_raw()) return std::nullopt;
  uint32_t type_id = vm.last_constructed.type_id;
  const StructType* t = vm.last_constructed.object == obj ? vm.structs->type(type_id) : nullptr;
  if (!t || t->object.get() != obj || OmbrelStructTypeType::record(obj).uid != t->uid) {
    auto live = live_type_id(vm, obj);
    if (!live) return std::nullopt;
    type_id = *live;
    t = vm.structs->type(type_id);
    vm.last_constructed = {obj, type_id};
  }
  if (t->init || !t->abstract_methods.empty() || argc < t->required_end || argc > t->fields.size())
    return std::nullopt;
  Value instance = Value::struct_slot(vm.structs->alloc_instance_from(f.stack.data() + (n - argc), argc, type_id));
  f.stack.set_size(n - argc - 1);
  release(callee);
  vm.current().stack.push(instance);
  return Step::Next;
}

// A call of a struct type this VM defined: a new instance pushed as the
// call's value, then its `init` (when it has one) run on it with the result
// discarded. None when `obj` is no such type. The arguments' counts go back.
std::optional<Step> call_struct_type(VMState& vm, PyObject* obj, std::vector<Value>& args,
                                     std::span<const std::pair<std::string_view, Value>> kwargs, bool keyword) {
  auto live = live_type_id(vm, obj);
  if (!live) return std::nullopt;
  uint32_t type_id = *live;
  std::vector<Value> fields;
  if (keyword) {
    auto made = struct_fields_keyword(*vm.structs, type_id, args, kwargs);
    release_all(args);
    if (!made) return fail(vm, std::move(made.error()));
    fields = std::move(*made);
  } else {
    // The arguments' counts and storage become the instance's fields.
    if (auto ok = take_positional_fields(*vm.structs, type_id, args); !ok) {
      release_all(args);
      return fail(vm, std::move(ok.error()));
    }
    fields = std::move(args);
    args.clear();
  }
  const StructType* t = vm.structs->type(type_id);
  py::Owned init = py::Owned::borrow(t->init);
  Value instance = Value::struct_slot(vm.structs->alloc_instance(std::move(fields), type_id, false));
  vm.current().stack.push(instance);
  if (!init) return Step::Next;
  bool failed;
  auto c = vm_callee(vm, init.get(), failed);
  if (!c) return failed ? Step::Fail : Step::Next;
  retain(instance);
  std::vector<Value> init_args{instance};
  Step s = enter_code(vm, std::move(c->code), std::move(c->closure), init_args, nullptr);
  if (s == Step::Fail) return s;
  vm.current().discard_result = true;
  if (auto err = attach_super_context(vm, instance, method_owner(*t, "init"), vm.current())) {
    vm.pop_frame();
    vm.call_stack.pop_back();
    return fail(vm, std::move(*err));
  }
  return s;
}

// The record of an ND recursion handle whose lambda is VM code; null for
// anything else (a handle without code is called through Python like any
// callable).
const NDVmRecurRecord* nd_handle_with_code(PyObject* obj) {
  if (!NDVmRecurType::check(obj)) return nullptr;
  NDVmRecurType::check_thread(obj);
  const NDVmRecurRecord& r = NDVmRecurType::record(obj);
  return r.code ? &r : nullptr;
}

// The record of a thread-pool recur handle whose lambda is VM code; null for
// anything else.
const NDParallelRecurRecord* parallel_handle_with_code(PyObject* obj) {
  if (!NDParallelRecurType::check(obj)) return nullptr;
  const NDParallelRecurRecord& r = NDParallelRecurType::record(obj);
  return r.code ? &r : nullptr;
}

// Whether a recur handle's frame can be bound by copying: every parameter
// given, no varargs (their tuple is a Python object).
bool handle_binds_by_copy(const CodeObject& code, uint32_t argc) {
  uint32_t total = argc + 1;
  return code.vararg_idx < 0 && total == code.nargs && total <= 8 && total <= code.nlocals;
}

// The frame of a recur handle's call: the lambda on the arguments followed by
// the handle itself (`self`), with `call` noted for its return.
[[gnu::optimize("no-tree-loop-distribute-patterns")]] Step push_handle_frame(VMState& vm, const CodeRef& code,
                                                                             const NativeScopeRef& closure, Value self,
                                                                             const Value* args, uint32_t argc,
                                                                             uint32_t pos, NdRecurCall call) {
  call.frame_depth = vm.callers();
  uint32_t total = argc + 1;
  if (handle_binds_by_copy(*code, argc)) [[likely]] {
    // The values are copied out before the frame array may grow.
    Value buf[8];
    for (uint32_t i = 0; i < argc; ++i) buf[i] = args[i];
    buf[argc] = self;
    Frame& nf = vm.push_frame(code);
    for (uint32_t i = 0; i < total; ++i) nf.locals[i] = buf[i];
    nf.closure = closure;
  } else {
    std::vector<Value> all(args, args + argc);
    all.push_back(self);
    if (auto err = arity_error(*code, all.size(), nullptr)) [[unlikely]] {
      release_all(all);
      Py_XDECREF(call.argument);
      if (call.parallel) release(call.handle_word);
      return fail(vm, std::move(*err));
    }
    Frame& nf = vm.push_frame(code);
    bind_arguments(nf, all.data(), all.size(), nullptr);
    nf.closure = closure;
  }
  vm.sync_call_stack();
  vm.call_stack.push_back({code.get(), pos});
  vm.nd_recur_calls.push_back(std::move(call));
  return Step::Switch;
}

// A recur handle's memo key: the hash of its first argument, held in
// `argument` for the frame that stores the result. None when the handle does
// not memoize or the argument has no hash.
std::optional<Py_hash_t> handle_memo_key(bool memoize, const Value* args, uint32_t argc, LockedRef& argument) {
  if (!memoize || !argc) return std::nullopt;
  argument = LockedRef::steal(args[0].to_py());
  std::optional<Py_hash_t> key;
  if (argument) key = NdMemo::key_of(argument.get());
  else PyErr_Clear();
  return key;
}

// Runs the lambda of a recur handle as a frame (`push_handle_frame`):
// refused at the depth limit, answered from the memo when the first argument
// was seen before. The counts of `self` and of the `argc` values at `args`
// move; the caller has already taken them off its stack.
Step call_nd_handle(VMState& vm, const NDVmRecurRecord& r, PyObject* handle, Value self, const Value* args,
                    uint32_t argc, uint32_t pos) {
  auto drop = [&] {
    release(self);
    for (uint32_t i = 0; i < argc; ++i) release(args[i]);
  };
  if (nd_handle_refuses(r)) {
    drop();
    return fail(vm, runtime_error(ND_DEPTH_MESSAGE));
  }
  if (vm.depth >= MAX_CALL_DEPTH) [[unlikely]] {
    drop();
    return recursion_too_deep(vm);
  }
  LockedRef argument;
  std::optional<Py_hash_t> key = handle_memo_key(r.memoize, args, argc, argument);
  if (key)
    if (py::Owned hit = r.memo.find(*key, argument.get())) {
      drop();
      return push_new_object(vm, hit.release());
    }
  NdRecurCall call{key, key ? argument.release() : nullptr, py::Owned::borrow(handle), 0};
  Step s = push_handle_frame(vm, r.code, r.closure, self, args, argc, pos, std::move(call));
  if (s == Step::Switch) ++r.depth;
  return s;
}

// The same for a thread-pool handle, whose depth counter and memo table its
// recursion shares between threads.
Step call_parallel_handle(VMState& vm, const NDParallelRecurRecord& r, Value self, const Value* args,
                          uint32_t argc, uint32_t pos) {
  auto drop = [&] {
    release(self);
    for (uint32_t i = 0; i < argc; ++i) release(args[i]);
  };
  if (r.depth->fetch_add(1, std::memory_order_relaxed) >= uint64_t(ND_DEPTH_LIMIT)) {
    r.depth->fetch_sub(1, std::memory_order_relaxed);
    nd_recursion_too_deep() = true;
    drop();
    return fail(vm, runtime_error(ND_DEPTH_MESSAGE));
  }
  auto leave = [&] { r.depth->fetch_sub(1, std::memory_order_relaxed); };
  if (vm.depth >= MAX_CALL_DEPTH) [[unlikely]] {
    leave();
    drop();
    return recursion_too_deep(vm);
  }
  NdRecurCall call{};
  call.parallel = &r;
  call.handle_word = self;
  LockedRef argument;
  if (r.memoize && argc) call.word_key = nd_word_key(args[0]);
  if (call.word_key) {
    if (auto v = r.memo->find_word(*call.word_key)) {
      leave();
      drop();
      vm.current().stack.push(*v);
      return Step::Next;
    }
    if (r.memo->words_incomplete.load(std::memory_order_acquire))
      if (py::Owned hit = r.memo->find_word_hashed(*call.word_key)) {
        leave();
        drop();
        return push_new_object(vm, hit.release());
      }
  } else {
    call.key = handle_memo_key(r.memoize, args, argc, argument);
    if (call.key) {
      std::optional<std::pair<py::Owned, py::Owned>> entry;
      {
        std::lock_guard lock(r.memo->lock);
        entry = r.memo->memo.entry(*call.key);
      }
      // Compared outside the lock: the comparison may run code that reaches
      // this table again.
      if (entry)
        if (py::Owned hit = NdMemo::result_if_same(*entry, argument.get())) {
          leave();
          drop();
          return push_new_object(vm, hit.release());
        }
      call.argument = argument.release();
    }
  }
  // The call's own count keeps the record alive until the frame returns,
  // whatever the lambda does with its `recur` parameter.
  retain(self);
  Step s = push_handle_frame(vm, r.code, r.closure, self, args, argc, pos, std::move(call));
  if (s != Step::Switch) leave();
  return s;
}

}  // namespace

std::optional<Step> call_handle_detached(VMState& vm, Frame& f, uint32_t argc) {
  uint32_t n = f.stack.size();
  if (argc == 0 || n < argc + 1) return std::nullopt;
  Value callee = f.stack[n - argc - 1];
  if (!callee.is(ValueTag::Object)) return std::nullopt;
  // The stack's count on the slot keeps the object; its type and the
  // handle's record do not change after creation.
  PyObject* obj = ObjectTable::instance().peek(callee.handle());
  if (Py_TYPE(obj) != NDParallelRecurType::type_object_raw()) return std::nullopt;
  const NDParallelRecurRecord& r = NDParallelRecurType::record(obj);
  if (!r.code || !handle_binds_by_copy(*r.code, argc) || vm.depth >= MAX_CALL_DEPTH) return std::nullopt;
  const Value* args = f.stack.data() + (n - argc);
  std::optional<uint64_t> key;
  if (r.memoize) {
    key = nd_word_key(args[0]);
    if (!key) return std::nullopt;
  }
  // A refusal, and a miss that must look among Python keys, take the
  // locked path, which checks again.
  if (r.depth->fetch_add(1, std::memory_order_relaxed) >= uint64_t(ND_DEPTH_LIMIT)) {
    r.depth->fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  if (key) {
    if (auto hit = r.memo->find_word(*key)) {
      r.depth->fetch_sub(1, std::memory_order_relaxed);
      for (uint32_t i = 0; i <= argc; ++i) release(f.stack[n - argc - 1 + i]);
      f.stack.set_size(n - argc - 1);
      f.stack.push(*hit);
      return Step::Next;
    }
    if (r.memo->words_incomplete.load(std::memory_order_acquire)) {
      r.depth->fetch_sub(1, std::memory_order_relaxed);
      return std::nullopt;
    }
  }
  uint32_t pos = position_of(f);
  f.stack.set_size(n - argc - 1);
  NdRecurCall call{};
  call.parallel = &r;
  call.handle_word = callee;
  call.word_key = key;
  retain(callee);
  Step s = push_handle_frame(vm, r.code, r.closure, callee, args, argc, pos, std::move(call));
  if (s != Step::Switch) r.depth->fetch_sub(1, std::memory_order_relaxed);
  return s;
}

Step push_new_object(VMState& vm, PyObject* owned) {
  LockedRef o = LockedRef::steal(owned);
  if (!o) return fail(vm, vm_error_from_pyerr());
  auto v = Value::from_py(o.get());
  if (!v) {
    std::move(v.error()).restore();
    return fail(vm, vm_error_from_pyerr());
  }
  vm.current().stack.push(*v);
  return Step::Next;
}

Step call_python(VMState& vm, VMHost& host, PyObject* callee, std::vector<Value>& args, PyObject* kwargs, bool is_call) {
  PyObject* ctx = nullptr;
  if (wants_context(callee)) {
    ctx = host.context_slot().get();
    if (!ctx) {
      release_all(args);
      args.clear();
      return fail(vm, runtime_error("Function requires context but VM has no context available"));
    }
  }
  uint64_t generation = globals_generation.load(std::memory_order_relaxed);
  if (push_new_object(vm, call_with_values(callee, args, ctx, kwargs)) == Step::Fail) return Step::Fail;
  if (is_call && globals_generation.load(std::memory_order_relaxed) != generation) refresh_module_variables(vm, host);
  return Step::Next;
}

namespace {

// The parameters of a code object: `count` names, the first `fixed` of them
// positional; with varargs the one at `fixed` collects the surplus and those
// after it are keyword-only. Defaults belong to the last parameters other
// than the vararg one.
struct Params {
  const CodeObject& c;
  size_t count = c.nargs;
  bool has_vararg = c.vararg_idx >= 0 && size_t(c.vararg_idx) < count;
  size_t fixed = has_vararg ? size_t(c.vararg_idx) : count;
  size_t with_defaults = std::min(c.defaults.size(), count - has_vararg);

  bool is_vararg(size_t i) const { return has_vararg && i == fixed; }
  // The default of parameter `i`, or none.
  const Value* default_of(size_t i) const {
    if (is_vararg(i)) return nullptr;
    size_t k = i - (has_vararg && i > fixed);  // index among the non-vararg parameters
    size_t first = count - has_vararg - with_defaults;
    return k >= first ? &c.defaults[k - first] : nullptr;
  }
  // Whether parameter `i` needs an argument: it has no default, or the
  // compilers' required marker (the unset-slot word) for one.
  bool required(size_t i) const {
    if (is_vararg(i)) return false;
    const Value* d = default_of(i);
    return !d || d->is_canary();
  }
  std::optional<size_t> index_of(std::string_view name) const {
    for (size_t i = 0; i < count && i < c.varnames.size(); ++i)
      if (!is_vararg(i) && c.varnames[i] == name) return i;
    return std::nullopt;
  }
};

// Which of the first `n` parameters got a value: one word for the usual
// handful, so that a call allocates nothing for it.
class BoundSet {
 public:
  explicit BoundSet(size_t n) : n_(n) {
    if (n > 64) more_.resize(n);
  }
  size_t size() const { return n_; }
  void set(size_t i) {
    if (i >= n_) return;
    if (n_ <= 64) bits_ |= uint64_t(1) << i;
    else more_[i] = true;
  }
  bool test(size_t i) const { return n_ <= 64 ? (bits_ >> i) & 1 : more_[i]; }

 private:
  size_t n_;
  uint64_t bits_ = 0;
  std::vector<bool> more_;
};

std::string_view key_text(PyObject* key) {
  Py_ssize_t len = 0;
  const char* s = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
  if (!s) {
    PyErr_Clear();
    return {};
  }
  return {s, size_t(len)};
}

}  // namespace

std::optional<VmError> arity_error(const CodeObject& c, size_t npos, PyObject* kwargs) {
  Params p{c};
  // The usual call gives every parameter by position and nothing else.
  if (!kwargs && !p.has_vararg && npos == p.count) [[likely]]
    return std::nullopt;
  const std::string& fn = c.name;
  Py_ssize_t it = 0;
  PyObject *key, *value;
  while (kwargs && PyDict_Next(kwargs, &it, &key, &value)) {
    if (!PyUnicode_Check(key)) return type_error(fn + "() keywords must be strings");
    std::string_view name = key_text(key);
    auto i = p.index_of(name);
    if (!i) return type_error(unexpected_keyword_text(fn, name));
    if (*i < p.fixed && *i < npos) return type_error(multiple_values_text(fn, name));
  }
  if (!p.has_vararg && npos > p.fixed) {
    size_t required = 0;
    for (size_t i = 0; i < p.fixed; ++i) required += p.required(i);
    return type_error(too_many_positional_text(fn, required, p.fixed, npos));
  }
  // Parameters neither argument reached and that have no default; those
  // beyond the locals (malformed code) bind nothing and are not asked for.
  std::vector<std::string> missing, missing_keyword;
  for (size_t i = std::min(npos, p.fixed); i < p.count && i < c.varnames.size(); ++i) {
    if (!p.required(i) || (i < p.fixed && i < npos)) continue;
    bool given = false;
    it = 0;
    while (kwargs && !given && PyDict_Next(kwargs, &it, &key, &value)) given = key_text(key) == c.varnames[i];
    if (!given) (i < p.fixed ? missing : missing_keyword).push_back(c.varnames[i]);
  }
  if (!missing.empty()) return type_error(missing_arguments_text(fn, missing, false));
  if (!missing_keyword.empty()) return type_error(missing_arguments_text(fn, missing_keyword, true));
  return std::nullopt;
}

void bind_arguments(Frame& f, Value* args, size_t nargs, PyObject* kwargs) {
  if (!f.code) {
    release_all({args, nargs});
    return;
  }
  const CodeObject& c = *f.code;
  Params p{c};
  if (!kwargs && !p.has_vararg && nargs == p.count && nargs <= f.locals.size()) [[likely]] {
    for (size_t i = 0; i < nargs; ++i) store_local(f, i, args[i]);
    return;
  }
  // Parameters beyond the locals (malformed code) bind nothing.
  BoundSet bound(std::min<size_t>(p.count, f.locals.size()));
  auto bind = [&](size_t i, Value v) {
    store_local(f, i, v);
    bound.set(i);
  };
  for (size_t i = 0; i < std::min(nargs, p.fixed); ++i) bind(i, args[i]);
  if (p.has_vararg) {
    size_t rest = nargs > p.fixed ? nargs - p.fixed : 0;
    // The surplus arguments are a tuple, as in the tree-walker.
    py::Owned list = py::Owned::steal(PyTuple_New(Py_ssize_t(rest)));
    bool ok = bool(list);
    for (size_t i = 0; i < rest; ++i) {
      if (ok) {
        PyObject* o = args[p.fixed + i].to_py();
        if (o) PyTuple_SET_ITEM(list.get(), Py_ssize_t(i), o);
        else ok = false;
      }
      release(args[p.fixed + i]);
    }
    Value lv = Value::nil();
    if (ok) {
      if (auto v = Value::from_py(list.get())) lv = *v;
    }
    PyErr_Clear();
    store_local(f, p.fixed, lv);
  } else {
    for (size_t i = p.fixed; i < nargs; ++i) release(args[i]);
  }
  Py_ssize_t it = 0;
  PyObject *key, *value;
  while (kwargs && PyDict_Next(kwargs, &it, &key, &value)) {
    auto i = p.index_of(key_text(key));
    if (!i) continue;
    auto v = Value::from_py(value);
    if (!v) PyErr_Clear();
    bind(*i, v ? *v : Value::nil());
  }
  for (size_t i = 0; i < bound.size(); ++i) {
    const Value* d = bound.test(i) ? nullptr : p.default_of(i);
    if (!d || d->is_canary()) continue;
    retain(*d);
    store_local(f, i, *d);
  }
}

// Arguments are a handful of words: plain loops, not memcpy calls (whose
// `rep movs` start-up costs more than the copy).
[[gnu::optimize("no-tree-loop-distribute-patterns")]] Step call_function_handle(VMState& vm, VMHost& host, Frame& f, uint32_t argc) {
  if (vm.depth >= MAX_CALL_DEPTH) [[unlikely]]
    return recursion_too_deep(vm);
  uint32_t n = f.stack.size();
  const Value callee = f.stack[n - argc - 1];
  const FunctionEntry* found = vm.functions->find(callee);
  if (!found) return fail(vm, runtime_error(fmt::format("function #{} is no longer live", callee.handle())));
  // The callee's count keeps the entry until the call is under way.
  const FunctionEntry& entry = *found;
  const CodeRef& code = entry.code;
  uint32_t pos = position_of(f);
  if (code->binds_by_copy(argc)) [[likely]] {
    Value buf[8];
    const Value* src = f.stack.data() + (n - argc);
    for (uint32_t i = 0; i < argc; ++i) buf[i] = src[i];
    f.stack.set_size(n - argc - 1);
    // `f` may move when the frame array grows.
    Frame& nf = vm.push_frame(code);
    size_t p = std::min<size_t>(code->nargs, nf.locals.size());
    size_t bound = std::min<size_t>(argc, p);
    Value* dst = nf.locals.data();
    for (size_t i = 0; i < bound; ++i) dst[i] = buf[i];
    for (size_t i = bound; i < argc; ++i) release(buf[i]);
    if (argc < code->nargs && !code->defaults.empty()) fill_defaults(nf, argc, code->nargs);
    nf.closure = entry.closure;
  } else {
    std::vector<Value> args(f.stack.data() + (n - argc), f.stack.data() + n);
    f.stack.set_size(n - argc - 1);
    if (auto err = arity_error(*code, argc, nullptr)) {
      release_all(args);
      vm.functions->release(callee);
      return fail(vm, std::move(*err));
    }
    Frame& nf = vm.push_frame(code);
    bind_arguments(nf, args.data(), args.size(), nullptr);
    nf.closure = entry.closure;
  }
  if (vm.jit_enabled) [[unlikely]] {
    bool failed = false;
    auto r = jit_enter_frame(vm, host, vm.current(), callee, argc, failed);
    if (r || failed) {
      vm.pop_frame();
      vm.functions->release(callee);
      if (failed) return Step::Fail;
      vm.current().stack.push(*r);
      return Step::Next;
    }
  }
  vm.sync_call_stack();
  vm.call_stack.push_back({vm.current().code.get(), pos});
  vm.functions->release(callee);
  return Step::Switch;
}

Step op_call(VMState& vm, VMHost& host, uint32_t argc) {
  Frame& f = vm.current();
  if (!has_operands(vm, f, size_t(argc) + 1)) return Step::Fail;
  uint32_t n = f.stack.size();
  Value callee = f.stack[n - argc - 1];
  if (callee.is(ValueTag::Function)) return call_function_handle(vm, host, f, argc);
  if (auto s = construct_plain_struct(vm, f, argc)) return *s;
  LockedRef obj = LockedRef::steal(callee.to_py());
  if (obj)
  {
    if (const NDVmRecurRecord* r = nd_handle_with_code(obj.get())) {
      uint32_t pos = position_of(f);
      f.stack.set_size(n - argc - 1);
      return call_nd_handle(vm, *r, obj.get(), callee, f.stack.data() + (n - argc), argc, pos);
    }
    if (const NDParallelRecurRecord* r = parallel_handle_with_code(obj.get())) {
      uint32_t pos = position_of(f);
      f.stack.set_size(n - argc - 1);
      return call_parallel_handle(vm, *r, callee, f.stack.data() + (n - argc), argc, pos);
    }
  }
  std::vector<Value> args = take_top(f, argc);
  f.stack.pop();
  release(callee);
  if (!obj) {
    release_all(args);
    return fail(vm, vm_error_from_pyerr());
  }
  if (auto s = call_struct_type(vm, obj.get(), args, {}, false)) return *s;
  if (args.empty() && SuperProxyType::check(obj.get())) {
    // `super()` inside a method: the proxy itself answers the method call.
    return push_new_object(vm, obj.release());
  }
  if (BoundOmbrelMethodType::check(obj.get())) return call_bound_method(vm, obj.get(), args, nullptr);
  bool failed;
  if (auto c = vm_callee(vm, obj.get(), failed)) {
    if (vm.jit_enabled) [[unlikely]]
      if (auto r = jit_call_function(vm, *c->code, args.data(), uint32_t(args.size()))) {
        release_all(args);
        vm.current().stack.push(*r);
        return Step::Next;
      }
    return enter_code(vm, std::move(c->code), std::move(c->closure), args, nullptr);
  }
  if (failed) {
    release_all(args);
    return Step::Fail;
  }
  return call_python(vm, host, obj.get(), args, nullptr, true);
}

Step op_call_kw(VMState& vm, VMHost& host, uint32_t arg) {
  Frame& f = vm.current();
  uint32_t nkw = arg & 0xff, npos = arg >> 8;
  Value names_v = f.stack.pop();
  py::Owned names = py::Owned::steal(names_v.to_py());
  release(names_v);
  if (!names) return fail(vm, vm_error_from_pyerr());
  if (!PyTuple_Check(names.get())) return fail(vm, type_error("expected tuple for kw_names"));
  if (!has_operands(vm, f, size_t(npos) + nkw + 1)) return Step::Fail;
  std::vector<Value> kw = take_top(f, nkw);
  std::vector<Value> pos = take_top(f, npos);
  Value callee = f.stack.pop();
  py::Owned obj = py::Owned::steal(callee.to_py());
  release(callee);
  if (obj && live_type_id(vm, obj.get())) {
    std::vector<std::pair<std::string_view, Value>> named;
    for (uint32_t i = 0; i < nkw && i < PyTuple_GET_SIZE(names.get()); ++i)
      if (const char* n = PyUnicode_AsUTF8(PyTuple_GET_ITEM(names.get(), i))) named.push_back({n, kw[i]});
    PyErr_Clear();
    auto s = call_struct_type(vm, obj.get(), pos, named, true);
    release_all(kw);
    return *s;
  }
  py::Owned dict = py::Owned::steal(PyDict_New());
  bool ok = obj && dict;
  for (uint32_t i = 0; i < nkw; ++i) {
    if (ok) {
      PyObject* key = i < PyTuple_GET_SIZE(names.get()) ? PyTuple_GET_ITEM(names.get(), i) : Py_None;
      py::Owned val = py::Owned::steal(kw[i].to_py());
      ok = val && PyDict_SetItem(dict.get(), key, val.get()) == 0;
    }
    release(kw[i]);
  }
  if (!ok) {
    release_all(pos);
    return fail(vm, vm_error_from_pyerr());
  }
  if (BoundOmbrelMethodType::check(obj.get())) return call_bound_method(vm, obj.get(), pos, dict.get());
  bool failed;
  if (auto c = vm_callee(vm, obj.get(), failed)) return enter_code(vm, std::move(c->code), std::move(c->closure), pos, dict.get());
  if (failed) {
    release_all(pos);
    return Step::Fail;
  }
  return call_python(vm, host, obj.get(), pos, dict.get(), false);
}

Step op_tail_call(VMState& vm, VMHost& host, uint32_t argc) {
  Frame& f = vm.current();
  if (!has_operands(vm, f, argc)) return Step::Fail;
  // A struct type in tail position: its instance is the call's value.
  if (f.stack.size() > argc)
    if (auto s = construct_plain_struct(vm, f, argc)) return *s;
  std::vector<Value> args = take_top(f, argc);
  Value callee = f.stack.pop();
  std::optional<Callee> target;
  py::Owned obj;
  const bool handle = callee.is(ValueTag::Function);
  if (const FunctionEntry* e = handle ? vm.functions->find(callee) : nullptr) {
    target = Callee{e->code, e->closure};
    vm.functions->release_found(callee);
  } else {
    obj = py::Owned::steal(callee.to_py());
    // A recur handle in tail position runs in a frame of its own, so that its
    // depth and memo entry are settled when that frame returns; the Return
    // after this instruction passes the result on.
    if (obj)
    {
      if (const NDVmRecurRecord* r = nd_handle_with_code(obj.get()))
        return call_nd_handle(vm, *r, obj.get(), callee, args.data(), uint32_t(args.size()), position_of(f));
      if (const NDParallelRecurRecord* r = parallel_handle_with_code(obj.get()))
        return call_parallel_handle(vm, *r, callee, args.data(), uint32_t(args.size()), position_of(f));
    }
    release(callee);
    if (!obj) {
      release_all(args);
      return fail(vm, vm_error_from_pyerr());
    }
    // A struct type in tail position: its instance is the call's value.
    if (auto s = call_struct_type(vm, obj.get(), args, {}, false)) return *s;
    // A bound struct method needs its receiver and `super`: an ordinary call,
    // whose value the Return after this instruction passes on.
    if (BoundOmbrelMethodType::check(obj.get())) return call_bound_method(vm, obj.get(), args, nullptr);
    bool failed;
    target = vm_callee(vm, obj.get(), failed);
    if (failed) {
      release_all(args);
      return Step::Fail;
    }
  }
  if (!target) return call_python(vm, host, obj.get(), args, nullptr, false);
  if (auto err = arity_error(*target->code, args.size(), nullptr)) {
    release_all(args);
    return fail(vm, std::move(*err));
  }
  // The current frame becomes the callee's: constant frame and call-stack depth.
  std::vector<Value> old_locals;
  old_locals.swap(f.locals);
  while (!f.stack.empty()) release(f.stack.pop());
  for (BlockEntry& b : f.blocks)
    for (Value v : b.saved) release(v);
  f.blocks.clear();
  f.set_match_bindings(std::nullopt);
  // The frame's call-stack entry follows it to the code it now runs.
  vm.sync_call_stack();
  if (vm.depth > 1 && vm.call_stack.size() == vm.callers() && vm.call_stack.back().code == f.code.get())
    vm.call_stack.back().code = target->code.get();
  f.set_code(std::move(target->code));
  f.closure = std::move(target->closure);
  f.keeps_refs = false;
  f.super_context = {};
  f.locals.assign(f.code->nlocals, Value::unbound());
  f.pc = 0;
  for (Value v : old_locals) release(v);
  bind_arguments(f, args.data(), args.size(), nullptr);
  // Tail calls are the JIT's calls too: a hot function's compiled body runs
  // its own tail calls of itself as a loop, and its value returns from this
  // frame at once. `callee` is only compared by its word there.
  if (vm.jit_enabled && handle && vm.depth > 1 && !f.operator_call && f.handlers.empty() &&
      vm.nd_recur_calls.empty()) [[unlikely]] {
    bool failed = false;
    auto r = jit_enter_frame(vm, host, f, callee, uint32_t(args.size()), failed);
    if (failed) return Step::Fail;
    if (r) return_to_caller(vm, *r);
  }
  return Step::Switch;
}

Step op_return_slow(VMState& vm, VMHost& host) {
  Frame& f = vm.current();
  Value v = f.stack.pop();
  VmError signal = VmError::returning(v);
  if (find_handler(vm, host, f, signal)) return Step::Next;
  // No finally block wants it: the driver returns to the caller.
  return fail(vm, std::move(signal));
}

void finish_nd_recur_call(VMState& vm, Value value) {
  if (vm.nd_recur_calls.empty() || vm.nd_recur_calls.back().frame_depth != vm.callers()) return;
  NdRecurCall call = std::move(vm.nd_recur_calls.back());
  vm.nd_recur_calls.pop_back();
  if (const NDParallelRecurRecord* r = call.parallel) {
    r->depth->fetch_sub(1, std::memory_order_relaxed);
    if (call.word_key && !r->memo->store_word(*call.word_key, value)) {
      // A result only its run's tables give a meaning (a struct): kept as
      // its Python object, which needs the interpreter lock (held here:
      // only words the table keeps return without it).
      LockedRef result = LockedRef::steal(value.to_py());
      if (result) r->memo->store_word_hashed(*call.word_key, result.get());
      else PyErr_Clear();
    }
    if (call.key) {
      LockedRef result = LockedRef::steal(value.to_py());
      std::pair<py::Owned, py::Owned> replaced;
      if (result) {
        std::lock_guard lock(r->memo->lock);
        replaced = r->memo->memo.store(*call.key, call.argument, result.get());
      } else {
        PyErr_Clear();
      }
      // `replaced` goes after the lock: its finalizer may run code.
    }
    Py_XDECREF(call.argument);
    release(call.handle_word);
    return;
  }
  const NDVmRecurRecord& r = NDVmRecurType::record(call.handle.get());
  if (r.depth) --r.depth;
  if (call.key) {
    LockedRef result = LockedRef::steal(value.to_py());
    if (result) r.memo.store(*call.key, call.argument, result.get());
    else PyErr_Clear();
  }
  Py_XDECREF(call.argument);
}

bool nd_return_is_detached(VMState& vm, Value value) {
  if (vm.nd_recur_calls.empty()) return false;
  const NdRecurCall& call = vm.nd_recur_calls.back();
  // The frame being left is the handle's own (the call was noted one level
  // below it), and nothing of its return reaches Python.
  return call.parallel && call.frame_depth + 1 == vm.callers() && !call.key &&
         (!call.word_key || nd_word_result(value)) && !vm.current().discard_result &&
         !(vm.depth == 2 && vm.exports_written());
}

void drop_nd_recur_calls(VMState& vm, uint64_t keep) {
  while (!vm.nd_recur_calls.empty() && vm.nd_recur_calls.back().frame_depth >= keep) {
    NdRecurCall& call = vm.nd_recur_calls.back();
    if (call.parallel) {
      call.parallel->depth->fetch_sub(1, std::memory_order_relaxed);
      release(call.handle_word);
    } else {
      const NDVmRecurRecord& r = NDVmRecurType::record(call.handle.get());
      if (r.depth) --r.depth;
    }
    Py_XDECREF(call.argument);
    vm.nd_recur_calls.pop_back();
  }
}

std::string attribute_error_with_suggestion(PyObject* object, std::string_view name, std::string message) {
  // Objects of the object model suggest a name themselves; one is enough.
  if (message.find("Did you mean") != std::string::npos) return message;
  py::Owned dir = py::Owned::steal(PyObject_Dir(object));
  if (!dir) {
    PyErr_Clear();
    return message;
  }
  std::vector<std::string> names;
  Py_ssize_t n = PyList_Check(dir.get()) ? PyList_GET_SIZE(dir.get()) : 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(dir.get(), i);
    if (!PyUnicode_Check(item)) continue;
    if (const char* s = PyUnicode_AsUTF8(item)) names.emplace_back(s);
    else PyErr_Clear();
  }
  auto suggested = suggest_names(name, names, 1, 0.6);
  auto text = format_suggestions(suggested);
  if (!text) return message;
  std::string_view m = message;
  if (m.starts_with("AttributeError: ")) m.remove_prefix(16);
  return "AttributeError: " + std::string(m) + ". " + *text;
}

namespace {

// Enters a found callable with the values (their counts move): a VMFunction
// as a frame (with a super context for `receiver` when given), anything
// else through Python with the result pushed.
Step enter_callable(VMState& vm, PyObject* callable, std::vector<Value>& args, std::optional<Value> receiver,
                    const std::string* owner, PyObject* kwargs = nullptr) {
  if (VMFunctionType::check(callable)) {
    bool failed;
    auto c = vm_callee(vm, callable, failed);
    if (!c) {
      release_all(args);
      if (!failed) vm.fail(runtime_error("VMFunction without code"));
      return Step::Fail;
    }
    Step s = enter_code(vm, std::move(c->code), std::move(c->closure), args, kwargs);
    if (receiver && s != Step::Fail) {
      if (auto err = attach_super_context(vm, *receiver, owner, vm.current())) {
        vm.pop_frame();
        vm.call_stack.pop_back();
        return fail(vm, std::move(*err));
      }
    }
    return s;
  }
  return push_new_object(vm, call_with_values(callable, args, nullptr, kwargs));
}

// The receiver of a method that came through Python (a bound method or a
// super proxy): the instance's own slot while it lives, counted, else the
// instance converted. Empty with the Python error set when that fails.
std::optional<Value> method_receiver(VMState& vm, const std::optional<uint32_t>& handle, PyObject* instance) {
  if (handle && vm.structs->instance(*handle)) {
    vm.structs->incref(*handle);
    return Value::struct_slot(*handle);
  }
  auto v = Value::from_py(instance);
  if (!v) {
    std::move(v.error()).restore();
    return std::nullopt;
  }
  return *v;
}

// A struct's bound method read as an attribute and then called: the
// receiver (the instance itself while its slot lives) goes first, and a VM
// method runs as a frame of this run, with its keywords.
Step call_bound_method(VMState& vm, PyObject* bound, std::vector<Value>& args, PyObject* kwargs) {
  const BoundOmbrelMethodRecord& r = BoundOmbrelMethodType::record(bound);
  auto receiver = method_receiver(vm, r.registry_handle, r.instance.get());
  if (!receiver) {
    release_all(args);
    return fail(vm, vm_error_from_pyerr());
  }
  Value self = *receiver;
  py::Owned func = r.func;
  std::optional<std::string> owner = r.source;
  args.insert(args.begin(), self);
  return enter_callable(vm, func.get(), args, self, owner ? &*owner : nullptr, kwargs);
}

}  // namespace

std::optional<VmError> attach_super_context(VMState& vm, Value receiver, const std::string* owner, Frame& callee) {
  if (!receiver.is(ValueTag::Struct)) return std::nullopt;
  const StructInstance* inst = vm.structs->instance(receiver.handle());
  const StructType* t = inst ? vm.structs->type(inst->type_id) : nullptr;
  // An instance whose own type has no parents has no super to give.
  if (!t || t->parents.empty()) return std::nullopt;
  const StructType* type = vm.structs->find_type(t->name);
  if (!type || type->parents.empty()) return std::nullopt;
  size_t start = 0;
  if (owner) {
    for (size_t i = 0; i < type->mro.size(); ++i)
      if (type->mro[i] == *owner) start = i;
  }
  SuperProxyRecord rec;
  for (size_t i = start + 1; i < type->mro.size(); ++i) {
    const StructType* later = vm.structs->find_type(type->mro[i]);
    if (!later) continue;
    for (const auto& [mname, method] : later->methods) {
      if (rec.methods.contains(mname)) continue;
      rec.methods.emplace(mname, method);
      const std::string* source = method_owner(*later, mname);
      rec.method_sources.emplace(mname, source ? *source : type->mro[i]);
    }
  }
  if (rec.methods.empty()) return std::nullopt;
  rec.registry_handle = receiver.handle();
  rec.instance = py::Owned::steal(receiver.to_py());
  if (!rec.instance) return runtime_error_from_pyerr();
  auto proxy = SuperProxyType::create(std::move(rec));
  if (!proxy) return runtime_error_from_pyerr();
  callee.super_context = py::Owned::steal(*proxy);
  return std::nullopt;
}

namespace {

// A struct's VM method called with the receiver and up to 8 arguments from
// the stack: bound straight into the method's frame. None when the method
// is no VM function (the general path handles it).
std::optional<Step> enter_struct_method(VMState& vm, Frame& f, PyObject* method, Value receiver, uint32_t argc,
                                        const StructType& type, std::string_view name) {
  if (argc > 8 || !VMFunctionType::check(method) || vm.depth >= MAX_CALL_DEPTH) return std::nullopt;
  auto g = VMFunctionType::try_borrow(method);
  if (!g) {
    PyErr_Clear();
    return std::nullopt;
  }
  PyObject* code_object = (*g)->code.get();
  if (!code_object || !CodeObjectType::check(code_object)) return std::nullopt;
  // The type keeps the method, and so its code and closure, while the
  // registry lives: a frame may keep them as it keeps a function entry's.
  const CodeRef& code = CodeObjectType::record(code_object).code;
  // Surplus arguments and variadic parameters take the general path.
  if (!code || !code->binds_by_copy(argc + 1)) return std::nullopt;
  uint32_t pos = position_of(f);
  Value args[9];
  uint32_t n = f.stack.size();
  for (uint32_t i = 0; i < argc; ++i) args[i + 1] = f.stack[n - argc + i];
  f.stack.set_size(n - argc - 1);  // the receiver's count moves into the frame
  args[0] = receiver;
  // `f` may move when the frame array grows. The arguments fit the
  // parameters (checked above): copied in, defaults after them.
  Frame* nf;
  if (vm.depth < vm.frame_store.size()) {
    nf = &vm.frame_store[vm.depth++];
    nf->enter_kept(code, (*g)->closure);
  } else {
    nf = &vm.push_frame(code);
    nf->closure = (*g)->closure;
  }
  for (uint32_t i = 0; i <= argc; ++i) {
    if (i < nf->locals.size()) nf->locals[i] = args[i];
    else release(args[i]);
  }
  if (argc + 1 < code->nargs) fill_defaults(*nf, argc + 1, code->nargs);
  vm.sync_call_stack();
  vm.call_stack.push_back({code.get(), pos});
  // `super` starts after the struct that defines the method (which for an
  // inherited method is not the receiver's own type); a type without
  // parents has none to give.
  if (type.parents.empty()) return Step::Switch;
  const std::string* owner = method_owner(type, name);
  if (auto err = attach_super_context(vm, receiver, owner, *nf)) {
    vm.pop_frame();
    vm.call_stack.pop_back();
    return fail(vm, std::move(*err));
  }
  return Step::Switch;
}

// Lets the loop call the cached method itself when it is a VM function with
// code: the function's record, like the type holding it, stays as it is.
void note_plain_method(MethodCache& cache) {
  if (!VMFunctionType::check(cache.method)) return;
  auto g = VMFunctionType::try_borrow(cache.method);
  if (!g) {
    PyErr_Clear();
    return;
  }
  PyObject* code_object = (*g)->code.get();
  if (!code_object || !CodeObjectType::check(code_object) || !CodeObjectType::record(code_object).code) return;
  cache.code = &CodeObjectType::record(code_object).code;
  cache.closure = &(*g)->closure;
}

// Strings and the builtin containers: every attribute comes from the type,
// which cannot change, so a method found on the type is what an attribute
// read would bind. None of them is a struct type, a super proxy or a plugin
// object.
bool plain_builtin(PyTypeObject* t) {
  return t == &PyUnicode_Type || t == &PyList_Type || t == &PyDict_Type || t == &PyTuple_Type || t == &PySet_Type ||
         t == &PyFrozenSet_Type || t == &PyBytes_Type || t == &PyByteArray_Type;
}

// The C function of `list.append`, read from the type's own table when the
// library loads (the table is static data of the interpreter).
const PyCFunction LIST_APPEND = [] {
  for (const PyMethodDef* m = PyList_Type.tp_methods; m && m->ml_name; ++m)
    if (std::strcmp(m->ml_name, "append") == 0) return m->ml_meth;
  return PyCFunction(nullptr);
}();

}  // namespace

const BuiltinMethodCache* builtin_method_of(const CodeObject& code, uint32_t name_index, PyTypeObject* type) {
  BuiltinMethodCache& cache = code.builtin_method_cache(name_index);
  if (cache.type == type) [[likely]]
    return &cache;
  PyObject* name = plain_builtin(type) ? code.py_name(name_index) : nullptr;
  PyObject* descr = name ? _PyType_Lookup(type, name) : nullptr;
  if (!descr) {
    if (!name) PyErr_Clear();
    return nullptr;
  }
  cache = {type, descr, PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR) != 0};
  // A method of the type itself whose C function takes positional
  // arguments only is called straight, as the descriptor would call it
  // (the receiver's type is the type it was found on).
  if (Py_TYPE(descr) == &PyMethodDescr_Type) {
    PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(descr)->d_method;
    int flags = def->ml_flags & ~(METH_CLASS | METH_STATIC | METH_COEXIST);
    cache.function = reinterpret_cast<void (*)()>(def->ml_meth);
    if (flags == METH_FASTCALL) cache.direct = BuiltinMethodCache::FASTCALL;
    else if (flags == METH_O) cache.direct = BuiltinMethodCache::ONE_ARG;
    else if (flags == METH_NOARGS) cache.direct = BuiltinMethodCache::NO_ARGS;
    cache.list_append = type == &PyList_Type && flags == METH_O && def->ml_meth == LIST_APPEND;
  }
  return &cache;
}

namespace {

// call_cached_method for every method but a list's append, out of line so
// that the append saves no registers for it.
[[gnu::noinline]] PyObject* call_cached_method_other(const BuiltinMethodCache& cache, PyObject** argv, size_t n,
                                                     const CodeObject& code, uint32_t name_index) {
  switch (cache.direct) {
    case BuiltinMethodCache::FASTCALL:
      return reinterpret_cast<PyCFunctionFast>(cache.function)(argv[1], argv + 2, Py_ssize_t(n - 1));
    case BuiltinMethodCache::ONE_ARG:
    case BuiltinMethodCache::NO_ARGS:
      // A call with the wrong count goes through the descriptor, which reports it.
      if (n == (cache.direct == BuiltinMethodCache::ONE_ARG ? 2u : 1u)) {
        if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
        PyObject* r = reinterpret_cast<PyCFunction>(cache.function)(argv[1], n == 2 ? argv[2] : nullptr);
        Py_LeaveRecursiveCall();
        return r;
      }
      break;
    case BuiltinMethodCache::NONE: break;
  }
  if (cache.unbound) return PyObject_Vectorcall(cache.descr, argv + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  PyObject* name = code.py_name(name_index);
  return name ? PyObject_VectorcallMethod(name, argv + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr) : nullptr;
}

}  // namespace

PyObject* call_cached_method(const BuiltinMethodCache& cache, PyObject** argv, size_t n, const CodeObject& code,
                             uint32_t name_index) {
  // `append` on an exact list only stores a reference: no comparison,
  // conversion or destructor of its own, so no Python code can run under it
  // and the recursion check guards nothing, which is why CPython's own call
  // of it on an exact list skips the check too (a subclass, which may
  // override it, is never cached here and keeps the checked call). The
  // store is the one the C function makes.
  if (cache.list_append && n == 2 && Py_TYPE(argv[1]) == &PyList_Type) {
    if (append_taking(argv[1], Py_NewRef(argv[2])) < 0) return nullptr;
    Py_RETURN_NONE;
  }
  return call_cached_method_other(cache, argv, n, code, name_index);
}

namespace {

// A method that only looks a struct up (in a dict or set) leaves it mutable;
// one that stores it as a key freezes it.
[[gnu::noinline]] PyObject* call_keeping_structs_mutable(const BuiltinMethodCache& cache, PyObject** argv, size_t n,
                                                         const CodeObject& code, uint32_t name_index) {
  static constexpr std::string_view LOOKUPS[] = {"get", "pop", "remove", "discard", "__contains__", "__getitem__"};
  std::optional<HashLookupScope> lookup;
  if (name_index < code.names.size() && std::ranges::find(LOOKUPS, std::string_view(code.names[name_index])) != std::end(LOOKUPS))
    lookup.emplace();
  return call_cached_method(cache, argv, n, code, name_index);
}

// `CallMethod` on a string or builtin container, without a bound method or
// an argument tuple: the same call as reading the attribute and calling it.
// The method each name finds on such a type is kept with the code, and a
// method descriptor is called with the receiver first, as Python's own
// method calls do. None (nothing changed) when the receiver is anything
// else or lacks the method, so that the general path reports it.
std::optional<Step> call_builtin_method(VMState& vm, Frame& f, const CodeObject& code, uint32_t name_index,
                                        uint32_t argc) {
  if (argc >= SMALL_CALL) return std::nullopt;
  ObjectTable& table = ObjectTable::instance();
  uint32_t size = f.stack.size();
  Value* values = f.stack.data() + (size - argc - 1);
  // The receiver and the object arguments are lent by the words that hold
  // them, which stay held until the call is over.
  PyObject* self = table.peek(values[0].handle());
  PyTypeObject* type = Py_TYPE(self);
  const BuiltinMethodCache* found = builtin_method_of(code, name_index, type);
  if (!found) return std::nullopt;
  const BuiltinMethodCache& cache = *found;
  Value held[SMALL_CALL + 1];
  std::copy_n(values, argc + 1, held);
  f.stack.set_size(size - argc - 1);  // their counts move to `held`
  PyObject* argv[SMALL_CALL + 2];
  bool converted[SMALL_CALL + 2] = {};  // a new reference of our own at that index
  argv[1] = self;
  size_t n = 1;
  bool ok = true, struct_arg = false;
  for (uint32_t i = 1; i <= argc && ok; ++i) {
    ++n;
    if (held[i].is(ValueTag::Object)) argv[n] = table.peek(held[i].handle());
    else if ((argv[n] = held[i].is(ValueTag::Int) ? int_to_py(held[i].as_int()) : held[i].to_py())) {
      converted[n] = true;
      struct_arg |= held[i].is(ValueTag::Struct);
    } else ok = false;
  }
  PyObject* r = !ok ? nullptr
                : struct_arg ? call_keeping_structs_mutable(cache, argv, n, code, name_index)
                             : call_cached_method(cache, argv, n, code, name_index);
  if (!r) [[unlikely]] {
    VmError error = vm_error_from_pyerr();  // taken before releases can run code
    for (size_t i = 2; i <= n; ++i)
      if (converted[i]) Py_DECREF(argv[i]);
    release_all({held, size_t(argc) + 1});
    return fail(vm, std::move(error));
  }
  for (size_t i = 2; i <= n; ++i)
    if (converted[i]) Py_DECREF(argv[i]);
  for (uint32_t i = 0; i <= argc; ++i) release_attached(held[i]);
  if (r == Py_None) {  // `append` and the other methods that give nothing
    Py_DECREF(r);
    vm.current().stack.push(Value::nil());
    return Step::Next;
  }
  if (Py_TYPE(r) == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(r))) {
    // A count or an index, as `Value::from_py` reads it.
    Value v = Value::small_int(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(r)));
    Py_DECREF(r);
    vm.current().stack.push(v);
    return Step::Next;
  }
  return push_new_object(vm, r);
}

}  // namespace

namespace {

// `math.sqrt(x)`: a builtin function of a module namespace (`fn`, counted)
// called with the `argc` arguments on the stack by vectorcall, without the
// argument list and tuple the general path makes; what it answers, and how
// it fails, is what that path gives.
Step call_module_function(VMState& vm, Frame& f, PyObject* callee, Value fn, uint32_t argc) {
  PyObject* argv[SMALL_CALL];
  size_t n = f.stack.size(), made = 0;
  bool ok = true;
  for (uint32_t i = 0; i < argc && ok; ++i)
    if ((argv[i] = f.stack[n - argc + i].to_py())) ++made;
    else ok = false;
  // Off the stack before the call, which may run the VM again.
  for (size_t i = n - argc - 1; i < n; ++i) release(f.stack[i]);
  f.stack.set_size(uint32_t(n - argc - 1));
  PyObject* r = ok ? PyObject_Vectorcall(callee, argv, made, nullptr) : nullptr;
  for (size_t i = 0; i < made; ++i) Py_DECREF(argv[i]);
  release(fn);
  return push_new_object(vm, r);
}

}  // namespace

Step op_call_method(VMState& vm, VMHost& host, uint32_t arg) {
  (void)host;
  Frame& f = vm.current();
  uint32_t argc = arg & 0xffff, name_index = arg >> 16;
  const CodeObject& code = *f.code;
  if (name_index >= code.names.size())
    return fail(vm, runtime_error(fmt::format("invalid name index {} (names len={})", name_index, code.names.size())));
  const std::string& name = code.names[name_index];
  if (!has_operands(vm, f, size_t(argc) + 1)) return Step::Fail;
  if (Value receiver = f.stack[f.stack.size() - argc - 1]; receiver.is(ValueTag::Struct)) {
    // The common case first: a method (not a field holding a function) of
    // the receiver's own type.
    const StructInstance* inst = vm.structs->instance(receiver.handle());
    const StructType* t = inst ? vm.structs->type(inst->type_id) : nullptr;
    auto is_field = [&] {
      for (size_t i = 0; i < t->fields.size() && i < inst->fields.size(); ++i)
        if (t->fields[i].name == name) return true;
      return false;
    };
    MethodCache& cache = code.method_cache(name_index);
    if (t && inst->fields.size() >= t->fields.size()) {
      if (cache.type_uid != t->uid) {
        auto it = is_field() ? t->methods.end() : t->methods.find(name);
        cache = {t->uid, it == t->methods.end() ? nullptr : it->second.get()};
        cache.fields = uint32_t(t->fields.size());
        if (cache.method && t->parents.empty()) note_plain_method(cache);
      }
      if (cache.method)
        if (auto s = enter_struct_method(vm, f, cache.method, receiver, argc, *t, name)) return *s;
    }
  }
  if (f.stack[f.stack.size() - argc - 1].is(ValueTag::Object)) {
    if (auto s = call_builtin_method(vm, f, code, name_index, argc)) return *s;
    if (argc < SMALL_CALL)
      if (auto fn = module_attribute(f.stack[f.stack.size() - argc - 1], code, name_index)) {
        PyObject* callee = fn->is(ValueTag::Object) ? ObjectTable::instance().peek(fn->handle()) : nullptr;
        if (callee && PyCFunction_CheckExact(callee)) return call_module_function(vm, f, callee, *fn, argc);
        release(*fn);
      }
  }
  std::vector<Value> args = take_top(f, argc);
  Value receiver = f.stack.pop();
  if (receiver.is(ValueTag::Struct)) {
    // Struct instances answer from the VM's own tables: no Python objects.
    const StructInstance* inst = vm.structs->instance(receiver.handle());
    const StructType* t = inst ? vm.structs->type(inst->type_id) : nullptr;
    if (!t) {
      release_all(args);
      std::string text = inst ? fmt::format("invalid struct type index {}", inst->type_id)
                              : fmt::format("invalid struct instance index {}", receiver.handle());
      return fail(vm, runtime_error(std::move(text)));
    }
    for (size_t i = 0; i < t->fields.size() && i < inst->fields.size(); ++i) {
      if (t->fields[i].name != name) continue;
      py::Owned fv = py::Owned::steal(inst->fields[i].to_py());
      release(receiver);
      if (!fv) {
        release_all(args);
        return fail(vm, vm_error_from_pyerr());
      }
      return enter_callable(vm, fv.get(), args, std::nullopt, nullptr);
    }
    if (auto it = t->methods.find(name); it != t->methods.end()) {
      py::Owned method = it->second;
      args.insert(args.begin(), receiver);  // its count moves with it
      return enter_callable(vm, method.get(), args, receiver, method_owner(*t, name));
    }
    if (auto it = t->static_methods.find(name); it != t->static_methods.end()) {
      py::Owned method = it->second;
      release(receiver);
      return enter_callable(vm, method.get(), args, std::nullopt, nullptr);
    }
    std::string text = struct_attribute_error(*t, name);
    release(receiver);
    release_all(args);
    return fail(vm, attribute_error(text));
  }
  py::Owned obj = py::Owned::steal(receiver.to_py());
  release(receiver);
  if (!obj) {
    release_all(args);
    return fail(vm, vm_error_from_pyerr());
  }
  if (auto r = plugin_object_call_method(obj.get(), name, args)) {
    release_all(args);
    if (!*r) return fail(vm, std::move(r->error()));
    return push_new_object(vm, **r);
  }
  if (auto id = live_type_id(vm, obj.get())) {
    const StructType* t = vm.structs->type(*id);
    if (t) {
      if (auto it = t->static_methods.find(name); it != t->static_methods.end()) {
        py::Owned method = it->second;
        return enter_callable(vm, method.get(), args, std::nullopt, nullptr);
      }
      release_all(args);
      return fail(vm, attribute_error(struct_attribute_error(*t, name)));
    }
  }
  if (SuperProxyType::check(obj.get())) {
    const SuperProxyRecord& proxy = SuperProxyType::record(obj.get());
    auto it = proxy.methods.find(name);
    if (it == proxy.methods.end()) {
      release_all(args);
      return fail(vm, runtime_error(fmt::format("super has no method '{}'", name)));
    }
    auto receiver = method_receiver(vm, proxy.registry_handle, proxy.instance.get());
    if (!receiver) {
      release_all(args);
      return fail(vm, vm_error_from_pyerr());
    }
    Value self = *receiver;
    py::Owned method = it->second;
    auto src = proxy.method_sources.find(name);
    std::string owner = src == proxy.method_sources.end() ? std::string() : src->second;
    args.insert(args.begin(), self);
    return enter_callable(vm, method.get(), args, self, src == proxy.method_sources.end() ? nullptr : &owner);
  }
  PyObject* py_name = code.py_name(name_index);
  py::Owned attr = py::Owned::steal(py_name ? PyObject_GetAttr(obj.get(), py_name) : nullptr);
  if (!attr) {
    release_all(args);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fail(vm, vm_error_from_pyerr());
    std::string text = python_error_text();
    return fail(vm, attribute_error(attribute_error_with_suggestion(obj.get(), name, std::move(text))));
  }
  return enter_callable(vm, attr.get(), args, std::nullopt, nullptr);
}

Step op_make_function(VMState& vm, VMHost& host, uint32_t arg) {
  Frame& f = vm.current();
  Value cv = f.stack.pop();
  py::Owned obj = py::Owned::steal(cv.to_py());
  release(cv);
  if (!obj) return fail(vm, vm_error_from_pyerr());
  CodeRef code = code_of(obj.get());
  if (!code) {
    std::string got = obj.get() == Py_None ? "'None' is not an instance of 'CodeObject'"
                                           : fmt::format("'{}' object is not an instance of 'CodeObject'",
                                                         Py_TYPE(obj.get())->tp_name);
    return fail(vm, type_error("Expected CodeObject: " + got));
  }
  NativeScope::Map captured;
  if (f.code) {
    for (const auto& [name, slot] : f.code->slotmap) {
      if (vm.exports.contains(name) || slot >= f.locals.size() || f.locals[slot].is_canary()) continue;
      Value v = f.locals[slot];
      retain(v);
      captured.emplace(name, v);
    }
  }
  ScopeRef parent = host.definition_scope(f.closure ? &f.closure : nullptr);
  auto scope = std::make_shared<NativeScope>(std::move(captured), std::move(parent));
  if (f.code && !f.code->slotmap.empty()) {
    if (f.activation == 0) f.activation = ++vm.activations;
    scope->maker_state = vm.id;
    scope->maker_activation = f.activation;
    scope->maker_depth = vm.depth - 1;
  }
  py::Owned context = host.context_slot();
  bool named = arg > 0 && f.code && arg - 1 < f.code->names.size();
  Value fn = vm.functions->add({code, obj, scope, std::move(context), vm.symbols.uid()}, named);
  if (named) scope->bind_self(f.code->names[arg - 1], fn);
  f.stack.push(fn);
  return Step::Next;
}

Step op_patch_closure(VMState& vm, uint32_t arg) {
  Frame& f = vm.current();
  Value g = f.stack.pop();
  Value fn = f.stack.pop();
  const FunctionEntry* e = fn.is(ValueTag::Function) ? vm.functions->find(fn) : nullptr;
  if (e && g.is(ValueTag::Function) && f.code && arg < f.code->names.size() && e->closure) {
    e->closure->define(f.code->names[arg], g);
    release(fn);
    return Step::Next;
  }
  release(g);
  release(fn);
  return Step::Next;
}

}  // namespace ombrel
