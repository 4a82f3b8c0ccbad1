#pragma once
// The data of a tag-15 `PureValue` block. Its first word says the kind: a
// non-negative word marks a module, otherwise it is 0x8000000000000000 plus
// the kind number below.
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "vm/src/value/pure_value.hpp"

namespace ombrel {

// A loaded plugin library, shared by every object the plugin created; the
// last reference closes it.
struct PluginLibrary {
  void* handle = nullptr;
  ~PluginLibrary();
};

// The plugin's object call-backs, copied into every native object. The two
// entries are the plugin's `call_method` and `get_attr` (see the plugin
// interface), opaque at this level; each may be null.
struct PluginObjectOps {
  const void* call_method;
  const void* get_attr;
  void (*drop_object)(uint64_t handle);  // may be null
  PluginLibrary* library;                // counted heap data; may be null
};
static_assert(sizeof(PluginObjectOps) == 32);

// One object of a plugin. The handle is the plugin's and opaque: 0 is an
// object like any other.
struct NativeObjectRecord {
  PluginObjectOps ops;
  uint64_t handle;
};

struct ModuleRecord {
  std::string name;
  std::vector<std::pair<std::string, PureValue>> attributes;  // values hold references
  PureValue namespace_ref;                                     // holds a reference
};
struct TypeRecord {
  std::string description;
};
struct MetaRecord {
  std::vector<std::string> names;
  std::unordered_map<std::string, size_t> index;
};
struct ComplexRecord {
  double re, im;
};

enum class ExtendedKind : uint64_t {
  Type = 0x8000000000000000, Meta = 0x8000000000000001, Extended = 0x8000000000000002,
  Complex = 0x8000000000000003,
};

struct ExtendedObject {
  using Body = std::variant<ModuleRecord, TypeRecord, MetaRecord, NativeObjectRecord, ComplexRecord>;

  uint64_t head;  // the kind word
  Body body;

  explicit ExtendedObject(ModuleRecord m) : head(0), body(std::move(m)) {}
  explicit ExtendedObject(TypeRecord t) : head(uint64_t(ExtendedKind::Type)), body(std::move(t)) {}
  explicit ExtendedObject(MetaRecord m) : head(uint64_t(ExtendedKind::Meta)), body(std::move(m)) {}
  explicit ExtendedObject(NativeObjectRecord n) : head(uint64_t(ExtendedKind::Extended)), body(n) {}
  explicit ExtendedObject(ComplexRecord c) : head(uint64_t(ExtendedKind::Complex)), body(c) {}
  ExtendedObject(const ExtendedObject&) = delete;
  ExtendedObject& operator=(const ExtendedObject&) = delete;
  ~ExtendedObject();

  bool is_module() const { return int64_t(head) >= 0; }
  bool is(ExtendedKind k) const { return head == uint64_t(k); }
  std::string_view type_name() const;
};

}  // namespace ombrel
