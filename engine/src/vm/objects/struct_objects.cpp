// `OmbrelStruct`: attribute access, operator slots, equality, hashing and
// text of struct instances in Python.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/entry.hpp"
#include "engine/src/binding/slots.hpp"
#include "core/src/support/siphash.hpp"
#include "engine/src/value/object_table.hpp"
#include "engine/src/vm/code/globals.hpp"
#include "engine/src/vm/code/native_scope.hpp"
#include "engine/src/vm/objects/enum_objects.hpp"
#include "engine/src/vm/objects/methods.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"
#include "tools/src/suggest/suggest.hpp"
#include "vm/src/value/thread_tables.hpp"

namespace ombrel {

using py::Owned;
using Proxy = OmbrelStructType;

// --- slot references ------------------------------------------------------------

StructRegistry* SlotRef::in_active() const {
  StructRegistry* r = h_.usable();
  return r && r == current_tables().structs ? r : nullptr;
}

SlotRef SlotRef::share() const {
  StructRegistry* r = h_.usable();
  if (!r || !r->instance(h_.slot)) return {};
  r->incref(h_.slot);
  return SlotRef(h_);
}

namespace {
// The lists of proxies of the links (RegistryLink::listed), changed from any
// thread (a proxy dies where Python drops it) under this lock; a link
// outlives its list, since the proxies listed hold it. It is held for a few
// pointer writes, and nearly always by the one thread holding the
// interpreter lock: a spin costs a fraction of a mutex, taken twice a proxy.
class ListedLock {
 public:
  void lock() noexcept {
    while (flag_.test_and_set(std::memory_order_acquire))
      while (flag_.test(std::memory_order_relaxed)) __builtin_ia32_pause();
  }
  void unlock() noexcept { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_;
};
ListedLock listed_mutex;

// The listed ref of a proxy: the one its record holds.
SlotRef& listed_ref(PyObject* proxy) { return Proxy::record(proxy).registry_handle; }
}  // namespace

SlotRef::SlotRef(SlotRef&& o) noexcept {
  o.unlist();
  h_ = std::exchange(o.h_, {});
}

SlotRef& SlotRef::operator=(SlotRef&& o) noexcept {
  if (this != &o) {
    reset();
    o.unlist();
    h_ = std::exchange(o.h_, {});
  }
  return *this;
}

void SlotRef::note_owner(PyObject* proxy) {
  if (!h_.link) return;
  std::lock_guard lock(listed_mutex);
  listed_ = true;
  prev_ = nullptr;
  next_ = h_.link->listed;
  if (next_) listed_ref(next_).prev_ = proxy;
  h_.link->listed = proxy;
}

void SlotRef::unlist() {
  if (!listed_) return;
  if (h_.link) {
    std::lock_guard lock(listed_mutex);
    if (prev_) listed_ref(prev_).next_ = next_;
    else h_.link->listed = next_;
    if (next_) listed_ref(next_).prev_ = prev_;
  }
  prev_ = next_ = nullptr;
  listed_ = false;
}

std::vector<PyObject*> SlotRef::listed(const RegistryLink& link) {
  std::vector<PyObject*> out;
  std::lock_guard lock(listed_mutex);
  for (PyObject* p = link.listed; p; p = listed_ref(p).next_) out.push_back(p);
  return out;
}

void SlotRef::abandon() {
  unlist();
  h_ = {};
}

void SlotRef::reset() {
  unlist();
  StructHandle h = std::exchange(h_, {});
  StructRegistry* r = h.usable();
  // A slot that is no longer live was given back some other way; a
  // destructor must not fault over it.
  if (r && r->instance(h.slot)) r->release(h.slot);
}

OwnedValues::OwnedValues(std::vector<Owned>&& values) {
  if (values.empty()) return;
  void* raw = ::operator new(sizeof(Block) + values.size() * sizeof(Owned));
  Block* b = new (raw) Block{values.size()};
  for (size_t i = 0; i < values.size(); ++i) new (&b->items()[i]) Owned(std::move(values[i]));
  block_ = b;
}

void OwnedValues::release(Block* b) noexcept {
  if (!b) return;
  for (size_t i = 0; i < b->size; ++i) b->items()[i].~Owned();
  ::operator delete(b);
}

SharedMethods share_methods(PyMethodMap map) { return std::make_shared<const PyMethodMap>(std::move(map)); }
SharedNames share_names(std::vector<std::string> names) {
  return std::make_shared<const std::vector<std::string>>(std::move(names));
}

namespace {

const PyMethodMap& empty_methods() {
  static const PyMethodMap m;
  return m;
}
const PyMethodMap& of(const SharedMethods& m) { return m ? *m : empty_methods(); }

PyObject* find_method(const SharedMethods& m, std::string_view name) {
  if (!m) return nullptr;
  auto it = m->find(name);
  return it == m->end() ? nullptr : it->second.get();
}

// Hash-lookup scopes open on this thread.
thread_local int lookup_scopes = 0;

// The live instance a proxy views.
struct LiveView {
  StructRegistry* registry;
  uint32_t slot;
  StructInstance& instance() const { return *registry->instance_mut(slot); }
};

// None for a proxy that holds its own values.
py::Result<std::optional<LiveView>> view_of(const OmbrelStructRecord& r) {
  if (!r.registry_handle) return std::optional<LiveView>{};
  // Read from any thread: a VM touches its instances holding the
  // interpreter lock, as every proxy operation does.
  const StructHandle& h = r.registry_handle.handle();
  StructRegistry* reg = h.link ? h.link->resolve() : nullptr;
  if (reg && reg->instance(h.slot)) return LiveView{reg, h.slot};
  return py::raise(PyExc_RuntimeError, fmt::format("the VM that owns this '{}' instance is gone", r.type_name()));
}

// A field word of `registry` as a Python object (new reference): a struct
// becomes a proxy of its own instance, so nothing deeper is visited.
PyObject* word_to_py(StructRegistry& registry, Value v) {
  if (!v.is(ValueTag::Struct)) return v.to_py();
  auto p = struct_instance_to_py(registry, v.handle());
  return p ? *p : nullptr;
}

// The thread's struct registry is `registry` while one lives: a proxy
// written into a field enters the instance's own registry.
class ActiveRegistry {
 public:
  explicit ActiveRegistry(StructRegistry* registry) : saved_(std::exchange(current_tables().structs, registry)) {}
  ~ActiveRegistry() { current_tables().structs = saved_; }
  ActiveRegistry(const ActiveRegistry&) = delete;
  ActiveRegistry& operator=(const ActiveRegistry&) = delete;

