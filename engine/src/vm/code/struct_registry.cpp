#include "engine/src/vm/code/struct_registry.hpp"

#include <algorithm>
#include <new>

#include <fmt/format.h>

#include "engine/src/binding/entry.hpp"
#include "engine/src/value/object_table.hpp"
#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/code/native_scope.hpp"
#include "vm/src/value/internal_fault.hpp"
#include "vm/src/value/thread_tables.hpp"

namespace ombrel {

// Defined here rather than beside the rest of `Value`: a struct handle's
// count lives in this thread's registry, which the value word cannot see.
void Value::incref_handle() const {
  if (is(ValueTag::Object)) {
    ObjectTable::instance().incref(handle());
  } else if (StructRegistry* structs = current_tables().structs) {
    structs->incref(handle());
  }
}

StructRegistry* StructHandle::usable() const {
  if (!link) return nullptr;
  StructRegistry* r = link->resolve();
  if (!r) return nullptr;
  const RegistryLink* own = r->link().get();
  if (own->thread != std::this_thread::get_id() && !py::works_for(own->owner)) return nullptr;
  return r;
}

StructRegistry::StructRegistry() : link_(RegistryLinkRef::make()) {
  link_->registry = this;
  link_->thread = std::this_thread::get_id();
  link_->owner = py::current_thread_id();
}

void StructRegistry::watch(const std::shared_ptr<Globals>& globals) {
  for (const auto& w : watched_globals_)
    if (w.lock() == globals) return;
  watched_globals_.push_back(globals);
}

void StructRegistry::watch(const std::shared_ptr<NativeScope>& scope) {
  // A scope made in a loop is watched once, and the list keeps no more
  // than twice the live ones.
  if (scope->watched_by == this) return;
  scope->watched_by = this;
  if (watched_scopes_.size() >= prune_watched_at_) {
    std::erase_if(watched_scopes_, [](const std::weak_ptr<NativeScope>& w) { return w.expired(); });
    prune_watched_at_ = std::max<size_t>(64, 2 * watched_scopes_.size());
  }
  watched_scopes_.push_back(scope);
}

StructRegistry::Watched StructRegistry::take_watched() {
  Watched out;
  for (auto& w : std::exchange(watched_globals_, {}))
    if (auto g = w.lock()) out.globals.push_back(std::move(g));
  for (auto& w : std::exchange(watched_scopes_, {}))
    if (auto s = w.lock()) out.scopes.push_back(std::move(s));
  return out;
}

StructRegistry::~StructRegistry() {
  link_->registry = nullptr;
  if (current_tables().structs == this) current_tables().structs = nullptr;
  // Storage only: no program code runs, and counted field values are the
  // only references the instances hold.
  for (size_t i = 0; i < slots_.size(); ++i)
    if (StructInstance& s = slots_[i]; s.live)
      for (Value v : s.fields)
        if (!v.is(ValueTag::Struct)) v.decref();
  for (auto& t : types_)
    if (t)
      for (auto& f : t->fields) f.default_value.decref();
}

void StructRegistry::slot_fault(uint32_t slot, const char* dead_text) const {
  if (slot >= slots_.size())
    internal_fault("StructRegistry: slot " + std::to_string(slot) + " out of range (" +
                   std::to_string(slots_.size()) + " slots)");
  internal_fault(dead_text);
}

namespace {
// Values still to release, last in first out: a few inline, the rest (long
// chains of instances) on the heap rather than the C stack.
class ReleaseWork {
 public:
  bool empty() const { return n_ == 0 && more_.empty(); }
  void push(Value v) {
    if (n_ < INLINE && more_.empty()) inline_[n_++] = v.bits();
    else more_.push_back(v);
  }
  Value pop() {
    if (more_.empty()) return Value::from_bits(inline_[--n_]);
    Value v = more_.back();
    more_.pop_back();
    return v;
  }

