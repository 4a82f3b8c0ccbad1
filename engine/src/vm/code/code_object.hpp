#pragma once
// One compiled unit (the top-level program, a function body or a lambda
// body) as the virtual machine runs it, and the match patterns it carries.
// Records are shared by atomic reference count (`CodeRef`): frames, function
// entries and the Python `CodeObject` objects all hold the same record.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

#include "engine/src/value/value.hpp"
#include "engine/src/vm/code/entry_hint.hpp"
#include "engine/src/vm/code/error_place.hpp"
#include "engine/src/vm/code/fusing.hpp"
#include "vm/src/bytecode/instruction.hpp"

typedef struct _typeobject PyTypeObject;

namespace ombrel {

// What the JIT marks on an instruction (see `CodeObject::jit_marks`).
inline constexpr std::uint8_t JIT_GAVE_UP = 1;
inline constexpr std::uint8_t JIT_LOOP_AFTER = 2;
// On the first instruction: the JIT gave up on the function's calls; with
// JIT_FUNCTION_HELD too, only for a while: its calls take the plain path,
// and one that enters it afresh from outside its recursion asks the JIT.
inline constexpr std::uint8_t JIT_FUNCTION_GAVE_UP = 4;
inline constexpr std::uint8_t JIT_FUNCTION_HELD = 8;

struct CodeObject;
struct NativeScope;

// A `Value` that owns one count of a counted word; copies take their own.
class HeldValue {
 public:
  HeldValue() = default;
  // Takes over the count the caller holds.
  static HeldValue adopt(Value v) { return HeldValue(v); }
  HeldValue(const HeldValue& o) : v_(o.v_) { v_.incref(); }
  HeldValue(HeldValue&& o) noexcept : v_(std::exchange(o.v_, Value::nil())) {}
  HeldValue& operator=(HeldValue o) noexcept {
    std::swap(v_, o.v_);
    return *this;
  }
  ~HeldValue() { v_.decref(); }
  Value get() const { return v_; }

