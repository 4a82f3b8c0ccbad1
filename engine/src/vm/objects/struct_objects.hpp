#pragma once
// The Python faces of structs: `OmbrelStruct` (one instance: a tree-walking
// instance itself, or a view of a VM instance holding a count on its slot)
// and `OmbrelStructType` (a struct type, callable as its constructor).
#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/src/mro/traits.hpp"
#include "engine/src/binding/class.hpp"
#include "engine/src/value/value.hpp"
#include "engine/src/vm/code/struct_registry.hpp"
#include "engine/src/vm/objects/hash_lookup.hpp"

namespace ombrel {

using PyMethodMap = MethodMap<py::Owned>;
// Method maps never change once made, so every copy of a proxy shares them.
using SharedMethods = std::shared_ptr<const PyMethodMap>;
using SharedNames = std::shared_ptr<const std::vector<std::string>>;

// One count on a registry slot, given back when the holder dies: through the
// registry that issued it and only on that registry's thread (elsewhere, or
// once that registry is gone, nothing is touched).
class SlotRef {
 public:
  SlotRef() = default;
  // Takes over a count already taken.
  explicit SlotRef(StructHandle h) : h_(std::move(h)) {}
  // A listed ref moved elsewhere leaves its owner's list: only a ref in its
  // owner's record is listed.
  SlotRef(SlotRef&& o) noexcept;
  SlotRef& operator=(SlotRef&& o) noexcept;
  ~SlotRef() { reset(); }
  explicit operator bool() const { return h_.link != nullptr; }
  const StructHandle& handle() const { return h_; }
  uint32_t slot() const { return h_.slot; }
  // The registry when it is the thread's active one.
  StructRegistry* in_active() const;
  // A second count on the same slot, or an empty ref when the registry is
  // not usable here.
  SlotRef share() const;
  void reset();
  // Lists `proxy` (the object whose record holds this ref) with the
  // registry, which gives it the instance's values before it goes.
  void note_owner(PyObject* proxy);
  // Forgets the handle without giving the count back: the registry is going.
  void abandon();
  // The proxies listed with `link`, in no particular order.
  static std::vector<PyObject*> listed(const RegistryLink& link);

 private:
  void unlist();
  // Listed: the neighbours, in the list its link heads
  // (RegistryLink::listed, under one lock), of the proxy whose record holds
  // this ref. The handle's padding holds the flag, and the ref's own tail
  // is left to its holder (see OmbrelStructRecord).
  PyObject* prev_ = nullptr;
  PyObject* next_ = nullptr;
  [[no_unique_address]] StructHandle h_;
  bool listed_ = false;
};

// Python objects owned in one heap block, a pointer wide (none when there
// are no values): what a proxy holds itself, which a view of a live
// instance never does.
class OwnedValues {
 public:
  OwnedValues() = default;
  OwnedValues(std::vector<py::Owned>&& values);
  OwnedValues(OwnedValues&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  OwnedValues& operator=(OwnedValues&& o) noexcept {
    if (this != &o) {
      OwnedValues gone(std::move(*this));
      block_ = std::exchange(o.block_, nullptr);
    }
    return *this;
  }
  OwnedValues(const OwnedValues&) = delete;
  OwnedValues& operator=(const OwnedValues&) = delete;
  // The values go after the block has left the record: releasing one may
  // run code that reads it.
  ~OwnedValues() { release(std::exchange(block_, nullptr)); }

  size_t size() const { return block_ ? block_->size : 0; }
  bool empty() const { return size() == 0; }
  py::Owned* begin() { return block_ ? block_->items() : nullptr; }
  py::Owned* end() { return begin() + size(); }
  const py::Owned* begin() const { return block_ ? block_->items() : nullptr; }
  const py::Owned* end() const { return begin() + size(); }
  py::Owned& operator[](size_t i) { return block_->items()[i]; }
  const py::Owned& operator[](size_t i) const { return block_->items()[i]; }
  // New references to the values, in order.
  std::vector<py::Owned> to_vector() const { return {begin(), end()}; }

 private:
  struct Block {
    size_t size;
    py::Owned* items() { return reinterpret_cast<py::Owned*>(this + 1); }
    const py::Owned* items() const { return reinterpret_cast<const py::Owned*>(this + 1); }
  };
  static void release(Block* b) noexcept;
  Block* block_ = nullptr;
};

using SharedShape = CountedRef<const ProxyShape>;

// A proxy with a registry handle is a view of the live instance: its fields
// are read from and written to the registry slot, and `field_values` stays
// empty until the registry goes (then it takes the instance's last values).
// A proxy without a handle (a tree-walking instance) holds its values. What
// all proxies of a type show alike is read through their one shared shape.
struct OmbrelStructRecord {
  SharedShape shape;
  OwnedValues field_values;
  // `hashed` sits in the ref's tail: a proxy stays a pointer smaller.
  [[no_unique_address]] SlotRef registry_handle;
  bool hashed = false;
  py::Owned struct_type;

  const std::string& type_name() const { return shape->type_name; }
  const std::vector<std::string>& field_names() const { return *shape->field_names; }
  const SharedMethods& methods() const { return shape->methods; }
  const SharedMethods& static_methods() const { return shape->static_methods; }
};

static_assert(sizeof(OmbrelStructRecord) == 56, "a struct proxy is meant to fit pymalloc's 96-byte class");

struct OmbrelStructClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::OmbrelStruct);
  using Record = OmbrelStructRecord;
  static PyMethodDef* methods();
  static void slots(std::vector<PyType_Slot>& s);
};
using OmbrelStructType = py::Class<OmbrelStructClass>;

