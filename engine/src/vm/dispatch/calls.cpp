// Calls and returns: entering a VM function's frame, and calls into Python.
// Calls of VM functions never recurse on the native stack: the callee
// becomes the next active frame and the loop carries on there. Argument
// binding, method calls, struct construction and function creation have
// files of their own beside this one; the calls of ND recursion handles are
// ND's (engine/src/nd/nd_handles.cpp), which enters their frames here.
#include <Python.h>

#include <span>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "engine/src/vm/objects/hash_lookup.hpp"
#include "engine/src/value/object_table.hpp"
#include "engine/src/value/py_int.hpp"
#include "engine/src/value/py_list.hpp"
#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/state/nd_port.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/jit/vm_jit.hpp"
#include "engine/src/vm/state/py_classes.hpp"
#include "engine/src/vm/code/native_scope.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "engine/src/vm/objects/methods.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"
#include "engine/src/vm/objects/trait_objects.hpp"
#include "tools/src/suggest/suggest.hpp"
#include "vm/src/value/argument_text.hpp"
#include "engine/src/vm/dispatch/call_support.hpp"

namespace ombrel {

std::atomic<uint64_t> globals_generation{0};

// As Python's own: a RecursionError, caught by that name or as the
// RuntimeError it derives from.
Step recursion_too_deep(VMState& vm) {
  return fail(vm, VmError::user(ExceptionInfo{"RecursionError", "maximum recursion depth exceeded",
                                              {"RecursionError", "RuntimeError", "Exception"}}));
}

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

}  // namespace

std::optional<Callee> vm_callee(VMState& vm, PyObject* obj, bool& failed) {
  failed = false;
  if (const VMFunctionRecord* fn = vm_function_record(obj)) return Callee{code_of(fn->code.get()), fn->closure};
  if (cannot_carry_attributes(obj)) return std::nullopt;
  // Most callees lack the attribute: ask without raising AttributeError.
  static PyObject* name = nullptr;
  if (!py::interned(name, "vm_code")) {
    PyErr_Clear();
    return std::nullopt;
  }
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
    auto it = vm.find_export(name);
    if (it != vm.exports.end()) {
      retain(v);
      Value old = it->second;
      it.value() = v;
      vm.note_export_written(uint32_t(it - vm.exports.begin()));
      note_own_write(vm);
      release(old);
    }
  }
}

namespace {

bool wants_context(PyObject* callee) {
  if (cannot_carry_attributes(callee)) return false;
  static PyObject* name = nullptr;
  if (!py::interned(name, "pass_context")) {
    PyErr_Clear();
    return false;
  }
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

}  // namespace

// Calls `callee` with `first` (when given) and the values (their counts are
// released), the way calling it with a tuple of them and `kwargs` would: a
// new reference, or null with the Python error set. Most calls have no
// keywords and few arguments, which go by vectorcall without a tuple.
namespace {

// A Python callable given a VM function (`sorted(xs, key=f)`, `map(f, xs)`)
// most often calls it again and again: its calls, while this one lasts,
// run on one kept state and host (see RepeatedFunctionCalls) rather than
// on a state and host made for each. The first VM function among the
// arguments is the one served.
std::unique_ptr<RepeatedCalls> repeat_function_arguments(PyObject* const* argv, size_t n) {
  const VmClasses& classes = vm_classes();
  for (size_t i = 0; i < n; ++i)
    if (classes.functions.check(argv[i])) return vm_classes().repeat_calls(argv[i]);
  return nullptr;
}

}  // namespace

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
  PyObject* r = nullptr;
  if (ok) {
    auto repeats = repeat_function_arguments(argv, n);
    r = PyObject_Vectorcall(callee, argv, n, nullptr);
  }
  for (size_t i = 0; i < n; ++i) Py_DECREF(argv[i]);
  return r;
}

Step push_new_object(VMState& vm, PyObject* owned) {
  LockedRef o = LockedRef::steal(owned);
  if (!o) return fail(vm, vm_error_from_pyerr());
  // A dict's view (`d.items()`, then iterated) or an enumerate is none of the kinds
  // Value::from_py tests for first: it goes into the object table as it
  // would at the end of those tests.
  if (PyTypeObject* t = Py_TYPE(o.get());
      t == &PyDictItems_Type || t == &PyDictKeys_Type || t == &PyDictValues_Type || t == &PyEnum_Type) {
    vm.current().stack.push(Value::object(ObjectTable::instance().insert_attached(o.release())));
    return Step::Next;
  }
  auto v = Value::from_py(o.get());
  if (!v) {
    std::move(v.error()).restore();
    return fail(vm, vm_error_from_pyerr());
  }
  vm.current().stack.push(*v);
  return Step::Next;
}

