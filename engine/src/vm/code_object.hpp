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
#include "engine/src/vm/entry_hint.hpp"
#include "vm/src/bytecode/instruction.hpp"

typedef struct _typeobject PyTypeObject;

namespace ombrel {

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
  // Enum: the symbol id of the qualified name in the symbol table with
  // uid `symbols_uid` (0: none yet), so that a match need not build and
  // look up the name each time.
  mutable uint64_t symbols_uid = 0;
  mutable uint32_t symbol_id = 0;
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

// Opcodes of the VM's private copy of a unit's instructions (never built
// from Python): the end of the code, and loads whose index lies beyond the
// constants or locals.
inline constexpr uint8_t OP_END = 0;
inline constexpr uint8_t OP_PUSH_NIL = 200;
// A LoadLocal whose next instruction is a GetAttr: a struct field read
// through a cached field takes both at once (the instance is never
// counted); anything else runs the LoadLocal alone and the GetAttr after it.
inline constexpr uint8_t OP_LOAD_LOCAL_ATTR = 201;
// The block a function body opens first and closes just before its final
// Return: it saves no local and restores nothing that anyone could see, so
// both instructions run as no-ops and the frame keeps no entry for it.
inline constexpr uint8_t OP_BODY_BLOCK = 202;
// Pairs and triples the compilers emit most, each run at once when no
// hook and no slow cycle would stop inside it (else as written):
// LoadConst; PopTop (nothing to do), LoadLocal; StoreLocal (a copy),
// DupTop; StoreLocal (a store that keeps the value), and LoadLocal;
// LoadConst; Add/Sub/Lt (and Mod, below) on two small integers.
inline constexpr uint8_t OP_CONST_POP = 203;
inline constexpr uint8_t OP_COPY_LOCAL = 204;
inline constexpr uint8_t OP_DUP_STORE = 205;
inline constexpr uint8_t OP_LOCAL_CONST_ADD = 206;
inline constexpr uint8_t OP_LOCAL_CONST_SUB = 207;
inline constexpr uint8_t OP_LOCAL_CONST_LT = 208;
// LoadLocal; LoadConst; Mod on two small integers (a counter's remainder).
inline constexpr uint8_t OP_LOCAL_CONST_MOD = 240;
// A LoadScope whose value nothing reads but the Call that consumes it, a few
// straight-line instructions on: a function finding itself through its own
// scope pushes its word borrowed (see `BORROWED_BIT`) and the call takes no
// count of it.
inline constexpr uint8_t OP_LOAD_SCOPE_CALLEE = 209;
// Set on a function word pushed without a count. The running frame holds the
// scope that binds the function to itself, which keeps the function while the
// frame runs (see FunctionTable). Tags ignore the bit; a table finds no
// function under it, so anything but a call that counts or releases such a
// word leaves the table alone. Also set on a struct word a local lends
// (OP_LOAD_LOCAL_RECV).
inline constexpr uint64_t BORROWED_BIT = uint64_t{1} << 63;
// LoadLocal; LoadConst; Lt; JumpIfFalse on two small integers: the test of
// a loop or a recursion's base case, with no boolean made.
inline constexpr uint8_t OP_LOCAL_CONST_LT_JUMP = 210;
// The same with Eq (a count or a flag tested against a literal).
inline constexpr uint8_t OP_LOCAL_CONST_EQ_JUMP = 238;
// A match arm's opening DupTop; MatchPatternVM; DupTop; JumpIfNone: the
// subject is tested where it stands, and a test decided without Python
// needs no copy of it nor of the result. OP_MATCH_ARM_BIND also takes the
// BindMatch; PopTop that begin an arm without a guard, storing the
// bindings straight into the locals. A miss also takes the PopTop the
// jump lands on.
inline constexpr uint8_t OP_MATCH_ARM = 211;
inline constexpr uint8_t OP_MATCH_ARM_BIND = 212;
// A LoadLocal whose value nothing reads but a SetAttr of one of the code's
// names a few straight-line instructions on, none of which stores a local
// or calls anything but through the loop's out-of-line bodies: a struct
// instance goes on the stack lent by the local (`BORROWED_BIT` set, no
// count). Nothing can rebind the local while the loop stays on its inline
// paths, and the loop counts a lent word before any out-of-line body, hook
// or pause, so only the SetAttr ever sees one.
inline constexpr uint8_t OP_LOAD_LOCAL_RECV = 213;
// LoadLocal; LoadLocal; Add/Sub/Mul on two floats or two small integers
// (a result out of the small range runs as written), and LoadLocal; LoadLocal;
// GetItem on an exact list or tuple and a small integer whose item reads in
// place: neither local is counted.
inline constexpr uint8_t OP_LOCAL_LOCAL_ADD = 214;
inline constexpr uint8_t OP_LOCAL_LOCAL_SUB = 215;
inline constexpr uint8_t OP_LOCAL_LOCAL_MUL = 216;
inline constexpr uint8_t OP_LOCAL_LOCAL_ITEM = 217;
// A LoadLocal of a method call's receiver followed by one load per
// argument (LoadLocal or LoadConst, up to three) and the CallMethod: a
// string or builtin container's method is called with the values read
// where they stand, none of them counted. The opcode is the first one plus
// the number of arguments.
inline constexpr uint8_t OP_LOCAL_CALL_METHOD = 232;
inline constexpr uint32_t LOCAL_CALL_METHOD_MAX_ARGS = 3;
// A LoadLocal or an object LoadConst whose value nothing reads but a `+`
// (either operand), an item read (the container) or an item store (the
// container or the key) a few straight-line instructions on, as
// OP_LOAD_LOCAL_RECV for a struct: a Python object goes on the stack lent
// (`BORROWED_BIT` set, no count), the consumer's inline path gives back
// nothing, and anything leaving the inline paths counts it first.
inline constexpr uint8_t OP_LOAD_LOCAL_LENT = 236;
inline constexpr uint8_t OP_LOAD_CONST_LENT = 237;
// Two OP_LOAD_LOCAL_LENT in a row (the dict and key of `d[k] = v`, the
// string and sequence of `s + xs[i]`): one dispatch lends both when both
// locals hold objects; otherwise the first runs alone.
inline constexpr uint8_t OP_LOAD_LOCAL_LENT_PAIR = 247;
// Add/Sub/Mul/Div; StoreLocal on two floats or two small integers: the
// result goes straight into the local, never onto the stack.
inline constexpr uint8_t OP_ADD_STORE = 224;
inline constexpr uint8_t OP_SUB_STORE = 225;
inline constexpr uint8_t OP_MUL_STORE = 226;
inline constexpr uint8_t OP_DIV_STORE = 227;
// A PushBlock and its PopBlock around a body that stores, inline, into no
// local at or past the block's slot and into at most one below it (a match
// arm's `x = x + 1`), that nothing jumps into, and in code that makes no
// closure. When that local is bound already and the frame is not the
// bottom one (whose locals a callee's module stores reach), the block's
// end would put back exactly what its start saw: neither saves nor
// restores anything, and the frame notes the block elided
// (Frame::block_elided) for its end. Otherwise both run as written. The
// argument holds the slot in its low 16 bits and the stored local above
// (ELIDED_NO_STORE for none).
inline constexpr uint8_t OP_BLOCK_ELIDED = 241;
inline constexpr uint8_t OP_END_ELIDED = 242;
inline constexpr uint32_t ELIDED_NO_STORE = 0x7fff;
// A LoadScope of `len` feeding a Call 1 through one LoadLocal: while the
// name still resolves to the builtin `len` (LenCache) and the local holds
// an exact list, tuple, str or dict, the size is pushed at once; anything
// else runs the three as written.
inline constexpr uint8_t OP_LEN_LOCAL = 243;
// A PushBlock (slot below 2^31) whose body, up to its PopBlock, is left only
// through that PopBlock or a Return, is entered by no jump from outside,
// stores (StoreLocal, the range step) only the locals of LoopBlock::above
// from its slot on and of LoopBlock::below under it, and calls out only
// through instructions that cannot reach the frame's locals, in code that
// makes no closure (a loop's body). The argument indexes the code's
// loop_blocks.
inline constexpr uint8_t OP_LOOP_BLOCK = 244;
// ForIter; StoreLocal: an item of an exact list or tuple that reads in place
// goes straight into the local. A local whose object word nothing else
// holds keeps its table slot, which takes the item in place of its object.
inline constexpr uint8_t OP_FOR_ITER_STORE = 253;
// LoadConst; Mod on two small integers (`(a + b) % 7`): the remainder
// replaces the left operand, the constant never pushed.
inline constexpr uint8_t OP_CONST_MOD = 254;
// A lent receiver's LoadLocal r (OP_LOAD_LOCAL_RECV) starting `r.f = r.f OP x`
// or `r.f = r.f OP (x OP y)`: LoadLocal r; GetAttr f; the operands, each a
// LoadLocal, a LoadLocal; GetAttr or a float LoadConst; Add, Sub, Mul or Div
// between them; SetAttr f. When the field and every operand hold floats and
// the SetAttr would store inline, the result goes straight into the field
// and the loop goes on past the SetAttr; anything else runs as
// OP_LOAD_LOCAL_RECV and the rest as written. The argument holds r in its
// low 16 bits and, above them, the index of the code's field_updates.
inline constexpr uint8_t OP_FIELD_UPDATE = 245;
inline constexpr uint32_t FIELD_UPDATE_LOCAL_MASK = 0xffff;
inline constexpr uint32_t FIELD_UPDATE_INDEX_SHIFT = 16;
struct FieldOperand {
  enum Kind : uint8_t { Local, Field, Const };
  Kind kind = Local;
  uint32_t index = 0;  // the local, or the constant
  uint32_t name = 0;   // Field: the name read
};
struct FieldUpdate {
  // Add, Sub, Mul, Div; NO_OP for the inner operation of one operand.
  static constexpr uint8_t NO_OP = 0xff;
  FieldOperand x, y;
  uint8_t outer = 0, inner = NO_OP;
  uint32_t length = 0;  // the written instructions it covers
};
struct LoopBlock {
  uint32_t slot = 0;
  uint32_t top = 0;    // past the highest local stored
  uint64_t above = 0;  // bit k: local slot + k (k < 63)
  uint64_t below = 0;  // bit k: local k
};

// Where a closure scope held a name when it was last looked up: scope ids
// are never reused and captured entries never move, so a matching id names
// the entry without a hash lookup.
struct ScopeCache {
  uint64_t scope_id = 0;
  uint32_t index = 0;
  const Value* value = nullptr;  // the entry's value (a deque element: it stays put)
  // The entry is the scope's binding of its own function (while the scope's
  // `self_name` is still set: a rebinding clears it for good).
  bool self = false;
  // With a null `value`: the scope held no such name while it had this many
  // entries (entries are only ever added, so the same count means it still
  // holds none).
  uint32_t missing_at_size = 0;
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
};

// The method a builtin type (str, list, dict and the like, whose types
// cannot change) gives a name, from the last method call through that name:
// the type and its descriptor, both borrowed (static types and their
// dictionaries live as long as the interpreter).
struct BuiltinMethodCache {
  // How a method descriptor's C function takes its arguments, when it is
  // called straight rather than through the descriptor.
  enum Direct : uint8_t { NONE, FASTCALL, ONE_ARG, NO_ARGS };
  PyTypeObject* type = nullptr;
  PyObject* descr = nullptr;
  bool unbound = false;  // a method descriptor: called with the receiver first
  Direct direct = NONE;
  void (*function)() = nullptr;  // the C function of a direct call
  // `list.append` of the exact list type, which only stores a reference:
  // no Python code can run under it.
  bool list_append = false;
};

// The field a struct type names by a name, from the last attribute access
// through that name (NO_FIELD: none).
struct FieldCache {
  static constexpr uint32_t NO_FIELD = ~uint32_t{0};
  uint64_t type_uid = 0;
  uint32_t index = NO_FIELD;
};

// What StoreScope resolves of a name once: the code's own slot for it
// (NO_SLOT: none) and where the last store found it in the exports and in
// the host's globals.
struct GlobalCache {
  static constexpr uint32_t NO_SLOT = ~uint32_t{0};
  uint32_t slot = NO_SLOT;
  EntryHint exports, globals;
};

class Globals;

// Where a code object's `len` resolved to the builtin `len` when last looked
// up through a frame's closure: the closure scope (and its parent scope, if
// a closure too) had no entry of that name while it held this many, the
// state's exports had none under this layout stamp, and the globals ending
// the chain held the builtin in this entry. Entries are only ever added to
// scopes and a layout stamp names one map, so while all of these still
// hold, so does the answer. Checked and filled with the interpreter lock.
struct LenCache {
  uint64_t scope_id = 0;  // never a scope's id
  uint32_t scope_size = 0, outer_size = 0;
  const NativeScope* outer = nullptr;  // kept by the scope matched by id
  uint64_t exports_stamp = 0;
  const Globals* globals = nullptr;  // kept by the scope chain
  EntryHint entry;
  uint64_t bits = 0;  // the word the entry held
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