 private:
  explicit HeldValue(Value v) : v_(v) {}
  Value v_;
};

class Globals;

// Where name `index` of a code object resolved, at its last read, to an
// entry of the globals ending its chain (a builtin, or a name set there from
// Python): the code had no slot of that name, or it was unbound; the frame's
// closure scope (`scope_id` 0: a frame without one, read through the host's
// globals) had no entry of that name while it held this many, nor its parent
// scope if that is a closure too; the state's exports had none under this
// layout stamp; and the globals, under this stamp of theirs, held `value` in
// `entry`. Entries are only ever added to scopes and a layout stamp names
// one map, so while all of these still hold, so does the answer: the word
// the entry holds now. `value` holds no count (a count kept here would keep
// a run's objects for as long as the code lives); a read of the entry that
// finds another word fills the cache again. A null `globals` with a scope
// id: the name resolved elsewhere for that scope at those sizes, so a read
// does not try to fill the cache again. Checked and filled with the
// interpreter lock.
struct GlobalsNameCache {
  uint64_t scope_id = 0;  // a scope's id is never 0
  uint32_t scope_size = 0, outer_size = 0;
  const NativeScope* outer = nullptr;  // kept by the scope matched by id
  uint64_t exports_stamp = 0;          // the exports' read stamp; 0 (never one): no entry recorded
  const Globals* globals = nullptr;    // kept by the scope chain or the host
  uint64_t globals_stamp = 0;
  const Value* entry = nullptr;  // in `globals`, while its stamp holds
  Value value;
  uint32_t slot = ~uint32_t{0};  // the code's own slot of the name
  // The object `value` names (null for another word): the type an
  // `isinstance` test reads, without a lookup in the object table.
  PyObject* object = nullptr;
  // What `value` is among the builtins calls answer from the words (a
  // DirectBuiltin; 0: none of them).
  uint8_t builtin = 0;
  // What `isinstance(v, value)` gives for a word v, by v's kind (its tag,
  // ISINSTANCE_DOUBLE for a float): 0 or 1, ISINSTANCE_TYPE where an
  // object of `value`'s exact type is one, ISINSTANCE_UNKNOWN otherwise
  // (see isinstance_word_answers).
  int8_t isinstance_kinds[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  // The write stamp of `globals` (Globals::writes) under which this cache
  // was last found to hold as a whole: while the stamp and the frame's
  // scope id (or, without a closure, the host's globals) are the same, and
  // the exports stamp and the code's own slot still hold, nothing else
  // needs comparing. 0 (never a stamp): not since this filling.
  mutable uint64_t ready = 0;
  // Which filling of its name's places this is: unique in the process, 0
  // before the first, so a cache that matched another's places at one
  // filling of each can tell the match still stands.
  uint64_t serial = 0;
  // The serial of the callee cache whose places (same_places) a builtin
  // call's argument last found this one to share, 0: none since this
  // filling. Written by the reads that compared them.
  mutable uint64_t same_as = 0;

  // Whether this cache recorded the same scopes, exports and globals as
  // `o`: while `o` holds, so do they here, and only the code's own slot and
  // the entry's word remain to be checked.
  bool same_places(const GlobalsNameCache& o) const {
    return scope_id == o.scope_id && scope_size == o.scope_size && outer_size == o.outer_size && outer == o.outer &&
           exports_stamp == o.exports_stamp && globals == o.globals && globals_stamp == o.globals_stamp;
  }
};

// An enum pattern's cached symbol (its id in the symbol table with uid
// `symbols_uid`; 0: none yet) and where the pattern's name was read when it
// was cached. The name is read as reading it would read it when the match
// runs (an alias matches, an unbound name fails as reading it fails), so
// the symbol stands while that read would find the same word, checked the
// way the module-variable caches check theirs: the word in the code's own
// slot of the name (`name_slot`, -1: none, -2: not looked up) is the one it
// held then, and a slot bound then is where the name was found (Slot); a
// name found in the exports needs the frame's closure scope (`scope_id` 0:
// a frame without one) to hold no such name still, with as many entries as
// then, and the exports entry to hold the same word (Exports); one found in
// the globals ending the chain stands while that cache does (Globals); one
// the host answered from elsewhere, while no module variable was stored
// since (Generation). A name read from a closure is read every time (None).
// A site checked once stands without the check again while no module
// variable, exports entry or closure entry changed (the globals' generation
// it was checked at, `ready_generation`) in a frame of the same state's
// exports layout and the same closure scope: every write that could change
// what the name reads moves the generation.
struct EnumPatternSite {
  enum class Source : uint8_t { None, Slot, Exports, Globals, Generation };
  uint64_t symbols_uid = 0;
  uint32_t symbol_id = 0;
  Source source = Source::None;
  int64_t name_slot = -2;
  uint64_t slot_bits = 0;
  uint64_t scope_id = 0;
  uint32_t scope_size = 0;
  // Exports: the entry (in place while the exports keep this layout stamp)
  // and the word it held.
  uint64_t exports_stamp = 0;
  const Value* exports_at = nullptr;
  uint64_t word = 0;
  uint64_t generation = 0;
  GlobalsNameCache globals;
  uint64_t ready_generation = ~uint64_t{0};
  uint64_t ready_stamp = 0;
};

// A struct pattern's answers for the last instance types it met (a site
// may see a few types in turn): types never change and their uids are
// never reused, so the same uid gives the same answer. An answer that
// matches has, at `fields[k * WAYS + way]`, the index of the pattern's
// field k among the type's fields; one that does not (another type name,
// or a field the type lacks) has none.
struct StructPatternSite {
  static constexpr size_t WAYS = 4;
  uint64_t type_uid[WAYS] = {};  // 0: none
  bool matches[WAYS] = {};
  uint8_t next = 0;  // the way the next new answer takes
  std::vector<uint32_t> fields;
};

struct VMPatternElement;

// A compiled match pattern; kinds numbered as the compact dicts and the
// compilers number them.
struct VMPattern {
  enum class Kind : uint8_t { Wildcard = 0, Literal = 1, Var = 2, Or = 3, Tuple = 4, Struct = 5, Enum = 6 };
  // The star slot that binds nothing.
  static constexpr uint64_t NO_SLOT = ~uint64_t{0};

