// Method calls: struct methods bound straight into their frame, builtin
// methods through a per-site cache, super calls, module functions, and the
// attribute errors with suggestions.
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
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/jit/vm_jit.hpp"
#include "engine/src/vm/state/py_classes.hpp"
#include "engine/src/vm/code/native_scope.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "engine/src/vm/py_interop/plugin_port.hpp"
#include "engine/src/vm/objects/methods.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"
#include "engine/src/vm/objects/trait_objects.hpp"
#include "tools/src/suggest/suggest.hpp"
#include "vm/src/value/argument_text.hpp"
#include "engine/src/vm/dispatch/call_support.hpp"
#include "engine/src/vm/dispatch/exact_types.hpp"

namespace ombrel {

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
  if (is_vm_function(callable)) {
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

}  // namespace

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
  const VMFunctionRecord* g = argc > 8 || vm.depth >= MAX_CALL_DEPTH ? nullptr : vm_function_record(method);
  if (!g) return std::nullopt;
  const VmClasses& classes = vm_classes();
  PyObject* code_object = g->code.get();
  if (!code_object || !classes.code_objects.check(code_object)) return std::nullopt;
  // The type keeps the method, and so its code and closure, while the
  // registry lives: a frame may keep them as it keeps a function entry's.
  const CodeRef& code = classes.code_objects.record(code_object).code;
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
    nf->enter_kept(code, g->closure);
  } else {
    nf = &vm.push_frame(code);
    nf->closure = g->closure;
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
  const VMFunctionRecord* g = vm_function_record(cache.method);
  if (!g) return;
  const VmClasses& classes = vm_classes();
  PyObject* code_object = g->code.get();
  if (!code_object || !classes.code_objects.check(code_object) || !classes.code_objects.record(code_object).code) return;
  cache.code = &classes.code_objects.record(code_object).code;
  cache.closure = &g->closure;
  cache.lends = (*cache.code)->keeps_first_local();
}

// Strings and the builtin containers: every attribute comes from the type,
// which cannot change, so a method found on the type is what an attribute
// read would bind. None of them is a struct type, a super proxy or a plugin
// object.
bool plain_builtin(PyTypeObject* t) {
  return t == &PyUnicode_Type || t == &PyList_Type || t == &PyDict_Type || t == &PyTuple_Type || t == &PySet_Type ||
         t == &PyFrozenSet_Type || t == &PyBytes_Type || t == &PyByteArray_Type;
}

// The C function of a method of a builtin type, read from the type's own
// table when the library loads (the table is static data of the
// interpreter).
PyCFunction c_method(PyTypeObject& type, const char* name) {
  for (const PyMethodDef* m = type.tp_methods; m && m->ml_name; ++m)
    if (std::strcmp(m->ml_name, name) == 0) return m->ml_meth;
  return PyCFunction(nullptr);
}
const PyCFunction LIST_APPEND = c_method(PyList_Type, "append");

