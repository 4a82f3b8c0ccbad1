#pragma once
// The struct instances and struct types of one VM. A `Value` struct handle
// (tag 5) is a slot here; each slot counts the words that refer to it.
//
// Counting: an instance owns one count of every field value, taken when the
// value went in; releasing the instance drops exactly those. Struct handles
// held by fields are counted in the same registry.
//
// A handle means something only in the registry that made it, so handles
// that leave the VM (proxies) carry `RegistryLink`: it answers for its
// registry while that lives and, for a registry seeded from another one for
// a nested call, for that source afterwards. Release cascades can run Python
// code (a field's object dies and its proxy gives its slot back), so every
// operation here is safe to re-enter from inside a release.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/src/mro/traits.hpp"
#include "core/src/support/counted_ref.hpp"
#include "engine/src/binding/py.hpp"
#include "engine/src/value/value.hpp"
#include "engine/src/vm/code/vm_error.hpp"
#include "vm/src/value/string_hash.hpp"

namespace ombrel {

struct CodeObject;
struct NativeScope;
class Globals;
using StructFieldSpec = StructField<Value>;

// The operator methods of structs: one table for the proxy's slots and the
// VM's dispatch.
enum class OpMethod : uint8_t {
  Add, Sub, Mul, Div, FloorDiv, Mod, Pow, BAnd, BOr, BXor, LShift, RShift,
  Neg, Pos, BNot, Lt, Le, Eq, Ne, Gt, Ge, In, NotIn, Hash,
};
inline constexpr size_t OP_METHOD_COUNT = 24;
inline constexpr std::string_view OP_METHOD_NAMES[OP_METHOD_COUNT] = {
    "op_add", "op_sub", "op_mul", "op_div", "op_floordiv", "op_mod", "op_pow", "op_band",
    "op_bor", "op_bxor", "op_lshift", "op_rshift", "op_neg", "op_pos", "op_bnot", "op_lt",
    "op_le", "op_eq", "op_ne", "op_gt", "op_ge", "op_in", "op_not_in", "op_hash",
};
constexpr std::string_view op_method_name(OpMethod m) { return OP_METHOD_NAMES[size_t(m)]; }

// Whether a struct on the right may answer a binary operator with its own
// method for it, called with the operands swapped. Methods have no reflected
// form, so this holds only where the order cannot change the result: the
// equality methods, and + * & | ^ with a number on the left. (The ordering
// comparisons ask the mirrored method instead.)
constexpr bool right_operand_answers(OpMethod m, bool left_is_number) {
  switch (m) {
    case OpMethod::Add:
    case OpMethod::Mul:
    case OpMethod::BAnd:
    case OpMethod::BOr:
    case OpMethod::BXor: return left_is_number;
    case OpMethod::Sub:
    case OpMethod::Div:
    case OpMethod::FloorDiv:
    case OpMethod::Mod:
    case OpMethod::Pow:
    case OpMethod::LShift:
    case OpMethod::RShift: return false;
    default: return true;
  }
}

// Python's number slot of operator `m` in `b`'s type, called with (a, b)
// as Python asks a right operand; NotImplemented when the type has none.
inline PyObject* ask_right_slot(OpMethod m, PyObject* a, PyObject* b) {
  PyNumberMethods* nb = Py_TYPE(b)->tp_as_number;
  binaryfunc f = nullptr;
  if (nb) {
    switch (m) {
      case OpMethod::Add: f = nb->nb_add; break;
      case OpMethod::Sub: f = nb->nb_subtract; break;
      case OpMethod::Mul: f = nb->nb_multiply; break;
      case OpMethod::Div: f = nb->nb_true_divide; break;
      case OpMethod::FloorDiv: f = nb->nb_floor_divide; break;
      case OpMethod::Mod: f = nb->nb_remainder; break;
      case OpMethod::Pow:
        if (nb->nb_power) return nb->nb_power(a, b, Py_None);
        break;
      case OpMethod::BAnd: f = nb->nb_and; break;
      case OpMethod::BOr: f = nb->nb_or; break;
      case OpMethod::BXor: f = nb->nb_xor; break;
      case OpMethod::LShift: f = nb->nb_lshift; break;
      case OpMethod::RShift: f = nb->nb_rshift; break;
      default: break;
    }
  }
  return f ? f(a, b) : Py_NewRef(Py_NotImplemented);
}

// The symbol of a binary operator method in Python's operand errors.
constexpr std::string_view operator_symbol(OpMethod m) {
  constexpr std::string_view symbols[] = {"+", "-", "*", "/", "//", "%", "** or pow()", "&", "|", "^", "<<", ">>"};
  return size_t(m) < std::size(symbols) ? symbols[size_t(m)] : std::string_view("?");
}


// What every proxy of one struct type shows alike, made once with the type
// and shared by its proxies, which never change it: a redefined type gets
// a shape of its own, and the proxies of the old type keep theirs.
struct ProxyShape {
  std::string type_name;
  std::shared_ptr<const std::vector<std::string>> field_names;
  std::shared_ptr<const MethodMap<py::Owned>> methods, static_methods;
  mutable std::atomic<long> owners{0};
};

struct StructType {
  std::string name;
  std::vector<StructFieldSpec> fields;  // defaults hold a count each
  MethodMap<py::Owned> methods;         // VMFunction objects
  MethodMap<py::Owned> static_methods;
  std::vector<std::string> implements;
  std::vector<std::string> mro;
  std::vector<std::string> parents;
  AbstractSet abstract_methods;
  // The struct that defines each method (a method the struct defines itself
  // or takes from a trait has none): `super()` inside it starts after that
  // struct in the receiver's method resolution order.
  MethodMap<std::string> method_owners;
  uint32_t type_id = 0;
  // Filled by `add_type` from `methods`, so that calls and operators find
  // them without hashing a name: `init` and the op_* methods (borrowed).
  PyObject* init = nullptr;
  std::array<PyObject*, OP_METHOD_COUNT> op_methods{};
  // Unique over the process's life, set by `add_type`: caches of method
  // lookups name the type by it (addresses and ids can be reused).
  uint64_t uid = 0;
  // Made once by `add_type`.
  CountedRef<const ProxyShape> proxy_shape;
  size_t required_end = 0;  // one past the last field without a default
  // Some default is a list, dict or set: each instance gets a copy of it.
  bool copies_defaults = false;
  // The type's Python object, held while the type stands so that its
  // address cannot come back as another object: a count of 1 says nothing
  // but the registry holds it.
  py::Owned object;
  // Live instances of the type; a replaced type goes once it has none and
  // nothing else holds its object.
  size_t instances = 0;
  // The code and closure of each op_* method, read from its VMFunction on
  // its first call and kept with the type (which keeps the function).
  struct OpCallee {
    std::shared_ptr<CodeObject> code;
    std::shared_ptr<NativeScope> closure;
  };
  mutable std::array<OpCallee, OP_METHOD_COUNT> op_callees{};
  // The Python class of the type's proxies (borrowed: `object` keeps it),
  // found on the first proxy's making; forgotten when `object` changes.
  mutable PyTypeObject* proxy_class = nullptr;
};

// The field words of an instance: up to `INLINE` of them in its slot, more
// in a block of their own. `data()` points at whichever holds them, so a
// field read costs what a vector's does, and a record of a few fields takes
// no allocation besides its share of a chunk of slots. A slot never moves,
// so neither do its words; a freed slot keeps its block for the next one.
class FieldWords {
 public:
  static constexpr uint32_t INLINE = 3;
  FieldWords() = default;
  FieldWords(const FieldWords&) = delete;
  FieldWords& operator=(const FieldWords&) = delete;
  ~FieldWords() {
    if (data_ != inline_) ::operator delete(block_of(data_));
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Value* data() { return data_; }
  const Value* data() const { return data_; }
  Value& operator[](size_t i) { return data_[i]; }
  const Value& operator[](size_t i) const { return data_[i]; }
  Value* begin() { return data_; }
  Value* end() { return data_ + size_; }
  const Value* begin() const { return data_; }
  const Value* end() const { return data_ + size_; }
  // Keeps the storage.
  void clear() { size_ = 0; }
  void push_back(Value v) {
    if (size_ == capacity()) [[unlikely]]
      grow(size_t(size_) + 1);
    data_[size_++] = v;
  }
  void assign(const Value* first, const Value* last) {
    size_t n = size_t(last - first);
    size_ = 0;
    if (n > capacity()) grow(n);
    std::copy(first, last, data_);
    size_ = uint32_t(n);
  }
  FieldWords& operator=(const std::vector<Value>& v) {
    assign(v.data(), v.data() + v.size());
    return *this;
  }
  // A copy of the words (their counts not taken).
  operator std::vector<Value>() const { return {begin(), end()}; }

 private:
  // A block of words past the inline ones: its capacity, then the words.
  struct Block {
    uint64_t capacity;
    Value* words() { return reinterpret_cast<Value*>(this + 1); }
  };
  static Block* block_of(Value* words) { return reinterpret_cast<Block*>(words) - 1; }
  size_t capacity() const {
    return data_ == inline_ ? INLINE : block_of(const_cast<Value*>(data_))->capacity;
  }
  // Room for at least `n` words, keeping those there.
  void grow(size_t n);
  Value* data_ = inline_;
  Value inline_[INLINE];
  uint32_t size_ = 0;
  // The slot's next member takes the tail.
};

struct StructInstance {
  [[no_unique_address]] FieldWords fields;  // each holds a count
  uint32_t type_id = 0;
  std::atomic<uint32_t> count{0};
  bool hashed = false;
  bool live = false;
  // The type's uid, which the field caches name: a live instance's type
  // stays, so the field reads need not look the type up.
  uint64_t type_uid = 0;
};
static_assert(sizeof(StructInstance) == 56, "a slot is meant to hold three field words in 56 bytes");

class StructRegistry;

// Instances at stable addresses (counts are atomic, and a proxy's release may
// run while the list grows), found by a shift and a mask.
class SlotStore {
 public:
  size_t size() const { return size_; }
  StructInstance& operator[](size_t i) { return chunks_[i >> CHUNK_BITS][i & CHUNK_MASK]; }
  const StructInstance& operator[](size_t i) const { return chunks_[i >> CHUNK_BITS][i & CHUNK_MASK]; }
  void emplace_back() {
    if ((size_ & CHUNK_MASK) == 0) chunks_.push_back(std::make_unique<StructInstance[]>(CHUNK_MASK + 1));
    ++size_;
  }