namespace {

// Whether `names` is a tuple of `n` distinct exact strings: what Python's
// calls take as the names of keyword values given beside the positional
// ones (a dict of them would keep the last of a repeated name).
bool plain_keyword_names(PyObject* names, uint32_t n) {
  if (!PyTuple_CheckExact(names) || PyTuple_GET_SIZE(names) != Py_ssize_t(n)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    PyObject* a = PyTuple_GET_ITEM(names, i);
    if (!PyUnicode_CheckExact(a)) return false;
    for (uint32_t j = 0; j < i; ++j) {
      int eq = PyUnicode_Compare(a, PyTuple_GET_ITEM(names, j));
      if (eq == 0 || (eq == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
      }
    }
  }
  return true;
}

// Calls a builtin with the positional values and the keyword values named
// by `names` (their counts released), as a call with a dict of them would.
Step call_python_keywords(VMState& vm, PyObject* callee, std::vector<Value>& pos, std::vector<Value>& kw,
                          PyObject* names) {
  PyObject* argv[SMALL_CALL];
  size_t n = 0;
  bool ok = true;
  for (std::vector<Value>* part : {&pos, &kw})
    for (Value& v : *part) {
      if (ok && (argv[n] = v.to_py())) ++n;
      else ok = false;
      release(v);
    }
  pos.clear();
  kw.clear();
  PyObject* r = nullptr;
  if (ok) {
    if (auto sorted = sorted_by_vm_key(callee, argv, n, names)) {
      r = *sorted;
    } else {
      auto repeats = repeat_function_arguments(argv, n);
      r = PyObject_Vectorcall(callee, argv, n - size_t(PyTuple_GET_SIZE(names)), names);
    }
  }
  for (size_t i = 0; i < n; ++i) Py_DECREF(argv[i]);
  return push_new_object(vm, r);
}

}  // namespace

Step call_in_place(VMState& vm, Frame& f, PyObject* callee, uint32_t argc) {
  static_assert(SMALL_CALL <= 32);
  PyObject* argv[SMALL_CALL];
  Value held[SMALL_CALL + 1];
  uint32_t made = 0;  // the arguments converted into new references
  const uint32_t n = f.stack.size(), below = n - argc - 1;
  ObjectTable& objects = ObjectTable::instance();
  bool ok = true;
  for (uint32_t i = 0; i <= argc; ++i) {
    Value w = held[i] = f.stack[below + i];
    if (i == 0 || !ok) continue;
    if (w.is(ValueTag::Object)) {
      argv[i - 1] = objects.peek(w.handle());
    } else if ((argv[i - 1] = w.to_py())) {
      made |= 1u << (i - 1);
    } else {
      ok = false;
    }
  }
  f.stack.set_size(below);
  PyObject* r = nullptr;
  if (ok) {
    bool function_given = false;
    for (uint32_t i = 1; i <= argc; ++i) function_given |= held[i].is(ValueTag::Function);
    auto repeats = function_given ? repeat_function_arguments(argv, argc) : nullptr;
    r = PyObject_Vectorcall(callee, argv, argc, nullptr);
  }
  for (uint32_t m = made; m; m &= m - 1) Py_DECREF(argv[__builtin_ctz(m)]);
  Step s = push_new_object(vm, r);
  for (uint32_t i = 0; i <= argc; ++i) release(held[i]);
  return s;
}

Step call_python(VMState& vm, VMHost& host, PyObject* callee, std::vector<Value>& args, PyObject* kwargs, bool is_call) {
  // Python's own refusal would name the class that carries them.
  if (is_program_object(callee)) [[unlikely]] {
    release_all(args);
    args.clear();
    return fail(vm, type_error(fmt::format("'{}' object is not callable", program_type_name(callee))));
  }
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

Step op_call(VMState& vm, VMHost& host, uint32_t argc) {
  Frame& f = vm.current();
  if (!has_operands(vm, f, size_t(argc) + 1)) return Step::Fail;
  uint32_t n = f.stack.size();
  Value callee = f.stack[n - argc - 1];
  if (callee.is(ValueTag::Function)) return call_function_handle(vm, host, f, argc);
  // A builtin function or type (`str(x)`, `min(a, b)`): none of the kinds
  // below, so the general path would only make a list and a tuple of the
  // arguments on its way to the same call.
  if (callee.is(ValueTag::Object) && argc < SMALL_CALL) {
    PyObject* obj = ObjectTable::instance().peek(callee.handle());
    if (cannot_carry_attributes(obj)) {
      uint64_t generation = globals_generation.load(std::memory_order_relaxed);
      Step s = call_in_place(vm, f, obj, argc);
      if (s != Step::Fail && globals_generation.load(std::memory_order_relaxed) != generation)
        refresh_module_variables(vm, host);
      return s;
    }
  }
  if (auto s = construct_plain_struct(vm, f, argc)) return *s;
  LockedRef obj = LockedRef::steal(callee.to_py());
  if (obj)
  {
    if (NdHandle h = nd_port().handle_with_code(obj.get())) {
      uint32_t pos = position_of(f);
      f.stack.set_size(n - argc - 1);
      return h.call(vm, h.record, obj.get(), callee, f.stack.data() + (n - argc), argc, pos);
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
  // A builtin (`sorted(xs, key=f)`, `round(x, ndigits=2)`) takes the
  // keyword values beside the positional ones, named by the call's tuple.
  if (obj && cannot_carry_attributes(obj.get()) && plain_keyword_names(names.get(), nkw) &&
      size_t(npos) + nkw < SMALL_CALL)
    return call_python_keywords(vm, obj.get(), pos, kw, names.get());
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
      if (NdHandle h = nd_port().handle_with_code(obj.get()))
        return h.call(vm, h.record, obj.get(), callee, args.data(), uint32_t(args.size()), position_of(f));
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
  LocalSlots old_locals;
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
  if (vm.jit_enabled && handle && vm.depth > 1 && !f.has_operator_call() && !f.has_handlers() &&
      vm.nd_recur_calls.empty()) [[unlikely]] {
    auto r = jit_enter_frame(vm, host, f, callee, uint32_t(args.size()));
    if (!r) return fail(vm, std::move(r.error()));
    if (*r) return_to_caller(vm, **r);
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

}  // namespace ombrel