 private:
  StructRegistry* saved_;
};

// Whether two proxies view one instance.
bool same_instance(const OmbrelStructRecord& a, const OmbrelStructRecord& b) {
  if (!a.registry_handle || !b.registry_handle) return false;
  const StructHandle &x = a.registry_handle.handle(), &y = b.registry_handle.handle();
  return x.slot == y.slot && x.link && y.link && x.link->resolve() && x.link->resolve() == y.link->resolve();
}

// The method under `name` (new reference) or none, read under a shared
// borrow; the call happens after the borrow is given back.
py::Result<Owned> method_of(PyObject* self, std::string_view name) {
  if (!Proxy::acquire_shared(self)) return py::err();
  Proxy::Guard<false, false> g(self);
  return Owned::borrow(find_method(g->methods(), name));
}

std::string type_name_of(PyObject* self) {
  if (!Proxy::acquire_shared(self)) {
    PyErr_Clear();
    return {};
  }
  Proxy::Guard<false, false> g(self);
  return g->type_name();
}

// The method called with (self, other); NotImplemented when it is missing.
PyObject* call_operator(PyObject* self, std::string_view name, PyObject* other) {
  auto m = method_of(self, name);
  if (!m) return nullptr;
  if (!*m) return py::not_implemented();
  PyObject* args[] = {self, other};
  return PyObject_Vectorcall(m->get(), args, 2, nullptr);
}

// The type name and values of a proxy, or whether it views the same
// instance as `same_as`.
struct Snapshot {
  std::string type_name;
  std::vector<Owned> values;
  bool same = false;
};
py::Result<Snapshot> snapshot(PyObject* proxy, const OmbrelStructRecord* same_as = nullptr) {
  if (!Proxy::acquire_shared(proxy)) return py::err();
  Proxy::Guard<false, false> g(proxy);
  Snapshot out;
  if (same_as && same_instance(*g, *same_as)) {
    out.same = true;
    return out;
  }
  out.type_name = g->type_name();
  auto v = struct_field_values(*g);
  if (!v) return py::err();
  out.values = std::move(*v);
  return out;
}

// Fields compared after both borrows are given back: a nested instance
// compares through its own proxy, under Python's recursion limit, so a
// cyclic or very deep graph raises RecursionError.
PyObject* structural_eq_of(PyObject* self, PyObject* other) {
  if (self == other) Py_RETURN_TRUE;
  if (!Proxy::check(other)) Py_RETURN_FALSE;
  py::Result<Snapshot> a = snapshot(self);
  if (!a) return nullptr;
  py::Result<Snapshot> b;
  {
    if (!Proxy::acquire_shared(self)) return nullptr;
    Proxy::Guard<false, false> g(self);
    b = snapshot(other, &*g);
  }
  if (!b) return nullptr;
  if (b->same) Py_RETURN_TRUE;
  if (a->type_name != b->type_name || a->values.size() != b->values.size()) Py_RETURN_FALSE;
  if (Py_EnterRecursiveCall(" in comparison")) return nullptr;
  for (size_t i = 0; i < a->values.size(); ++i) {
    int eq = PyObject_RichCompareBool(a->values[i].get(), b->values[i].get(), Py_EQ);
    if (eq <= 0) {
      Py_LeaveRecursiveCall();
      if (eq < 0) return nullptr;
      Py_RETURN_FALSE;
    }
  }
  Py_LeaveRecursiveCall();
  Py_RETURN_TRUE;
}

// --- attributes -------------------------------------------------------------------

std::optional<std::string> suggestion(std::string_view name, std::vector<std::string> candidates) {
  return format_suggestions(suggest_names(name, std::span<const std::string>(candidates), 1, 0.6));
}

py::Result<std::string> attr_name(PyObject* name) { return py::noted(py::to_string(name), "name"); }

// --- the field fast paths ---------------------------------------------------------
//
// A field read or write by a plain ASCII name touches no borrow flag: the
// record is only checked to be free, and nothing between that check and the
// end of the access runs Python code (the replaced value is released last).
// They use no engine state either, so they skip the entry lock (a
// thread-local read costing a tenth of the access). Anything else (a pending
// deferred release, a borrowed record, another kind of name, no such field)
// takes the full path below.
static_assert(!Proxy::thread_bound, "the fast paths skip the thread check");

bool fast_entry(PyObject* self, PyObject* name, std::uintptr_t max_flag) {
  return PyUnicode_CheckExact(name) && PyUnicode_IS_COMPACT_ASCII(name) &&
         !py::detail::deferred_pending.load(std::memory_order_relaxed) &&
         Proxy::flag(self).load(std::memory_order_relaxed) <= max_flag;
}

std::string_view ascii_of(PyObject* name) {
  return {static_cast<const char*>(PyUnicode_DATA(name)), size_t(PyUnicode_GET_LENGTH(name))};
}

// The index of field `n`, or -1.
ptrdiff_t field_index(const OmbrelStructRecord& r, std::string_view n) {
  const auto& names = r.field_names();
  size_t count = r.registry_handle ? names.size() : std::min(names.size(), r.field_values.size());
  for (size_t i = 0; i < count; ++i)
    if (names[i] == n) return ptrdiff_t(i);
  return -1;
}

PyObject* own_attribute(const OmbrelStructRecord& r, PyObject* self, std::string_view n);

PyObject* proxy_getattr(PyObject* self, PyObject* name) noexcept {
  // Shared borrows may be held (EXCLUSIVE is the largest flag value).
  if (fast_entry(self, name, py::EXCLUSIVE - 1) && !_PyType_Lookup(Py_TYPE(self), name)) {
    const OmbrelStructRecord& r = Proxy::record(self);
    ptrdiff_t i = field_index(r, ascii_of(name));
    if (i >= 0 && !r.registry_handle) return r.field_values[size_t(i)].new_ref();
    if (i >= 0) {
      const StructHandle& h = r.registry_handle.handle();
      if (StructRegistry* reg = h.usable())
        if (const StructInstance* inst = reg->instance(h.slot); inst && size_t(i) < inst->fields.size())
          return word_to_py(*reg, inst->fields[size_t(i)]);
    }
  }
  return py::own_names_getattr<OmbrelStructClass, &own_attribute>(self, name);
}

// Field `i` of a proxy (new reference).
PyObject* read_field(const OmbrelStructRecord& r, size_t i) {
  auto view = view_of(r);
  if (!view) return nullptr;
  if (!*view) return r.field_values[i].new_ref();
  StructInstance& inst = (*view)->instance();
  if (i >= inst.fields.size()) return PyErr_Format(PyExc_AttributeError, "'%s' has no attribute", r.type_name().c_str());
  return word_to_py(*(*view)->registry, inst.fields[i]);
}

PyObject* no_field(const OmbrelStructRecord& r, std::string_view n) {
  auto hint = suggestion(n, r.field_names());
  std::string msg = fmt::format("'{}' has no field '{}'", r.type_name(), n);
  if (hint) msg += ". " + *hint;
  PyErr_SetString(PyExc_AttributeError, msg.c_str());
  return nullptr;
}

PyObject* hashed_error(const std::string& type_name) {
  return PyErr_Format(PyExc_TypeError, "cannot mutate '%s' after it has been hashed (used as dict/set key)",
                      type_name.c_str());
}

// A write through a view: the value enters the instance's registry and the
// replaced one is released last (it may run code).
PyObject* write_live(const LiveView& view, size_t i, const std::string& type_name, PyObject* value) {
  std::expected<Value, PyError> v = [&] {
    ActiveRegistry scope(view.registry);
    return Value::from_py(value);
  }();
  if (!v) {
    std::move(v.error()).restore();
    return nullptr;
  }
  StructInstance* inst = view.registry->instance_mut(view.slot);
  if (!inst || inst->hashed || i >= inst->fields.size()) {
    view.registry->release_value(*v);
    if (inst && inst->hashed) return hashed_error(type_name);
    return PyErr_Format(PyExc_RuntimeError, "'%s' instance changed while its field was set", type_name.c_str());
  }
  Value old = std::exchange(inst->fields[i], *v);
  view.registry->release_value(old);
  return Py_None;
}

// A name the class does not define: a field, a method or a static method of the struct.
PyObject* own_attribute(const OmbrelStructRecord& r, PyObject* self, std::string_view n) {
  const auto& names = r.field_names();
  if (ptrdiff_t i = field_index(r, n); i >= 0) return read_field(r, size_t(i));
  // The method is bound to this very proxy, so what it assigns to
  // self is seen by the caller and a method returning self gives it back.
  if (PyObject* m = find_method(r.methods(), n)) {
    std::optional<uint32_t> handle;
    if (r.registry_handle) handle = r.registry_handle.slot();
    return make_bound_method(std::nullopt, handle, m, self);
  }
  if (PyObject* m = find_method(r.static_methods(), n)) return Py_NewRef(m);
  if (r.struct_type && OmbrelStructTypeType::check(r.struct_type.get())) {
    if (!OmbrelStructTypeType::acquire_shared(r.struct_type.get())) return nullptr;
    OmbrelStructTypeType::Guard<false, false> t(r.struct_type.get());
    if (PyObject* m = find_method(t->static_methods, n)) return Py_NewRef(m);
  }
  std::vector<std::string> candidates(names.begin(), names.end());
  for (const auto& [k, v] : of(r.methods())) candidates.push_back(k);
  for (const auto& [k, v] : of(r.static_methods())) candidates.push_back(k);
  auto hint = suggestion(n, std::move(candidates));
  std::string msg = fmt::format("'{}' has no attribute '{}'", r.type_name(), n);
  if (hint) msg += ". " + *hint;
  PyErr_SetString(PyExc_AttributeError, msg.c_str());
  return nullptr;
}

bool slot_hashed(const OmbrelStructRecord& r) {
  if (r.hashed) return true;
  if (!r.registry_handle) return false;
  StructRegistry* reg = r.registry_handle.in_active();
  const StructInstance* inst = reg ? reg->instance(r.registry_handle.slot()) : nullptr;
  return inst && inst->hashed;
}

int proxy_setattr_slow(PyObject* self, PyObject* name, PyObject* value);

int proxy_setattr(PyObject* self, PyObject* name, PyObject* value) noexcept {
  if (value && fast_entry(self, name, 0)) {
    OmbrelStructRecord& r = Proxy::record(self);
    ptrdiff_t i = field_index(r, ascii_of(name));
    if (i >= 0 && !r.registry_handle && !r.hashed) {
      Owned old = std::exchange(r.field_values[size_t(i)], Owned::borrow(value));
      return 0;
    }
  }
  return py::as_entry([&] { return proxy_setattr_slow(self, name, value); });
}

int proxy_setattr_slow(PyObject* self, PyObject* name, PyObject* value) {
  PyObject* done = [&]() -> PyObject* {
    if (!value) {
      PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
      return nullptr;
    }
    // A view of a live instance writes through to it, outside the borrow:
    // converting the value may read this very proxy.
    std::optional<LiveView> view;
    size_t index = 0;
    std::string type_name;
    PyObject* checked = py::with_borrow<OmbrelStructClass, py::Borrow::Shared>(
        self, [&](const OmbrelStructRecord& r) -> PyObject* {
          if (!r.registry_handle) return Py_None;
          auto n = attr_name(name);
          if (!n) return nullptr;
          auto v = view_of(r);
          if (!v) return nullptr;
          if ((*v)->instance().hashed || r.hashed) return hashed_error(r.type_name());
          ptrdiff_t i = field_index(r, *n);
          if (i < 0) return no_field(r, *n);
          view = **v;
          index = size_t(i);
          type_name = r.type_name();
          return Py_None;
        });
    if (!checked) return nullptr;
    if (view) return write_live(*view, index, type_name, value);
    Owned old;  // released after the borrow ends
    PyObject* r = py::with_borrow<OmbrelStructClass, py::Borrow::Exclusive>(
        self, [&](OmbrelStructRecord& r) -> PyObject* {
          Py_ssize_t len = 0;
          const char* chars = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &len) : nullptr;
          if (!chars) {
            if (!PyErr_Occurred()) attr_name(name);
            return nullptr;
          }
          std::string_view n(chars, size_t(len));
          if (slot_hashed(r)) return hashed_error(r.type_name());
          if (ptrdiff_t i = field_index(r, n); i >= 0 && !r.registry_handle) {
            old = std::exchange(r.field_values[size_t(i)], Owned::borrow(value));
            return Py_None;
          }
          return no_field(r, n);
        });
    return r;
  }();
  return done ? 0 : -1;
}

// --- operators --------------------------------------------------------------------

template <OpMethod M>
PyObject* binary(PyObject* a, PyObject* b) {
  constexpr std::string_view name = op_method_name(M);
  if (Proxy::check(a)) {
    PyObject* r = call_operator(a, name, b);
    if (r != Py_NotImplemented) return r;
    Py_DECREF(r);
    // Python would ask the right operand next; it is asked here so that
    // the error below, not Python's, names the struct.
    if (!Proxy::check(b) && Py_TYPE(b)->tp_as_number != Py_TYPE(a)->tp_as_number) {
      r = ask_right_slot(M, a, b);
      if (r != Py_NotImplemented) return r;
      Py_DECREF(r);
    }
  } else if (Proxy::check(b) &&
             right_operand_answers(M, PyLong_Check(a) || PyFloat_Check(a) || PyComplex_Check(a))) {
    // The same method with the struct first: there are no reflected
    // names, so only where the order cannot change the result.
    PyObject* r = call_operator(b, name, a);
    if (r != Py_NotImplemented) return r;
    Py_DECREF(r);
  }
  return PyErr_Format(PyExc_TypeError, "unsupported operand type(s) for %s: '%s' and '%s'",
                      operator_symbol(M).data(), program_type_name(a).c_str(), program_type_name(b).c_str());
}

PyObject* ternary_pow(PyObject* a, PyObject* b, PyObject*) { return binary<OpMethod::Pow>(a, b); }

template <OpMethod M>
PyObject* unary(PyObject* self) {
  auto m = method_of(self, op_method_name(M));
  if (!m) return nullptr;
  if (!*m)
    return PyErr_Format(PyExc_TypeError, "bad operand type for unary op: '%s'", type_name_of(self).c_str());
  return PyObject_CallOneArg(m->get(), self);
}

PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  static constexpr OpMethod by_op[] = {OpMethod::Lt, OpMethod::Le, OpMethod::Eq,
                                       OpMethod::Ne, OpMethod::Gt, OpMethod::Ge};
  PyObject* r = call_operator(self, op_method_name(by_op[op]), other);
  if (r != Py_NotImplemented) return r;
  if (op != Py_EQ && op != Py_NE) {
    if (!is_program_object(other)) return r;
    Py_DECREF(r);
    return ordering_after_left(self, other, op);
  }
  Py_DECREF(r);
  PyObject* eq = structural_eq_of(self, other);
  if (!eq || op == Py_EQ) return eq;
  bool t = eq == Py_True;
  Py_DECREF(eq);
  return PyBool_FromLong(!t);
}

int contains(PyObject* self, PyObject* item) {
  Owned r = Owned::steal(call_operator(self, "op_in", item));
  if (!r) return -1;
  if (r.get() == Py_NotImplemented) {
    PyErr_Format(PyExc_TypeError, "argument of type '%s' is not iterable", type_name_of(self).c_str());
    return -1;
  }
  return PyObject_IsTrue(r.get());
}

// --- protocols a struct may not have ----------------------------------------------
//
// Without these slots Python would refuse len(), indexing and iteration
// itself, naming the proxy class; with them the texts name the struct. A
// struct with a method of the protocol's name gets that method called, as
// Python would for a class. Every proxy stays true whatever its length.

// The struct's method `name` called with (self, args...); `missing` when it
// has none.
template <class... A>
PyObject* call_protocol(PyObject* self, std::string_view name, const char* missing, A... args) {
  auto m = method_of(self, name);
  if (!m) return nullptr;
  if (!*m) return PyErr_Format(PyExc_TypeError, missing, type_name_of(self).c_str());
  PyObject* argv[] = {self, args...};
  return PyObject_Vectorcall(m->get(), argv, sizeof...(A) + 1, nullptr);
}

Py_ssize_t length(PyObject* self) {
  Owned r = Owned::steal(call_protocol(self, "__len__", "object of type '%s' has no len()"));
  if (!r) return -1;
  Owned index = Owned::steal(PyNumber_Index(r.get()));
  if (!index) return -1;
  Py_ssize_t n = PyLong_AsSsize_t(index.get());
  if (n == -1 && PyErr_Occurred()) return -1;
  if (n < 0) {
    PyErr_SetString(PyExc_ValueError, "__len__() should return >= 0");
    return -1;
  }
  return n;
}

int always_true(PyObject*) noexcept { return 1; }

PyObject* subscript(PyObject* self, PyObject* key) {
  return call_protocol(self, "__getitem__", "'%s' object is not subscriptable", key);
}

int assign_subscript(PyObject* self, PyObject* key, PyObject* value) {
  Owned r = Owned::steal(
      !value
          ? call_protocol(self, "__delitem__", "'%s' object doesn't support item deletion", key)
          : call_protocol(self, "__setitem__", "'%s' object does not support item assignment", key, value));
  return r ? 0 : -1;
}

PyObject* iterate(PyObject* self) {
  Owned r = Owned::steal(call_protocol(self, "__iter__", "'%s' object is not iterable"));
  if (r && !PyIter_Check(r.get()))
    return PyErr_Format(PyExc_TypeError, "iter() returned non-iterator of type '%s'",
                        program_type_name(r.get()).c_str());
  return r.release();
}

PyObject* absolute(PyObject* self) {
  return PyErr_Format(PyExc_TypeError, "bad operand type for abs(): '%s'", type_name_of(self).c_str());
}

// SipHash-1-3 (zero key) of the type name, 0xFF and each value's hash as 8
// little-endian bytes.
// A nested instance hashes through its own proxy, under Python's recursion
// limit: a cyclic or very deep graph raises RecursionError.
py::Result<Py_hash_t> default_hash(const Snapshot& r) {
  std::string buf = r.type_name;
  buf.push_back('\xff');
  for (const Owned& v : r.values) {
    if (Py_EnterRecursiveCall(" while hashing")) return py::err();
    Py_hash_t h = PyObject_Hash(v.get());
    Py_LeaveRecursiveCall();
    if (h == -1 && PyErr_Occurred()) return py::err();
    auto u = uint64_t(int64_t(h));
    for (int k = 0; k < 8; ++k) buf.push_back(char((u >> (8 * k)) & 0xff));
  }
  return Py_hash_t(siphash13_zero_key(buf));
}

py::Result<Py_hash_t> hash(PyObject* self) {
  Py_hash_t h = -1;
  Owned op_hash;
  bool has_eq = false;
  {
    if (!Proxy::acquire_shared(self)) return py::err();
    Proxy::Guard<false, false> g(self);
    op_hash = Owned::borrow(find_method(g->methods(), "op_hash"));
    has_eq = find_method(g->methods(), "op_eq") != nullptr;
    if (!op_hash && has_eq)
      return py::raise(PyExc_TypeError,
                       fmt::format("unhashable type: '{}' (defines op_eq without op_hash)", g->type_name()));
  }
  if (!op_hash) {
    auto snap = snapshot(self);
    if (!snap) return py::err();
    auto d = default_hash(*snap);
    if (!d) return py::err();
    h = *d;
  } else {
    Owned r = Owned::steal(PyObject_CallOneArg(op_hash.get(), self));
    if (!r) return py::err();
    auto v = py::to_i64(r.get());
    if (!v) return py::err();
    h = Py_hash_t(*v);
  }
  // A lookup keeps nothing, so the instance stays mutable.
  if (lookup_scopes > 0) return h;
  if (!Proxy::acquire_exclusive(self)) py::fault("Already borrowed");
  Proxy::Guard<true, false> g(self);
  if (StructRegistry* reg = g->registry_handle.handle().usable())
    if (StructInstance* inst = reg->instance_mut(g->registry_handle.slot())) inst->hashed = true;
  g->hashed = true;
  return h;
}

// The instances whose text is being built on this thread, outermost first
// (a view by its registry and slot, an instance holding its values by its
// proxy). One met again, or one nested deeper than the limit, shows as
// `...`, as a list that holds itself does.
thread_local std::vector<std::pair<const void*, uint32_t>> repr_active;
constexpr size_t REPR_DEPTH_LIMIT = 100;

PyObject* repr(const OmbrelStructRecord& r, PyObject* self) {
  std::pair<const void*, uint32_t> key{self, 0};
  if (r.registry_handle) key = {r.registry_handle.handle().link.get(), r.registry_handle.slot()};
  if (repr_active.size() >= REPR_DEPTH_LIMIT || std::ranges::find(repr_active, key) != repr_active.end())
    return py::new_str("...");
  auto values = struct_field_values(r);
  if (!values) return nullptr;
  repr_active.push_back(key);
  struct Pop {
    ~Pop() { repr_active.pop_back(); }
  } pop;
  std::string out = r.type_name() + "(";
  const auto& names = r.field_names();
  for (size_t i = 0; i < names.size() && i < values->size(); ++i) {
    if (i) out += ", ";
    out += names[i] + "=";
    Owned text = Owned::steal(PyObject_Repr((*values)[i].get()));
    const char* s = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (s) out += s;
    else {
      PyErr_Clear();
      out += "?";
    }
  }
  return py::new_str(out + ")");
}

PyObject* dir(const OmbrelStructRecord& r, PyObject*) {
  Owned list = Owned::steal(PyList_New(0));
  if (!list) return nullptr;
  auto add = [&](const std::string& s) {
    Owned n = Owned::steal(py::new_str(s));
    return PyList_Append(list.get(), n.get()) == 0;
  };
  for (const auto& n : r.field_names())
    if (!add(n)) return nullptr;
  for (const auto& [k, v] : of(r.methods()))
    if (!add(k)) return nullptr;
  for (const auto& [k, v] : of(r.static_methods()))
    if (!add(k)) return nullptr;
  return list.release();
}

PyObject* del(OmbrelStructRecord& r, PyObject*) {
  // The proxy keeps the values it showed last.
  if (r.registry_handle && r.registry_handle.handle().usable()) {
    if (auto v = struct_field_values(r)) r.field_values = std::move(*v);
    else PyErr_Clear();
  }
  SlotRef gone = std::move(r.registry_handle);
  gone.reset();
  return py::none();
}

// A proxy that holds its values (its VM has gone, or it never had one) can
// hold itself through them, or hold what holds it.
int proxy_traverse(PyObject* self, visitproc visit, void* arg) {
  // The class is a heap type each instance holds.
  Py_VISIT(Py_TYPE(self));
  if (Proxy::flag_value(self) == py::EXCLUSIVE) return 0;
  const OmbrelStructRecord& r = Proxy::record(self);
  Py_VISIT(r.struct_type.get());
  for (const Owned& v : r.field_values) Py_VISIT(v.get());
  return 0;
}

// The fields become None, so that every field keeps a value to show; what
// they held goes once the borrow has ended.
int proxy_clear(PyObject* self) {
  if (!Proxy::acquire_exclusive(self)) {
    PyErr_Clear();
    return 0;
  }
  std::vector<Owned> dropped;
  {
    Proxy::Guard<true, false> g(self);
    dropped.push_back(std::move(g->struct_type));
    for (Owned& v : g->field_values) dropped.push_back(std::exchange(v, Owned::borrow(Py_None)));
  }
  return 0;
}

}  // namespace