 private:
  static constexpr size_t CHUNK_BITS = 8, CHUNK_MASK = (size_t{1} << CHUNK_BITS) - 1;
  std::vector<std::unique_ptr<StructInstance[]>> chunks_;
  size_t size_ = 0;
};

// Which registry a handle belongs to (see the header comment).
struct RegistryLink {
  StructRegistry* registry = nullptr;  // null once it died
  CountedRef<RegistryLink> source;
  std::thread::id thread;
  // The same thread as the binding layer names it: the items of an ND
  // operation started there work for it, and may use the registry too.
  std::uint64_t owner = 0;
  // The first of the proxies holding a count under this link (the list
  // runs through their records' refs; see SlotRef), so that they can keep
  // their instances' values when the registry goes.
  PyObject* listed = nullptr;
  mutable std::atomic<long> owners{0};
  // The live registry that answers for handles taken under this link.
  StructRegistry* resolve() const {
    const RegistryLink* l = this;
    while (l && !l->registry) l = l->source.get();
    return l ? l->registry : nullptr;
  }
};
using RegistryLinkRef = CountedRef<RegistryLink>;

// A counted slot together with its registry.
struct StructHandle {
  RegistryLinkRef link;
  uint32_t slot = 0;
  // The registry when it lives and this thread may touch it: its own
  // thread, or an ND item working for that thread, which waits meanwhile
  // (the items take turns under the interpreter lock, as the registry's
  // counts require).
  StructRegistry* usable() const;
};

class StructRegistry {
 public:
  StructRegistry();
  StructRegistry(const StructRegistry&) = delete;
  StructRegistry& operator=(const StructRegistry&) = delete;
  // Drops the instances' storage without running program code; the caller
  // holds the interpreter lock when types hold Python objects.
  ~StructRegistry();