  Kind kind = Kind::Wildcard;
  HeldValue literal;                           // Literal
  uint64_t slot = 0;                           // Var
  std::vector<VMPattern> alternatives;         // Or
  std::vector<VMPatternElement> elements;      // Tuple
  std::string name;                            // Struct: type name; Enum: enum name
  std::vector<std::pair<std::string, uint64_t>> fields;  // Struct
  std::optional<std::string> variant;          // Struct: union variant; Enum: variant name
  // Enum: the symbol of the qualified name and where the name was read
  // when it was cached (see EnumPatternSite).
  mutable EnumPatternSite enum_site;
  // Struct: the answer for the instance type this site last met (see
  // StructPatternSite).
  mutable StructPatternSite struct_site;
};

struct VMPatternElement {
  bool star = false;
  uint64_t slot = 0;                 // star
  std::optional<VMPattern> pattern;  // not star
};

// A 64-bit hash computed on first request and never changed after. Racing
// first requests compute the same value, so the last store is as good as the
// first.
class HashCell {
 public:
  HashCell() = default;
  HashCell(const HashCell&) {}  // a copy is a new record: its hash is computed afresh
  HashCell& operator=(const HashCell&) { return *this; }
  template <class F>
  uint64_t get(F&& compute) const {
    if (ready_.load(std::memory_order_acquire)) return value_;
    uint64_t h = compute();
    value_ = h;
    ready_.store(true, std::memory_order_release);
    return h;
  }

