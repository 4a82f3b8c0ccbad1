#pragma once
// The closure scope of VM functions: the values a function captured when it
// was made, a link to the scope around it (another closure scope, the Python
// globals dict or the standalone `Globals`), and the names that were patched
// in afterwards so that functions can call each other. A chain belongs to
// the thread of the VM that made it.
#include <atomic>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <tsl/ordered_map.h>

#include "engine/src/vm/code/code_object.hpp"
#include "engine/src/vm/code/host.hpp"
#include "vm/src/value/string_hash.hpp"

namespace ombrel {

struct NativeScope : std::enable_shared_from_this<NativeScope> {
  using Map = tsl::ordered_map<std::string, Value, StringHash, std::equal_to<>>;

  ScopeRef parent;
  Map captured;  // each value holds one count; entries are added, never removed
  // How many entries `captured` holds, kept with every change of it: the
  // name caches compare it on each read, where the map's own count (its
  // deque's) costs a dozen instructions more.
  uint32_t entries = 0;
  // Unique over the process's life (an address can be reused): with an
  // entry's index it names a captured slot for the loads' caches.
  const uint64_t id = next_id.fetch_add(1, std::memory_order_relaxed);
  static inline std::atomic<uint64_t> next_id{1};
  std::unordered_set<std::string, StringHash, std::equal_to<>> patched;
  // The frame activation that made the scope (its state's id, its depth and
  // its activation number; 0: none): a write to a captured name also
  // reaches that frame's variable while the activation lasts.
  uint64_t maker_state = 0, maker_activation = 0;
  size_t maker_depth = 0;
  // The name under which the function owning this scope finds itself; its
  // entry holds no count (see FunctionTable). Empty once it is rebound.
  std::string self_name;
  // The struct registry that watches this scope's instances (StructRegistry::watch).
  const void* watched_by = nullptr;

  // The standalone globals the chain ends in (the module the function
  // belongs to), or null for a chain ending elsewhere.
  Globals* root_globals = nullptr;

  NativeScope(Map captured_values, ScopeRef parent_scope)
      : parent(std::move(parent_scope)), captured(std::move(captured_values)), entries(uint32_t(captured.size())) {
    if (scope_kind(parent) == ScopeKind::Globals) root_globals = std::get<GlobalsRef>(parent).get();
    else if (scope_kind(parent) == ScopeKind::Closure) root_globals = std::get<NativeScopeRef>(parent)->root_globals;
  }
  NativeScope(const NativeScope&) = delete;
  NativeScope& operator=(const NativeScope&) = delete;
  ~NativeScope();

  // The value the chain gives `name`, with one count for the caller: a nil
  // entry in a closure scope is skipped, a nil entry in the globals counts.
  std::optional<Value> lookup(std::string_view name) const;
  // Writes into the nearest link that holds `name`, whatever its value;
  // false when none does. Takes its own count of `value`. `holder` gets the
  // closure scope that captured the name (none for a dict link).
  bool store_existing(std::string_view name, Value value, NativeScope** holder = nullptr);
  // Adds or replaces `name` here and records it as patched; takes over the
  // caller's count of `value`.
  void define(std::string_view name, Value value);
  // Binds the owning function's own word under `name`, without a count.
  void bind_self(std::string_view name, Value function);
  // The non-nil captured values into `dict`; false with the Python error set.
  bool copy_into_dict(PyObject* dict) const;
};

// The value the closure chain from `scope` holds for name `index` of `c`
// (a captured or patched entry of `scope` or of a closure scope around it,
// the nearest first), through the code's cache; null when none holds it.
// A function's own bindings live only in closure scopes, so one found here
// is nearer than a module variable of the same name.
const Value* closure_chain_value_slow(const NativeScope& scope, const CodeObject& c, uint32_t index);
inline const Value* closure_chain_value(const NativeScope& scope, const CodeObject& c, uint32_t index) {
  const ScopeCache& cache = c.scope_cache(index);
  if (cache.scope_id == scope.id) [[likely]] {
    if (cache.value && !cache.in_outer) return cache.value;
    if (cache.missing_at_size == scope.entries &&
        (!cache.outer || cache.outer->entries == cache.outer_size))
      return cache.value;
  }
  return closure_chain_value_slow(scope, c, index);
}

}  // namespace ombrel