 private:
  static constexpr size_t INLINE = 32;
  uint64_t inline_[INLINE];  // words, so that nothing is stored up front
  size_t n_ = 0;
  std::vector<Value> more_;
};
}  // namespace

void StructRegistry::free_and_release(uint32_t slot) {
  ReleaseWork work;
  // The fields in reverse, so that they come off the list in order, each
  // instance's own before its outer one's next. The slot is free before any
  // of them goes.
  auto take = [&](uint32_t s) {
    StructInstance& inst = slots_[s];
    // Numbers, None and the like hold nothing: only what holds a count
    // goes on the list.
    for (size_t i = inst.fields.size(); i-- > 0;)
      if (Value v = inst.fields[i]; holds_count(v.bits())) work.push(v);
    inst.fields.clear();
    inst.live = false;
    inst.hashed = false;
    free_.push_back(s);
    count_instance(inst.type_id, false);
  };
  take(slot);
  while (!work.empty()) {
    Value v = work.pop();
    if (!v.is(ValueTag::Struct)) {
      v.decref();  // may run Python code that re-enters this registry
      continue;
    }
    StructInstance& s = slot_at(v.handle(), "StructRegistry: dead handle on decref");
    if (s.count.fetch_sub(1, std::memory_order_acq_rel) == 1) take(v.handle());
  }
}

void StructRegistry::release_value(Value v) {
  if (v.is(ValueTag::Struct)) release(v.handle());
  else v.decref();
}

void StructRegistry::take_value(Value v) {
  if (v.is(ValueTag::Struct)) incref(v.handle());
  else v.incref();
}

py::Owned fresh_default(PyObject* value) {
  if (PyList_CheckExact(value)) return py::Owned::steal(PyList_GetSlice(value, 0, PyList_GET_SIZE(value)));
  if (PyDict_CheckExact(value)) return py::Owned::steal(PyDict_Copy(value));
  if (PySet_CheckExact(value)) return py::Owned::steal(PySet_New(value));
  return py::Owned::borrow(value);
}

namespace {

bool is_copied_container(PyObject* o) { return PyList_CheckExact(o) || PyDict_CheckExact(o) || PySet_CheckExact(o); }

}  // namespace

Value StructRegistry::take_default(const StructType& t, size_t i) {
  Value d = t.fields[i].default_value;
  if (t.copies_defaults && d.is(ValueTag::Object)) [[unlikely]] {
    PyGILState_STATE gil = PyGILState_Ensure();
    Value made = d;
    if (PyObject* o = ObjectTable::instance().get(d.handle())) {
      if (is_copied_container(o)) {
        py::Owned copy = fresh_default(o);
        // Copying a plain container fails only when memory runs out; the
        // instance then shares the stored default rather than losing it.
        if (copy) made = Value::object(ObjectTable::instance().insert(copy.release()));
        else PyErr_Clear();
      }
      Py_DECREF(o);
    }
    if (made.bits() == d.bits()) take_value(d);
    PyGILState_Release(gil);
    return made;
  }
  take_value(d);
  return d;
}

void FieldWords::grow(size_t n) {
  if (n > UINT32_MAX) throw std::bad_alloc();
  size_t cap = std::max<size_t>(n, std::min<size_t>(UINT32_MAX, capacity() * 2));
  auto* block = new (::operator new(sizeof(Block) + cap * sizeof(Value))) Block{cap};
  std::copy(data_, data_ + size_, block->words());
  if (data_ != inline_) ::operator delete(block_of(data_));
  data_ = block->words();
}

StructInstance& StructRegistry::take_slot(uint32_t type_id, bool hashed, uint32_t& slot) {
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
    if (slot >= slots_.size()) internal_fault("StructRegistry: free slot " + std::to_string(slot) + " out of range");
  } else {
    // Room for every slot on the free list is taken here, where a failure
    // is the program's MemoryError: freeing instances never allocates, and
    // it runs in destructors, often when memory has just run out.
    if (free_.capacity() <= slots_.size()) free_.reserve(std::max<size_t>(64, 2 * slots_.size() + 1));
    slot = uint32_t(slots_.size());
    slots_.emplace_back();
  }
  StructInstance& s = slots_[slot];
  s.type_id = type_id;
  s.type_uid = type_id < types_.size() && types_[type_id] ? types_[type_id]->uid : 0;
  s.count.store(1, std::memory_order_relaxed);
  s.hashed = hashed;
  s.live = true;
  count_instance(type_id, true);
  return s;
}