PyMethodDef* OmbrelStructClass::methods() {
  static PyMethodDef defs[] = {py::method<OmbrelStructClass, "__dir__()", &dir>(),
                               py::method<OmbrelStructClass, "__del__()", &del, py::Borrow::Exclusive>(
                                   "Release the registry refcount when the Python proxy is GC'd."),
                               {}};
  return defs;
}

void OmbrelStructClass::slots(std::vector<PyType_Slot>& s) {
  using py::entry_slot;
  s.push_back(py::slot(Py_tp_getattro, &proxy_getattr));
  s.push_back(py::slot(Py_tp_setattro, &proxy_setattr));
  s.push_back(py::slot<Py_tp_repr, OmbrelStructClass, &repr>());
  s.push_back(py::slot<Py_tp_str, OmbrelStructClass, &repr>());
  s.push_back(entry_slot<Py_tp_hash, &hash>());
  s.push_back(entry_slot<Py_tp_richcompare, &richcompare>());
  s.push_back(py::slot(Py_tp_traverse, &proxy_traverse));
  s.push_back(py::slot(Py_tp_clear, &proxy_clear));
  s.push_back(entry_slot<Py_sq_contains, &contains>());
  s.push_back(entry_slot<Py_mp_length, &length>());
  s.push_back(entry_slot<Py_mp_subscript, &subscript>());
  s.push_back(entry_slot<Py_mp_ass_subscript, &assign_subscript>());
  s.push_back(entry_slot<Py_tp_iter, &iterate>());
  s.push_back(py::slot(Py_nb_bool, &always_true));
  s.push_back(entry_slot<Py_nb_absolute, &absolute>());
  s.push_back(entry_slot<Py_nb_add, &binary<OpMethod::Add>>());
  s.push_back(entry_slot<Py_nb_subtract, &binary<OpMethod::Sub>>());
  s.push_back(entry_slot<Py_nb_multiply, &binary<OpMethod::Mul>>());
  s.push_back(entry_slot<Py_nb_true_divide, &binary<OpMethod::Div>>());
  s.push_back(entry_slot<Py_nb_floor_divide, &binary<OpMethod::FloorDiv>>());
  s.push_back(entry_slot<Py_nb_remainder, &binary<OpMethod::Mod>>());
  s.push_back(entry_slot<Py_nb_power, &ternary_pow>());
  s.push_back(entry_slot<Py_nb_and, &binary<OpMethod::BAnd>>());
  s.push_back(entry_slot<Py_nb_or, &binary<OpMethod::BOr>>());
  s.push_back(entry_slot<Py_nb_xor, &binary<OpMethod::BXor>>());
  s.push_back(entry_slot<Py_nb_lshift, &binary<OpMethod::LShift>>());
  s.push_back(entry_slot<Py_nb_rshift, &binary<OpMethod::RShift>>());
  s.push_back(entry_slot<Py_nb_negative, &unary<OpMethod::Neg>>());
  s.push_back(entry_slot<Py_nb_positive, &unary<OpMethod::Pos>>());
  s.push_back(entry_slot<Py_nb_invert, &unary<OpMethod::BNot>>());
}