// The methods exact_method_word does on the words: the type's own, as a
// cached descriptor of that exact type found them (a subclass is another
// type, and never shares its site's cache with them).
BuiltinMethodCache::OnWords on_words_of(PyTypeObject* type, PyCFunction fn) {
  static const PyCFunction LIST_POP = c_method(PyList_Type, "pop");
  static const PyCFunction STARTSWITH = c_method(PyUnicode_Type, "startswith");
  static const PyCFunction ENDSWITH = c_method(PyUnicode_Type, "endswith");
  static const PyCFunction OF_STRS[] = {
      c_method(PyUnicode_Type, "join"),  c_method(PyUnicode_Type, "split"), c_method(PyUnicode_Type, "replace"),
      c_method(PyUnicode_Type, "strip"), c_method(PyUnicode_Type, "lstrip"), c_method(PyUnicode_Type, "rstrip"),
      c_method(PyUnicode_Type, "lower"), c_method(PyUnicode_Type, "upper"), c_method(PyUnicode_Type, "find"),
      c_method(PyUnicode_Type, "count")};
  // In the order of the kinds from STR_ISDIGIT on.
  static const PyCFunction TESTS[] = {c_method(PyUnicode_Type, "isdigit"), c_method(PyUnicode_Type, "isalpha"),
                                      c_method(PyUnicode_Type, "isalnum"), c_method(PyUnicode_Type, "isspace")};
  static const PyCFunction VIEWS[] = {c_method(PyDict_Type, "items"), c_method(PyDict_Type, "keys"),
                                      c_method(PyDict_Type, "values")};
  if (type == &PyList_Type && fn == LIST_POP) return BuiltinMethodCache::LIST_POP;
  if (type == &PyUnicode_Type && fn == STARTSWITH) return BuiltinMethodCache::STR_STARTSWITH;
  if (type == &PyUnicode_Type && fn == ENDSWITH) return BuiltinMethodCache::STR_ENDSWITH;
  if (type == &PyUnicode_Type && fn && std::ranges::find(OF_STRS, fn) != std::end(OF_STRS))
    return BuiltinMethodCache::STR_OF_STRS;
  if (auto* t = type == &PyUnicode_Type && fn ? std::ranges::find(TESTS, fn) : std::end(TESTS); t != std::end(TESTS))
    return BuiltinMethodCache::OnWords(BuiltinMethodCache::STR_ISDIGIT + (t - std::begin(TESTS)));
  if (type == &PyDict_Type && fn && std::ranges::find(VIEWS, fn) != std::end(VIEWS)) return BuiltinMethodCache::DICT_VIEW;
  return BuiltinMethodCache::ON_WORDS_NONE;
}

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
    else if (flags == (METH_FASTCALL | METH_KEYWORDS)) cache.direct = BuiltinMethodCache::FASTCALL_KEYWORDS;
    cache.list_append = type == &PyList_Type && flags == METH_O && def->ml_meth == LIST_APPEND;
    cache.on_words = on_words_of(type, def->ml_meth);
    cache.dict_get = type == &PyDict_Type && std::strcmp(def->ml_name, "get") == 0;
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
    case BuiltinMethodCache::FASTCALL_KEYWORDS:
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
                                        uint32_t argc, bool on_words_only = false) {
  if (argc >= SMALL_CALL) return std::nullopt;
  ObjectTable& table = ObjectTable::instance();
  uint32_t size = f.stack.size();
  Value* values = f.stack.data() + (size - argc - 1);
  // The receiver and the object arguments are lent by the words that hold
  // them, which stay held until the call is over.
  PyObject* self = table.peek(values[0].handle());
  const BuiltinMethodCache* found = builtin_method_of(code, name_index, Py_TYPE(self));
  if (!found) return std::nullopt;
  // `out.append(x)` of an exact list, x an expression (a joined text, a
  // number made in the loop): the item goes in as the call would put it,
  // and None comes back. No code runs under it, so it is one done on the
  // words, and no module copies are due for it.
  if (found->list_append && argc == 1) {
    Value v = values[1];
    PyObject* item = v.is(ValueTag::Object) ? Py_NewRef(table.peek(v.handle()))
                     : v.is(ValueTag::Int)  ? int_to_py(v.as_int())
                     : v.is_double() || v.is(ValueTag::Bool) || v.is(ValueTag::Nil) ? v.to_py()
                                                                                      : nullptr;
    if (item) [[likely]] {
      f.stack.set_size(size - 2);  // their counts are released below
      if (append_taking(self, item) < 0) [[unlikely]] {
        VmError error = vm_error_from_pyerr();  // taken before releases can run code
        release_attached(values[0]);
        release_attached(values[1]);
        return fail(vm, std::move(error));
      }
      release_attached(values[0]);
      release_attached(values[1]);
      f.stack.push(Value::nil());
      return Step::Next;
    }
    if (PyErr_Occurred()) PyErr_Clear();
  }
  if (found->on_words)
    if (std::optional<Value> r = exact_method_word(vm, *found, self, values + 1, argc,
                                                   current_tables().symbols == &vm.symbols)) {
      f.stack.set_size(size - argc - 1);  // their counts are released here
      for (uint32_t i = 0; i <= argc; ++i) release_attached(values[i]);
      f.stack.push(*r);
      return Step::Next;
    }
  if (on_words_only) return std::nullopt;
  Value held[SMALL_CALL + 1];
  PyObject* argv[SMALL_CALL + 2];
  uint32_t converted = 0;  // bit n: argv[n] is a reference of our own
  bool ok = true, struct_arg = false;
  held[0] = values[0];
  argv[1] = self;
  for (uint32_t i = 1; i <= argc; ++i) {
    Value v = held[i] = values[i];
    if (v.is(ValueTag::Object)) {
      argv[i + 1] = table.peek(v.handle());
    } else if (!ok) {
      argv[i + 1] = nullptr;
    } else if ((argv[i + 1] = v.is(ValueTag::Int) ? int_to_py(v.as_int()) : v.to_py())) {
      converted |= 1u << (i + 1);
      struct_arg |= v.is(ValueTag::Struct);
    } else {
      ok = false;
    }
  }
  f.stack.set_size(size - argc - 1);  // their counts move to `held`
  const size_t n = argc + 1;
  PyObject* r = !ok ? nullptr
                : struct_arg ? call_keeping_structs_mutable(*found, argv, n, code, name_index)
                             : call_cached_method(*found, argv, n, code, name_index);
  if (!r) [[unlikely]] {
    VmError error = vm_error_from_pyerr();  // taken before releases can run code
    for (uint32_t m = converted; m; m &= m - 1) Py_XDECREF(argv[__builtin_ctz(m)]);
    release_all({held, size_t(argc) + 1});
    return fail(vm, std::move(error));
  }
  for (uint32_t m = converted; m; m &= m - 1) Py_DECREF(argv[__builtin_ctz(m)]);
  for (uint32_t i = 0; i <= argc; ++i) release_attached(held[i]);
  // The commonest answers, as `Value::from_py` reads them: nothing (`append`
  // and the other methods that give nothing), a truth, a count or an index,
  // a string.
  PyTypeObject* t = Py_TYPE(r);
  Value v;
  if (r == Py_None) v = Value::nil();
  else if (t == &PyBool_Type) v = Value::boolean(r == Py_True);
  else if (t == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(r)))
    v = Value::small_int(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(r)));
  else if (t == &PyUnicode_Type || t == &PyList_Type || t == &PyTuple_Type || t == &PyDict_Type) {
    f.stack.push(Value::object(table.insert_attached(r)));
    return Step::Next;
  } else {
    return push_new_object(vm, r);
  }
  Py_DECREF(r);
  f.stack.push(v);
  return Step::Next;
}