 private:
  mutable std::atomic<bool> ready_{false};
  mutable uint64_t value_ = 0;
};


// Where the closure chain of a frame (a closure scope and the closure scopes
// around it, up to the globals) held a name when it was last looked up:
// scope ids are never reused and captured entries never move, so a
// matching id names the entry without a hash lookup.
struct ScopeCache {
  uint64_t scope_id = 0;  // the frame's closure scope, the first of the chain
  uint32_t index = 0;
  const Value* value = nullptr;  // the entry's value (a deque element: it stays put)
  // The entry is the scope's binding of its own function (while the scope's
  // `self_name` is still set: a rebinding clears it for good).
  bool self = false;
  // The entry is the scope around the first one's (`outer`), which held it
  // while the first scope had `missing_at_size` entries and none of them
  // was the name.
  bool in_outer = false;
  // With a null `value`: the first scope held no such name while it had
  // this many entries (entries are only ever added, so the same count means
  // it still holds none), nor did `outer` (the scope around it, when that is
  // a closure scope) while it had `outer_size`.
  uint32_t missing_at_size = 0;
  uint32_t outer_size = 0;
  const NativeScope* outer = nullptr;
};

// The method a struct type gives a name, from the last method call through
// that name: the type's uid (never reused) and its method (borrowed; types
// never change or die while their registry lives, and a registry the uid
// was found in is alive).
struct MethodCache {
  uint64_t type_uid = 0;
  PyObject* method = nullptr;
  // Set when the method is a VM function that a plain frame can run (a type
  // without parents needs no `super`): its code and closure as the
  // function holds them, which live as long as the method does. The loop
  // then calls it without looking at the function object.
  const std::shared_ptr<CodeObject>* code = nullptr;
  const std::shared_ptr<NativeScope>* closure = nullptr;
  // The type's field count: an instance with fewer fields takes the general
  // path.
  uint32_t fields = 0;
  // The code keeps its first local (CodeObject::keeps_first_local): a
  // receiver its caller's local holds may be lent to it.
  bool lends = false;
};

// The method a builtin type (str, list, dict and the like, whose types
// cannot change) gives a name, from the last method call through that name:
// the type and its descriptor, both borrowed (static types and their
// dictionaries live as long as the interpreter).
struct BuiltinMethodCache {
  // How a method descriptor's C function takes its arguments, when it is
  // called straight rather than through the descriptor.
  // (FASTCALL_KEYWORDS: only exact_method_word calls it straight.)
  enum Direct : uint8_t { NONE, FASTCALL, ONE_ARG, NO_ARGS, FASTCALL_KEYWORDS };
  PyTypeObject* type = nullptr;
  PyObject* descr = nullptr;
  bool unbound = false;  // a method descriptor: called with the receiver first
  Direct direct = NONE;
  void (*function)() = nullptr;  // the C function of a direct call
  // `list.append` of the exact list type, which only stores a reference:
  // no Python code can run under it.
  bool list_append = false;
  // A method of the exact type that exact_method_word does on the words
  // for the arguments it knows (ON_WORDS_NONE: any other).
  // STR_OF_STRS: a str method that runs no code when its arguments are
  // strs (`join`: a list or tuple of strs), called straight; DICT_VIEW:
  // a dict's items, keys or values; STR_IS...: a character-class test,
  // answered from the characters of an ASCII str.
  enum OnWords : uint8_t {
    ON_WORDS_NONE, LIST_POP, STR_STARTSWITH, STR_ENDSWITH, STR_OF_STRS, DICT_VIEW,
    STR_ISDIGIT, STR_ISALPHA, STR_ISALNUM, STR_ISSPACE,
  };
  OnWords on_words = ON_WORDS_NONE;
  // `dict.get` of the exact dict type, which answers some keys without
  // running code (exact_dict_get).
  bool dict_get = false;
};

// The field a struct type names by a name, from the last attribute access
// through that name (NO_FIELD: none).
struct FieldCache {
  static constexpr uint32_t NO_FIELD = ~uint32_t{0};
  uint64_t type_uid = 0;
  uint32_t index = NO_FIELD;
};
// The fields a name gave for the types it met before the one its FieldCache
// names: a site that sees a few types in turn (shapes of several kinds)
// finds each here without a search by name.
struct FieldWays {
  static constexpr size_t WAYS = 3;
  FieldCache ways[WAYS];
  uint8_t next = 0;  // the way the next type replaced in the FieldCache takes
};

// The attribute a module namespace, whose entries never change, gave for a
// name at the last read through it: the namespace's word and the value's,
// each holding a count of the cache's own (nil: none yet).
struct ModuleAttrCache {
  PyObject* module = nullptr;  // kept alive by `held`
  Value held, value;
  // A running module's namespace: its variable's entry in the module's
  // globals (kept alive by the namespace), good while their layout holds.
  const Globals* globals = nullptr;
  uint64_t globals_stamp = 0;
  const Value* entry = nullptr;
};

// What StoreScope resolves of a name once: the code's own slot for it
// (NO_SLOT: none) and where the last store found it in the exports and in
// the host's globals.
// Module code's first 64 locals whose names were seen unbound in both the
// exports and the globals (`mask`), under these bound stamps.
struct LowUnbound {
  uint64_t mask = 0, exports = 0, globals = 0;
};

struct GlobalCache {
  static constexpr uint32_t NO_SLOT = ~uint32_t{0};
  uint32_t slot = NO_SLOT;
  EntryHint exports, globals;
  // The entries the hints name (null: no entry), taken under these layout
  // stamps. An entry stays where it is while its map keeps its stamp, so a
  // block's open and end, and a store, reach it with no lookup.
  uint64_t exports_at_stamp = 0, globals_at_stamp = 0;
  Value* exports_at = nullptr;
  Value* globals_at = nullptr;
  // A block's cache (that of the local its module-level blocks begin at):
  // the exports' and the globals' bound stamps under which every name from
  // this local to the code's last was seen unbound in both (0: never). A
  // name becomes bound only under a new stamp, so they are unbound while
  // both hold.
  uint64_t unbound_from_exports = 0, unbound_from_globals = 0;
};

// A constant exact str that fused::ConstKeyItem reads an exact dict by
// (see const_key_read): its object, which the constant
// holds, and where the last read found it, one more than the entry's index
// in the dict's table (0: nowhere yet), a guess each read checks. Written
// under the interpreter lock.
struct ConstKey {
  PyObject* key = nullptr;
  uint32_t hint = 0;
};

struct CodeObject {
  std::vector<bytecode::Instruction> bytecode;
  std::vector<Value> constants;  // each holds one count
  std::vector<std::string> names;
  std::vector<std::string> varnames;
  std::vector<Value> defaults;   // each holds one count
  std::string name = "<module>";
  std::vector<std::string> freevars;
  bytecode::LineTable line_table;
  std::vector<VMPattern> patterns;
  tsl::ordered_map<std::string, uint32_t> slotmap;
  uint64_t nlocals = 0;
  uint64_t nargs = 0;
  uint64_t complexity = 0;
  HashCell code_hash_cell;
  std::shared_ptr<const std::string> body_ir;  // 1 followed by the body's IR binary form
  int32_t vararg_idx = -1;
  bool is_pure = false;
  SourceRef source;  // the text it was compiled from, for error reports