// --- crossing between the VM and Python -------------------------------------------

py::Result<PyTypeObject*> instance_class_of(const OmbrelStructTypeRecord& t) {
  if (!t.instance_class) {
    auto made = Proxy::named_subclass(t.type_name);
    if (!made) return py::err();
    // Making it may have run code that made one first: that one stays.
    if (!t.instance_class) t.instance_class = Owned::steal(reinterpret_cast<PyObject*>(*made));
    else Py_DECREF(*made);
  }
  return reinterpret_cast<PyTypeObject*>(t.instance_class.get());
}

const SharedShape& instance_shape_of(const OmbrelStructTypeRecord& t) {
  if (!t.instance_shape)
    t.instance_shape = SharedShape::make(t.type_name, t.field_names, t.methods ? t.methods : share_methods({}),
                                         t.static_methods ? t.static_methods : share_methods({}));
  return t.instance_shape;
}

namespace {
// The class of a registry type's proxies: its type object's, which that
// object's record keeps (made on first need), so that an instance made by
// calling the type from Python has the same class. Borrowed: a live
// instance keeps its type, and so the type object and its class. Making the
// class can run code (a collection): callers look the instance up again.
PyTypeObject* proxy_class_of(StructRegistry& registry, uint32_t type_id) {
  const StructType* t = registry.type(type_id);
  if (!t) return PyErr_Format(PyExc_RuntimeError, "struct type #%u not found", type_id), nullptr;
  if (t->proxy_class) [[likely]]
    return t->proxy_class;
  if (!t->object || !OmbrelStructTypeType::check(t->object.get()))
    return PyErr_Format(PyExc_RuntimeError, "struct type #%u has no type object", type_id), nullptr;
  Owned object = t->object;
  // The type object's record changes only under an exclusive borrow.
  if (!OmbrelStructTypeType::acquire_shared(object.get())) return nullptr;
  OmbrelStructTypeType::Guard<false, false> g(object.get());
  auto made = instance_class_of(*g);
  if (!made) return nullptr;
  // Making it may have run code that replaced the type or its object.
  if (const StructType* now = registry.type(type_id); now && now->object.get() == object.get()) now->proxy_class = *made;
  return *made;
}
}  // namespace