  const RegistryLinkRef& link() const { return link_; }

  // Adds one to a live slot's count; a freed slot or one out of range faults.
  void incref(uint32_t slot) {
    slot_at(slot, "StructRegistry: dead handle on incref").count.fetch_add(1, std::memory_order_relaxed);
  }
  // Drops one count of a struct slot; at zero the fields are released in
  // turn (depth-first, the outer slot freed first).
  void release(uint32_t slot) {
    if (slot_at(slot, "StructRegistry: dead handle on decref").count.fetch_sub(1, std::memory_order_acq_rel) == 1)
        [[unlikely]]
      free_and_release(slot);
  }
  // Drops the count a value holds: struct handles here, others by decref.
  void release_value(Value v);
  // Takes a count of a value that goes into this registry's keeping.
  void take_value(Value v);
  // Field `i`'s default as a new instance keeps it, with a count of its
  // own: a list, dict or set default is a fresh shallow copy, so that
  // instances never share one, while the type keeps the value it stored.
  Value take_default(const StructType& t, size_t i);

  // A new live instance with count 1, reusing the most recently freed slot.
  // The fields hold their counts already (moved in).
  uint32_t alloc_instance(std::vector<Value> fields, uint32_t type_id, bool hashed);
  // The same with the `n` values at `args` (their counts move in) as the
  // first fields and the type's defaults (counted here) after them, in the
  // storage the slot kept from its last instance. The caller checked the
  // type and the count.
  uint32_t alloc_instance_from(const Value* args, size_t n, uint32_t type_id);
  // The same for a type without defaults to fill, given all its fields,
  // taking a freed slot: inline for the dispatch loop's constructor calls.
  [[gnu::always_inline]] uint32_t alloc_instance_of(const Value* args, size_t n, const StructType& t) {
    if (free_.empty() || n != t.fields.size() || free_.back() >= slots_.size()) [[unlikely]]
      return alloc_instance_from(args, n, t.type_id);
    uint32_t slot = free_.back();
    free_.pop_back();
    StructInstance& s = slots_[slot];
    s.type_id = t.type_id;
    s.type_uid = t.uid;
    s.count.store(1, std::memory_order_relaxed);
    s.hashed = false;
    s.live = true;
    count_instance(t.type_id, true);
    // The slot's storage, kept from its last instance, mostly takes them
    // without growing: appended one by one, the copy stays inline.
    s.fields.clear();
    for (size_t i = 0; i < n; ++i) s.fields.push_back(args[i]);
    return slot;
  }
  // Read on every field access and method call: inline.
  const StructInstance* instance(uint32_t slot) const {
    return slot < slots_.size() && slots_[slot].live ? &slots_[slot] : nullptr;
  }
  StructInstance* instance_mut(uint32_t slot) {
    return slot < slots_.size() && slots_[slot].live ? &slots_[slot] : nullptr;
  }
  size_t slot_count() const { return slots_.size(); }

