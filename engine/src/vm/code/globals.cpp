/*
 * Keeps global names and their values in one insertion-ordered map, and holds the slot for the map
 * that is current on the thread. Callers come by name or with a hint, a position that holds for
 * one layout stamp, and locate turns either into an entry. Adding, erasing or squeezing entries
 * renews that stamp, while rebinding and unbinding leave positions alone. take and drop pick the
 * table that counts a word by the same rules, so the two must change together.
 */
#include "engine/src/vm/code/globals.hpp"

#include <Python.h>

#include "engine/src/value/object_table.hpp"

#include "engine/src/vm/code/function_table.hpp"
#include "engine/src/vm/code/struct_registry.hpp"
#include "vm/src/value/thread_tables.hpp"

namespace ombrel {

namespace {
thread_local GlobalsRef t_current_globals;
thread_local std::unique_ptr<GlobalsCompanion> t_companion;  // after the globals: gone first
thread_local const Globals* t_item_source = nullptr;
}

GlobalsRef current_globals() { return t_current_globals; }
void set_current_globals(GlobalsRef globals) {
  // Let go while the globals it was kept for are still current.
  if (t_companion && globals.get() != t_current_globals.get()) t_companion.reset();
  t_current_globals = std::move(globals);
}
std::unique_ptr<GlobalsCompanion>& current_globals_companion() { return t_companion; }
const Globals* peek_current_globals() { return t_current_globals.get(); }
const Globals*& nd_item_globals_source() { return t_item_source; }

Globals::~Globals() {
  Map map = std::move(map_);
  for (auto& [name, value] : map)
    if (!value.is_canary()) drop(value);
}

void Globals::clear() {
  Map map = std::move(map_);
  // A moved-from map has unspecified contents, hence the explicit clear. Map, hole count and
  // stamps describe an empty map before the first drop runs.
  map_.clear();
  holes_ = 0;
  stamp_ = new_layout_stamp();
  note_write();
  for (auto& [name, value] : map)
    if (!value.is_canary()) drop(value);
}

StructRegistry* Globals::registry() const { return owner_ ? owner_->tables.structs : current_tables().structs; }

// Functions count in the owner's table, wherever the globals are released.
FunctionTable& Globals::functions() const {
  FunctionTable* t = owner_ ? owner_->tables.functions : nullptr;
  // This also serves an owner whose link was emptied: its function table is then null, and the
  // thread's current one answers.
  return t ? *t : current_functions();
}

void Globals::take(Value v) const {
  if (v.is(ValueTag::Function)) {
    functions().incref(v);
    return;
  }
  if (!v.is(ValueTag::Struct)) return v.incref();
  if (StructRegistry* r = registry()) r->incref(v.handle());
}

void Globals::drop(Value v) const {
  if (v.is(ValueTag::Function)) {
    functions().release(v);
    return;
  }
  if (!v.is(ValueTag::Struct)) return v.decref();
  // A struct slot whose VM is gone went with its registry.
  StructRegistry* r = registry();
  if (r && r->instance(v.handle())) r->release(v.handle());
}

std::optional<Value> Globals::get(std::string_view name) const {
  auto it = map_.find(name);
  if (it == map_.end() || it->second.is_canary()) return std::nullopt;
  return it->second;
}

bool Globals::contains(std::string_view name) const {
  auto it = map_.find(name);
  return it != map_.end() && !it->second.is_canary();
}

bool Globals::find_entry(std::string_view name, EntryHint& hint) const {
  auto it = map_.find(name);
  if (it == map_.end() || it->second.is_canary()) return false;
  hint = {stamp_, uint32_t(it - map_.begin())};
  return true;
}

Globals::Map::iterator Globals::locate(std::string_view name, EntryHint& hint) {
  // The name is not compared with the entry, so a hint may be reused only for the name it was made
  // for. The entry returned can be a hole, which callers test for.
  if (hint.stamp == stamp_ && hint.index < map_.size()) [[likely]]
    return map_.nth(hint.index);
  if (hint.index == EntryHint::MISSING && hint.stamp == stamp_) return map_.end();
  auto it = map_.find(name);
  hint = {stamp_, it != map_.end() ? uint32_t(it - map_.begin()) : EntryHint::MISSING};
  return it;
}

bool Globals::contains(std::string_view name, EntryHint& hint) const {
  auto it = const_cast<Globals*>(this)->locate(name, hint);
  return it != map_.end() && !it->second.is_canary();
}

void Globals::set(std::string_view name, Value value) {
  EntryHint hint;
  set(name, value, hint);
}

void Globals::set(std::string_view name, Value value, EntryHint& hint) {
  // The program these globals belong to has ended (an imported module's),
  // and one of its functions, run by another program, stores an instance:
  // kept as its proxy, which outlives the registry that holds the instance.
  if (value.is(ValueTag::Struct) && owner_ && !owner_->alive()) {
    PyObject* proxy = value.to_py();
    if (!proxy) PyErr_Clear();
    value = proxy ? Value::object(ObjectTable::instance().insert(proxy)) : Value::nil();
  } else {
    // Counted before the old word is dropped, so storing the word an entry already holds cannot
    // bring its count to zero on the way.
    take(value);
  }
  auto it = locate(name, hint);
  if (it == map_.end()) {
    map_.emplace(std::string(name), value);
    // Hints that call this name missing are wrong from here on. The new entry is last: added to
    // three entries it gets index 3, which is size() - 1 after the insertion.
    stamp_ = new_layout_stamp();
    note_write();
    bound_stamp_ = new_layout_stamp();
    hint = {stamp_, uint32_t(map_.size() - 1)};
    return;
  }
  Value old = it->second;
  it.value() = value;
  note_write();
  if (old.is_canary()) bound_hole();
  else drop(old);
}

// A removal asked for by name (Python deleting a global, a host without
// hints) takes the entry out: the last entry moves into its position.
void Globals::swap_erase(std::string_view name) {
  auto it = map_.find(name);
  if (it == map_.end() || it->second.is_canary()) return;
  Value old = it->second;
  map_.unordered_erase(it);
  // Erasing b from a, b, c, d leaves a, d, c: index 3 is out of range and index 1 now means d, so
  // older hints must stop matching.
  stamp_ = new_layout_stamp();
  note_write();
  drop(old);
}

void Globals::leave_hole(std::string_view name, EntryHint& hint) {
  auto it = locate(name, hint);
  if (it == map_.end() || it->second.is_canary()) return;
  Value old = it->second;
  // The key keeps its position and stamp_ is unchanged, so hints to this and other entries go on
  // working unless the squeeze below runs.
  it.value() = Value::unbound();
  ++holes_;
  note_write();
  if (squeeze_due(holes_, map_.size())) squeeze();
  drop(old);
}

bool Globals::remove_at(const EntryHint& hint) {
  if (hint.stamp != stamp_) return false;
  if (hint.index == EntryHint::MISSING) return true;
  if (hint.index >= map_.size()) return false;
  auto it = map_.nth(hint.index);
  if (it->second.is_canary()) return true;
  Value old = it->second;
  it.value() = Value::unbound();
  ++holes_;
  note_write();
  if (squeeze_due(holes_, map_.size())) squeeze();
  drop(old);
  return true;
}

void Globals::squeeze() {
  Map live;
  // Words move over with the counts they already have. Five entries with three holes reserve room
  // for two; survivors keep their order but not their positions, hence the new stamp.
  live.reserve(map_.size() - holes_);
  for (const auto& [name, value] : map_)
    if (!value.is_canary()) live.emplace(name, value);
  map_ = std::move(live);
  holes_ = 0;
  stamp_ = new_layout_stamp();
  note_write();
}

}  // namespace ombrel
