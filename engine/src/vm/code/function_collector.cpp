// Cycle collection of the function table: closures, standalone globals and
// the Python objects between them. The table's own nodes (slots, scopes,
// globals) are followed here; what a Python object or a method map holds is
// asked of the view the VM's Python classes lend (`HeldObjects`), since only
// they know every object kind.
#include "engine/src/vm/code/function_table.hpp"

#include <unordered_map>

#include "engine/src/binding/fault.hpp"
#include "engine/src/value/object_table.hpp"
#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/code/globals.hpp"
#include "engine/src/vm/code/native_scope.hpp"
#include "vm/src/value/thread_tables.hpp"

namespace ombrel {

namespace {

// The nodes of a collection: function slots, closure scopes, standalone
// globals, the Python objects between them (struct types, instances, bound
// methods and VM functions), the method maps of struct types and the shapes
// that a type's instances share, each with the references it has from
// outside the nodes.
enum class NodeKind : uint8_t { Slot, Scope, Globals, Object, Methods, Shape };
struct Node {
  NodeKind kind;
  long outside = 0;
  bool reached = false;
};

const NativeScopeRef* parent_scope(const NativeScope& s) { return std::get_if<NativeScopeRef>(&s.parent); }
const GlobalsRef* parent_globals(const NativeScope& s) { return std::get_if<GlobalsRef>(&s.parent); }
bool is_self(const NativeScope& s, const std::string& name) { return !s.self_name.empty() && name == s.self_name; }

// Slots are keyed by odd numbers, everything else by its (even) address.
const void* slot_key(uint32_t index) { return reinterpret_cast<const void*>((uintptr_t(index) << 1) | 1); }
uint32_t slot_index(const void* key) { return uint32_t(reinterpret_cast<uintptr_t>(key) >> 1); }

const HeldObjects* lent_held = nullptr;

const HeldObjects& held_objects() {
  if (!lent_held) [[unlikely]]
    py::fault("the function table's view of held objects is not lent");
  return *lent_held;
}

NodeKind node_kind(HeldObjects::Held held) {
  switch (held) {
    case HeldObjects::Held::Object: return NodeKind::Object;
    case HeldObjects::Held::Scope: return NodeKind::Scope;
    case HeldObjects::Held::Methods: return NodeKind::Methods;
    case HeldObjects::Held::Shape: return NodeKind::Shape;
  }
  return NodeKind::Object;
}

// `edge` as the view calls it.
template <class F>
HeldObjects::Edge held_edge(F& edge) {
  return {&edge, [](void* context, HeldObjects::Held held, const void* key, long references) {
            (*static_cast<F*>(context))(node_kind(held), key, references);
          }};
}

}  // namespace

void set_held_objects(const HeldObjects& held) { lent_held = &held; }

void FunctionTable::collect_cycles() { collect({}); }

void FunctionTable::collect_cycles_from(GlobalsRef globals) {
  if (!globals || collecting_ || draining_) return;
  Collecting busy(collecting_);
  // A self-bound function whose count reached zero while a pooled frame
  // still kept its scope waits for a recheck, and its scope's parents count
  // as held from outside until then: the frames may be gone by now.
  if (!waiting_.empty()) recheck_waiting();
  const Globals* key = globals.get();
  std::weak_ptr<Globals> weak = globals;
  if (collect(std::move(globals))) watched_.insert_or_assign(key, std::move(weak));
}

void FunctionTable::revisit_watched() {
  if (watched_.empty() || collecting_ || draining_ || ++ends_since_revisit_ < revisit_every_) return;
  ends_since_revisit_ = 0;
  auto watched = std::move(watched_);
  watched_.clear();
  for (auto& [key, weak] : watched)
    if (GlobalsRef g = weak.lock()) collect_cycles_from(std::move(g));
  revisit_every_ = std::max<size_t>(1, watched_.size());
}

// Finds the nodes reachable from `start` (every live slot when empty), takes
// from each node the references that other nodes hold, keeps what the
// outside still holds and all it reaches, and takes the rest apart. Only
// edges that are one reference each are followed: a value whose object
// slot other words share is left as a reference from outside, which keeps
// its target. True when `start` stays only because something outside holds
// a part of its group (a result Python kept), not the globals themselves.
bool FunctionTable::collect(GlobalsRef start) {
  const HeldObjects& objects = held_objects();
  std::unordered_map<const void*, Node> nodes;
  // Calls `edge(kind, key, references)` for every node that `key` holds.
  auto value_edges = [&](Value v, auto&& edge) {
    if (find(v)) {
      edge(NodeKind::Slot, slot_key(v.handle()), long(slots_[v.handle()].count));
    } else if (v.is(ValueTag::Object) && ObjectTable::instance().count(v.handle()) == 1) {
      PyObject* o = ObjectTable::instance().peek(v.handle());
      if (objects.followed(o)) edge(NodeKind::Object, o, long(Py_REFCNT(o)));
    }
  };
  auto edges = [&](const void* key, NodeKind kind, auto&& edge) {
    switch (kind) {
      case NodeKind::Slot: {
        const NativeScopeRef& c = entries_[slot_index(key)].closure;
        if (c) edge(NodeKind::Scope, c.get(), c.use_count());
        return;
      }
      case NodeKind::Scope: {
        const auto* s = static_cast<const NativeScope*>(key);
        if (const NativeScopeRef* p = parent_scope(*s); p && *p) edge(NodeKind::Scope, p->get(), p->use_count());
        if (const GlobalsRef* g = parent_globals(*s); g && *g) edge(NodeKind::Globals, g->get(), g->use_count());
        for (const auto& [name, v] : s->captured)
          if (!is_self(*s, name)) value_edges(v, edge);
        // A named function whose own count is gone waits on its scope, which
        // names it without a count, and its entry holds the scope: the pair
        // goes with the rest of the group (a function returned in a list
        // past its maker is held only through its scope).
        if (auto waiting = waiting_owner(*s)) edge(NodeKind::Slot, slot_key(*waiting), 0);
        return;
      }
      case NodeKind::Globals:
        for (const auto& [name, v] : static_cast<const Globals*>(key)->entries()) value_edges(v, edge);
        return;
      case NodeKind::Object:
        objects.object_edges(static_cast<PyObject*>(const_cast<void*>(key)), held_edge(edge));
        return;
      case NodeKind::Methods:
        objects.methods_edges(key, held_edge(edge));
        return;
      case NodeKind::Shape:
        objects.shape_edges(key, held_edge(edge));
        return;
    }
  };
  // Every node reachable from the start.
  std::vector<std::pair<const void*, NodeKind>> work;
  auto discover = [&](NodeKind kind, const void* key, long references) {
    if (nodes.try_emplace(key, Node{kind, references}).second) work.emplace_back(key, kind);
  };
  if (start) {
    discover(NodeKind::Globals, start.get(), start.use_count() - 1);  // less this function's own
    // Functions made inside a call (local functions capturing each other)
    // reach the globals through their scopes, but the globals do not reach
    // them: found from their side, a group left by a finished call goes
    // with its globals. A named function waiting on its scope (no count)
    // is no part of such a group: what holds its scope holds it.
    for (uint32_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i].word || !slots_[i].count || !entries_[i].closure) continue;
      const NativeScope* s = entries_[i].closure.get();
      while (const NativeScopeRef* p = parent_scope(*s)) {
        if (!*p) break;
        s = p->get();
      }
      const GlobalsRef* g = parent_globals(*s);
      if (g && g->get() == start.get()) discover(NodeKind::Slot, slot_key(i), long(slots_[i].count));
    }
  } else {
    for (uint32_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].word) discover(NodeKind::Slot, slot_key(i), long(slots_[i].count));
  }
  while (!work.empty()) {
    auto [key, kind] = work.back();
    work.pop_back();
    edges(key, kind, discover);
  }
  // Takes away what the nodes hold of each other.
  for (auto& [key, node] : nodes)
    edges(key, node.kind, [&](NodeKind, const void* to, long) { --nodes.at(to).outside; });
  // What the outside holds stays, and everything it reaches.
  for (auto& [key, node] : nodes)
    if (node.outside > 0 && !node.reached) {
      node.reached = true;
      work.emplace_back(key, node.kind);
    }
  while (!work.empty()) {
    auto [key, kind] = work.back();
    work.pop_back();
    edges(key, kind, [&](NodeKind to_kind, const void* to, long) {
      Node& n = nodes.at(to);
      if (n.reached) return;
      n.reached = true;
      work.emplace_back(to, to_kind);
    });
  }
  bool kept_by_parts = false;
  if (start) {
    const Node& s = nodes.at(start.get());
    kept_by_parts = s.reached && s.outside <= 0;
  }
  std::vector<std::pair<uint32_t, uint64_t>> garbage;
  std::vector<NativeScope*> dead_scopes;
  std::vector<Globals*> dead_globals;
  for (auto& [key, node] : nodes) {
    if (node.reached) continue;
    if (node.kind == NodeKind::Slot) garbage.emplace_back(slot_index(key), slots_[slot_index(key)].word);
    else if (node.kind == NodeKind::Scope) dead_scopes.push_back(static_cast<NativeScope*>(const_cast<void*>(key)));
    else if (node.kind == NodeKind::Globals) dead_globals.push_back(static_cast<Globals*>(const_cast<void*>(key)));
  }
  if (garbage.empty() && dead_scopes.empty() && dead_globals.empty()) return kept_by_parts;
  // Globals are held while emptied: what they hold may hold the last of
  // their scopes. Each is the start or some dead scope's parent. They, and
  // room for what the scopes let go of, are had before anything changes:
  // out of memory, the group stays as it was.
  std::unordered_map<Globals*, GlobalsRef> kept;
  if (start) kept.emplace(start.get(), start);
  size_t captured = 0;
  for (NativeScope* s : dead_scopes) {
    if (const GlobalsRef* g = parent_globals(*s); g && *g) kept.emplace(g->get(), *g);
    captured += s->captured.size();
  }
  std::vector<Value> held;
  held.reserve(captured);
  // The group's functions are held while its scopes and globals let go of
  // what they hold, so that none goes before all of them are empty. The
  // Python objects of the group go with the last reference the globals and
  // scopes held.
  for (auto& [i, word] : garbage) ++slots_[i].count;
  for (NativeScope* s : dead_scopes) {
    for (const auto& [name, v] : s->captured)
      if (!is_self(*s, name)) held.push_back(v);
    s->captured.clear();
    s->entries = 0;
    s->self_name.clear();
  }
  for (Globals* g : dead_globals)
    if (kept.contains(g)) g->clear();
  // Function words count here; everything else a dead scope captured
  // (strings, objects) counts where any value does.
  for (Value v : held) {
    if (v.is(ValueTag::Function)) release(v);
    else ombrel::release(v);
  }
  for (auto& [i, word] : garbage)
    if (slots_[i].word == word && --slots_[i].count == 0) free_slot(i);
  return kept_by_parts;
}

}  // namespace ombrel