py::Result<PyObject*> struct_instance_to_py(StructRegistry& registry, uint32_t slot) {
  const StructInstance* inst = registry.instance(slot);
  if (!inst) return py::raise(PyExc_RuntimeError, fmt::format("struct instance #{} not found", slot));
  PyTypeObject* cls = proxy_class_of(registry, inst->type_id);
  if (!cls) return py::err();
  inst = registry.instance(slot);  // making the class may have run code
  if (!inst) return py::raise(PyExc_RuntimeError, fmt::format("struct instance #{} not found", slot));
  const StructType* t = registry.type(inst->type_id);
  if (!t) return py::raise(PyExc_RuntimeError, fmt::format("struct type #{} not found", inst->type_id));
  // No field is read: the proxy reads them from the slot when asked. The
  // handle is made in place and its count taken as soon as the record
  // stands (nothing between them can fail or run code).
  OmbrelStructRecord r{.shape = t->proxy_shape,
                       .field_values = {},
                       .registry_handle = SlotRef(StructHandle{registry.link(), slot}),
                       .hashed = inst->hashed,
                       .struct_type = {}};
  registry.incref(slot);
  auto o = Proxy::create_in(cls, std::move(r));
  if (o) Proxy::record(*o).registry_handle.note_owner(*o);
  return o;
}

