#include "engine/src/vm/code/globals.hpp"

#include "engine/src/vm/code/function_table.hpp"
#include "engine/src/vm/code/struct_registry.hpp"
#include "vm/src/value/thread_tables.hpp"

namespace ombrel {

namespace {
thread_local GlobalsRef t_current_globals;
thread_local const Globals* t_item_source = nullptr;
}

GlobalsRef current_globals() { return t_current_globals; }
void set_current_globals(GlobalsRef globals) { t_current_globals = std::move(globals); }
const Globals* peek_current_globals() { return t_current_globals.get(); }
const Globals*& nd_item_globals_source() { return t_item_source; }

Globals::~Globals() {
  Map map = std::move(map_);
  for (auto& [name, value] : map) drop(value);
}

void Globals::clear() {
  Map map = std::move(map_);
  map_.clear();
  stamp_ = new_layout_stamp();
  for (auto& [name, value] : map) drop(value);
}

StructRegistry* Globals::registry() const { return owner_ ? owner_->tables.structs : current_tables().structs; }

// Functions count in the owner's table, wherever the globals are released.
FunctionTable& Globals::functions() const {
  FunctionTable* t = owner_ ? owner_->tables.functions : nullptr;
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
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

bool Globals::contains(std::string_view name) const { return map_.find(name) != map_.end(); }

bool Globals::find_entry(std::string_view name, EntryHint& hint) const {
  auto it = map_.find(name);
  if (it == map_.end()) return false;
  hint = {stamp_, uint32_t(it - map_.begin())};
  return true;
}

void Globals::set(std::string_view name, Value value) {
  EntryHint hint;
  set(name, value, hint);
}

void Globals::set(std::string_view name, Value value, EntryHint& hint) {
  take(value);
  Map::iterator it;
  if (hint.stamp == stamp_ && hint.index < map_.size()) [[likely]] {
    it = map_.nth(hint.index);
  } else {
    it = map_.find(name);
    if (it == map_.end()) {
      map_.emplace(std::string(name), value);
      stamp_ = new_layout_stamp();
      hint = {stamp_, uint32_t(map_.size() - 1)};
      return;
    }
    hint = {stamp_, uint32_t(it - map_.begin())};
  }
  Value old = it->second;
  it.value() = value;
  drop(old);
}

void Globals::remove(std::string_view name) {
  auto it = map_.find(name);
  if (it == map_.end()) return;
  Value old = it->second;
  map_.unordered_erase(it);
  stamp_ = new_layout_stamp();
  drop(old);
}

}  // namespace ombrel
