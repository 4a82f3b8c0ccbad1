#include "engine/src/vm/code/function_table.hpp"

#include <new>
#include <unordered_map>

#include "engine/src/vm/code/counting.hpp"

#include "engine/src/value/object_table.hpp"
#include "engine/src/vm/code/native_scope.hpp"
#include "engine/src/vm/code/globals.hpp"
#include "engine/src/vm/code/memory_reserve.hpp"
#include "vm/src/value/thread_tables.hpp"

namespace ombrel {

namespace {
// Generations take the 15 payload bits above the slot; 0 is never used.
constexpr uint16_t GENERATION_MASK = 0x7fff;
uint16_t next_generation(uint16_t g) { return uint16_t(g % GENERATION_MASK + 1); }
}  // namespace

// Defined here rather than beside the rest of `Value`: a function word's
// count lives in this thread's function table, which the word cannot see.
void Value::retain_function() const { current_functions().incref(*this); }
void Value::release_function() const { current_functions().release(*this); }

void release_kept_globals(GlobalsRef globals) {
  FunctionTable& table = FunctionTable::process();
  // This runs in destructors, often after a program ran out of memory: a
  // collection that cannot get the memory it needs tries once more with the
  // reserve given back, then is given up, and the group it would have taken
  // apart stays.
  // The collection must hold the only reference of this call: a second
  // would count as a holder outside the group.
  std::weak_ptr<Globals> weak = globals;
  for (bool retry = true; retry;) {
    try {
      table.revisit_watched();
      if (globals.use_count() > 1) table.collect_cycles_from(std::move(globals));
      retry = false;
    } catch (const std::bad_alloc&) {
      globals = weak.lock();
      retry = globals && give_back_memory_reserve();
    }
  }
  // What these globals held goes first: its functions' own globals are then
  // noted below.
  globals.reset();
  try {
    table.collect_noted();
  } catch (const std::bad_alloc&) {
  }
}

void FunctionTable::note_released(const NativeScope& scope) {
  const NativeScope* s = &scope;
  while (const NativeScopeRef* p = std::get_if<NativeScopeRef>(&s->parent)) s = p->get();
  const GlobalsRef* g = std::get_if<GlobalsRef>(&s->parent);
  if (!g || !*g) return;
  // An entry left by globals gone since may name the same address. This
  // runs in destructors: out of memory, the globals are not looked at.
  try {
    auto [it, added] = noted_.try_emplace(g->get(), *g);
    if (!added && it->second.expired()) it->second = *g;
  } catch (const std::bad_alloc&) {
  }
}

void FunctionTable::collect_noted() {
  if (collecting_ || draining_) return;
  // A group taken apart can let go of functions whose globals it held: a
  // few rounds follow such chains (imported modules' functions).
  for (int round = 0; round < 8 && !noted_.empty(); ++round) {
    auto noted = std::move(noted_);
    noted_.clear();
    for (auto& [key, weak] : noted)
      if (GlobalsRef g = weak.lock()) collect_cycles_from(std::move(g));
  }
  collect_noted_at_ = std::max<size_t>(64, 2 * noted_.size());
}

FunctionTable& current_functions() {
  FunctionTable* t = current_tables().functions;
  return t ? *t : FunctionTable::process();
}

FunctionTable& FunctionTable::process() {
  static FunctionTable* table = new FunctionTable();
  return *table;
}

FunctionTable::~FunctionTable() {
  ThreadTables& t = current_tables();
  FunctionTable* saved = t.functions;
  t.functions = this;
  // No word names a function any more, so what the scopes release here
  // changes nothing.
  for (Slot& s : slots_) s.word = 0;
  std::vector<FunctionEntry> entries = std::move(entries_);
  entries.clear();
  dying_.clear();
  t.functions = saved == this ? nullptr : saved;
}

Value FunctionTable::add(FunctionEntry entry, bool self_bound) {
  if (waiting_.size() >= recheck_at_ && free_.empty()) recheck_waiting();
  if (noted_.size() >= collect_noted_at_) collect_noted();
  if (live_count() >= collect_at_ && !draining_ && !collecting_) {
    Collecting busy(collecting_);
    collect_cycles();
    collect_at_ = std::max<size_t>(1024, 2 * live_count());
  }
  uint32_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    index = uint32_t(slots_.size());
    slots_.emplace_back();
    slots_.back().generation = 1;
    entries_.emplace_back();
  }
  Slot& s = slots_[index];
  entries_[index] = std::move(entry);
  s.count = 1;
  s.self_bound = self_bound;
  Value word = Value::function(index, s.generation);
  s.word = word.bits();
  return word;
}

void FunctionTable::at_zero(uint32_t index) {
  Slot& s = slots_[index];
  if (s.self_bound && entries_[index].closure && entries_[index].closure.use_count() > 1) {
    if (!s.waiting) {
      s.waiting = true;
      waiting_.push_back(index);
    }
    return;
  }
  free_slot(index);
}

std::optional<uint32_t> FunctionTable::waiting_owner(const NativeScope& scope) const {
  if (scope.self_name.empty()) return std::nullopt;
  auto it = scope.captured.find(scope.self_name);
  if (it == scope.captured.end()) return std::nullopt;
  Value word = it->second;
  uint32_t index = word.handle();
  if (!is_live(word, index)) return std::nullopt;
  const Slot& s = slots_[index];
  if (s.count != 0 || !s.waiting || entries_[index].closure.get() != &scope) return std::nullopt;
  return index;
}

PyObject* FunctionTable::context_kept_through(const NativeScope& scope, long holders) const {
  auto index = waiting_owner(scope);
  if (!index || entries_[*index].closure.use_count() != holders) return nullptr;
  return entries_[*index].context.get();
}

void FunctionTable::scope_let_go(const NativeScope& scope, long holders) {
  if (collecting_) return;
  auto index = waiting_owner(scope);
  if (index && entries_[*index].closure.use_count() == holders) free_slot(*index);
}

void FunctionTable::free_slot(uint32_t index) {
  Slot& s = slots_[index];
  dying_.push_back(std::move(entries_[index]));
  entries_[index] = {};
  s.word = 0;
  s.count = 0;
  s.self_bound = false;
  s.generation = next_generation(s.generation);
  free_.push_back(index);
  if (draining_) return;
  draining_ = true;
  while (!dying_.empty()) {
    // Released outside the list: the release may queue more.
    FunctionEntry going = std::move(dying_.back());
    dying_.pop_back();
  }
  draining_ = false;
}

void FunctionTable::recheck_waiting() {
  std::vector<uint32_t> listed = std::move(waiting_);
  waiting_.clear();
  for (uint32_t index : listed) {
    Slot& s = slots_[index];
    s.waiting = false;
    if (!s.word || s.count) continue;
    if (entries_[index].closure.use_count() > 1) {
      s.waiting = true;
      waiting_.push_back(index);
    } else {
      free_slot(index);
    }
  }
  recheck_at_ = std::max<size_t>(64, 2 * waiting_.size());
}

}  // namespace ombrel
