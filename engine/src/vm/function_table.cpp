#include "engine/src/vm/function_table.hpp"

#include <unordered_map>

#include "engine/src/vm/dispatch/counting.hpp"

#include "engine/src/vm/frame/native_scope.hpp"
#include "vm/src/value/thread_tables.hpp"

namespace ombrel {

namespace {
// Generations take the 15 payload bits above the slot; 0 is never used.
constexpr uint16_t GENERATION_MASK = 0x7fff;
uint16_t next_generation(uint16_t g) { return uint16_t(g % GENERATION_MASK + 1); }
}  // namespace

// Defined here rather than beside the rest of `Value`: a function word's
// count lives in this thread's function table, which the word cannot see.
void Value::retain_function() const {
  if (FunctionTable* t = current_tables().functions) t->incref(*this);
}
void Value::release_function() const {
  if (FunctionTable* t = current_tables().functions) t->release(*this);
}

FunctionTable::~FunctionTable() {
  ThreadTables& t = current_tables();
  FunctionTable* saved = t.functions;
  t.functions = this;
  closing_ = true;
  std::vector<Slot> slots = std::move(slots_);
  slots.clear();
  dying_.clear();
  t.functions = saved == this ? nullptr : saved;
}

Value FunctionTable::add(FunctionEntry entry, bool self_bound) {
  if (waiting_.size() >= recheck_at_ && free_.empty()) recheck_waiting();
  if (live_count() >= collect_at_ && !draining_ && !collecting_) {
    collecting_ = true;
    collect_cycles();
    collecting_ = false;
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
  }
  Slot& s = slots_[index];
  s.entry = std::move(entry);
  s.count = 1;
  s.self_bound = self_bound;
  Value word = Value::function(index, s.generation);
  s.word = word.bits();
  return word;
}

void FunctionTable::at_zero(uint32_t index) {
  Slot& s = slots_[index];
  if (s.self_bound && s.entry.closure && s.entry.closure.use_count() > 1) {
    if (!s.waiting) {
      s.waiting = true;
      waiting_.push_back(index);
    }
    return;
  }
  free_slot(index);
}

void FunctionTable::free_slot(uint32_t index) {
  Slot& s = slots_[index];
  dying_.push_back(std::move(s.entry));
  s.entry = {};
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
    if (s.entry.closure.use_count() > 1) {
      s.waiting = true;
      waiting_.push_back(index);
    } else {
      free_slot(index);
    }
  }
  recheck_at_ = std::max<size_t>(64, 2 * waiting_.size());
}

void FunctionTable::collect_cycles() {
  // Each node starts with the references it has and loses those that come
  // from other nodes; what is left comes from outside (a scope's
  // `use_count` counts every owner, the nodes' own links among them).
  struct ScopeNode {
    long outside = 0;
    bool reached = false;
  };
  std::unordered_map<NativeScope*, ScopeNode> scopes;
  std::vector<long> outside(slots_.size(), 0);
  std::vector<char> reached(slots_.size(), 0);
  auto parent_of = [](const NativeScope* s) -> const NativeScopeRef* { return std::get_if<NativeScopeRef>(&s->parent); };
  auto add_scopes = [&](const NativeScopeRef& from) {
    for (const NativeScopeRef* s = &from; s && *s && !scopes.contains(s->get()); s = parent_of(s->get()))
      scopes[s->get()].outside = s->use_count();
  };
  for (uint32_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].word) {
      outside[i] = slots_[i].count;
      add_scopes(slots_[i].entry.closure);
    }
  for (uint32_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].word && slots_[i].entry.closure) --scopes[slots_[i].entry.closure.get()].outside;
  for (auto& [s, node] : scopes) {
    if (const NativeScopeRef* p = parent_of(s)) --scopes[p->get()].outside;
    for (const auto& [name, v] : s->captured)
      if ((s->self_name.empty() || name != s->self_name) && find(v)) --outside[v.handle()];
  }
  // What the outside holds, and everything that reaches, stays.
  std::vector<NativeScope*> scope_work;
  std::vector<uint32_t> slot_work;
  for (uint32_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].word && outside[i] > 0) slot_work.push_back(i);
  for (auto& [s, node] : scopes)
    if (node.outside > 0) scope_work.push_back(s);
  while (!slot_work.empty() || !scope_work.empty()) {
    if (!slot_work.empty()) {
      uint32_t i = slot_work.back();
      slot_work.pop_back();
      if (reached[i]) continue;
      reached[i] = 1;
      if (NativeScope* s = slots_[i].entry.closure.get()) scope_work.push_back(s);
      continue;
    }
    NativeScope* s = scope_work.back();
    scope_work.pop_back();
    ScopeNode& node = scopes[s];
    if (node.reached) continue;
    node.reached = true;
    if (const NativeScopeRef* p = parent_of(s)) scope_work.push_back(p->get());
    for (const auto& [name, v] : s->captured)
      if (find(v)) slot_work.push_back(v.handle());
  }
  std::vector<uint32_t> garbage;
  for (uint32_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].word && !reached[i]) garbage.push_back(i);
  if (garbage.empty()) return;
  // The group's entries are held while its scopes let go of what they
  // captured, so that none goes before all of them are empty.
  for (uint32_t i : garbage) ++slots_[i].count;
  std::vector<Value> held;
  for (auto& [s, node] : scopes) {
    if (node.reached) continue;
    for (const auto& [name, v] : s->captured)
      if (s->self_name.empty() || name != s->self_name) held.push_back(v);
    s->captured.clear();
    s->self_name.clear();
  }
  for (Value v : held) release(v);
  for (uint32_t i : garbage)
    if (--slots_[i].count == 0) free_slot(i);
}

}  // namespace ombrel
