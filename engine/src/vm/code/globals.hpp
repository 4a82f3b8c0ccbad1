#pragma once
// `Globals`: the globals of a standalone run, one insertion-ordered map from
// name to `Value`, shared by the standalone host, every `GlobalsProxy` made
// from it and the thread's current-globals slot.
//
// Counting: the map holds one count of every counted word it stores, taken
// when the word goes in and dropped when it is replaced, removed or the map
// dies. Readers get the stored word itself and take their own count when
// they keep it. Struct handles are counted in the struct registry of the
// owning VM (the thread's active registry when no owner was set).
// A dropped count can run Python code (a proxy's finalizer) that reaches
// these globals again, so every write finishes before it drops anything.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>

#include <tsl/ordered_map.h>

#include "engine/src/value/value.hpp"
#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/code/entry_hint.hpp"
#include "vm/src/value/string_hash.hpp"
#include "vm/src/value/thread_tables.hpp"

namespace ombrel {

class StructRegistry;
class FunctionTable;

// A VM's tables, shared with what outlives a run (globals, their proxies).
struct TablesLink {
  ThreadTables tables;  // all empty once the VM is gone
  bool alive() const { return tables.structs || tables.symbols || tables.enums || tables.functions; }
};
using TablesLinkRef = std::shared_ptr<TablesLink>;

class Globals {
 public:
  using Map = tsl::ordered_map<std::string, Value, StringHash, std::equal_to<>>;

  Globals() = default;
  Globals(const Globals&) = delete;
  Globals& operator=(const Globals&) = delete;
  ~Globals();

  // The stored word, or none when the name is unbound.
  std::optional<Value> get(std::string_view name) const;
  bool contains(std::string_view name) const;
  // A hint naming the entry of `name` (false when unbound), and the word an
  // entry named by a hint holds while the layout has not changed (null for
  // an entry unbound since).
  bool find_entry(std::string_view name, EntryHint& hint) const;
  const Value* at(const EntryHint& hint) const {
    if (hint.stamp != stamp_ || hint.index >= map_.size()) return nullptr;
    const Value* v = &map_.nth(hint.index)->second;
    return v->is_canary() ? nullptr : v;
  }
  // The layout stamp: a word `at` gave stays where it is while it holds
  // (entries are only ever replaced in place under one stamp).
  uint64_t stamp() const { return stamp_; }
  // Replaces in place (the name keeps its position) or appends; takes a
  // count of `value` and drops the count of the word it replaces.
  void set(std::string_view name, Value value);
  // The same, through a hint that a previous call left (a hint of another
  // map or layout is looked up again and rewritten).
  void set(std::string_view name, Value value, EntryHint& hint);
  // Takes the name's entry out (the last entry moves into its position); a
  // missing name is no error.
  void swap_erase(std::string_view name);
  // Unbinds the name through a hint, as `set` takes one: the entry stays in
  // place as a hole that nothing reads, so that a name a module-level block
  // binds again on every pass finds its entry through the same hint. Holes
  // are squeezed out once they outnumber the bound entries.
  void leave_hole(std::string_view name, EntryHint& hint);
  // The entry, bound or a hole, that a hint of the current layout names;
  // null for another layout or no entry. `fill` then stores a word into it
  // whose count the caller took (in `owner_structs()` for a struct handle);
  // the caller drops the word it held, once every write is done.
  Value* entry_at(const EntryHint& hint) {
    if (hint.stamp != stamp_ || hint.index >= map_.size()) return nullptr;
    return &map_.nth(hint.index).value();
  }
  void fill(Value& entry, Value v) {
    if (entry.is_canary()) bound_hole();
    entry = v;
    note_write();
  }
  // Renewed whenever a name becomes bound (an entry added or a hole
  // filled): names unbound under one stamp are unbound while it holds.
  uint64_t bound_stamp() const { return bound_stamp_; }
  // Leaves such a bound entry holding a plain word a hole, as `leave_hole`
  // does, when no squeeze is due; false, with nothing done, for a
  // counted word or a squeeze coming due.
  bool unbind_plain(Value& entry) {
    if (is_counted_word(entry.bits()) || squeeze_due(holes_ + 1, map_.size())) return false;
    entry = Value::unbound();
    ++holes_;
    note_write();
    return true;
  }
  // The write stamp: while it holds, no entry was bound, rebound, unbound,
  // added or removed (every write goes through a member here, and each
  // renews it), and no closure scope of a chain ending in these globals was
  // given a new name (NativeScope::define renews it). A name cache that
  // found its entry under one stamp (GlobalsNameCache::ready) then needs
  // nothing else of the map. Renewed only when a cache took the stamp since
  // the last write (`watch_writes`), from the process-wide layout counter, so
  // no map (one at a freed map's address included) ever shows it again.
  uint64_t watch_writes() const {
    watched_.store(true, std::memory_order_relaxed);
    return writes_.load(std::memory_order_relaxed);
  }
  uint64_t writes() const { return writes_.load(std::memory_order_relaxed); }
  void note_write() const {
    if (watched_.load(std::memory_order_relaxed)) [[unlikely]] {
      watched_.store(false, std::memory_order_relaxed);
      writes_.store(new_layout_stamp(), std::memory_order_relaxed);
    }
  }
  // The struct registry of the VM that owns these globals, when one was set.
  StructRegistry* owner_structs() const { return owner_ ? owner_->tables.structs : nullptr; }
  // What a hint of the current layout says of its name: 1 bound, 0 unbound
  // (a hole or no entry); -1 for a hint of another layout.
  int bound_at(const EntryHint& hint) const {
    if (hint.stamp != stamp_) return -1;
    if (hint.index == EntryHint::MISSING) return 0;
    if (hint.index >= map_.size()) return -1;
    return !map_.nth(hint.index)->second.is_canary();
  }
  // Removes the name a hint of the current layout names (nothing for a
  // hole or no entry); false, with nothing done, for another layout.
  bool remove_at(const EntryHint& hint);
  // Whether `name` is bound, recording where its entry is.
  bool contains(std::string_view name, EntryHint& hint) const;
  size_t size() const { return map_.size() - holes_; }
  // The bound entries, in order.
  auto entries() const {
    return std::views::filter(map_, [](const auto& entry) { return !entry.second.is_canary(); });
  }
  // Drops every entry (a group of globals and functions that only hold
  // each other is taken apart this way).
  void clear();
  // Calls `fn(word)` with each bound entry's word, which it may replace in
  // place (the layout stays; the counts are the caller's business): the
  // registry of a program that ends turns its instances into proxies.
  template <class F>
  void rewrite_words(F&& fn) {
    note_write();
    for (auto it = map_.begin(); it != map_.end(); ++it)
      if (!it->second.is_canary()) fn(it.value());
  }

