// Attributes, items, broadcasts, ND work and the globals/locals views: the
// instructions that hand Python objects to the host.
#include <Python.h>

#include <fmt/format.h>

#include "engine/src/vm/dispatch/counting.hpp"
#include "engine/src/vm/nd/vm_decl.hpp"
#include "engine/src/vm/nd/nd_declaration.hpp"
#include "engine/src/vm/dispatch/ops.hpp"
#include "engine/src/vm/frame/native_scope.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "tools/src/suggest/suggest.hpp"

namespace ombrel {

namespace {

Step fail(VMState& vm, VmError e) {
  vm.fail(std::move(e));
  return Step::Fail;
}

Step push_result(VMState& vm, HostResult<Value> r) {
  if (!r) return fail(vm, std::move(r.error()));
  vm.current().stack.push(*r);
  return Step::Next;
}

// Pushes the value of a Python object the host made.
Step push_object(VMState& vm, HostResult<py::Owned> r, bool runtime_on_conversion = false) {
  if (!r) return fail(vm, std::move(r.error()));
  auto v = Value::from_py(r->get());
  if (!v) {
    std::move(v.error()).restore();
    return fail(vm, runtime_on_conversion ? runtime_error_from_pyerr() : vm_error_from_pyerr());
  }
  vm.current().stack.push(*v);
  return Step::Next;
}

py::Owned pop_object(Frame& f) {
  Value v = f.stack.pop();
  py::Owned o = py::Owned::steal(v.to_py());
  release(v);
  return o;
}

bool fill_from_exports(VMState& vm, PyObject* dict) {
  for (const auto& [name, v] : vm.exports) {
    py::Owned o = py::Owned::steal(v.to_py());
    if (!o || PyDict_SetItemString(dict, name.c_str(), o.get()) < 0) return false;
  }
  return true;
}

}  // namespace

// The field position of name `index` of the running code in a live struct
// instance, or none; the code remembers it per type.
static std::optional<size_t> cached_struct_field(VMState& vm, Value obj, const CodeObject& code, uint32_t index) {
  if (!obj.is(ValueTag::Struct)) return std::nullopt;
  const StructInstance* inst = vm.structs->instance(obj.handle());
  const StructType* t = inst ? vm.structs->type(inst->type_id) : nullptr;
  if (!t) return std::nullopt;
  FieldCache& cache = code.field_cache(index);
  if (cache.type_uid != t->uid) {
    cache = {t->uid, FieldCache::NO_FIELD};
    for (size_t i = 0; i < t->fields.size(); ++i)
      if (t->fields[i].name == code.names[index]) {
        cache.index = uint32_t(i);
        break;
      }
  }
  if (cache.index < inst->fields.size()) return cache.index;
  return std::nullopt;
}

Step op_get_attr(VMState& vm, VMHost& host, uint32_t arg) {
  Frame& f = vm.current();
  if (!f.code || arg >= f.code->names.size())
    return fail(vm, runtime_error(fmt::format("invalid name index {} (names len={})", arg, f.code ? f.code->names.size() : 0)));
  Value obj = f.stack.pop();
  if (auto i = cached_struct_field(vm, obj, *f.code, arg)) {  // a field read stays in the VM
    Value v = vm.structs->instance(obj.handle())->fields[*i];
    retain(v);
    f.stack.push(v);
    release(obj);
    return Step::Next;
  }
  auto r = host.get_attr(obj, f.code->names[arg]);
  release(obj);
  return push_result(vm, std::move(r));
}

Step op_set_attr(VMState& vm, VMHost& host, uint32_t arg) {
  Frame& f = vm.current();
  if (!f.code || arg >= f.code->names.size())
    return fail(vm, runtime_error(fmt::format("invalid name index {} (names len={})", arg, f.code ? f.code->names.size() : 0)));
  Value value = f.stack.pop();
  Value obj = f.stack.pop();
  if (auto i = cached_struct_field(vm, obj, *f.code, arg)) {
    StructInstance& inst = *vm.structs->instance_mut(obj.handle());
    if (inst.hashed) {
      release(value);
      std::string type = vm.structs->type(inst.type_id)->name;
      release(obj);
      return fail(vm, runtime_error(fmt::format("cannot mutate '{}' after it has been hashed (used as dict/set key)", type)));
    }
    Value old = std::exchange(inst.fields[*i], value);  // the popped count moves in
    release(old);
    release(obj);
    return Step::Next;
  }
  auto r = host.set_attr(obj, f.code->names[arg], value);
  release(value);
  release(obj);
  if (!r) return fail(vm, std::move(r.error()));
  return Step::Next;
}

namespace {

// The list (or, for reads, tuple) a subscript names with a small integer
// index inside its bounds, with that index made non-negative; null for
// anything else, which the host handles with Python's own texts.
PyObject* indexed_sequence(Value obj, Value key, bool tuples, Py_ssize_t& index) {
  if (!obj.is(ValueTag::Object) || !key.is(ValueTag::Int)) return nullptr;
  LockedRef o = LockedRef::steal(obj.to_py());
  if (!o) {
    PyErr_Clear();
    return nullptr;
  }
  Py_ssize_t size;
  if (PyList_CheckExact(o.get())) size = PyList_GET_SIZE(o.get());
  else if (tuples && PyTuple_CheckExact(o.get())) size = PyTuple_GET_SIZE(o.get());
  else return nullptr;
  int64_t i = key.as_int();
  if (i < 0) i += size;
  if (i < 0 || i >= size) return nullptr;
  index = Py_ssize_t(i);
  return o.get();  // the operand's own count keeps it alive
}

}  // namespace

Step op_get_item(VMState& vm, VMHost& host, uint32_t arg) {
  Frame& f = vm.current();
  if (arg != 1) {
    Value key = f.stack.pop();
    Value obj = f.stack.pop();
    Py_ssize_t index;
    if (PyObject* seq = indexed_sequence(obj, key, true, index)) {
      PyObject* item = PyList_CheckExact(seq) ? PyList_GET_ITEM(seq, index) : PyTuple_GET_ITEM(seq, index);
      auto v = Value::from_py(item);
      release(obj);
      if (!v) {
        std::move(v.error()).restore();
        return fail(vm, vm_error_from_pyerr());
      }
      f.stack.push(*v);
      return Step::Next;
    }
    auto r = host.get_item(obj, key);
    release(key);
    release(obj);
    return push_result(vm, std::move(r));
  }
  py::Owned step = pop_object(f);
  py::Owned stop = step ? pop_object(f) : py::Owned();
  py::Owned start = stop ? pop_object(f) : py::Owned();
  Value obj = f.stack.pop();
  if (!start) {
    release(obj);
    return fail(vm, vm_error_from_pyerr());
  }
  py::Owned slice = py::Owned::steal(PySlice_New(start.get(), stop.get(), step.get()));
  std::expected<Value, PyError> key = slice ? Value::from_py(slice.get()) : std::unexpected(PyError::fetch());
  if (!key) {
    release(obj);
    std::move(key.error()).restore();
    return fail(vm, vm_error_from_pyerr());
  }
  auto r = host.get_item(obj, *key);
  release(*key);
  release(obj);
  return push_result(vm, std::move(r));
}

Step op_set_item(VMState& vm, VMHost& host) {
  Frame& f = vm.current();
  Value value = f.stack.pop();
  Value key = f.stack.pop();
  Value obj = f.stack.pop();
  Py_ssize_t index;
  if (PyObject* list = indexed_sequence(obj, key, false, index)) {
    PyObject* item = value.to_py();
    release(value);
    if (item) {
      PyObject* old = PyList_GET_ITEM(list, index);
      PyList_SET_ITEM(list, index, item);
      Py_DECREF(old);
    }
    release(obj);  // last: it may hold the list's only count
    if (!item) return fail(vm, vm_error_from_pyerr());
    return Step::Next;
  }
  if (obj.is(ValueTag::Object)) {
    // A plain dict: stored into here, as the host would, without its
    // general conversions.
    LockedRef dict = LockedRef::steal(obj.to_py());
    if (dict && PyDict_CheckExact(dict.get())) {
      LockedRef k = LockedRef::steal(key.to_py());
      LockedRef v = k ? LockedRef::steal(value.to_py()) : LockedRef();
      bool ok = v && PyDict_SetItem(dict.get(), k.get(), v.get()) == 0;
      release(value);
      release(key);
      release(obj);
      if (!ok) return fail(vm, vm_error_from_pyerr());
      return Step::Next;
    }
    if (!dict) PyErr_Clear();
  }
  auto r = host.set_item(obj, key, value);
  release(value);
  release(key);
  release(obj);
  if (!r) return fail(vm, std::move(r.error()));
  return Step::Next;
}

Step op_broadcast(VMState& vm, VMHost& host, uint32_t arg) {
  Frame& f = vm.current();
  if (arg & (bytecode::BROADCAST_ND_RECURSION | bytecode::BROADCAST_ND_MAP)) {
    py::Owned fn = pop_object(f);
    py::Owned target = pop_object(f);
    if (!fn || !target) return fail(vm, vm_error_from_pyerr());
    bool recursion = (arg & bytecode::BROADCAST_ND_RECURSION) != 0;
    // A scalar target gets the operation once, as with every other broadcast
    // form; this is also what a nested `.[.[~~ f]]` meets at the leaves.
    PyObject* t = target.get();
    if (!Py_TYPE(t)->tp_iter && !PySequence_Check(t))
      return push_object(vm, recursion ? host.nd_recursion(t, fn.get()) : host.nd_map(t, fn.get()));
    auto r = recursion ? host.nd_recursion_each(t, fn.get()) : host.nd_map_each(t, fn.get());
    return push_object(vm, std::move(r));
  }
  py::Owned operand;
  if (arg & bytecode::BROADCAST_HAS_OPERAND) {
    operand = pop_object(f);
    if (!operand) return fail(vm, vm_error_from_pyerr());
  }
  py::Owned op = pop_object(f);
  py::Owned target = op ? pop_object(f) : py::Owned();
  if (!op || !target) return fail(vm, vm_error_from_pyerr());
  return push_object(vm, host.broadcast(target.get(), op.get(), operand.get(), (arg & bytecode::BROADCAST_FILTER) != 0));
}

Step op_nd(VMState& vm, VMHost& host, uint8_t op, uint32_t arg) {
  Frame& f = vm.current();
  using Op = bytecode::VmOpcode;
  if (Op(op) == Op::NdEmptyTopos) {
    if (!vm.empty_topos) {
      py::Owned mod = py::Owned::steal(PyImport_ImportModule("ombrel.nd"));
      py::Owned cls = mod ? py::Owned::steal(PyObject_GetAttrString(mod.get(), "NDTopos")) : py::Owned();
      py::Owned marker = cls ? py::Owned::steal(PyObject_CallMethod(cls.get(), "instance", nullptr)) : py::Owned();
      if (!marker) return fail(vm, runtime_error_from_pyerr());
      vm.empty_topos = std::move(marker);
    }
    return push_object(vm, vm.empty_topos, true);
  }
  if (Op(op) == Op::NdMap && arg != 0) return Step::Next;  // the declaration leaves the function in place
  if (arg != 0) {
    // The declaration form of ND recursion wraps the function for later
    // calls: on the context's scheduler when there is a context, else on
    // this thread.
    py::Owned fn = pop_object(f);
    if (!fn) return fail(vm, runtime_error_from_pyerr());
    const py::Owned& context = host.context_slot();
    auto decl = context ? nd_declaration(fn.get(), context.get()) : nd_vm_decl(fn.get(), true);
    if (!decl) return fail(vm, runtime_error_from_pyerr());
    return push_object(vm, std::move(*decl), true);
  }
  py::Owned fn = pop_object(f);
  py::Owned seed = fn ? pop_object(f) : py::Owned();
  if (!fn || !seed) return fail(vm, runtime_error_from_pyerr());
  auto r = Op(op) == Op::NdRecursion ? host.nd_recursion(seed.get(), fn.get()) : host.nd_map(seed.get(), fn.get());
  return push_object(vm, std::move(r), true);
}

Step op_globals(VMState& vm, VMHost& host, bool locals) {
  Frame& f = vm.current();
  py::Owned dict = py::Owned::steal(PyDict_New());
  if (!dict) return fail(vm, runtime_error_from_pyerr());
  bool module_level = !locals || !f.code || f.code->name.empty() || f.code->name == "<module>";
  if (module_level) {
    if (!fill_from_exports(vm, dict.get())) return fail(vm, runtime_error_from_pyerr());
    if (auto r = host.merge_globals_into(dict.get()); !r) return fail(vm, std::move(r.error()));
  } else {
    const CodeObject& c = *f.code;
    for (size_t slot = 0; slot < c.varnames.size() && slot < f.locals.size(); ++slot) {
      if (f.locals[slot].is_unset()) continue;
      py::Owned o = py::Owned::steal(f.locals[slot].to_py());
      if (!o || PyDict_SetItemString(dict.get(), c.varnames[slot].c_str(), o.get()) < 0)
        return fail(vm, runtime_error_from_pyerr());
    }
    if (f.closure && !f.closure->copy_into_dict(dict.get())) return fail(vm, runtime_error_from_pyerr());
  }
  return push_object(vm, std::move(dict), true);
}

std::string struct_attribute_error(const StructType& type, std::string_view name) {
  std::vector<std::string> candidates;
  for (const auto& f : type.fields) candidates.push_back(f.name);
  for (const auto& [m, fn] : type.methods) candidates.push_back(m);
  for (const auto& [m, fn] : type.static_methods) candidates.push_back(m);
  std::string text = fmt::format("'{}' has no attribute '{}'", type.name, name);
  if (auto s = format_suggestions(suggest_names(name, candidates, 1, 0.6))) text += ". " + *s;
  return text;
}

}  // namespace ombrel