 private:
  struct Prepared {
    std::vector<bytecode::Instruction> code;
    std::vector<size_t> name_hashes;
    std::unique_ptr<ScopeCache[]> scope_cache;    // one per name
    std::unique_ptr<MethodCache[]> method_cache;  // one per name
    std::unique_ptr<FieldCache[]> field_cache;    // one per name
    std::unique_ptr<GlobalCache[]> global_cache;  // one per name
    uint64_t fast_argc;
    // Positional counts that bind by copying: [min, min + span]; none
    // (min past any count) with varargs or more than 8 parameters.
    uint32_t copy_min_args = UINT32_MAX;
    uint32_t copy_arg_span = 0;
    std::unique_ptr<PyObject*[]> py_names = nullptr;  // one per name, made on first use
    std::unique_ptr<BuiltinMethodCache[]> builtin_methods = nullptr;  // one per name
    std::unique_ptr<std::atomic<std::uint8_t>[]> jit_gave_up = nullptr;  // one per instruction
    mutable std::atomic<std::uint8_t> jit_function_gave_up{0};
    bool module_code = false;  // a program's own code, not a function's
    // No instruction that opens a block, a handler or a match, or that
    // replaces the frame's code: a frame this code runs, entered with
    // nothing but its locals, holds nothing more when it returns.
    bool frames_stay_plain = false;
    mutable LenCache len_cache{};
    std::vector<LoopBlock> loop_blocks{};
    std::vector<FieldUpdate> field_updates{};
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
  // final OP_END; loads beyond the constants or locals push nil; stores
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
  // The closure-load cache of name `index` (written under the interpreter
  // lock like everything the loop touches).
  ScopeCache& scope_cache(uint32_t index) const { return prepared().scope_cache[index]; }
  MethodCache& method_cache(uint32_t index) const { return prepared().method_cache[index]; }
  FieldCache& field_cache(uint32_t index) const { return prepared().field_cache[index]; }
  FieldCache* field_caches() const { return prepared().field_cache.get(); }
  BuiltinMethodCache& builtin_method_cache(uint32_t index) const { return prepared().builtin_methods[index]; }
  GlobalCache& global_cache(uint32_t index) const { return prepared().global_cache[index]; }
  LenCache& len_cache() const { return prepared().len_cache; }
  const LoopBlock& loop_block(uint32_t index) const { return prepared().loop_blocks[index]; }
  const FieldUpdate* field_updates() const { return prepared().field_updates.data(); }
  bool is_module_code() const { return prepared().module_code; }
  bool frames_stay_plain() const { return prepared().frames_stay_plain; }
  // Name `index` as an interned Python string, made on first use under the
  // interpreter lock and kept for the process (interned strings are
  // immortal); null with the Python error set when it cannot be made.
  PyObject* py_name(uint32_t index) const;
  // Loop headers the JIT gave up on (nothing to compile there, or nothing
  // it can enter), for every VM running this code: their tests and back
  // edges skip the JIT at the cost of one load.
  // One mark per instruction, for the dispatch loop to keep at hand.
  const std::atomic<std::uint8_t>* jit_marks() const { return prepared().jit_gave_up.get(); }
  void jit_give_up(uint64_t pc) const {
    if (pc < bytecode.size()) prepared().jit_gave_up[pc].store(1, std::memory_order_relaxed);
  }
  // The same for calls of the function through its handles: its body has
  // nothing the JIT compiles, and such calls take the plain path.
  bool jit_function_given_up() const { return prepared().jit_function_gave_up.load(std::memory_order_relaxed); }
  void jit_give_up_function() const { prepared().jit_function_gave_up.store(1, std::memory_order_relaxed); }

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