py::Result<std::vector<Owned>> struct_field_values(const OmbrelStructRecord& r) {
  auto view = view_of(r);
  if (!view) return py::err();
  if (!*view) return r.field_values.to_vector();
  StructRegistry& registry = *(*view)->registry;
  // Converting can run code that changes the slot: copy first.
  std::vector<Value> words = (*view)->instance().fields;
  std::vector<Owned> out;
  out.reserve(words.size());
  for (Value v : words) {
    PyObject* o = word_to_py(registry, v);
    if (!o) return py::err();
    out.push_back(Owned::steal(o));
  }
  return out;
}

py::Result<ProxyContents> proxy_contents(PyObject* proxy) {
  if (!Proxy::acquire_shared(proxy)) return py::err();
  Proxy::Guard<false, false> g(proxy);
  auto values = struct_field_values(*g);
  if (!values) return py::err();
  std::pair<const void*, uint32_t> instance{proxy, 0};
  if (g->registry_handle) instance = {g->registry_handle.handle().link.get(), g->registry_handle.slot()};
  return ProxyContents{g->type_name(), g->shape->field_names, std::move(*values), instance};
}

py::Result<PyObject*> thawed_struct_proxy(const std::string& type_name, std::vector<std::string> names,
                                          std::vector<Owned> values) {
  // Immortal like the interned names: a worker meets the same few types in
  // every task.
  static thread_local std::unordered_map<std::string, Owned>* classes = new std::unordered_map<std::string, Owned>();
  auto it = classes->find(type_name);
  if (it == classes->end()) {
    auto made = Proxy::named_subclass(type_name);
    if (!made) return py::err();
    it = classes->emplace(type_name, Owned::steal(reinterpret_cast<PyObject*>(*made))).first;
  }
  OmbrelStructRecord r;
  r.shape = SharedShape::make(type_name, share_names(std::move(names)), share_methods({}), share_methods({}));
  r.field_values = std::move(values);
  return Proxy::create_in(reinterpret_cast<PyTypeObject*>(it->second.get()), std::move(r));
}