  // A new type; an older one of the same name is replaced (still there for
  // its instances and its object, but no longer found by name). Ids of
  // freed types are given out again, `uid`s never.
  uint32_t add_type(StructType type);
  // The newest definition of that name.
  const StructType* find_type(std::string_view name) const;
  // Null for an id never given or freed.
  const StructType* type(uint32_t id) const { return id < types_.size() ? types_[id].get() : nullptr; }
  // Struct type objects (OmbrelStructType) by address, for calls of a type;
  // the type holds its object, so an entry never outlives it.
  void bind_type_object(PyObject* object, uint32_t type_id);
  const std::unordered_map<PyObject*, uint32_t>& type_objects() const { return type_objects_; }

  // Frees replaced types that have no instances and whose object nothing
  // else holds. Cheap enough for the end of every run; `collect_due` says
  // when enough types were replaced since the last look.
  void collect_types();
  bool collect_due() const { return retired_.size() >= collect_types_at_; }
  bool has_replaced_types() const { return !retired_.empty(); }

  // --- on the thread's active registry (Value::from_py, proxies)
  static bool incref_tls(uint32_t slot, bool hashed);
  // The same on this registry.
  bool incref_live(uint32_t slot, bool hashed) {
    if (slot >= slots_.size() || !slots_[slot].live) return false;
    StructInstance& s = slots_[slot];
    s.count.fetch_add(1, std::memory_order_relaxed);
    if (hashed) s.hashed = true;
    return true;
  }

