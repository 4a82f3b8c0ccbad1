#include "engine/src/vm/function_table.hpp"

#include <unordered_map>

#include "engine/src/vm/dispatch/counting.hpp"

#include "engine/src/vm/frame/native_scope.hpp"
#include "engine/src/vm/globals.hpp"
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
  if (globals.use_count() > 1) table.collect_cycles_from(std::move(globals));
  // What these globals held goes first: its functions' own globals are then
  // noted below.
  globals.reset();
  table.collect_noted();
}

void FunctionTable::note_released(const NativeScope& scope) {
  const NativeScope* s = &scope;
  while (const NativeScopeRef* p = std::get_if<NativeScopeRef>(&s->parent)) s = p->get();
  const GlobalsRef* g = std::get_if<GlobalsRef>(&s->parent);
  if (!g || !*g || noted_.contains(g->get())) return;
  noted_.emplace(g->get(), *g);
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

namespace {

// The nodes of a collection: function slots, closure scopes and standalone
// globals, each with the references it has from outside the nodes.
struct Node {
  long outside = 0;
  bool reached = false;
};

const NativeScopeRef* parent_scope(const NativeScope& s) { return std::get_if<NativeScopeRef>(&s.parent); }
const GlobalsRef* parent_globals(const NativeScope& s) { return std::get_if<GlobalsRef>(&s.parent); }
bool is_self(const NativeScope& s, const std::string& name) { return !s.self_name.empty() && name == s.self_name; }

}  // namespace

void FunctionTable::collect_cycles() { collect({}); }

void FunctionTable::collect_cycles_from(GlobalsRef globals) {
  if (!globals || collecting_ || draining_) return;
  collecting_ = true;
  collect(std::move(globals));
  collecting_ = false;
}

// Finds the nodes reachable from `start` (every live slot when empty), takes
// from each node the references that other nodes hold, keeps what the
// outside still holds and all it reaches, and takes the rest apart.
void FunctionTable::collect(GlobalsRef start) {
  std::unordered_map<uint32_t, Node> slots;
  std::unordered_map<NativeScope*, Node> scopes;
  std::unordered_map<Globals*, Node> globals;
  std::vector<uint32_t> slot_work;
  std::vector<NativeScope*> scope_work;
  std::vector<Globals*> globals_work;
  auto add_slot = [&](Value v) {
    if (!find(v) || slots.contains(v.handle())) return;
    slots[v.handle()].outside = slots_[v.handle()].count;
    slot_work.push_back(v.handle());
  };
  auto add_scope = [&](const NativeScopeRef& r) {
    if (!r || scopes.contains(r.get())) return;
    scopes[r.get()].outside = r.use_count();
    scope_work.push_back(r.get());
  };
  auto add_globals = [&](Globals* g, long holders) {
    if (globals.contains(g)) return;
    globals[g].outside = holders;
    globals_work.push_back(g);
  };
  if (start) {
    add_globals(start.get(), start.use_count() - 1);  // less this function's own
  } else {
    for (uint32_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].word) add_slot(Value::from_bits(slots_[i].word));
  }
  while (!slot_work.empty() || !scope_work.empty() || !globals_work.empty()) {
    if (!slot_work.empty()) {
      uint32_t i = slot_work.back();
      slot_work.pop_back();
      add_scope(entries_[i].closure);
    } else if (!scope_work.empty()) {
      NativeScope* s = scope_work.back();
      scope_work.pop_back();
      if (const NativeScopeRef* p = parent_scope(*s)) add_scope(*p);
      if (const GlobalsRef* g = parent_globals(*s); g && *g) add_globals(g->get(), g->use_count());
      for (const auto& [name, v] : s->captured)
        if (!is_self(*s, name)) add_slot(v);
    } else {
      Globals* g = globals_work.back();
      globals_work.pop_back();
      for (const auto& [name, v] : g->entries()) add_slot(v);
    }
  }
  // Takes away what the nodes hold of each other.
  auto slot_node = [&](Value v) -> Node* {
    if (!find(v)) return nullptr;
    auto it = slots.find(v.handle());
    return it == slots.end() ? nullptr : &it->second;
  };
  auto scope_node = [&](const NativeScope* s) -> Node* {
    auto it = scopes.find(const_cast<NativeScope*>(s));
    return it == scopes.end() ? nullptr : &it->second;
  };
  auto globals_node = [&](const Globals* g) -> Node* {
    auto it = globals.find(const_cast<Globals*>(g));
    return it == globals.end() ? nullptr : &it->second;
  };
  // Calls `reach(node)` for every node that `from` holds.
  auto slot_edges = [&](uint32_t i, auto&& reach) {
    if (Node* n = scope_node(entries_[i].closure.get())) reach(n, nullptr, entries_[i].closure.get(), nullptr);
  };
  auto scope_edges = [&](NativeScope* s, auto&& reach) {
    if (const NativeScopeRef* p = parent_scope(*s))
      if (Node* n = scope_node(p->get())) reach(n, nullptr, p->get(), nullptr);
    if (const GlobalsRef* g = parent_globals(*s))
      if (Node* n = globals_node(g->get())) reach(n, nullptr, nullptr, g->get());
    for (const auto& [name, v] : s->captured)
      if (!is_self(*s, name))
        if (Node* n = slot_node(v)) reach(n, &v, nullptr, nullptr);
  };
  auto globals_edges = [&](Globals* g, auto&& reach) {
    for (const auto& [name, v] : g->entries())
      if (Node* n = slot_node(v)) reach(n, &v, nullptr, nullptr);
  };
  auto subtract = [](Node* n, const Value*, NativeScope*, Globals*) { --n->outside; };
  for (auto& [i, node] : slots) slot_edges(i, subtract);
  for (auto& [s, node] : scopes) scope_edges(s, subtract);
  for (auto& [g, node] : globals) globals_edges(g, subtract);
  // What the outside holds stays, and everything it reaches.
  std::vector<uint32_t> live_slots;
  std::vector<NativeScope*> live_scopes;
  std::vector<Globals*> live_globals;
  auto keep = [&](Node* n, const Value* v, NativeScope* s, Globals* g) {
    if (n->reached) return;
    n->reached = true;
    if (v) live_slots.push_back(v->handle());
    else if (s) live_scopes.push_back(s);
    else live_globals.push_back(g);
  };
  for (auto& [i, node] : slots)
    if (node.outside > 0 && !node.reached) {
      node.reached = true;
      live_slots.push_back(i);
    }
  for (auto& [s, node] : scopes)
    if (node.outside > 0 && !node.reached) {
      node.reached = true;
      live_scopes.push_back(s);
    }
  for (auto& [g, node] : globals)
    if (node.outside > 0 && !node.reached) {
      node.reached = true;
      live_globals.push_back(g);
    }
  while (!live_slots.empty() || !live_scopes.empty() || !live_globals.empty()) {
    if (!live_slots.empty()) {
      uint32_t i = live_slots.back();
      live_slots.pop_back();
      slot_edges(i, keep);
    } else if (!live_scopes.empty()) {
      NativeScope* s = live_scopes.back();
      live_scopes.pop_back();
      scope_edges(s, keep);
    } else {
      Globals* g = live_globals.back();
      live_globals.pop_back();
      globals_edges(g, keep);
    }
  }
  std::vector<std::pair<uint32_t, uint64_t>> garbage;
  for (auto& [i, node] : slots)
    if (!node.reached) garbage.emplace_back(i, slots_[i].word);
  std::vector<Globals*> dead_globals;
  for (auto& [g, node] : globals)
    if (!node.reached) dead_globals.push_back(g);
  if (garbage.empty() && dead_globals.empty()) return;
  // The group's functions are held while its scopes and globals let go of
  // what they hold, so that none goes before all of them are empty; the
  // globals are held by the scopes emptied last.
  for (auto& [i, word] : garbage) ++slots_[i].count;
  std::vector<Value> held;
  for (auto& [s, node] : scopes) {
    if (node.reached) continue;
    for (const auto& [name, v] : s->captured)
      if (!is_self(*s, name)) held.push_back(v);
    s->captured.clear();
    s->self_name.clear();
  }
  for (Globals* g : dead_globals) g->clear();
  for (Value v : held) release(v);
  for (auto& [i, word] : garbage)
    if (slots_[i].word == word && --slots_[i].count == 0) free_slot(i);
}

}  // namespace ombrel