uint32_t StructRegistry::alloc_instance(std::vector<Value> fields, uint32_t type_id, bool hashed) {
  uint32_t slot;
  take_slot(type_id, hashed, slot).fields = std::move(fields);
  return slot;
}

uint32_t StructRegistry::alloc_instance_from(const Value* args, size_t n, uint32_t type_id) {
  uint32_t slot;
  StructInstance& s = take_slot(type_id, false, slot);
  const StructType& t = *types_[type_id];
  s.fields.assign(args, args + n);
  for (size_t i = n; i < t.fields.size(); ++i) s.fields.push_back(take_default(t, i));
  return slot;
}

uint32_t StructRegistry::add_type(StructType type) {
  static std::atomic<uint64_t> next_uid{1};
  uint32_t id;
  if (!free_types_.empty()) {
    id = free_types_.back();
    free_types_.pop_back();
  } else {
    id = uint32_t(types_.size());
    types_.emplace_back();
  }
  type.type_id = id;
  type.uid = next_uid.fetch_add(1, std::memory_order_relaxed);
  type.instances = 0;
  if (auto it = type.methods.find("init"); it != type.methods.end()) type.init = it->second.get();
  for (size_t i = 0; i < OP_METHOD_COUNT; ++i)
    if (auto it = type.methods.find(OP_METHOD_NAMES[i]); it != type.methods.end()) type.op_methods[i] = it->second.get();
  std::vector<std::string> names;
  for (const auto& f : type.fields) names.push_back(f.name);
  for (size_t i = 0; i < type.fields.size(); ++i)
    if (!type.fields[i].has_default) type.required_end = i + 1;
  type.copies_defaults = false;
  for (const auto& f : type.fields) {
    if (!f.has_default || !f.default_value.is(ValueTag::Object)) continue;
    PyObject* o = ObjectTable::instance().get(f.default_value.handle());
    if (o && is_copied_container(o)) type.copies_defaults = true;
    Py_XDECREF(o);
  }
  type.proxy_shape = CountedRef<const ProxyShape>::make(
      type.name, std::make_shared<const std::vector<std::string>>(std::move(names)),
      std::make_shared<const MethodMap<py::Owned>>(type.methods),
      std::make_shared<const MethodMap<py::Owned>>(type.static_methods));
  auto [newest, added] = newest_.try_emplace(type.name, id);
  if (!added) retired_.push_back(std::exchange(newest->second, id));
  types_[id] = std::make_unique<StructType>(std::move(type));
  return id;
}

const StructType* StructRegistry::find_type(std::string_view name) const {
  auto it = newest_.find(name);
  return it == newest_.end() ? nullptr : types_[it->second].get();
}

void StructRegistry::bind_type_object(PyObject* object, uint32_t type_id) {
  StructType* t = type_id < types_.size() ? types_[type_id].get() : nullptr;
  if (!t) internal_fault("StructRegistry: binding an object to struct type #" + std::to_string(type_id));
  if (t->object) type_objects_.erase(t->object.get());
  t->object = py::Owned::borrow(object);
  t->proxy_class = nullptr;
  type_objects_[object] = type_id;
}