  // Holders of this registry's handles that may outlive it: the globals of
  // its VM's program and the closure scopes that captured an instance. When
  // the registry goes, what they hold becomes the instances' proxies, which
  // keep the last values (detach_struct_proxies): an imported module's
  // variables and closures outlive the module's run.
  void watch(const std::shared_ptr<Globals>& globals);
  void watch(const std::shared_ptr<NativeScope>& scope);
  struct Watched {
    std::vector<std::shared_ptr<Globals>> globals;
    std::vector<std::shared_ptr<NativeScope>> scopes;
  };
  // The holders still alive, handed over once (the list is emptied).
  Watched take_watched();

 private:
  StructInstance& slot_at(uint32_t slot, const char* dead_text) {
    if (slot >= slots_.size() || !slots_[slot].live) [[unlikely]]
      slot_fault(slot, dead_text);
    return slots_[slot];
  }
  [[noreturn, gnu::cold]] void slot_fault(uint32_t slot, const char* dead_text) const;
  // Frees a slot whose count reached zero and drops what its fields hold,
  // keeping the slot's field storage.
  [[gnu::noinline]] void free_and_release(uint32_t slot);
  // A free slot made live for a new instance of `type_id`.
  StructInstance& take_slot(uint32_t type_id, bool hashed, uint32_t& slot);

  void count_instance(uint32_t type_id, bool added) {
    if (type_id < types_.size() && types_[type_id]) [[likely]]
      added ? ++types_[type_id]->instances : --types_[type_id]->instances;
  }

  SlotStore slots_;
  std::vector<uint32_t> free_;
  // Stable addresses: a running call keeps a pointer to its type (which its
  // receiver keeps alive).
  std::vector<std::unique_ptr<StructType>> types_;
  std::vector<uint32_t> free_types_;
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> newest_;
  std::vector<uint32_t> retired_;  // replaced types, not yet freed
  size_t collect_types_at_ = 16;
  bool collecting_types_ = false;
  std::unordered_map<PyObject*, uint32_t> type_objects_;
  RegistryLinkRef link_;
  std::vector<std::weak_ptr<Globals>> watched_globals_;
  std::vector<std::weak_ptr<NativeScope>> watched_scopes_;
  size_t prune_watched_at_ = 64;
};

// "cannot instantiate abstract struct '{}' (unimplemented: {})" when the
// type still has abstract methods.
std::expected<void, VmError> check_instantiable(const StructRegistry& registry, uint32_t type_id);

// The fields of a new instance from a positional call (arguments borrowed;
// the result holds a count of each value).
std::expected<std::vector<Value>, VmError> struct_fields_positional(const StructRegistry& registry, uint32_t type_id,
                                                                    std::span<const Value> args);
// The same from arguments that hold their counts: on success `args` has
// become the fields (defaults appended, with counts of their own); on error
// it is unchanged.
std::expected<void, VmError> take_positional_fields(StructRegistry& registry, uint32_t type_id,
                                                    std::vector<Value>& args);
// From a keyword call: positional arguments, then (name, value) pairs.
std::expected<std::vector<Value>, VmError> struct_fields_keyword(
    const StructRegistry& registry, uint32_t type_id, std::span<const Value> args,
    std::span<const std::pair<std::string_view, Value>> kwargs);

// A struct operator method found for the VM: the VMFunction object and the
// arguments in call order (the struct first).
struct OperatorMethod {
  PyObject* function;  // borrowed from the type
  StructType::OpCallee* callee;  // the type's cache of its code
  std::array<Value, 2> args;
  uint8_t argc;
};
// A shallow copy of a list, dict or set (exactly those types); any other
// object as it is. A null result is a Python error.
py::Owned fresh_default(PyObject* value);

enum class OperandSide : uint8_t { Left, Right, Unary };
// None unless the operand on `side` is a live instance whose type has the
// method as a VMFunction (`is_vm_function` tells).
std::optional<OperatorMethod> find_operator_method(const StructRegistry& registry, OperandSide side, Value left,
                                                   Value right, OpMethod method, bool (*is_vm_function)(PyObject*));

}  // namespace ombrel