 private:
  struct Prepared {
    std::vector<bytecode::Instruction> code;
    std::vector<size_t> name_hashes;
    std::unique_ptr<ScopeCache[]> scope_cache;    // one per name
    std::unique_ptr<MethodCache[]> method_cache;  // one per name
    std::unique_ptr<FieldCache[]> field_cache;    // one per name
    std::unique_ptr<GlobalCache[]> global_cache;  // one per name
    uint64_t fast_argc;
    // Where each local's name was last found among the module's variables
    // by a module-level block opening or ending (one per local; `slot` unused).
    std::unique_ptr<GlobalCache[]> block_globals = nullptr;
    // A module-level block's open that finds these unbound in their slots
    // needs no lookup while both stamps hold.
    mutable LowUnbound low_unbound{};
    // Positional counts that bind by copying: [min, min + span]; none
    // (min past any count) with varargs or more than 8 parameters.
    uint32_t copy_min_args = UINT32_MAX;
    uint32_t copy_arg_span = 0;
    std::unique_ptr<PyObject*[]> py_names = nullptr;  // one per name, made on first use
    std::unique_ptr<BuiltinMethodCache[]> builtin_methods = nullptr;  // one per name
    std::unique_ptr<ModuleAttrCache[]> module_attrs = nullptr;  // one per name
    std::unique_ptr<std::atomic<std::uint8_t>[]> jit_marks = nullptr;  // one per instruction, at least one
    bool module_code = false;  // a program's own code, not a function's
    // No instruction that opens a block, a handler or a match, or that
    // replaces the frame's code: a frame this code runs, entered with
    // nothing but its locals, holds nothing more when it returns.
    bool frames_stay_plain = false;
    // Nothing the code runs inline or out of line writes its first local:
    // no store, block, match or tail call reaches it, and no closure (whose
    // writes reach the frame). A caller that keeps the first argument alive
    // may lend it.
    bool keeps_first_local = false;
    // Nothing written here reads or writes a variable by name or makes a
    // function: a module-level loop's callee running it reads the module
    // only through what it calls or runs out of line.
    bool reads_no_names = false;
    // Nothing written here touches a variable by name but LoadScope reads
    // (of the names `scope_reads` hashes to, each a bit of `scope_read_bits`):
    // a callee reading none of the names a module-level loop copies finds
    // the module's entries of what it reads current.
    bool reads_scope_only = false;
    uint64_t scope_read_bits = 0;
    std::vector<size_t> scope_reads{};
    // Module code: the locals (below 64) its opening lines bind, the
    // straight run of plain instructions it starts with. Nothing after
    // unbinds them: every block opens above their slots and unbinds only
    // what it binds first or what was unbound as it began.
    uint64_t opening_bound = 0;
    // Module code: the hashes of the names its loops copy, the same way.
    uint64_t lap_name_bits = 0;
    std::vector<size_t> lap_names{};
    std::unique_ptr<GlobalsNameCache[]> globals_names = nullptr;  // one per name
    std::vector<LoopBlock> loop_blocks{};
    std::vector<FieldUpdate> field_updates{};
    std::vector<LapRun> lap_runs{};  // in code order
    std::unique_ptr<FieldWays[]> field_ways = nullptr;  // one per name
    std::unique_ptr<ConstKey[]> const_keys = nullptr;   // one per constant, where a form reads by one
  };
  const Prepared& prepared() const {
    if (auto* p = executable_.p.load(std::memory_order_acquire)) [[likely]]
      return *p;
    return prepare();
  }
  const Prepared& prepare() const;
  // Built on first use; a copied or moved record builds its own.
  struct ExecCell {
    std::atomic<Prepared*> p{nullptr};
    ExecCell() = default;
    ExecCell(const ExecCell&) {}
    ExecCell& operator=(const ExecCell&) { return *this; }
    ~ExecCell() { delete p.load(std::memory_order_relaxed); }
  };
  mutable ExecCell executable_;