  // The tables of the VM that owns these globals: values stored here are
  // counted and converted through them. The executor sets the link when it
  // makes its host; the VM empties it when it dies.
  void set_owner(TablesLinkRef owner) { owner_ = std::move(owner); }
  const TablesLinkRef& owner() const { return owner_; }

 private:
  void take(Value v) const;
  void drop(Value v) const;

  // The entry `hint` names, or one found by name (the hint rewritten, to
  // say the name is missing when it is).
  Map::iterator locate(std::string_view name, EntryHint& hint);
  void squeeze();
  void bound_hole() {
    --holes_;
    bound_stamp_ = new_layout_stamp();
  }

  Map map_;
  size_t holes_ = 0;  // entries holding the unbound word: names removed
  uint64_t stamp_ = new_layout_stamp();  // renewed when an entry is added or squeezed out
  uint64_t bound_stamp_ = new_layout_stamp();
  mutable std::atomic<uint64_t> writes_{new_layout_stamp()};
  mutable std::atomic<bool> watched_{false};
  StructRegistry* registry() const;
  FunctionTable& functions() const;
  TablesLinkRef owner_;
};

using GlobalsRef = std::shared_ptr<Globals>;

// Drops a hold on globals that something outside the program had (a
// finished pipeline, a Python object). Functions stored in the globals hold
// them through their scopes, so when nothing else holds any of that group,
// the group is taken apart here (see FunctionTable).
void release_kept_globals(GlobalsRef globals);

// A hold on globals from outside the program, released as above.
class KeptGlobals {
 public:
  KeptGlobals() = default;
  KeptGlobals(GlobalsRef globals) : globals_(std::move(globals)) {}
  KeptGlobals(const KeptGlobals&) = default;
  KeptGlobals(KeptGlobals&&) noexcept = default;
  KeptGlobals& operator=(KeptGlobals other) noexcept {
    std::swap(globals_, other.globals_);
    return *this;
  }
  ~KeptGlobals() {
    if (globals_) release_kept_globals(std::move(globals_));
  }
  const GlobalsRef& get() const { return globals_; }
  operator const GlobalsRef&() const { return globals_; }

 private:
  GlobalsRef globals_;
};

// The thread's current-globals slot: the `Globals` of the standalone run in
// progress on this thread, empty between runs.
GlobalsRef current_globals();
void set_current_globals(GlobalsRef globals);
// The same slot without a reference: for comparing with one already held.
const Globals* peek_current_globals();

// What the calls made while the current globals stay current keep from one
// to the next (Python's calls of VM functions keep a host over them): let go
// as soon as other globals become current, so that nothing of a run outlives
// it. A user takes it out of its slot while it uses it.
class GlobalsCompanion {
 public:
  virtual ~GlobalsCompanion() = default;
};
std::unique_ptr<GlobalsCompanion>& current_globals_companion();

// Makes `globals` the thread's current ones for a scope, and puts back what
// was current before however the scope ends (an allocation failure thrown
// through a run included): a slot left behind would keep the run's globals,
// and all they hold, for the thread's life.
class CurrentGlobalsScope {
 public:
  explicit CurrentGlobalsScope(GlobalsRef globals) : previous_(current_globals()) {
    set_current_globals(std::move(globals));
  }
  ~CurrentGlobalsScope() { set_current_globals(std::move(previous_)); }
  CurrentGlobalsScope(const CurrentGlobalsScope&) = delete;
  CurrentGlobalsScope& operator=(const CurrentGlobalsScope&) = delete;

 private:
  GlobalsRef previous_;
};

// While an ND thread-mode item runs on this thread: the program's globals
// it was started from, which the closures of the program's functions end
// in. A closure read that reaches them reads the item's own globals (the
// current ones) instead, and a closure store there is left to the item's
// host, which writes the item's copy: nothing an item assigns reaches the
// program or another item. Null outside items.
const Globals*& nd_item_globals_source();

}  // namespace ombrel