HashLookupScope::HashLookupScope() { ++lookup_scopes; }
HashLookupScope::~HashLookupScope() { --lookup_scopes; }

void detach_struct_proxies(StructRegistry& registry) {
  std::vector<PyObject*> listed = SlotRef::listed(*registry.link());
  StructRegistry::Watched holders = registry.take_watched();
  if (listed.empty() && holders.globals.empty() && holders.scopes.empty()) return;
  // A registry may go while an error is on its way out (a failed run's
  // pipeline dropped at once): the proxies made here must not take it.
  struct KeepPending {
    PyObject* raised = PyErr_GetRaisedException();
    ~KeepPending() { PyErr_SetRaisedException(raised); }
  } keep_pending;
  // One proxy stands for each instance; an instance reached only through a
  // field gets a new one. Every proxy then takes its instance's values, so
  // a cycle stays a cycle among the proxies.
  std::unordered_map<uint32_t, Owned> face;
  std::vector<std::pair<Owned, uint32_t>> todo;
  for (PyObject* p : listed) {
    uint32_t slot = Proxy::record(p).registry_handle.slot();
    face.try_emplace(slot, Owned::borrow(p));
    todo.emplace_back(Owned::borrow(p), slot);
  }
  auto face_of = [&](uint32_t slot) -> PyObject* {
    if (auto it = face.find(slot); it != face.end()) return it->second.get();
    const StructInstance* inst = registry.instance(slot);
    PyTypeObject* cls = inst ? proxy_class_of(registry, inst->type_id) : nullptr;
    if (!cls) {
      PyErr_Clear();
      return Py_None;
    }
    inst = registry.instance(slot);
    const StructType* t = inst ? registry.type(inst->type_id) : nullptr;
    if (!t) return Py_None;
    OmbrelStructRecord r;
    r.shape = t->proxy_shape;
    r.hashed = inst->hashed;
    auto o = Proxy::create_in(cls, std::move(r));
    if (!o) {
      PyErr_Clear();
      return Py_None;
    }
    Owned made = Owned::steal(*o);
    todo.emplace_back(made, slot);
    return face.emplace(slot, std::move(made)).first->second.get();
  };
  // The instances that globals and closures outliving the registry hold
  // become their faces (the counts the handles held go with the storage).
  auto settle = [&](Value& word) {
    if (!word.is(ValueTag::Struct)) return;
    PyObject* face = face_of(word.handle());
    word = face == Py_None ? Value::nil() : Value::object(ObjectTable::instance().insert(Py_NewRef(face)));
  };
  for (const auto& g : holders.globals) g->rewrite_words(settle);
  for (const auto& scope : holders.scopes)
    for (auto it = scope->captured.begin(); it != scope->captured.end(); ++it) settle(it.value());
  for (size_t k = 0; k < todo.size(); ++k) {
    uint32_t slot = todo[k].second;
    const StructInstance* inst = registry.instance(slot);
    if (!inst) continue;
    std::vector<Value> words = inst->fields;
    std::vector<Owned> values;
    for (Value v : words) {
      if (v.is(ValueTag::Struct)) {
        values.push_back(Owned::borrow(face_of(v.handle())));
        continue;
      }
      PyObject* o = v.to_py();
      if (!o) {
        PyErr_Clear();
        o = Py_NewRef(Py_None);
      }
      values.push_back(Owned::steal(o));
    }
    OmbrelStructRecord& r = Proxy::record(todo[k].first.get());
    r.field_values = std::move(values);
    r.hashed = r.hashed || inst->hashed;
  }
  // The registry drops its storage itself: the counts are not given back.
  for (auto& [p, slot] : todo) Proxy::record(p.get()).registry_handle.abandon();
}

std::optional<Value> struct_proxy_in_borrowed(PyObject* proxy, StructRegistry& active) {
  if (!Proxy::acquire_shared(proxy)) {
    PyErr_Clear();  // the general path meets the same state and reports it
    return std::nullopt;
  }
  Proxy::Guard<false, false> g(proxy);
  const StructHandle& h = g->registry_handle.handle();
  if (!h.link || h.usable() != &active || !active.incref_live(h.slot, g->hashed)) return std::nullopt;
  return Value::struct_slot(h.slot);
}

namespace {
// The copies the outermost conversion on this thread has made so far, by the
// identity of the instance copied: a graph from elsewhere goes in with its
// cycles and shared parts kept.
using CopyKey = std::pair<const void*, uint32_t>;
thread_local std::vector<std::pair<CopyKey, uint32_t>>* copies = nullptr;
}  // namespace

