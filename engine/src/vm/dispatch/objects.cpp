// Attributes and items: the instructions that read and write them, on
// struct instances directly and on everything else through the host.
#include <Python.h>

#include <fmt/format.h>

#include "engine/src/value/module_namespace.hpp"
#include "engine/src/vm/objects/hash_lookup.hpp"
#include "engine/src/value/object_table.hpp"
#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/dispatch/host_objects.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/code/native_scope.hpp"
#include "engine/src/vm/host/globals_proxy.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "tools/src/suggest/suggest.hpp"

namespace ombrel {

namespace {

Step fail(VMState& vm, VmError&& e) {
  vm.fail(std::move(e));
  return Step::Fail;
}

Step push_result(VMState& vm, HostResult<Value>&& r) {
  if (!r) return fail(vm, std::move(r.error()));
  vm.current().stack.push(*r);
  return Step::Next;
}

}  // namespace

uint32_t struct_field_index(const StructRegistry& registry, const StructInstance& inst, const CodeObject& code,
                            uint32_t index) {
  FieldCache& cache = code.field_cache(index);
  if (cache.type_uid != inst.type_uid) {
    // The type met before (its way takes the cache's place), else the
    // type's field of that name, found once.
    FieldWays& w = code.field_ways(index);
    size_t way = 0;
    while (way < FieldWays::WAYS && w.ways[way].type_uid != inst.type_uid) ++way;
    FieldCache found;
    if (way < FieldWays::WAYS) {
      found = w.ways[way];
    } else {
      const StructType* t = registry.type(inst.type_id);
      if (!t) return FieldCache::NO_FIELD;
      found = {t->uid, FieldCache::NO_FIELD};
      for (size_t i = 0; i < t->fields.size(); ++i)
        if (t->fields[i].name == code.names[index]) {
          found.index = uint32_t(i);
          break;
        }
      way = w.next;
      w.next = uint8_t((way + 1) % FieldWays::WAYS);
    }
    if (cache.type_uid) w.ways[way] = cache;
    else w.ways[way] = {};
    cache = found;
  }
  return cache.index < inst.fields.size() ? cache.index : FieldCache::NO_FIELD;
}

// The field position of name `index` of the running code in a live struct
// instance, or none; the code remembers it per type.
static std::optional<size_t> cached_struct_field(VMState& vm, Value obj, const CodeObject& code, uint32_t index) {
  if (!obj.is(ValueTag::Struct)) return std::nullopt;
  const StructInstance* inst = vm.structs->instance(obj.handle());
  if (!inst) return std::nullopt;
  uint32_t i = struct_field_index(*vm.structs, *inst, code, index);
  if (i == FieldCache::NO_FIELD) return std::nullopt;
  return i;
}

// Attribute `index` of the running code read from a module namespace
// (`math.sqrt`), with a count for the reader; the code keeps the answer
// with the namespace it came from, so the next read through the same name
// and namespace is a comparison. None for any other object, a name the
// namespace lacks (the host reports it) or a value the cache does not keep.
std::optional<Value> module_attribute(Value obj, const CodeObject& code, uint32_t index) {
  PyObject* o = ObjectTable::instance().peek(obj.handle());
  ModuleAttrCache& cache = code.module_attr_cache(index);
  // Words of the running module's own tables (its instances and functions)
  // convert through the host; every other word reads as it stands.
  auto plain = [](Value v) { return !v.is(ValueTag::Struct) && !v.is(ValueTag::Function); };
  if (o && o == cache.module) [[likely]] {
    if (!cache.globals) {
      retain(cache.value);
      return cache.value;
    }
    if (cache.globals->stamp() == cache.globals_stamp && plain(*cache.entry)) [[likely]] {
      retain(*cache.entry);
      return *cache.entry;
    }
  }
  PyObject* name = o ? code.py_name(index) : nullptr;
  if (!name) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (const LiveVariables* live = module_namespace_live(o, code.names[index], name)) {
    const auto* module = dynamic_cast<const ModuleGlobals*>(live);
    if (!module) return std::nullopt;
    const Globals& globals = *module->globals.get();
    EntryHint hint;
    if (!globals.find_entry(code.names[index], hint)) return std::nullopt;
    const Value* entry = globals.at(hint);
    if (!entry || !plain(*entry)) return std::nullopt;
    Value held = std::exchange(cache.held, obj), old = std::exchange(cache.value, Value::nil());
    retain(obj);
    cache.module = o;
    cache.globals = &globals;
    cache.globals_stamp = globals.stamp();
    cache.entry = entry;
    release(held);
    release(old);
    retain(*entry);
    return *entry;
  }
  PyObject* entry = module_namespace_entry(o, code.names[index], name);
  if (!entry) return std::nullopt;
  auto v = Value::from_py(entry);
  if (!v) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Struct, function and plugin words count in tables of their own: those
  // are read afresh each time.
  if (v->is(ValueTag::Object) || v->is_double() || v->is(ValueTag::Int) || v->is(ValueTag::Bool) ||
      v->is(ValueTag::Nil)) {
    Value held = std::exchange(cache.held, obj), old = std::exchange(cache.value, *v);
    retain(obj);
    retain(*v);
    cache.module = o;
    cache.globals = nullptr;
    release(held);
    release(old);
  }
  return *v;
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
  if (obj.is(ValueTag::Object)) {
    if (auto v = module_attribute(obj, *f.code, arg)) {
      f.stack.push(*v);
      release(obj);
      return Step::Next;
    }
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
  // Lent by the operand, whose count keeps it alive.
  PyObject* o = ObjectTable::instance().peek(obj.handle());
  if (!o) return nullptr;
  Py_ssize_t size;
  if (PyList_CheckExact(o)) size = PyList_GET_SIZE(o);
  else if (tuples && PyTuple_CheckExact(o)) size = PyTuple_GET_SIZE(o);
  else return nullptr;
  int64_t i = key.as_int();
  if (i < 0) i += size;
  if (i < 0 || i >= size) return nullptr;
  index = Py_ssize_t(i);
  return o;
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
    std::optional<HashLookupScope> lookup;
    if (key.is(ValueTag::Struct)) lookup.emplace();
    auto r = host.get_item(obj, key);
    lookup.reset();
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

Step op_missing_key(VMState& vm) {
  Frame& f = vm.current();
  Value key = f.stack.pop();
  Value obj = f.stack.pop();
  // The key as the host's lookup takes it: its object, or the number,
  // boolean or nil made one.
  py::Owned k = py::Owned::steal(key.is(ValueTag::Object) ? Py_NewRef(ObjectTable::instance().peek(key.handle()))
                                                          : key.to_py());
  VmError error = k ? missing_key_error(k.get()) : vm_error_from_pyerr();
  k.reset_attached();
  release(key);
  release(obj);
  return fail(vm, std::move(error));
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
    // general conversions. The operands' words keep their objects alive.
    ObjectTable& table = ObjectTable::instance();
    PyObject* dict = table.peek(obj.handle());
    if (PyDict_CheckExact(dict)) {
      LockedRef k = LockedRef::steal(key.is(ValueTag::Object) ? Py_NewRef(table.peek(key.handle())) : key.to_py());
      LockedRef v = k ? LockedRef::steal(value.to_py()) : LockedRef();
      std::optional<VmError> error;
      if (!v || PyDict_SetItem(dict, k.get(), v.get()) < 0) error = vm_error_from_pyerr();  // before releases run code
      k = LockedRef();
      v = LockedRef();
      release(value);
      release(key);
      release(obj);
      if (error) return fail(vm, std::move(*error));
      return Step::Next;
    }
  }
  auto r = host.set_item(obj, key, value);
  release(value);
  release(key);
  release(obj);
  if (!r) return fail(vm, std::move(r.error()));
  return Step::Next;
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
