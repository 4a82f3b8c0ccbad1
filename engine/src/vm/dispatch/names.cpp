// Named variables (closure scopes, the module's exports, the host's
// globals), the globals/locals views and iteration over Python objects.
#include <Python.h>

#include <fmt/format.h>

#include "engine/src/value/object_table.hpp"
#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/code/fusing.hpp"
#include "engine/src/vm/dispatch/host_objects.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/host/seq_iter.hpp"
#include "engine/src/vm/code/native_scope.hpp"
#include "engine/src/vm/py_interop/convert.hpp"

namespace ombrel {

namespace {

Step fail(VMState& vm, VmError&& e) {
  vm.fail(std::move(e));
  return Step::Fail;
}

const std::string* name_at(VMState& vm, Frame& f, uint32_t index) {
  if (f.code && index < f.code->names.size()) return &f.code->names[index];
  vm.fail(runtime_error(
      fmt::format("invalid name index {} (names len={})", index, f.code ? f.code->names.size() : 0)));
  return nullptr;
}

// A function read by name (most often a call's callee) counts in the VM's
// table directly.
inline void retain_read(VMState& vm, Value v) {
  if (v.is(ValueTag::Function)) vm.functions->incref(v);
  else retain(v);
}

Step push_global(VMState& vm, VMHost& host, const std::string& name) {
  auto it = vm.find_export(name);
  if (it != vm.exports.end()) {
    retain_read(vm, it->second);
    vm.current().stack.push(it->second);
    return Step::Next;
  }
  auto got = host.get_global(name);
  if (!got) return fail(vm, std::move(got.error()));
  if (!*got) return fail(vm, VmError::with_message(VmError::Kind::NameError, name));
  retain_read(vm, **got);
  vm.current().stack.push(**got);
  return Step::Next;
}

// A name of such a function: its module's variable (or builtin), else unbound.
Step push_foreign(VMState& vm, Frame& f, const std::string& name) {
  if (auto v = f.closure->lookup(name)) {
    f.stack.push(*v);  // counted for us by the lookup
    return Step::Next;
  }
  return fail(vm, VmError::with_message(VmError::Kind::NameError, name));
}

bool fill_from_exports(VMState& vm, PyObject* dict) {
  for (const auto& [name, v] : vm.exports) {
    if (v.is_canary()) continue;
    py::Owned o = py::Owned::steal(v.to_py());
    if (!o || PyDict_SetItemString(dict, name.c_str(), o.get()) < 0) return false;
  }
  return true;
}

}  // namespace

namespace {

// The exports entry of `name` set to `v` (a count of its own is taken),
// found through `hint` while the exports keep their layout; its index.
uint32_t store_export(VMState& vm, const std::string& name, Value v, EntryHint& hint) {
  retain(v);
  auto it = vm.exports.end();
  if (hint.stamp == vm.exports_stamp && hint.index < vm.exports.size()) [[likely]] {
    it = vm.exports.nth(hint.index);
  } else {
    it = vm.exports.find(name);
    if (it == vm.exports.end()) {
      vm.exports.emplace(name, v);
      vm.exports_stamp = new_layout_stamp();
      vm.exports_renewed();
      hint = {vm.exports_stamp, uint32_t(vm.exports.size() - 1)};
      note_own_write(vm);
      return hint.index;
    }
    hint = {vm.exports_stamp, uint32_t(it - vm.exports.begin())};
  }
  Value old = it->second;
  it.value() = v;
  if (old.is_canary()) [[unlikely]] {
    --vm.export_holes;
    vm.export_hole_filled(hint.index);
  }
  note_own_write(vm);
  uint32_t index = hint.index;
  release(old);
  return index;
}

}  // namespace

void set_export(VMState& vm, const std::string& name, Value v) {
  EntryHint hint;
  vm.note_export_written(store_export(vm, name, v, hint));
}

Globals* foreign_globals(VMHost& host, const Frame& f) {
  Globals* root = f.closure ? f.closure->root_globals : nullptr;
  return root && root != host.globals_map() && root != nd_item_globals_source() ? root : nullptr;
}

Step op_load_scope(VMState& vm, VMHost& host, uint32_t arg) {
  Frame& f = vm.current();
  const std::string* name = name_at(vm, f, arg);
  if (!name) return Step::Fail;
  if (f.super_context && *name == "super") {
    auto v = Value::from_py(f.super_context.get());
    if (!v) {
      std::move(v.error()).restore();
      return fail(vm, runtime_error_from_pyerr());
    }
    f.stack.push(*v);
    return Step::Next;
  }
  // A name read before the function first stored it, once the function
  // bound it as its own variable.
  if (uint32_t s = f.code->global_cache(arg).slot; s < f.locals.size() && !f.locals[s].is_canary()) {
    retain_read(vm, f.locals[s]);
    f.stack.push(f.locals[s]);
    return Step::Next;
  }
  size_t hash = f.code->name_hash(arg);
  if (f.closure) {
    // A module variable read inside a function misses the closure chain
    // every time: the miss is remembered until a scope of it gains an entry.
    const Value* v = closure_chain_value(*f.closure, *f.code, arg);
    if (v && !v->is_canary()) {
      retain_read(vm, *v);
      f.stack.push(*v);
      return Step::Next;
    }
    if (foreign_globals(host, f)) [[unlikely]] {
      if (const Value* g = fill_globals_name_cache(vm, host, f, arg)) {
        retain_read(vm, *g);
        f.stack.push(*g);
        return Step::Next;
      }
      return push_foreign(vm, f, *name);
    }
  }
  // A module variable read inside a function (a struct type, another
  // function): found through the code's hint while the exports keep their
  // layout, as a store finds it.
  EntryHint& hint = f.code->global_cache(arg).exports;
  auto it = vm.exports.end();
  if (hint.stamp == vm.exports_stamp && hint.index < vm.exports.size()) [[likely]] {
    it = vm.exports.nth(hint.index);
  } else if (it = vm.exports.find(*name, hash); it != vm.exports.end()) {
    hint = {vm.exports_stamp, uint32_t(it - vm.exports.begin())};
  }
  if (it != vm.exports.end() && !it->second.is_canary()) {
    retain_read(vm, it->second);
    f.stack.push(it->second);
    return Step::Next;
  }
  // A builtin (or a name set from Python): the code keeps where it is, so
  // that the next read is a few comparisons.
  if (const Value* v = fill_globals_name_cache(vm, host, f, arg)) {
    retain_read(vm, *v);
    f.stack.push(*v);
    return Step::Next;
  }
  if (f.closure) {
    if (auto v = f.closure->lookup(*name)) {
      f.stack.push(*v);  // counted for us by the lookup
      return Step::Next;
    }
  }
  return push_global(vm, host, *name);
}

const Value* globals_cache_recheck(VMHost& host, const NativeScope* s, const GlobalsNameCache& g, bool first_lacks) {
  if (s) {
    if (s->id != g.scope_id || (!first_lacks && s->entries != g.scope_size)) return nullptr;
    if (g.outer && g.outer->entries != g.outer_size) [[unlikely]]
      return nullptr;
  } else if (g.scope_id || g.globals != host.globals_map()) {
    return nullptr;
  }
  // The stamp is taken before the entry is read: a write between the two
  // then moves it.
  const uint64_t writes = g.globals->watch_writes();
  if (g.globals->stamp() != g.globals_stamp || g.entry->bits() != g.value.bits()) return nullptr;
  // The stamp stands for the whole check, the first scope's size included,
  // which a caller that found that scope lacking the name skips: a call
  // site's check would otherwise take it on a LoadScope's word.
  if (!s || s->entries == g.scope_size) g.ready = writes;
  return g.entry;
}

const Value* fill_globals_name_cache(VMState& vm, VMHost& host, Frame& f, uint32_t index) {
  const CodeObject& code = *f.code;
  if (index >= code.names.size()) return nullptr;
  return fill_globals_cache(vm, host, f, code.names[index], code.name_hash(index), code.global_cache(index).slot,
                            code.globals_name_cache(index));
}

const Value* fill_globals_cache(VMState& vm, VMHost& host, Frame& f, std::string_view name, size_t hash,
                                uint32_t slot, GlobalsNameCache& cache) {
  // As op_load_scope resolves the name: a bound local of the name, then the
  // closure chain and the exports, ending in the chain's globals (the host's
  // for a frame without a closure). Only a chain of one or two closure
  // scopes ending in globals outside any ND item is recorded.
  if (f.super_context || nd_item_globals_source()) return nullptr;
  if (slot < f.locals.size() && !f.locals[slot].is_canary()) return nullptr;
  static std::atomic<uint64_t> fillings{0};
  GlobalsNameCache fresh;
  fresh.serial = fillings.fetch_add(1, std::memory_order_relaxed) + 1;
  const Globals* globals = nullptr;
  if (const NativeScope* first = f.closure.get()) {
    // A name this chain was found to hold, or not to end in globals, is not
    // looked for again until a scope of it grows.
    if (cache.scope_id == first->id && !cache.globals && cache.scope_size == first->entries &&
        (!cache.outer || cache.outer->entries == cache.outer_size))
      return nullptr;
    fresh.scope_id = first->id;
    fresh.scope_size = uint32_t(first->entries);
    bool elsewhere = first->captured.find(name, hash) != first->captured.end();
    const ScopeRef* parent = &first->parent;
    if (!elsewhere && scope_kind(*parent) == ScopeKind::Closure) {
      const NativeScope* outer = std::get<NativeScopeRef>(*parent).get();
      fresh.outer = outer;
      fresh.outer_size = uint32_t(outer->entries);
      elsewhere = outer->captured.find(name, hash) != outer->captured.end();
      parent = &outer->parent;
    }
    if (elsewhere || scope_kind(*parent) != ScopeKind::Globals) {
      cache = fresh;
      return nullptr;
    }
    globals = std::get<GlobalsRef>(*parent).get();
  } else if (!(globals = host.globals_map())) {
    return nullptr;
  }
  // A hole of the name's is watched: binding it again renews the stamp the
  // cache records.
  if (auto it = vm.exports.find(name); it != vm.exports.end()) {
    if (!it->second.is_canary()) {
      if (!foreign_globals(host, f)) return nullptr;
    } else {
      vm.watch_export_hole(uint32_t(it - vm.exports.begin()));
    }
  }
  EntryHint hint;
  if (!globals->find_entry(name, hint)) return nullptr;
  const Value* entry = globals->at(hint);
  Value v = *entry;
  // Struct and function words count in a VM's own tables: those are read
  // afresh each time.
  if (holds_count(v.bits()) && !v.is(ValueTag::Object)) return nullptr;
  fresh.exports_stamp = vm.exports_read_stamp;
  fresh.globals = globals;
  fresh.globals_stamp = globals->stamp();
  fresh.entry = entry;
  fresh.value = v;
  fresh.slot = slot;
  if (v.is(ValueTag::Object)) {
    fresh.object = ObjectTable::instance().peek(v.handle());
    fresh.builtin = uint8_t(direct_builtin_named(fresh.object));
    isinstance_word_answers(fresh.object, fresh.isinstance_kinds);
  }
  cache = fresh;
  return entry;
}

// A local that holds nothing (not bound yet, or unbound again by the block
// or loop that bound it) reads as the name outside, as a name the function
// has no local for does.
Step op_unbound_local(VMState& vm, VMHost& host, uint32_t slot) {
  Frame& f = vm.current();
  if (!f.code || slot >= f.code->varnames.size())
    return fail(vm, VmError::with_message(VmError::Kind::NameError, fmt::format("<local {}>", slot)));
  const std::string& name = f.code->varnames[slot];
  if (f.closure && !f.super_context) {
    if (auto it = f.closure->captured.find(name); it != f.closure->captured.end() && !it->second.is_canary()) {
      retain(it->second);
      f.stack.push(it->second);
      return Step::Next;
    }
    if (foreign_globals(host, f)) [[unlikely]]
      return push_foreign(vm, f, name);
  }
  if (auto it = vm.find_export(name); it != vm.exports.end()) {
    retain(it->second);
    f.stack.push(it->second);
    return Step::Next;
  }
  if (f.closure && !f.super_context) {
    if (auto v = f.closure->lookup(name)) {
      f.stack.push(*v);  // counted for us by the lookup
      return Step::Next;
    }
  }
  return push_global(vm, host, name);
}

Step op_load_global(VMState& vm, VMHost& host, uint32_t arg) {
  Frame& f = vm.current();
  const std::string* name = name_at(vm, f, arg);
  if (!name) return Step::Fail;
  return push_global(vm, host, *name);
}

int scope_store_replaces(VMState& vm, VMHost& host, const Frame& f, uint32_t arg, uint64_t word) {
  // The places op_store_scope writes for a name a closure scope holds.
  if (!f.closure || !f.code || arg >= f.code->names.size() || foreign_globals(host, f)) return -1;
  const std::string& name = f.code->names[arg];
  const NativeScope* holder = nullptr;
  for (const NativeScope* s = f.closure.get(); !holder;) {
    auto it = s->captured.find(name, f.code->name_hash(arg));
    if (it != s->captured.end()) {
      // The function's own binding holds no count.
      if (it->second.bits() != word || (!s->self_name.empty() && s->self_name == name)) return -1;
      holder = s;
    } else if (scope_kind(s->parent) == ScopeKind::Closure) {
      s = std::get<NativeScopeRef>(s->parent).get();
    } else {
      return -1;
    }
  }
  int replaced = 1;
  if (holder->maker_state == vm.id && holder->maker_depth + 1 < vm.depth) {
    const Frame& maker = vm.frame_store[holder->maker_depth];
    if (maker.activation == holder->maker_activation && maker.code) {
      auto it = maker.code->slotmap.find(name);
      if (it != maker.code->slotmap.end() && it->second < maker.locals.size() &&
          maker.locals[it->second].bits() == word)
        ++replaced;
    }
  }
  if (uint32_t s = f.code->global_cache(arg).slot; s < f.locals.size() && f.locals[s].bits() == word) ++replaced;
  if (auto it = vm.exports.find(name); it != vm.exports.end() && it->second.bits() == word) ++replaced;
  return replaced;
}

namespace {

// The store of StoreScope `arg` of frame `f`, `name` its name, taking `v`'s
// count.
Step store_scope_value(VMState& vm, VMHost& host, Frame& f, uint32_t arg, const std::string* name, Value v) {
  // Only a module-level loop's copy-back stores the unbound word: its name
  // was unbound again by a block, and the scope never had it.
  if (v.is_canary()) [[unlikely]]
    return Step::Next;
  bool closure_store = false;
  NativeScope* holder = nullptr;
  if (f.closure) {
    if (auto found = f.closure->lookup(*name)) {
      release(*found);
      closure_store = f.closure->store_existing(*name, v, &holder);
    }
  }
  // The function that made the closure, while it runs, sees the write in
  // its own variable.
  if (holder && holder->maker_state == vm.id && holder->maker_depth + 1 < vm.depth) {
    Frame& maker = vm.frame_store[holder->maker_depth];
    if (maker.activation == holder->maker_activation && maker.code) {
      if (auto it = maker.code->slotmap.find(*name); it != maker.code->slotmap.end() && it->second < maker.locals.size()) {
        Value& slot = maker.locals[it->second];
        if (slot != v) {
          retain(v);
          Value old = slot;
          slot = v;
          release(old);
        }
      }
    }
  }
  // The name's slot, exports entry and host entry as this instruction's
  // code last found them: a store then hashes and compares nothing.
  GlobalCache& cache = f.code->global_cache(arg);
  // A function of another module stores into its own module, never here.
  const bool foreign = f.closure && !holder && foreign_globals(host, f);
  if (cache.slot < f.locals.size()) {
    Value& slot = f.locals[cache.slot];
    // In a function the slot is the variable only while the variable is
    // the function's own: a name bound outside is read from there (a
    // callee may change it, a loop that ends may unbind the slot), and a
    // name bound nowhere outside is the function's variable.
    const bool module_code = f.code->is_module_code();
    const bool own = !module_code && !closure_store &&
                     (foreign || (!vm.has_export(*name) && !host.has_global(*name)));
    Value put = own || module_code ? v : Value::unbound();
    if (slot != put) {
      retain(put);
      Value old = slot;
      slot = put;
      release(old);
    }
    if (own) {
      release(v);
      return Step::Next;
    }
  }
  if (foreign && !closure_store) [[unlikely]] {
    release(v);
    return Step::Next;
  }
  if (closure_store) {
    if (vm.has_export(*name) && !foreign) set_export(vm, *name, v);
    // Stored into the module's globals: another state running this code
    // (for a broadcast, an ND item, a Python callback) catches up.
    else if (!holder) globals_generation.fetch_add(1, std::memory_order_relaxed);
    release(v);
    return Step::Next;
  }
  uint32_t index = store_export(vm, *name, v, cache.exports);
  // The bottom frame's own slot already holds what it stored.
  if (vm.depth > 1) vm.note_export_written(index);
  auto r = host.set_global_at(*name, v, cache.globals);
  release(v);
  if (!r) return fail(vm, std::move(r.error()));
  return Step::Next;
}

}  // namespace

Step op_store_scope(VMState& vm, VMHost& host, uint32_t arg) {
  Frame& f = vm.current();
  const std::string* name = name_at(vm, f, arg);
  if (!name) return Step::Fail;
  return store_scope_value(vm, host, f, arg, name, f.stack.pop());
}

namespace {

// The copies of lap run `lap` of the bottom frame `f`; with `bound_only`,
// only of the names the module binds now (the others a block's end leaves
// unbound whatever the copy did).
bool write_lap_copies(VMState& vm, VMHost& host, Frame& f, const LapRun& lap, bool bound_only) {
  const CodeObject& c = *f.code;
  const auto& code = c.bytecode;
  Globals* globals = host.plain_globals;
  const bool own_registry = globals && globals->owner_structs() == vm.structs;
  auto takes = [&](Value w) { return entry_takes(w, own_registry); };
  // Words written straight into the entries since the generation last moved.
  bool wrote = false;
  for (size_t pc = lap.run; pc + 1 < code.size() && code[pc].op == bytecode::VmOpcode::LoadLocalAny &&
                            code[pc + 1].op == bytecode::VmOpcode::StoreScope;
       pc += 2) {
    const uint32_t slot = code[pc].arg, arg = code[pc + 1].arg;
    // A name its block unbound again has nothing to copy.
    if (slot >= f.locals.size() || f.locals[slot].is_canary()) continue;
    Value v = f.locals[slot];
    if (globals && arg < c.names.size()) {
      GlobalCache& g = c.global_cache(arg);
      Value *exported, *entry;
      // A copy the laps did not change: both entries hold the word already.
      if (g.slot != slot || !kept_export_entry(vm, g, exported) || !kept_global_entry(*globals, g, entry))
        exported = entry = nullptr;
      if (exported && entry && exported->bits() == v.bits() && entry->bits() == v.bits()) continue;
      if (bound_only && slot < c.varnames.size() && block_name_unbound(vm, *globals, c, slot)) continue;
      // Both entries where the laps found them: the copy goes straight in,
      // as a lap's own copy does, without looking the name up.
      if (!f.closure && g.slot == slot && exported && entry && takes(v) && takes(*exported) && takes(*entry)) {
        retain(v);
        retain(v);
        const Value old_export = *exported, old_global = *entry;
        globals->fill(*entry, v);
        if (old_export.is_canary()) {
          --vm.export_holes;
          vm.export_hole_filled(g.exports.index);
        }
        // The bottom frame's own slot holds what went in: its return
        // has nothing to read back.
        *exported = v;
        wrote = true;
        if (holds_count(old_export.bits()) || holds_count(old_global.bits())) {
          // Before the words replaced are dropped: a drop may run code that
          // reads the module.
          note_own_write(vm);
          wrote = false;
          release(old_export);
          release(old_global);
        }
        continue;
      }
    }
    if (wrote) note_own_write(vm);
    wrote = false;
    const std::string* name = name_at(vm, f, arg);
    if (!name) return false;
    retain(v);
    if (store_scope_value(vm, host, f, arg, name, v) == Step::Fail) return false;
  }
  if (wrote) note_own_write(vm);
  return true;
}

// The bottom frame running module code, or null.
Frame* module_frame(VMState& vm) {
  if (vm.depth != 1) return nullptr;
  Frame& f = vm.frame_store[0];
  return f.code && f.code->is_module_code() ? &f : nullptr;
}

// The copies of the laps of the bottom frame `f` running the instruction
// before its pc, which is a call when a callee runs. False when the frame is
// in none of its loops.
bool write_running_laps(VMState& vm, VMHost& host, Frame& f, bool& inside) {
  const uint64_t at = f.pc ? f.pc - 1 : 0;
  inside = false;
  for (const LapRun& lap : f.code->lap_runs()) {
    if (!(lap.start <= at && at <= lap.edge)) continue;
    inside = true;
    if (!write_lap_copies(vm, host, f, lap, false)) return false;
  }
  return true;
}

}  // namespace

bool write_module_copies(VMState& vm, VMHost& host) {
  bool inside = false;
  if (vm.depth != 1) {
    // While a callee runs, the bottom frame's locals may be the older (a
    // callee's store reaches them on its return): they were copied as the
    // callee was entered, unless the callee reads no variable by name. Such
    // a callee's copies go before it first runs anything out of line, which
    // comes before any store of its own.
    if (!vm.callee_copies_due) return true;
    vm.callee_copies_due = 0;
    Frame& bottom = vm.frame_store[0];
    if (!bottom.code || !bottom.code->is_module_code()) return true;
    // A store from here on reaches the bottom frame's locals on the return
    // and may drop what they held: what its stack borrowed of them is
    // counted first.
    Value* stack = bottom.stack.data();
    for (uint32_t i = 0, n = bottom.stack.size(); i < n; ++i) {
      Value& w = stack[i];
      if (!(w.bits() & BORROWED_BIT) || !(w.is(ValueTag::Struct) || w.is(ValueTag::Object))) continue;
      w = Value::from_bits(w.bits() & ~BORROWED_BIT);
      retain(w);
    }
    return write_running_laps(vm, host, bottom, inside);
  }
  vm.callee_copies_due = 0;
  Frame* f = module_frame(vm);
  if (!f) {
    vm.module_copies_due = 0;
    return true;
  }
  if (!write_running_laps(vm, host, *f, inside)) return false;
  if (!inside) vm.module_copies_due = 0;
  return true;
}

bool copies_wait_for_handler(VMState& vm, const VmError& e) {
  if (e.kind < VmError::Kind::NameError || e.kind > VmError::Kind::UserException || vm.depth == 0 || vm.depth > 2)
    return false;
  if (vm.depth == 2) {
    // Only a callee entered with the copies left due (a call of the module
    // frame's, its code checked to read none of the loop's names).
    if (!vm.callee_copies_due) return false;
    const Frame& callee = vm.frame_store[1];
    if (callee.has_handlers()) {
      // Its own handler goes on with the copies still due; a finally would
      // run before the module frame's handler, which is left to the path
      // that writes them.
      const HandlerEntry& h = callee.rare->handlers.back();
      return !h.is_finally;
    }
  }
  const Frame& f = vm.frame_store[0];
  if (!f.code || !f.code->is_module_code() || !f.has_handlers()) return false;
  const HandlerEntry& h = f.rare->handlers.back();
  if (h.is_finally) return false;
  // The handler must stand in every loop the frame runs now and in no
  // other: leaving a loop is where its copies go.
  const uint64_t at = f.pc ? f.pc - 1 : 0;
  for (const LapRun& lap : f.code->lap_runs()) {
    const bool running = lap.start <= at && at <= lap.edge, landing = lap.start <= h.target && h.target <= lap.edge;
    if (running != landing) return false;
  }
  return true;
}

bool write_closing_copies(VMState& vm, VMHost& host) {
  Frame* f = module_frame(vm);
  // Only a name the block shadows stays bound past its end; the block's
  // entry noted them as it began.
  if (!f || f->blocks.empty() || vm.block_shadows.empty()) return true;
  const VMState::BlockShadows& shadows = vm.block_shadows.back();
  if (shadows.depth != vm.depth || shadows.block != f->blocks.size() - 1 || shadows.slots.empty()) return true;
  const uint64_t at = f->pc ? f->pc - 1 : 0;
  for (const LapRun& lap : f->code->lap_runs())
    if (uint64_t(lap.edge) + 1 == at && !write_lap_copies(vm, host, *f, lap, true)) return false;
  return true;
}

void refresh_exports(VMState& vm, VMHost& host) {
  vm.seen_generation = globals_generation.load(std::memory_order_relaxed);
  Frame* module = vm.depth > 0 && vm.frame_store[0].code ? &vm.frame_store[0] : nullptr;
  bool changed = false;
  for (auto it = vm.exports.begin(); it != vm.exports.end(); ++it) {
    Value cur = it->second;
    if (cur.is_canary()) continue;
    // Functions and structs come back from Python as new handles; they are
    // not what a callback rebinds.
    if (cur.is(ValueTag::Function) || cur.is(ValueTag::Struct)) continue;
    auto got = host.get_global(it->first);
    if (!got || !*got) {
      PyErr_Clear();
      continue;
    }
    Value v = **got;
    if (v == cur) continue;
    retain(v);
    it.value() = v;
    changed = true;
    if (module) {
      auto s = module->code->slotmap.find(it->first);
      if (s != module->code->slotmap.end() && s->second < module->locals.size() && module->locals[s->second] == cur) {
        retain(v);
        module->locals[s->second] = v;
        release(cur);
      }
    }
    release(cur);
  }
  // What was checked against the stale entries no longer stands.
  if (changed) note_own_write(vm);
}

namespace {

// Python's own iterators over a dict or its views, a str, a set, a range,
// and an enumerate.
bool plain_iterator(PyTypeObject* t) {
  return t == &PyDictIterItem_Type || t == &PyDictIterKey_Type || t == &PyDictIterValue_Type ||
         t == &PyUnicodeIter_Type || t == &PySetIter_Type || t == &PyRangeIter_Type || t == &PyEnum_Type;
}

}  // namespace

Step op_get_iter(VMState& vm, VMHost& host) {
  Frame& f = vm.current();
  Value v = f.stack.pop();
  py::Owned obj = py::Owned::steal(v.to_py());
  release(v);
  if (!obj) return fail(vm, vm_error_from_pyerr());
  py::Owned it;
  if (PyList_Check(obj.get()) || PyTuple_Check(obj.get())) {
    it = py::Owned::steal(make_seq_iter(obj.get()));
    if (!it) return fail(vm, vm_error_from_pyerr());
    // None of the kinds Value::from_py tests for first: it goes into the
    // object table as it would at the end of those tests.
    f.stack.push(Value::object(ObjectTable::instance().insert_attached(it.release())));
    return Step::Next;
  } else {
    auto r = host.get_iter(obj.get());
    if (!r) return fail(vm, std::move(r.error()));
    it = std::move(*r);
  }
  if (plain_iterator(Py_TYPE(it.get()))) {
    // None of the kinds Value::from_py tests for first.
    f.stack.push(Value::object(ObjectTable::instance().insert_attached(it.release())));
    return Step::Next;
  }
  auto iv = Value::from_py(it.get());
  if (!iv) {
    std::move(iv.error()).restore();
    return fail(vm, vm_error_from_pyerr());
  }
  f.stack.push(*iv);
  return Step::Next;
}

Step op_for_iter(VMState& vm, uint32_t target) {
  Frame& f = vm.current();
  Value top = f.stack.top();
  // The iterator word on the stack keeps its object alive for the step.
  LockedRef obj = top.is(ValueTag::Object) ? LockedRef::steal(Py_NewRef(ObjectTable::instance().peek(top.handle())))
                                           : LockedRef::steal(top.to_py());
  if (!obj) return fail(vm, vm_error_from_pyerr());
  if (SeqIterType::check(obj.get())) {
    auto item = [&] {
      if (!SeqIterType::acquire_exclusive(obj.get())) internal_fault("SeqIter: Already borrowed");
      SeqIterType::Guard<true, false> g(obj.get());
      return g->next_value();
    }();
    if (!item) {
      std::move(item.error()).restore();
      return fail(vm, vm_error_from_pyerr());
    }
    if (*item) {
      f.stack.push(**item);
      return Step::Next;
    }
    release(f.stack.pop());
    f.pc = target;
    return Step::Next;
  }
  iternextfunc next = Py_TYPE(obj.get())->tp_iternext;
  if (!next || !PyIter_Check(obj.get()))
    return fail(vm, runtime_error(fmt::format("ForIter: object of type '{}' is not a valid iterator (NULL tp_iternext)",
                                              Py_TYPE(obj.get())->tp_name)));
  LockedRef item = LockedRef::steal(next(obj.get()));
  if (item) {
    auto v = Value::from_py(item.get());
    if (!v) {
      std::move(v.error()).restore();
      return fail(vm, vm_error_from_pyerr());
    }
    f.stack.push(*v);
    return Step::Next;
  }
  if (PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return fail(vm, vm_error_from_pyerr());
    PyErr_Clear();
  }
  release(f.stack.pop());
  f.pc = target;
  return Step::Next;
}

// A range loop's header when its variable or stop is not a small integer:
// the loop goes on as `range` would have it. Each is taken as an integer the
// way `range` takes its arguments (big integers, booleans, objects with
// `__index__`), the variable first, and anything else fails as `range` fails
// on it. Both slots keep the integers, so the body sees what `range` yields
// and the next test is the inline one whenever they are small again.
Step op_for_range(VMState& vm, uint32_t arg, uint64_t exit) {
  Frame& f = vm.current();
  uint32_t slots[2] = {arg >> 24, (arg >> 16) & 0xff};
  py::Owned ints[2];
  for (int k = 0; k < 2; ++k) {
    if (slots[k] >= f.locals.size()) {
      f.pc = exit;
      return Step::Next;
    }
    py::Owned given = py::Owned::steal(f.locals[slots[k]].to_py());
    if (given) ints[k] = py::Owned::steal(PyNumber_Index(given.get()));
    if (!ints[k]) return fail(vm, vm_error_from_pyerr());
  }
  int goes_on = PyObject_RichCompareBool(ints[0].get(), ints[1].get(), (arg & 0x8000) ? Py_GT : Py_LT);
  if (goes_on < 0) return fail(vm, vm_error_from_pyerr());
  for (int k = 0; k < 2; ++k) {
    auto v = Value::from_py(ints[k].get());
    if (!v) {
      std::move(v.error()).restore();
      return fail(vm, vm_error_from_pyerr());
    }
    release(std::exchange(f.locals[slots[k]], *v));
  }
  if (!goes_on) f.pc = exit;
  return Step::Next;
}

// A range loop's step past the small integers: the variable becomes the
// exact sum, a big integer, rather than wrapping back into the loop. A
// variable that holds no integer at all counts as 0.
Step op_for_range_step(VMState& vm, uint32_t arg) {
  Frame& f = vm.current();
  uint32_t slot = arg >> 24;
  int64_t step = int8_t(uint8_t(arg >> 16));
  f.pc = arg & 0xffff;
  if (slot >= f.locals.size()) return Step::Next;
  Value& var = f.locals[slot];
  Value sum = Value::small_int(step);
  if (var.is(ValueTag::Int)) {
    sum = Value::from_i64(var.as_int() + step);
  } else if (var.is(ValueTag::BigInt) || var.is(ValueTag::Object)) {
    py::Owned now = py::Owned::steal(var.to_py());
    if (!now) return fail(vm, vm_error_from_pyerr());
    if (PyLong_Check(now.get())) {
      py::Owned by = py::Owned::steal(PyLong_FromLongLong(step));
      py::Owned next = by ? py::Owned::steal(PyNumber_Add(now.get(), by.get())) : py::Owned{};
      if (!next) return fail(vm, vm_error_from_pyerr());
      auto v = Value::from_py(next.get());
      if (!v) {
        std::move(v.error()).restore();
        return fail(vm, vm_error_from_pyerr());
      }
      sum = *v;
    }
  }
  release(std::exchange(var, sum));
  return Step::Next;
}

Step op_globals(VMState& vm, VMHost& host, bool locals) {
  Frame& f = vm.current();
  py::Owned dict = py::Owned::steal(PyDict_New());
  if (!dict) return fail(vm, runtime_error_from_pyerr());
  bool module_level = !locals || !f.code || f.code->name.empty() || f.code->name == "<module>";
  if (module_level) {
    if (!fill_from_exports(vm, dict.get())) return fail(vm, runtime_error_from_pyerr());
    if (auto r = host.merge_globals_into(dict.get()); !r) return fail(vm, std::move(r.error()));
  } else {
    const CodeObject& c = *f.code;
    for (size_t slot = 0; slot < c.varnames.size() && slot < f.locals.size(); ++slot) {
      if (f.locals[slot].is_canary()) continue;
      py::Owned o = py::Owned::steal(f.locals[slot].to_py());
      if (!o || PyDict_SetItemString(dict.get(), c.varnames[slot].c_str(), o.get()) < 0)
        return fail(vm, runtime_error_from_pyerr());
    }
    if (f.closure && !f.closure->copy_into_dict(dict.get())) return fail(vm, runtime_error_from_pyerr());
  }
  return push_object(vm, std::move(dict), true);
}

}  // namespace ombrel