struct OmbrelStructTypeRecord {
  std::string type_name;
  SharedNames field_names;
  std::vector<py::Owned> defaults;  // empty: required
  SharedMethods methods;
  SharedMethods static_methods;
  std::vector<std::string> parents;
  std::vector<std::string> mro;
  AbstractSet abstract_methods;
  py::Owned init;
  // The registry type's `uid` for a type the VM defined (0 otherwise): maps
  // keyed by a type object's address check it, since a freed type's address
  // can come back as another object.
  uint64_t uid = 0;
  // The Python class of the type's instances, a subclass of `OmbrelStruct`
  // named after the type; made on first need (null until then).
  mutable py::Owned instance_class = {};
  // The shape of its instances, made on first need (null until then).
  mutable SharedShape instance_shape = {};
};

struct OmbrelStructTypeClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::OmbrelStructType);
  using Record = OmbrelStructTypeRecord;
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using OmbrelStructTypeType = py::Class<OmbrelStructTypeClass>;

// The class of a struct type's instances (borrowed; the record keeps it),
// made on first need.
py::Result<PyTypeObject*> instance_class_of(const OmbrelStructTypeRecord& t);
// The shape of a struct type's instances, made on first need.
const SharedShape& instance_shape_of(const OmbrelStructTypeRecord& t);
// Whether `t` is the class of struct proxies or one of its types' classes.
inline bool is_proxy_class(PyTypeObject* t) { return OmbrelStructType::is_own_type(t); }

SharedMethods share_methods(PyMethodMap map);
// The proxy's field values in field order (new references): the live
// instance's when the proxy is a view of one, else its own.
py::Result<std::vector<py::Owned>> struct_field_values(const OmbrelStructRecord& r);
// Gives every proxy of `registry`'s instances their instance's values, so
// that they outlive it; run while the registry's state is still the
// thread's tables.
void detach_struct_proxies(StructRegistry& registry);

SharedNames share_names(std::vector<std::string> names);

// What a proxy shows of its instance to be frozen: its type's name, its
// field names and values (new references), in field order.
struct ProxyContents {
  std::string type_name;
  SharedNames field_names;
  std::vector<py::Owned> values;
  // The instance it shows (its registry's link and slot; the proxy itself
  // for one of no registry), so that a walk can tell an instance met again.
  std::pair<const void*, uint32_t> instance;
};
py::Result<ProxyContents> proxy_contents(PyObject* proxy);
// A proxy of no registry holding `values` under `names`, of a class named
// `type_name` (one class per name and thread): an instance thawed where its
// type is not known. A VM that knows the type takes it as an instance of it.
py::Result<PyObject*> thawed_struct_proxy(const std::string& type_name, std::vector<std::string> names,
                                          std::vector<py::Owned> values);

// The proxy of a VM instance (one more count on its slot for the proxy; no
// field is read, so crossing costs the same for any graph), or
// a RuntimeError "struct instance #{} not found" / "struct type #{} not
// found" as a Python error.
py::Result<PyObject*> struct_instance_to_py(StructRegistry& registry, uint32_t slot);
// A proxy as a VM struct value in the active registry: its own slot back
// (one more count) when it came from there, else a new instance of the
// active registry's type of that name. None when it cannot enter (no active
// registry, no such type): the caller keeps it as an object.
std::optional<std::expected<Value, PyError>> struct_proxy_to_value(PyObject* proxy);
// What that gives for a proxy of a live instance of `active`, the running
// state's registry (the thread's active one): the handle with one more
// count. None, with nothing changed, for any other proxy.
std::optional<Value> struct_proxy_in_borrowed(PyObject* proxy, StructRegistry& active);
// The same for a caller holding the interpreter lock that runs no code
// between here and its use of the handle: every change of a proxy's record
// is made under the lock, so a record nobody borrows mutably is read in
// place, without the borrow's two locked operations. A handle taken under
// `active`'s own link names `active` itself; any other goes the long way.
[[gnu::always_inline]] inline std::optional<Value> struct_proxy_in(PyObject* proxy, StructRegistry& active) {
  if constexpr (py::INTERPRETER_LOCK) {
    if (OmbrelStructType::flag_value(proxy) != py::EXCLUSIVE) [[likely]] {
      const OmbrelStructRecord& r = OmbrelStructType::record(proxy);
      const StructHandle& h = r.registry_handle.handle();
      if (h.link == active.link() && h.link->thread == std::this_thread::get_id()) [[likely]] {
        if (!active.incref_live(h.slot, r.hashed)) return std::nullopt;
        return Value::struct_slot(h.slot);
      }
    }
  }
  return struct_proxy_in_borrowed(proxy, active);
}

// The name an operand error gives a Python object: a struct proxy's struct,
// an enum variant's enum, else the Python type's name.
std::string program_type_name(PyObject* o);

// Whether `o` is a struct proxy or an enum variant: a value whose Python
// class is not what the program calls it.
bool is_program_object(PyObject* o);

// An ordering comparison `a op b` between two such values once `a` had no
// method for it: `b`'s mirrored method when it has one, else Python's
// TypeError naming the program's structs and enums.
PyObject* ordering_after_left(PyObject* a, PyObject* b, int op);

// With the TypeError of a failed ordering comparison `a op b` pending: when
// it is Python's refusal of a struct or enum variant against a number, a
// bool, None, a builtin string or container, or another such value, the
// same text naming the program's types replaces it.
void name_unanswered_ordering(PyObject* a, PyObject* b, int op);

// Whether the struct instance `proxy` has the operator method `m`.
py::Result<bool> has_operator_method(PyObject* proxy, OpMethod m);

}  // namespace ombrel
