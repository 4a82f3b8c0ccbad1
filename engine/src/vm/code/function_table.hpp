#pragma once
// VM functions, addressed by a tag-7 `Value`: the low 32 bits of
// its payload are the slot, the 15 above them the slot's generation when the
// function was made. Each word held counts in its slot; a slot whose count
// reaches zero is freed and its generation moves on, so a word kept past
// that (an uncounted copy, a trace) names no function instead of a later one.
//
// A named function binds its own name in its closure scope without a count
// (the scope belongs to the function; counting it would keep both forever).
// Such a slot stays while anything else holds its scope (a running frame, a
// nested function's scope, a Python VMFunction): the scope's name must still
// name it. Those slots are looked at again as the table grows.
//
// Functions that reach each other through their scopes (two local functions
// that call each other, or one made after another that it captured) hold
// each other's counts. Each time the live entries have doubled, the table
// finds the entries and scopes held only from inside such groups and frees
// them: what counts from outside (a frame, a field, a global, a Python
// object holding a scope) keeps its group.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/src/binding/py.hpp"
#include "engine/src/value/value.hpp"
#include "engine/src/vm/code/code_object.hpp"
#include "engine/src/vm/code/globals.hpp"

namespace ombrel {

struct NativeScope;

// What the table's cycle collector sees of the Python objects between
// functions (struct types and instances, bound methods, VM functions, ND
// handles, exact containers) and of the method maps struct types share:
// which objects it follows, and what each holds. Those kinds live above
// this folder; the VM's Python classes lend it when the module loads
// (`register_vm_classes`).
class HeldObjects {
 public:
  // What an object, a method map or a proxy shape holds: another object, a
  // closure scope, a method map or a shape (keys the collector only hands
  // back here), with the references the held thing has.
  enum class Held : std::uint8_t { Object, Scope, Methods, Shape };
  struct Edge {
    void* context;
    void (*call)(void* context, Held held, const void* key, long references);
    void operator()(Held held, const void* key, long references) const { call(context, held, key, references); }
  };
  virtual bool followed(PyObject* o) const = 0;
  // Calls `edge` for each thing `o`, which `followed` accepts, holds.
  virtual void object_edges(PyObject* o, Edge edge) const = 0;
  virtual void methods_edges(const void* methods, Edge edge) const = 0;
  virtual void shape_edges(const void* shape, Edge edge) const = 0;

 protected:
  ~HeldObjects() = default;
};
// The lent view; using the collector before it is lent is a fault.
void set_held_objects(const HeldObjects& held);

struct FunctionEntry {
  CodeRef code;
  py::Owned code_object;                 // the Python CodeObject the record came from
  std::shared_ptr<NativeScope> closure;  // may be empty
  py::Owned context;                     // may be empty
};

class FunctionTable {
 public:
  // The table of every VM in the process: a function value means the same
  // function in any VM, and in a closure that outlived the VM that made it.
  // Never destroyed (its entries hold Python objects past finalization).
  static FunctionTable& process();

  FunctionTable() = default;
  FunctionTable(const FunctionTable&) = delete;
  FunctionTable& operator=(const FunctionTable&) = delete;
  // Releases the entries with this table current, so that what their scopes
  // hold goes back here and nowhere else; the caller holds the interpreter lock.
  ~FunctionTable();