// `math.sqrt(x)`: a builtin function of a module namespace (`fn`, counted)
// called with the `argc` arguments on the stack by vectorcall, without the
// argument list and tuple the general path makes; what it answers, and how
// it fails, is what that path gives.
Step call_module_function(VMState& vm, Frame& f, PyObject* callee, Value fn, uint32_t argc) {
  Step s = call_in_place(vm, f, callee, argc);
  release(fn);
  return s;
}

// `out.append(x)` of an object or small integer word onto an exact list
// with room for it, the everyday call with an expression for its argument:
// the store list.append makes, without the general call's frame, cache
// walk and conversions. False, nothing changed, for anything else.
[[gnu::noinline]] bool append_object(Frame& f, const CodeObject& code, uint32_t name_index) {
  const uint32_t size = f.stack.size();
  Value recv = f.stack[size - 2], item = f.stack[size - 1];
  if (!item.is(ValueTag::Object) && !item.is(ValueTag::Int)) return false;
  ObjectTable& table = ObjectTable::instance();
  auto* list = reinterpret_cast<PyListObject*>(table.peek_held(recv.handle()));
  const BuiltinMethodCache& cache = code.builtin_method_cache(name_index);
  if (Py_TYPE(list) != &PyList_Type || cache.type != &PyList_Type || !cache.list_append ||
      Py_SIZE(list) >= list->allocated)
    return false;
  // An integer made as the general call converts it.
  PyObject* x = item.is(ValueTag::Object) ? Py_NewRef(table.peek_held(item.handle())) : int_to_py(item.as_int());
  if (!x) [[unlikely]] {
    PyErr_Clear();  // the general call makes it again and reports the failure
    return false;
  }
  list->ob_item[Py_SIZE(list)] = x;
  Py_SET_SIZE(list, Py_SIZE(list) + 1);
  f.stack.set_size(size - 2);  // their counts are released here
  release_attached(recv);
  release_attached(item);
  f.stack.push(Value::nil());
  return true;
}

}  // namespace

std::optional<Step> call_exact_method(VMState& vm, uint32_t arg, bool words_only) {
  Frame& f = vm.current();
  uint32_t argc = arg & 0xffff, name_index = arg >> 16;
  const CodeObject& code = *f.code;
  if (name_index >= code.names.size() || f.stack.size() <= argc ||
      !f.stack[f.stack.size() - argc - 1].is(ValueTag::Object))
    return std::nullopt;
  if (argc == 1 && !words_only && append_object(f, code, name_index)) return Step::Next;
  return call_builtin_method(vm, f, code, name_index, argc, words_only);
}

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
  if (auto r = plugin_objects().call_method(obj.get(), name, args)) {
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

}  // namespace ombrel