void StructRegistry::collect_types() {
  if (collecting_types_ || retired_.empty()) return;
  collecting_types_ = true;
  std::vector<std::unique_ptr<StructType>> dead;
  std::erase_if(retired_, [&](uint32_t id) {
    StructType& t = *types_[id];
    if (t.instances || (t.object && Py_REFCNT(t.object.get()) > 1)) return false;
    if (t.object) type_objects_.erase(t.object.get());
    dead.push_back(std::move(types_[id]));
    free_types_.push_back(id);
    return true;
  });
  collect_types_at_ = std::max<size_t>(16, 2 * retired_.size());
  // Let go only once the tables are consistent: defaults and methods can
  // hold anything, and their release can run code that comes back here.
  for (auto& t : dead)
    for (auto& f : t->fields) release_value(f.default_value);
  dead.clear();
  collecting_types_ = false;
}

bool StructRegistry::incref_tls(uint32_t slot, bool hashed) {
  StructRegistry* r = current_tables().structs;
  return r && r->incref_live(slot, hashed);
}

std::expected<void, VmError> check_instantiable(const StructRegistry& registry, uint32_t type_id) {
  const StructType* t = registry.type(type_id);
  if (!t) internal_fault("struct type #" + std::to_string(type_id) + " out of range");
  if (t->abstract_methods.empty()) return {};
  std::vector<std::string> names;
  for (const AbstractMethod& m : t->abstract_methods) names.push_back(m.name);
  return std::unexpected(VmError::with_message(
      VmError::Kind::RuntimeError,
      fmt::format("cannot instantiate abstract struct '{}' (unimplemented: {})", t->name, sorted_quoted_names(names))));
}

namespace {

std::unexpected<VmError> type_error(std::string text) {
  return std::unexpected(VmError::with_message(VmError::Kind::TypeError, std::move(text)));
}

// Counts every value of a finished field list.
std::vector<Value> counted(const StructRegistry& registry, std::vector<Value> values) {
  auto& r = const_cast<StructRegistry&>(registry);
  for (Value v : values) r.take_value(v);
  return values;
}

}  // namespace

namespace {

std::expected<void, VmError> check_positional(const StructRegistry& registry, uint32_t type_id, size_t given) {
  if (auto ok = check_instantiable(registry, type_id); !ok) return ok;
  const StructType& t = *registry.type(type_id);
  size_t required = std::count_if(t.fields.begin(), t.fields.end(), [](const auto& f) { return !f.has_default; });
  if (given < required)
    return type_error(fmt::format("{}() missing {} required argument(s)", t.name, required - given));
  if (given > t.fields.size())
    return type_error(fmt::format("{}() takes {} argument(s) but {} were given", t.name, t.fields.size(), given));
  // Inherited and trait fields can put a field without a default after
  // fields with one; the arguments do not reach it, and it must not be nil.
  for (size_t i = given; i < t.fields.size(); ++i)
    if (!t.fields[i].has_default)
      return type_error(fmt::format("{}() missing required argument: '{}'", t.name, t.fields[i].name));
  return {};
}

}  // namespace

std::expected<std::vector<Value>, VmError> struct_fields_positional(const StructRegistry& registry, uint32_t type_id,
                                                                    std::span<const Value> args) {
  if (auto ok = check_positional(registry, type_id, args.size()); !ok) return std::unexpected(ok.error());
  const StructType& t = *registry.type(type_id);
  std::vector<Value> values = counted(registry, std::vector<Value>(args.begin(), args.end()));
  auto& r = const_cast<StructRegistry&>(registry);
  for (size_t i = args.size(); i < t.fields.size(); ++i) values.push_back(r.take_default(t, i));
  return values;
}

std::expected<void, VmError> take_positional_fields(StructRegistry& registry, uint32_t type_id,
                                                    std::vector<Value>& args) {
  const StructType* type = registry.type(type_id);
  bool fits = type && type->abstract_methods.empty() && args.size() >= type->required_end &&
              args.size() <= type->fields.size();
  if (!fits) [[unlikely]]
    if (auto ok = check_positional(registry, type_id, args.size()); !ok) return ok;
  const StructType& t = *type;
  for (size_t i = args.size(); i < t.fields.size(); ++i) args.push_back(registry.take_default(t, i));
  return {};
}