std::optional<std::expected<Value, PyError>> struct_proxy_to_value(PyObject* proxy) {
  StructRegistry* active = current_tables().structs;
  std::string type_name;
  std::vector<Owned> values;
  bool hashed;
  CopyKey key{proxy, 0};
  {
    if (!Proxy::acquire_shared(proxy)) return std::unexpected(PyError::fetch());
    Proxy::Guard<false, false> g(proxy);
    hashed = g->hashed;
    if (g->registry_handle.in_active() && StructRegistry::incref_tls(g->registry_handle.slot(), hashed))
      return Value::struct_slot(g->registry_handle.slot());
    if (g->registry_handle) key = {g->registry_handle.handle().link.get(), g->registry_handle.slot()};
    if (copies && active)
      for (auto& [k, slot] : *copies)
        if (k == key && active->incref_live(slot, false)) return Value::struct_slot(slot);
    type_name = g->type_name();
    if (!active || !active->find_type(type_name)) return std::nullopt;
    auto v = struct_field_values(*g);
    if (!v) return std::unexpected(PyError::fetch());
    values = std::move(*v);
  }
  const StructType* t = active->find_type(type_name);
  // The copy exists before its fields are converted, so that a field
  // leading back to this instance finds it.
  uint32_t slot = active->alloc_instance(std::vector<Value>(values.size(), Value::nil()), t->type_id, hashed);
  std::vector<std::pair<CopyKey, uint32_t>> own;
  bool outermost = !copies;
  if (outermost) copies = &own;
  copies->emplace_back(key, slot);
  struct Done {
    bool outermost;
    ~Done() {
      if (outermost) copies = nullptr;
    }
  } done{outermost};
  if (Py_EnterRecursiveCall(" while converting a struct")) {
    PyError e = PyError::fetch();
    active->release(slot);
    return std::unexpected(std::move(e));
  }
  for (size_t i = 0; i < values.size(); ++i) {
    auto v = Value::from_py(values[i].get());
    StructInstance* inst = active->instance_mut(slot);
    if (!v || !inst || i >= inst->fields.size()) {
      Py_LeaveRecursiveCall();
      if (v) active->release_value(*v);
      active->release(slot);
      if (!v) return std::unexpected(std::move(v.error()));
      return std::nullopt;
    }
    inst->fields[i] = *v;
  }
  Py_LeaveRecursiveCall();
  // The proxy becomes a view of the copy, with a count of its own next to
  // the value's.
  active->incref(slot);
  SlotRef old;
  OwnedValues old_values;
  {
    if (!Proxy::acquire_exclusive(proxy)) py::fault("Already borrowed");
    Proxy::Guard<true, false> g(proxy);
    old = std::exchange(g->registry_handle, SlotRef(StructHandle{active->link(), slot}));
    g->registry_handle.note_owner(proxy);
    old_values = std::exchange(g->field_values, {});
  }
  return Value::struct_slot(slot);
}

bool is_program_object(PyObject* o) { return Proxy::check(o) || OmbrelEnumVariantType::check(o); }

PyObject* ordering_after_left(PyObject* a, PyObject* b, int op) {
  // Python would ask the right struct's mirrored method next; it is asked
  // here so that the error below, not Python's, names the program's types.
  if (Proxy::check(b)) {
    static constexpr OpMethod mirrored[] = {OpMethod::Gt, OpMethod::Ge, OpMethod::Eq,
                                            OpMethod::Ne, OpMethod::Lt, OpMethod::Le};
    PyObject* r = call_operator(b, op_method_name(mirrored[op]), a);
    if (r != Py_NotImplemented) return r;
    Py_DECREF(r);
  }
  static constexpr const char* symbols[] = {"<", "<=", "==", "!=", ">", ">="};
  return PyErr_Format(PyExc_TypeError, "'%s' not supported between instances of '%s' and '%s'", symbols[op],
                      program_type_name(a).c_str(), program_type_name(b).c_str());
}

py::Result<bool> has_operator_method(PyObject* proxy, OpMethod m) {
  auto found = method_of(proxy, op_method_name(m));
  if (!found) return py::err();
  return bool(*found);
}

void name_unanswered_ordering(PyObject* a, PyObject* b, int op) {
  if (op == Py_EQ || op == Py_NE || !PyErr_ExceptionMatches(PyExc_TypeError)) return;
  if (!is_program_object(a) && !is_program_object(b)) return;
  // Only Python's own refusal is renamed: not a TypeError an operator
  // method raised, nor one of an operand that could have answered.
  auto never_answers = [](PyObject* o) {
    return o == Py_None || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o) || PyUnicode_CheckExact(o) ||
           PyBytes_CheckExact(o) || PyList_CheckExact(o) || PyTuple_CheckExact(o) || PyDict_CheckExact(o) ||
           PyAnySet_CheckExact(o) || is_program_object(o);
  };
  auto has_method = [](PyObject* o, OpMethod m) {
    if (!Proxy::check(o)) return false;
    PyObject* pending = PyErr_GetRaisedException();
    auto found = method_of(o, op_method_name(m));
    bool has = !found || *found;  // a proxy that cannot be read keeps the error as it is
    PyErr_SetRaisedException(pending);
    return has;
  };
  static constexpr OpMethod by_op[] = {OpMethod::Lt, OpMethod::Le, OpMethod::Eq,
                                       OpMethod::Ne, OpMethod::Gt, OpMethod::Ge};
  static constexpr OpMethod mirrored[] = {OpMethod::Gt, OpMethod::Ge, OpMethod::Eq,
                                          OpMethod::Ne, OpMethod::Lt, OpMethod::Le};
  if (!never_answers(a) || !never_answers(b) || has_method(a, by_op[op]) || has_method(b, mirrored[op])) return;
  PyErr_Clear();
  static constexpr const char* symbols[] = {"<", "<=", "==", "!=", ">", ">="};
  PyErr_Format(PyExc_TypeError, "'%s' not supported between instances of '%s' and '%s'", symbols[op],
               program_type_name(a).c_str(), program_type_name(b).c_str());
}

std::string program_type_name(PyObject* o) {
  if (Proxy::check(o)) return type_name_of(o);
  if (OmbrelEnumVariantType::check(o)) {
    if (auto g = OmbrelEnumVariantType::try_borrow(o)) return (*g)->enum_name();
    PyErr_Clear();
  }
  return Py_TYPE(o)->tp_name;
}

}  // namespace ombrel