  // A new function whose word holds one count. `self_bound`: its scope binds
  // the word under its name without a count.
  Value add(FunctionEntry entry, bool self_bound = false);
  // The entry a word names while its function lives; null for any other word.
  const FunctionEntry* find(Value word) const {
    uint32_t index = word.handle();
    return is_live(word, index) ? &entries_[index] : nullptr;
  }
  void incref(Value word) {
    if (Slot* s = live_slot(word)) ++s->count;
  }
  void release(Value word) {
    Slot* s = live_slot(word);
    if (s && --s->count == 0) [[unlikely]]
      at_zero(uint32_t(s - slots_.data()));
  }
  // The same for a word `find` found live, before anything else changed
  // the table.
  void release_found(Value word) {
    uint32_t index = word.handle();
    if (--slots_[index].count == 0) [[unlikely]]
      at_zero(index);
  }
  // Takes apart the group around `globals` (a finished program's) when
  // nothing outside it holds any of it: functions stored in the globals
  // hold their scopes, which hold the globals.
  void collect_cycles_from(GlobalsRef globals);
  // A holder of `scope` from outside the program let go: the globals at the
  // end of its chain are looked at later (see `collect_noted`).
  void note_released(const NativeScope& scope);
  // Looks at the globals noted since the last time.
  void collect_noted();
  // A finished program's globals that stayed because something outside held
  // a part of their group (a struct instance or type, a function) are looked
  // at again as programs end, since nothing tells when that holder lets go:
  // every time at first, then as often as there are such globals.
  void revisit_watched();
  // A self-bound function whose count is zero waits while its scope has
  // other holders; when `scope` is such a function's and `holders` (the
  // caller and the entry) hold it alone, the context the entry keeps is kept
  // through the caller: a Python VMFunction reports it to the collector, for
  // a context whose globals hold that VMFunction closes a cycle.
  PyObject* context_kept_through(const NativeScope& scope, long holders) const;
  // A holder of `scope` is letting go, and with it `holders` hold it (the
  // caller and the entry): a function waiting on it alone is freed now.
  void scope_let_go(const NativeScope& scope, long holders);
  // Slots ever used (live and free).
  size_t size() const { return slots_.size(); }
  size_t live_count() const { return slots_.size() - free_.size(); }

 private:
  // What the counting reads, apart from the entries: 16 bytes a slot.
  struct Slot {
    uint64_t word = 0;  // the live word; 0 when free
    uint32_t count = 0;
    uint16_t generation = 0;
    bool self_bound = false;
    bool waiting = false;  // listed in `waiting_`
  };
  // A free slot's word is 0, which is also the word of other values (the
  // float 0.0): only a function word can name a slot.
  bool is_live(Value word, uint32_t index) const {
    return word.is(ValueTag::Function) && index < slots_.size() && slots_[index].word == word.bits();
  }
  Slot* live_slot(Value word) {
    uint32_t index = word.handle();
    return is_live(word, index) ? &slots_[index] : nullptr;
  }
  void at_zero(uint32_t index);
  // The waiting, uncounted slot whose function `scope` belongs to, if any.
  std::optional<uint32_t> waiting_owner(const NativeScope& scope) const;
  void free_slot(uint32_t index);
  // Frees the waiting slots whose scope nothing else holds any more.
  void recheck_waiting();
  // Frees the groups of entries and scopes held only by each other.
  void collect_cycles();
  bool collect(GlobalsRef start);

  std::vector<Slot> slots_;
  std::vector<FunctionEntry> entries_;  // beside `slots_`, index for index
  std::vector<uint32_t> free_;
  std::vector<uint32_t> waiting_;
  size_t recheck_at_ = 64;
  size_t collect_at_ = 1024;
  // Entries being released: one releasing another's scope queues it here
  // instead of recursing (a chain of closures each holding the last).
  std::vector<FunctionEntry> dying_;
  std::unordered_map<const Globals*, std::weak_ptr<Globals>> noted_;
  size_t collect_noted_at_ = 64;
  std::unordered_map<const Globals*, std::weak_ptr<Globals>> watched_;
  size_t ends_since_revisit_ = 0;
  size_t revisit_every_ = 1;
  bool draining_ = false;
  bool collecting_ = false;
  // Sets a flag for a scope; cleared however the scope is left (a
  // collection may run out of memory).
  struct Collecting {
    explicit Collecting(bool& flag) : flag_(flag) { flag_ = true; }
    ~Collecting() { flag_ = false; }
    Collecting(const Collecting&) = delete;
    Collecting& operator=(const Collecting&) = delete;
    bool& flag_;
  };
};

// The thread's current table (a test's own, or the process's).
FunctionTable& current_functions();

}  // namespace ombrel