std::expected<std::vector<Value>, VmError> struct_fields_keyword(
    const StructRegistry& registry, uint32_t type_id, std::span<const Value> args,
    std::span<const std::pair<std::string_view, Value>> kwargs) {
  if (auto ok = check_instantiable(registry, type_id); !ok) return std::unexpected(ok.error());
  const StructType& t = *registry.type(type_id);
  if (args.size() > t.fields.size())
    return type_error(fmt::format("{}() takes {} argument(s) but {} were given", t.name, t.fields.size(), args.size()));
  std::vector<Value> values;
  std::vector<bool> given(t.fields.size(), false);
  for (const auto& f : t.fields) values.push_back(f.default_value);
  std::copy(args.begin(), args.end(), values.begin());
  std::fill_n(given.begin(), args.size(), true);
  for (const auto& [name, value] : kwargs) {
    auto it = std::find_if(t.fields.begin(), t.fields.end(), [&](const auto& f) { return f.name == name; });
    if (it == t.fields.end()) return type_error(fmt::format("{}() got an unexpected keyword argument '{}'", t.name, name));
    // A field given twice would drop one of its values without a word.
    if (given[size_t(it - t.fields.begin())])
      return type_error(fmt::format("{}() got multiple values for argument '{}'", t.name, name));
    values[size_t(it - t.fields.begin())] = value;
    given[size_t(it - t.fields.begin())] = true;
  }
  // A field is missing when nothing gave it: None given is a value.
  for (size_t i = args.size(); i < t.fields.size(); ++i)
    if (!t.fields[i].has_default && !given[i])
      return type_error(fmt::format("{}() missing required argument: '{}'", t.name, t.fields[i].name));
  auto& r = const_cast<StructRegistry&>(registry);
  for (size_t i = 0; i < values.size(); ++i) {
    if (given[i]) r.take_value(values[i]);
    else values[i] = r.take_default(t, i);
  }
  return values;
}

std::optional<OperatorMethod> find_operator_method(const StructRegistry& registry, OperandSide side, Value left,
                                                   Value right, OpMethod method, bool (*is_vm_function)(PyObject*)) {
  Value self = side == OperandSide::Right ? right : left;
  if (!self.is(ValueTag::Struct)) return std::nullopt;
  const StructInstance* inst = registry.instance(self.handle());
  if (!inst) return std::nullopt;
  const StructType* t = registry.type(inst->type_id);
  if (!t) return std::nullopt;
  PyObject* fn = t->op_methods[size_t(method)];
  if (!fn || !is_vm_function(fn)) return std::nullopt;
  StructType::OpCallee* callee = &t->op_callees[size_t(method)];
  switch (side) {
    case OperandSide::Left: return OperatorMethod{fn, callee, {left, right}, 2};
    case OperandSide::Right: return OperatorMethod{fn, callee, {right, left}, 2};
    case OperandSide::Unary: return OperatorMethod{fn, callee, {left, Value()}, 1};
  }
  return std::nullopt;
}

}  // namespace ombrel

// The test-only modules carry their own copy of the engine; this function,
// which the extension keeps (unexported) for them to find in its symbol
// table, shows them the slots and live instances of the struct registry
// active on the calling thread (zeros without one).
extern "C" [[gnu::used, gnu::noinline]] void ombrel_struct_slot_stats(std::size_t out[2]) {
  out[0] = out[1] = 0;
  const ombrel::StructRegistry* r = ombrel::current_tables().structs;
  if (!r) return;
  out[0] = r->slot_count();
  for (uint32_t i = 0; i < r->slot_count(); ++i) out[1] += r->instance(i) != nullptr;
}