 public:

  // The instructions as the dispatch loop runs them: checked once, so that
  // the loop needs no bounds tests. Out-of-range jump targets point at a
  // final fused::End; loads beyond the constants or locals push nil; stores
  // beyond the locals drop the value; range-loop instructions naming slots
  // beyond the locals become the jumps they then amount to. Pairs that run
  // fused start with a private opcode and keep their partner in place, so
  // a jump to the partner and every instruction index stay as written.
  const bytecode::Instruction* executable() const { return prepared().code.data(); }
  // Whether `argc` positional arguments fill the parameters (defaults
  // included) with no surplus and no varargs: such a call copies them into
  // the first locals and cannot fail to bind.
  bool binds_by_copy(uint32_t argc) const {
    const Prepared& p = prepared();
    return argc - p.copy_min_args <= p.copy_arg_span;
  }
  // The hash of each name as the VM's name maps (`StringHash`) compute it.
  size_t name_hash(uint32_t index) const { return prepared().name_hashes[index]; }
  // The argument count that binds by plain copy (every parameter given
  // positionally, no variadic one); no count matches when there is a
  // variadic parameter.
  uint64_t fast_argc() const { return prepared().fast_argc; }
  // `fast_argc` for a call the dispatch loop makes on its plain path: with
  // the JIT on (`jit`), only of a function whose calls it gave up counting
  // (none, past any count, otherwise); `held` is set when the JIT only
  // holds it (see JIT_FUNCTION_HELD). One look at the record for all.
  uint64_t plain_argc(bool jit, bool& held) const {
    const Prepared& p = prepared();
    if (jit) {
      const std::uint8_t marks = p.jit_marks[0].load(std::memory_order_relaxed);
      if (!(marks & JIT_FUNCTION_GAVE_UP)) return ~uint64_t{0};
      held = marks & JIT_FUNCTION_HELD;
    }
    return p.fast_argc;
  }
  // The closure-load cache of name `index` (written under the interpreter
  // lock like everything the loop touches).
  ScopeCache& scope_cache(uint32_t index) const { return prepared().scope_cache[index]; }
  MethodCache& method_cache(uint32_t index) const { return prepared().method_cache[index]; }
  FieldCache& field_cache(uint32_t index) const { return prepared().field_cache[index]; }
  FieldCache* field_caches() const { return prepared().field_cache.get(); }
  FieldWays& field_ways(uint32_t index) const { return prepared().field_ways[index]; }
  BuiltinMethodCache& builtin_method_cache(uint32_t index) const { return prepared().builtin_methods[index]; }
  // The same read by the code's running forms, whose copy is made: no path that makes it.
  BuiltinMethodCache& running_method_cache(uint32_t index) const {
    return executable_.p.load(std::memory_order_acquire)->builtin_methods[index];
  }
  GlobalCache& global_cache(uint32_t index) const { return prepared().global_cache[index]; }
  GlobalCache& block_global_cache(uint32_t slot) const { return prepared().block_globals[slot]; }
  LowUnbound& low_unbound() const { return prepared().low_unbound; }
  ModuleAttrCache& module_attr_cache(uint32_t index) const { return prepared().module_attrs[index]; }
  GlobalsNameCache& globals_name_cache(uint32_t index) const { return prepared().globals_names[index]; }
  GlobalsNameCache* globals_name_caches() const { return prepared().globals_names.get(); }
  const LoopBlock& loop_block(uint32_t index) const { return prepared().loop_blocks[index]; }
  const std::vector<LapRun>& lap_runs() const { return prepared().lap_runs; }
  const FieldUpdate* field_updates() const { return prepared().field_updates.data(); }
  // Read by the code's running forms, whose copy is made: no path that makes it.
  ConstKey* const_keys() const { return executable_.p.load(std::memory_order_acquire)->const_keys.get(); }
  bool is_module_code() const { return prepared().module_code; }
  bool frames_stay_plain() const { return prepared().frames_stay_plain; }
  bool keeps_first_local() const { return prepared().keeps_first_local; }
  bool reads_no_names() const { return prepared().reads_no_names; }
  uint64_t opening_bound() const { return prepared().opening_bound; }
  // Whether this code, run as a callee of module code `module` inside one
  // of its loops, reads no variable by name that the loop's copies may
  // leave behind, nor stores or binds any by name.
  bool reads_no_lap_names(const CodeObject& module) const;
  // Name `index` as an interned Python string, made on first use under the
  // interpreter lock and kept for the process (interned strings are
  // immortal); null with the Python error set when it cannot be made.
  PyObject* py_name(uint32_t index) const;
  // Loop headers the JIT gave up on (nothing to compile there, or nothing
  // it can enter), for every VM running this code: their tests and back
  // edges skip the JIT at the cost of one load (`JIT_GAVE_UP`). And block
  // pushes a while loop with compiled code begins after (`JIT_LOOP_AFTER`):
  // arriving there, the VM asks the JIT before the loop's first lap.
  // One mark per instruction, for the dispatch loop to keep at hand.
  const std::atomic<std::uint8_t>* jit_marks() const { return prepared().jit_marks.get(); }
  void jit_give_up(uint64_t pc) const {
    if (pc < bytecode.size()) prepared().jit_marks[pc].fetch_or(JIT_GAVE_UP, std::memory_order_relaxed);
  }
  void jit_mark_loop_after(uint64_t pc, bool on) const {
    if (pc >= bytecode.size()) return;
    auto& m = prepared().jit_marks[pc];
    if (bool(m.load(std::memory_order_relaxed) & JIT_LOOP_AFTER) == on) return;
    if (on) m.fetch_or(JIT_LOOP_AFTER, std::memory_order_relaxed);
    else m.fetch_and(std::uint8_t(~JIT_LOOP_AFTER), std::memory_order_relaxed);
  }
  // The same for calls of the function through its handles: its body has
  // nothing the JIT compiles, and such calls take the plain path. Marked on
  // the first instruction, where a frame running the code finds it.
  bool jit_function_given_up() const {
    return prepared().jit_marks[0].load(std::memory_order_relaxed) & JIT_FUNCTION_GAVE_UP;
  }
  bool jit_function_held() const { return prepared().jit_marks[0].load(std::memory_order_relaxed) & JIT_FUNCTION_HELD; }
  void jit_give_up_function() const {
    auto& m = prepared().jit_marks[0];
    m.fetch_or(JIT_FUNCTION_GAVE_UP, std::memory_order_relaxed);
    m.fetch_and(std::uint8_t(~JIT_FUNCTION_HELD), std::memory_order_relaxed);
  }
  void jit_hold_function() const {
    prepared().jit_marks[0].fetch_or(JIT_FUNCTION_GAVE_UP | JIT_FUNCTION_HELD, std::memory_order_relaxed);
  }
  void jit_release_function() const {
    prepared().jit_marks[0].fetch_and(std::uint8_t(~(JIT_FUNCTION_GAVE_UP | JIT_FUNCTION_HELD)),
                                      std::memory_order_relaxed);
  }

  CodeObject() = default;
  CodeObject(const CodeObject& o);
  CodeObject(CodeObject&&) noexcept = default;
  CodeObject& operator=(const CodeObject&) = delete;
  CodeObject& operator=(CodeObject&&) = delete;
  ~CodeObject();

  // FNV-1a over the instructions (opcode byte, argument little-endian), the
  // constant words and the names (each followed by a zero byte).
  uint64_t code_hash() const;
  // "fn_" and 16 hex digits of SipHash-1-3 (zero key) over the instructions,
  // the name, 0xFF and nargs: stable across runs, blind to constants.
  std::string fingerprint() const;
  // The source position of instruction `pc`, 0 past the line table.
  uint32_t position(uint64_t pc) const { return pc < line_table.size() ? line_table[pc] : 0; }
};

using CodeRef = std::shared_ptr<CodeObject>;

// A finished record in a new shared allocation holding one reference.
inline CodeRef share_code_object(CodeObject&& record) { return std::make_shared<CodeObject>(std::move(record)); }

}  // namespace ombrel
