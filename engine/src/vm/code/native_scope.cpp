/*
 * Resolves names through a chain of closure scopes, each a map of captured words whose parent is
 * another scope, a Python dict, a Globals or nothing. lookup and store_existing can walk outward
 * to the end of that chain, while define writes only to its own scope. closure_chain_value_slow
 * searches the captured maps alone and notes what it learned in the code object's cache for the
 * name. One binding, the one named by self_name, is held without a count, which teardown and
 * rebinding must respect.
 */
#include "engine/src/vm/code/native_scope.hpp"

#include <Python.h>

#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/code/struct_registry.hpp"

namespace ombrel {

NativeScope::~NativeScope() {
  Map values = std::move(captured);
  // The self binding holds no count of its function, so releasing it here would give up a count
  // that this scope never had.
  for (auto& [name, v] : values)
    if (self_name.empty() || name != self_name) release(v);
}

namespace {
// Drops what a captured entry held before it was rebound: nothing for the
// uncounted self binding, which the rebinding ends.
void drop_replaced(NativeScope& s, std::string_view name, Value old) {
  if (!s.self_name.empty() && name == s.self_name) {
    // With the mark gone, the word now stored under this name is an ordinary counted one, which
    // the destructor releases.
    s.self_name.clear();
    return;
  }
  release(old);
}
}  // namespace

void NativeScope::bind_self(std::string_view name, Value function) {
  define(name, function);
  // Set only after define: with the mark already in place, define replacing an entry of this name
  // would take the old counted word for the self binding, skip its release and clear the mark.
  self_name = name;
}

std::optional<Value> NativeScope::lookup(std::string_view name) const {
  for (const NativeScope* s = this;;) {
    auto it = s->captured.find(name);
    if (it != s->captured.end() && !it->second.is_canary()) {
      retain(it->second);
      return it->second;
    }
    switch (scope_kind(s->parent)) {
      case ScopeKind::None: return std::nullopt;
      case ScopeKind::Closure: s = std::get<NativeScopeRef>(s->parent).get(); continue;
      case ScopeKind::Dict: {
        PyObject* dict = std::get<py::Owned>(s->parent).get();
        py::Owned key = py::Owned::steal(PyUnicode_FromStringAndSize(name.data(), Py_ssize_t(name.size())));
        if (!key) {
          PyErr_Clear();
          return std::nullopt;
        }
        PyObject* item = PyDict_GetItemWithError(dict, key.get());
        if (!item) {
          PyErr_Clear();
          return std::nullopt;
        }
        auto v = Value::from_py(item);
        if (!v) return std::nullopt;
        return *v;
      }
      case ScopeKind::Globals: {
        const GlobalsRef& g = std::get<GlobalsRef>(s->parent);
        if (g.get() == nd_item_globals_source()) [[unlikely]]
          if (GlobalsRef own = current_globals()) {
            auto v = own->get(name);
            if (v) retain(*v);
            return v;
          }
        auto v = g->get(name);
        if (v) retain(*v);
        return v;
      }
    }
    return std::nullopt;
  }
}

bool NativeScope::store_existing(std::string_view name, Value value, NativeScope** holder) {
  for (NativeScope* s = this;;) {
    auto it = s->captured.find(name);
    // An unbound entry matches here and is filled in place, whereas lookup passes over it and goes
    // on outward.
    if (it != s->captured.end()) {
      if (holder) *holder = s;
      if (value.is(ValueTag::Struct))
        if (StructRegistry* r = current_tables().structs)
          if (auto kept = s->weak_from_this().lock()) r->watch(kept);
      retain(value);
      Value old = it->second;
      it.value() = value;
      drop_replaced(*s, name, old);
      return true;
    }
    switch (scope_kind(s->parent)) {
      case ScopeKind::None: return false;
      case ScopeKind::Closure: s = std::get<NativeScopeRef>(s->parent).get(); continue;
      case ScopeKind::Dict: {
        PyObject* dict = std::get<py::Owned>(s->parent).get();
        py::Owned key = py::Owned::steal(PyUnicode_FromStringAndSize(name.data(), Py_ssize_t(name.size())));
        if (!key) break;
        int has = PyDict_Contains(dict, key.get());
        // A missing key (0) and a failed test (-1) both leave the switch and reach the PyErr_Clear
        // after it, so the caller just gets false.
        if (has <= 0) break;
        py::Owned obj = py::Owned::steal(value.to_py());
        if (!obj || PyDict_SetItem(dict, key.get(), obj.get()) < 0) break;
        return true;
      }
      case ScopeKind::Globals: {
        Globals& g = *std::get<GlobalsRef>(s->parent);
        if (&g == nd_item_globals_source()) [[unlikely]]
          return false;
        // set would append a missing name, so its presence is checked first. set also takes its
        // own count, so none is taken here.
        if (!g.contains(name)) return false;
        g.set(name, value);
        return true;
      }
    }
    PyErr_Clear();
    return false;
  }
}

void NativeScope::define(std::string_view name, Value value) {
  auto it = captured.find(name);
  if (it == captured.end()) {
    // Nothing is retained here, unlike in store_existing: except for a self binding, the caller's
    // count passes to the scope.
    captured.emplace(std::string(name), value);
    // Cached misses record this number: after a miss noted at 2 entries, a new name makes it 3,
    // which shows that the miss may be out of date.
    entries = uint32_t(captured.size());
    // The chain's name caches took its globals' write stamp for what this
    // scope lacked.
    if (root_globals) root_globals->note_write();
  } else {
    Value old = it->second;
    it.value() = value;
    drop_replaced(*this, name, old);
  }
  patched.emplace(name);
}

bool NativeScope::copy_into_dict(PyObject* dict) const {
  for (const auto& [name, v] : captured) {
    if (v.is_canary()) continue;
    py::Owned obj = py::Owned::steal(v.to_py());
    // A failure stops the copy with the earlier entries already in the dict, and the Python error
    // is not cleared here.
    if (!obj) return false;
    py::Owned key = py::Owned::steal(PyUnicode_FromStringAndSize(name.data(), Py_ssize_t(name.size())));
    if (!key || PyDict_SetItem(dict, key.get(), obj.get()) < 0) return false;
  }
  return true;
}

const Value* closure_chain_value_slow(const NativeScope& scope, const CodeObject& c, uint32_t index) {
  ScopeCache& cache = c.scope_cache(index);
  const std::string& name = c.names[index];
  size_t hash = c.name_hash(index);
  if (auto it = scope.captured.find(name, hash); it != scope.captured.end()) {
    cache = {scope.id, uint32_t(it - scope.captured.begin()), &it->second,
             !scope.self_name.empty() && it->first == scope.self_name};
    return &it->second;
  }
  const NativeScope* outer = scope_kind(scope.parent) == ScopeKind::Closure
                                 ? std::get<NativeScopeRef>(scope.parent).get()
                                 : nullptr;
  if (!outer) {
    cache = {scope.id, 0, nullptr, false, false, uint32_t(scope.entries)};
    return nullptr;
  }
  if (auto it = outer->captured.find(name, hash); it != outer->captured.end()) {
    // The inner scope's entry count is noted as well, because a name defined there later would
    // hide this outer entry.
    cache = {scope.id, uint32_t(it - outer->captured.begin()), &it->second, false, true,
             uint32_t(scope.entries)};
    return &it->second;
  }
  // Further out (a chain this deep is rare): looked for each time.
  bool deeper = false;
  for (const NativeScope* s = outer; scope_kind(s->parent) == ScopeKind::Closure;) {
    deeper = true;
    s = std::get<NativeScopeRef>(s->parent).get();
    if (auto it = s->captured.find(name, hash); it != s->captured.end()) {
      cache = {};
      return &it->second;
    }
  }
  // A miss is kept only when the chain has no closure scope beyond outer, and with both entry
  // counts, say 2 and 5, since a new name in either scope could end it. For a deeper chain the
  // cache is emptied, as those two counts would not show a name added further out.
  cache = deeper ? ScopeCache{}
                 : ScopeCache{scope.id, 0, nullptr, false, false, uint32_t(scope.entries),
                              uint32_t(outer->entries), outer};
  return nullptr;
}

}  // namespace ombrel
