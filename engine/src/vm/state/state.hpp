#pragma once
// The state of one virtual machine and the activation records it runs.
//
// Frames live in one array: the active ones (the bottom frame of the run,
// suspended callers, the current frame on top) followed by pooled ones that
// keep their arrays for the next call. A call activates the next slot, a
// return deactivates the top one; no frame is ever copied. Past its first
// few frames the array takes room for the deepest recursion allowed at once
// (address space only: the system backs what the frames touch), so a
// recursion going deeper builds each frame where it stays.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

#include "engine/src/binding/py.hpp"
#include "engine/src/value/value.hpp"
#include "engine/src/vm/code/code_object.hpp"
#include "engine/src/vm/state/debug_breakpoints.hpp"
#include "engine/src/vm/code/function_table.hpp"
#include "engine/src/vm/code/host.hpp"
#include "engine/src/vm/code/struct_registry.hpp"
#include "engine/src/vm/objects/trait_objects.hpp"
#include "engine/src/vm/code/vm_error.hpp"
#include "vm/src/value/enum_registry.hpp"
#include "vm/src/value/exception_kind.hpp"
#include "vm/src/value/string_hash.hpp"
#include "vm/src/value/symbol_table.hpp"
#include "vm/src/value/thread_tables.hpp"

namespace ombrel {

// A growable array of words that keeps its first words in place: a frame
// built for a call allocates nothing for its operand stack or for a few
// locals, and one destroyed frees nothing.
template <uint32_t INLINE>
class InlineWords {
 public:
  // Leaves the words in place unset: a frame is built at each new depth a
  // recursion reaches.
  InlineWords() noexcept {}
  InlineWords(InlineWords&& o) noexcept { take(o); }
  InlineWords& operator=(InlineWords&& o) noexcept {
    swap(o);
    return *this;
  }
  ~InlineWords() {
    if (data_ != inline_) std::free(data_);
  }
  void swap(InlineWords& o) noexcept {
    if (this == &o) return;
    InlineWords mine(std::move(*this));
    take(o);
    o.take(mine);
  }

  Value* data() { return data_; }
  const Value* data() const { return data_; }
  uint32_t size() const { return size_; }
  uint32_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  void set_size(uint32_t n) { size_ = n; }
  Value& operator[](uint32_t i) { return data_[i]; }
  const Value& operator[](uint32_t i) const { return data_[i]; }
  Value* begin() { return data_; }
  Value* end() { return data_ + size_; }
  const Value* begin() const { return data_; }
  const Value* end() const { return data_ + size_; }
  void clear() { size_ = 0; }
  // At least `n` words of room in total.
  void reserve(uint32_t n) {
    if (n > cap_) [[unlikely]]
      grow(n);
  }
  // `n` copies of `v`, keeping the room.
  void assign(size_t n, Value v) {
    reserve(uint32_t(n));
    std::fill_n(data_, n, v);
    size_ = uint32_t(n);
  }
  // The same for words just built, which most often fit in place: a plain
  // loop costs less than the general fill for a handful.
  void assign_new(uint32_t n, Value v) {
    if (n > INLINE) [[unlikely]]
      return assign(n, v);
    for (uint32_t i = 0; i < n; ++i) inline_[i] = v;
    size_ = n;
  }

 private:
  // Takes `o`'s words, leaving it empty; this one holds none.
  void take(InlineWords& o) noexcept {
    size_ = std::exchange(o.size_, 0);
    if (o.data_ == o.inline_) {
      data_ = inline_;
      cap_ = INLINE;
      std::copy_n(o.inline_, size_, inline_);
    } else {
      data_ = std::exchange(o.data_, o.inline_);
      cap_ = std::exchange(o.cap_, INLINE);
    }
  }
  [[gnu::noinline]] void grow(uint32_t n) {
    Value* grown;
    if (data_ == inline_) {
      grown = static_cast<Value*>(std::malloc(size_t(n) * sizeof(Value)));
      if (grown) std::copy_n(inline_, size_, grown);
    } else {
      grown = static_cast<Value*>(std::realloc(data_, size_t(n) * sizeof(Value)));
    }
    if (!grown) heap::die("out of memory growing a frame");
    data_ = grown;
    cap_ = n;
  }
  Value* data_ = inline_;
  uint32_t size_ = 0, cap_ = INLINE;
  union {
    Value inline_[INLINE];
  };
};

// The operand stack.
class ValueStack : public InlineWords<32> {
 public:
  void push(Value v) {
    if (size() == capacity()) [[unlikely]]
      reserve(capacity() * 2);
    (*this)[size()] = v;
    set_size(size() + 1);
  }
  // Nil from an empty stack.
  Value pop() {
    if (!size()) return Value::nil();
    set_size(size() - 1);
    return (*this)[size()];
  }
  Value top() const { return size() ? (*this)[size() - 1] : Value::nil(); }
};

// A frame's locals: most functions have a handful.
using LocalSlots = InlineWords<8>;

// The locals a block saved, each holding one count. A block inside a
// function usually saves a handful (a match arm's bindings, a loop's
// counters), which stay in the entry: a block per iteration allocates
// nothing.
class SavedLocals {
 public:
  SavedLocals() = default;
  void assign(const Value* first, const Value* last) {
    n_ = uint32_t(last - first);
    if (n_ > INLINE) more_.assign(first, last);
    else std::copy(first, last, inline_);
  }
  SavedLocals(SavedLocals&& o) noexcept { take(o); }
  SavedLocals& operator=(SavedLocals&& o) noexcept {
    if (this != &o) take(o);
    return *this;
  }
  const Value* begin() const { return n_ > INLINE ? more_.data() : inline_; }
  const Value* end() const { return begin() + n_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  Value operator[](size_t i) const { return begin()[i]; }
  void clear() {
    n_ = 0;
    more_.clear();
  }

 private:
  static constexpr uint32_t INLINE = 4;
  void take(SavedLocals& o) {
    n_ = std::exchange(o.n_, 0);
    if (n_ > INLINE) more_ = std::move(o.more_);
    else std::copy(o.inline_, o.inline_ + n_, inline_);
    o.more_.clear();
  }
  Value inline_[INLINE];
  std::vector<Value> more_;
  uint32_t n_ = 0;
};

struct BlockEntry {
  uint64_t slot;
  SavedLocals saved;
  // Slots below `slot` that were unbound when the block began: a name the
  // block binds there first is unbound again when it ends. One word covers
  // the usual handful of locals, so a block allocates nothing for it.
  uint64_t unbound_low = 0;
  std::vector<uint32_t> unbound_high;
  bool module_level = false;  // its names leave the module's globals when it ends
  // Set (ONLY_STORED) for a block whose body stores no local from its slot
  // on but those of the low bits (bit k: local slot + k), all unbound when
  // it began, and binds none below it first (fused::LoopBlock): its end unbinds
  // just those, every other local holding what it held at the start.
  static constexpr uint64_t ONLY_STORED = uint64_t{1} << 63;
  uint64_t only = 0;
  // The block of a match guard (fused::GuardBlock), alone in `only`: the
  // guard sees its arm's bindings, and its end takes back those and nothing
  // else, so that what code it calls stores stays. `guard_slots` are the
  // bindings' slots, `saved` what they held before (a count each). With
  // GUARD_MATCHES, a guard holding a match of its own, `saved` holds the
  // pending bindings next, which its end makes pending again for the arm's
  // BindMatch.
  static constexpr uint64_t GUARD = uint64_t{1} << 62;
  static constexpr uint64_t GUARD_MATCHES = uint64_t{1} << 61;
  std::vector<uint32_t> guard_slots;
  // A module-level block that began with its names unbound in the module
  // (those from its slot on, and those of `unbound_low`): the exports' and
  // the globals' bound stamps then. While both hold, no name has become
  // bound there since, so its end has none to take out (0: not known).
  uint64_t exports_bound = 0, globals_bound = 0;

  // An entry as new, keeping the storage of its lists.
  void reset() {
    slot = 0;
    saved.clear();
    unbound_low = 0;
    unbound_high.clear();
    module_level = false;
    only = 0;
    guard_slots.clear();
    exports_bound = globals_bound = 0;
  }
  template <class F>
  void each_only(F&& f) const {
    for (uint64_t m = only & ~(ONLY_STORED | GUARD | GUARD_MATCHES); m; m &= m - 1) f(uint32_t(slot + __builtin_ctzll(m)));
  }
  void note_unbound(uint32_t i) {
    if (i < 64) unbound_low |= uint64_t(1) << i;
    else unbound_high.push_back(i);
  }
  bool has_unbound() const { return unbound_low != 0 || !unbound_high.empty(); }
  template <class F>
  void each_unbound(F&& f) const {
    for (uint64_t m = unbound_low; m; m &= m - 1) f(uint32_t(__builtin_ctzll(m)));
    for (uint32_t i : unbound_high) f(i);
  }
};

// A frame's open blocks. Entries past the top stay built, so that a block
// entered once per iteration (a loop body, a match arm) resets one instead
// of building and destroying it; an entry popped holds no counts (its
// popper restored or released them).
class BlockStack {
 public:
  BlockStack() = default;
  BlockStack(BlockStack&& o) noexcept : items_(std::move(o.items_)), n_(std::exchange(o.n_, 0)) {}
  BlockStack& operator=(BlockStack&& o) noexcept {
    items_.swap(o.items_);
    std::swap(n_, o.n_);
    return *this;
  }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  BlockEntry& back() { return items_[n_ - 1]; }
  const BlockEntry& back() const { return items_[n_ - 1]; }
  BlockEntry& emplace_back() {
    if (n_ == items_.size()) [[unlikely]]
      return grow();
    BlockEntry& b = items_[n_++];
    b.reset();
    return b;
  }
  void pop_back() { --n_; }
  void clear() { n_ = 0; }
  BlockEntry* begin() { return items_.data(); }
  BlockEntry* end() { return items_.data() + n_; }
  const BlockEntry* begin() const { return items_.data(); }
  const BlockEntry* end() const { return items_.data() + n_; }

 private:
  [[gnu::noinline]] BlockEntry& grow() {
    items_.emplace_back();
    return items_[n_++];
  }
  std::vector<BlockEntry> items_;
  size_t n_ = 0;
};

// Records which of the first `below` locals hold nothing yet.
inline void note_unbound_locals(BlockEntry& b, const Value* locals, size_t below) {
  for (size_t i = 0; i < below; ++i)
    if (locals[i].is_canary()) b.note_unbound(uint32_t(i));
}

struct HandlerEntry {
  uint64_t target;
  uint64_t stack_depth;
  uint64_t block_depth;
  bool is_finally;
};

// The callee's code is held by its frame while the entry is live, and by
// `VMState::unwound_codes` once an error has unwound the frame.
struct CallStackEntry {
  const CodeObject* code;  // its name is read when the stack is shown
  uint32_t start_byte;
};

// Where an error a handler caught arose and passed, kept until it is raised
// again (most are not): what the frame that caught it cannot read back then.
// The calls below that frame are still its callers when it raises the error
// again; the calls above it, which the error left, and the place it arose
// are kept here.
//
// The calls left are kept in place when they are few, as they are for an
// error raised by a callee and caught by its caller: most caught errors are
// never raised again, so keeping them should cost no allocation.
class LeftCalls {
 public:
  void assign(std::span<const CallStackEntry> calls, std::span<const CodeRef> codes) {
    if (calls.size() <= FEW && codes.size() <= FEW) {
      std::copy(calls.begin(), calls.end(), few_.begin());
      std::copy(codes.begin(), codes.end(), few_codes_.begin());
      few_count_ = uint8_t(calls.size());
      return;
    }
    many_.assign(calls.begin(), calls.end());
    many_codes_.assign(codes.begin(), codes.end());
    few_count_ = MANY;
  }
  // Outermost first.
  std::span<const CallStackEntry> calls() const {
    if (few_count_ == MANY) return many_;
    return {few_.data(), few_count_};
  }

 private:
  static constexpr size_t FEW = 2;
  static constexpr uint8_t MANY = 0xff;
  std::array<CallStackEntry, FEW> few_{};
  std::array<CodeRef, FEW> few_codes_;  // their code, kept
  uint8_t few_count_ = 0;
  std::vector<CallStackEntry> many_;
  std::vector<CodeRef> many_codes_;
};

struct CaughtPlaces {
  ErrorPlaces whole;  // set: caught again after it was raised again, its places as they were
  ErrorPlaces nested;  // brought from a run nested in this one
  uint32_t start_byte = 0;
  LeftCalls left;  // the calls of the frames the error left, with their code
};

struct PendingAction {
  enum class Kind : uint8_t { None, Return, Break, Continue, Exception, Signal };
  Kind kind = Kind::None;
  ExceptionInfo info;                                   // Exception
  CaughtPlaces places;                                  // Exception
  VmError signal = VmError::simple(VmError::Kind::Exit);  // Signal: Exit or Interrupted
};

struct LastErrorContext {
  std::string error_type;
  std::string message;
  std::vector<std::pair<std::string, uint32_t>> call_stack;
  uint32_t start_byte;
  // The places the error passed, outermost first, each in the text of the
  // code that ran there: the last one is where it arose, which may lie in
  // another file than the run's own, or in a run nested in this one.
  ErrorPlaces places = {};
};

using MatchBindings = std::vector<std::pair<uint64_t, Value>>;  // each value holds one count

// The frame of a struct operator method: the instruction it answers for and
// its operands (each with a count of its own), so that a NotImplemented
// answer can go on to the other operand's method or the instruction's own
// fallback.
struct OperatorCall {
  Value a, b;
  uint8_t op;
  bool right;  // the right operand's method (no other method follows)
};

// The parts of a frame that most activations never use (a match's bindings
// and the context of `super` stay in the frame: matches run in loops, and
// every module-variable read tests the context). A frame makes its
// record the first time it needs one of them and keeps it while it is
// pooled; the rest of the frames (every level of a plain recursion) hold a
// null pointer, which is all there is to build and to destroy.
struct FrameRare {
  std::vector<HandlerEntry> handlers;
  // Each as it was caught: a builtin kind's record is made, and a message
  // Python gave read, only when the handler asks for them.
  std::vector<VmError> saved_exceptions;
  // Where each saved exception arose and passed, for a bare `raise` of it.
  std::vector<CaughtPlaces> saved_places;
  std::unique_ptr<PendingAction> pending;  // none: no pending action
  std::optional<OperatorCall> operator_call;

  // Holds nothing a plain return would have to settle besides its handlers.
  bool plain() const { return saved_exceptions.empty() && !pending && !operator_call; }
};

struct Frame {
  // Sets each member by its initializer and nothing else (a value-initialized
  // frame would be cleared whole first, the words in place included).
  Frame() noexcept {}
  // A frame for another activation of `f`'s code and closure, as a
  // recursion's level leaves it for the next call (the first descent of a
  // recursion builds its frames so).
  struct Again {};
  Frame(const Frame& f, Again) noexcept
      : code(f.code),
        closure(f.closure),
        insns(f.insns),
        consts(f.consts),
        jit_marks(f.jit_marks),
        field_caches(f.field_caches),
        field_updates(f.field_updates),
        ncode(f.ncode),
        keeps_refs(true),
        plain_code(f.plain_code) {
    locals.assign_new(f.code->nlocals, Value::unbound());
  }
  Frame(Frame&&) noexcept = default;
  Frame& operator=(Frame&&) noexcept = default;

  ValueStack stack;
  LocalSlots locals;
  CodeRef code;
  NativeScopeRef closure;
  // `code`'s instructions and constants as the loop runs them, once it has
  // looked them up; null whenever `code` changes.
  const bytecode::Instruction* insns = nullptr;
  const Value* consts = nullptr;
  // CodeObject::jit_marks while the state's JIT is on, null while it is off.
  const std::atomic<uint8_t>* jit_marks = nullptr;
  FieldCache* field_caches = nullptr;               // CodeObject::field_caches
  const FieldUpdate* field_updates = nullptr;       // CodeObject::field_updates
  uint64_t ncode = 0;
  // The members from here to `fn_argc` start empty in a frame built for a
  // recursion's next level (Frame::Again): one run of words to clear.
  BlockStack blocks;
  std::unique_ptr<FrameRare> rare;  // null until the frame first needs it
  uint64_t pc = 0;
  py::Owned super_context;
  // The bindings of the last match while `has_match_bindings`; the list
  // keeps its storage when it is cleared, so a match per iteration
  // allocates nothing.
  MatchBindings match_list;
  // Names this activation of the frame once it made a closure (0 before and
  // after): a closure's write to a captured name reaches the variable here
  // while the activation lasts. Frames are pooled, so never their address.
  uint64_t activation = 0;
  // The function word the loop's plain call entered this activation with,
  // and its argument count (which bound every parameter); 0 for any other
  // entry. While the frame runs, a call of that word with that count calls
  // this frame's code and closure again (a recursion), with no table lookup;
  // with the JIT on, uncounted: the JIT clears it when it counts the
  // function's calls again.
  uint64_t fn_word = 0;
  uint32_t fn_argc = 0;
  bool has_match_bindings = false;
  bool discard_result = false;
  // `code` and `closure` are a function-table entry's or a struct method's:
  // a pooled frame keeps them, so the next call of the same function (every
  // level of a recursion) takes no counts.
  bool keeps_refs = false;
  // `code`'s CodeObject::frames_stay_plain, read with `insns`: with a
  // `fn_word`, the frame returns as plainly as it was entered.
  bool plain_code = false;
  // Entered by the loop's plain call, whose call-stack entry is not written
  // until something reads the call stack (VMState::sync_call_stack).
  bool lazy_entry = false;
  // Its open fused::BlockElided block pushed no entry (such a block holds no
  // other, and nothing jumps into it, so its end is reached only past its
  // start or not at all: a handler taken in the frame forgets it).
  bool block_elided = false;
  // Bit k: the fused::ModuleBlock last begun with k blocks open around it
  // pushed no entry, which its end reads (a block nested in it has more
  // around it, and one begun later at k begins again before its own end).
  uint64_t module_left_out = 0;
  // Its first local holds a struct handle without a count: a method's
  // receiver lent by the caller's local, which keeps it alive while this
  // frame runs (its code never writes that local). Leaving the frame drops
  // the word without releasing it.
  bool lent_first = false;
  void set_code(CodeRef c) {
    code = std::move(c);
    insns = nullptr;
    fn_word = 0;
  }

  // The rarely used parts, made on first use.
  FrameRare& rare_parts() {
    if (!rare) [[unlikely]]
      rare = std::make_unique<FrameRare>();
    return *rare;
  }
  bool has_handlers() const { return rare && !rare->handlers.empty(); }
  bool has_saved_exceptions() const { return rare && !rare->saved_exceptions.empty(); }
  bool has_operator_call() const { return rare && rare->operator_call; }
  // No caught exception, pending action or operator call.
  bool rare_plain() const { return !rare || rare->plain(); }

  // Sets the frame up for `code`: nlocals unbound locals, everything else empty.
  void enter(const CodeRef& c);
  // The same for a code and closure that the state keeps for its whole
  // life (a function-table entry's, a struct type's method's): the frame
  // keeps them too, and a pooled frame that holds them takes no counts.
  void enter_kept(const CodeRef& c, const NativeScopeRef& s) {
    fn_word = 0;
    if (code.get() != c.get()) set_code(c);
    if (closure != s) closure = s;
    keeps_refs = true;
    // A frame left by a plain return keeps its locals unbound.
    if (locals.size() != c->nlocals) locals.assign(c->nlocals, Value::unbound());
  }
  // Releases every value the frame holds and empties it, keeping capacity.
  void clear();
  void set_match_bindings(std::optional<MatchBindings> b);
  // No bindings, their values released.
  void clear_match_bindings() {
    if (match_list.empty()) has_match_bindings = false;
    else drop_match_bindings();
  }
  // An empty list of bindings to fill in (each value with its count).
  MatchBindings& reset_match_bindings() {
    clear_match_bindings();
    has_match_bindings = true;
    return match_list;
  }

 private:
  void drop_match_bindings();
  void clear_rare();
};

// ND's record of a thread-pool recursion handle, held here for ND only.
struct NDParallelRecurRecord;

// A recursion handle's call whose frame runs: what ND (nd_port.hpp) notes to
// settle it when the frame returns or an error leaves it.
struct NdRecurCall {
  std::optional<int64_t> key;
  PyObject* argument = nullptr;  // the memo key's argument (owned), compared on a hit
  py::Owned handle;              // a handle of this thread (`NDVmRecur`)
  uint64_t frame_depth = 0;
  // A thread-pool handle instead: its record, kept alive by the count that
  // `handle_word` holds, and the first argument's key in the memo's word
  // table. Neither needs the interpreter lock to settle the call.
  const NDParallelRecurRecord* parallel = nullptr;
  Value handle_word{};
  std::optional<uint64_t> word_key{};
};

// The JIT's side of a state, made by engine/src/vm/jit when the JIT first
// counts or compiles on it: what the state asks of it as it ends.
class StateJit {
 public:
  virtual ~StateJit() = default;
  // Lets go of every value the JIT holds; called with the state's tables
  // installed.
  virtual void release() = 0;
};

// Hook bits, tested together with the instruction counter each cycle.
enum HookBits : uint8_t { HOOK_TRACE = 1, HOOK_PROFILE = 2, HOOK_DEBUG = 4, HOOK_RECORDING = 8 };

// Frames live on the heap, so without a bound a runaway recursion grows
// until the system kills the process; past this depth it is an error the
// program can report (twice the deepest recursion the tests run).
inline constexpr size_t MAX_CALL_DEPTH = 200'000;

struct VMState {
  static constexpr size_t FRAME_POOL_LIMIT = 64;

  VMState();
  // A state that runs on another state's struct registry and function table
  // (a VMFunction called from inside a run): what the call does to them, the
  // caller sees. Without one, a state runs on the process's function table.
  VMState(StructRegistry* shared_structs, FunctionTable* shared_functions);
  VMState(const VMState&) = delete;
  VMState& operator=(const VMState&) = delete;
  ~VMState();
  // Makes a finished state over shared tables what a new one is, keeping its
  // buffers, so that the next VMFunction call on this thread can run on it
  // (a lambda broadcast calls once per element). False, with the state left
  // as it was, when it has tables of its own or something outside still holds
  // a part of it; it is then not to be reused. With `keep_frame_code`, pooled
  // frames keep the code and closure they were entered with (a broadcast
  // calling the same function again), which the owner drops by a plain renew
  // once it is done.
  // `thread`: the thread's tables when the caller has them at hand. A
  // broadcast renews between elements, most of which ran inline bodies only.
  bool renew(bool keep_frame_code = false, ThreadTables* thread = nullptr) {
    if (keep_frame_code && thread && renews_quickly()) [[likely]] {
      renew_after_inline(*thread);
      return true;
    }
    return renew_fully(keep_frame_code, thread);
  }
  bool renew_fully(bool keep_frame_code, ThreadTables* thread);

 private:
  TablesLinkRef tables_link_;

 public:

  // --- frames: [0, depth) active, the current frame last; pooled beyond.
  std::vector<Frame> frame_store;
  size_t depth = 0;
  // Tells this state's frame activations from another state's.
  uint64_t id = next_id.fetch_add(1, std::memory_order_relaxed);  // a renewed state takes a new one
  static inline std::atomic<uint64_t> next_id{1};
  uint64_t activations = 0;
  Frame& current() { return frame_store[depth - 1]; }
  // Suspended callers below the current frame.
  size_t callers() const { return depth ? depth - 1 : 0; }
  // The frame above `f`, the current one, for a call that enters it in
  // place: a pooled one, or one built in the room the array has. Null when
  // the array would have to move its frames first, which only push_frame
  // does (the loop's calls then go out of line).
  Frame* frame_above(Frame* f) {
    if (f + 1 < std::to_address(frame_store.end())) [[likely]]
      return f + 1;
    return build_frame();
  }
  Frame* build_frame();
  // The same built as Frame::Again builds it, above `f`, the top frame.
  Frame* build_frame_again(const Frame& f) {
    if (frame_store.size() == frame_store.capacity()) [[unlikely]]
      return nullptr;
    return &frame_store.emplace_back(f, Frame::Again{});
  }
  // A cleared frame on top of the active ones (a pooled one when there is).
  Frame& push_frame(const CodeRef& code);
  // The same for a code and closure the caller keeps alive, which a pooled
  // frame most often holds already (Frame::enter_kept).
  Frame& push_frame_kept(const CodeRef& code, const NativeScopeRef& closure) {
    if (depth == frame_store.size()) [[unlikely]]
      add_frame();
    Frame& f = frame_store[depth++];
    f.enter_kept(code, closure);
    return f;
  }
  // One more frame on top of the array; the frames move when the array
  // takes its room for a deep recursion.
  void add_frame();
  // Releases the current frame's values and returns it to the pool.
  void pop_frame();
  // Destroys the pooled frames past the first `keep`.
  void drop_pooled_frames(size_t keep);
  // Releases every active frame.
  void unwind_all() {
    if (depth || !block_shadows.empty()) unwind_frames();
  }
  void unwind_frames();

  // Read and changed only after sync_call_stack: the loop's plain calls
  // leave their entries unwritten.
  std::vector<CallStackEntry> call_stack;
  // Active frames whose entry is unwritten (Frame::lazy_entry). They lie
  // above every frame with a written entry: anything that writes one writes
  // theirs first. Each entry is the frame's code (a tail call moves an entry
  // with its frame's code) and its caller's position at the caller's `pc`,
  // which stands still while the callee runs: the entries written late are
  // the ones an eager call would have written.
  size_t lazy_entries = 0;
  void sync_call_stack() {
    if (lazy_entries) [[unlikely]]
      write_lazy_entries();
  }
  void write_lazy_entries();
  // Drops the current frame's call-stack entry, where it has one.
  void pop_call_entry() {
    Frame& f = current();
    if (f.lazy_entry) {
      f.lazy_entry = false;
      --lazy_entries;
      return;
    }
    sync_call_stack();
    if (!call_stack.empty() && call_stack.size() >= callers()) call_stack.pop_back();
  }
  // Where a match arm's test collects its bindings before they become the
  // frame's (empty between tests; its storage is kept).
  MatchBindings match_scratch;
  std::vector<CodeRef> unwound_codes;  // keeps the code of call-stack entries whose frames are gone
  // The exports entries written since the bottom frame (the module frame)
  // last re-read its slots from them, which it re-reads when a call returns
  // to it; all of them when too many were written or entries moved.
  std::vector<uint32_t> written_exports;
  bool all_exports_written = false;
  void note_export_written(uint32_t index) {
    if (all_exports_written || (!written_exports.empty() && written_exports.back() == index)) return;
    if (written_exports.size() == 16) {
      all_exports_written = true;
      written_exports.clear();
      return;
    }
    written_exports.push_back(index);
  }
  void note_exports_moved() {
    all_exports_written = true;
    written_exports.clear();
  }
  bool exports_written() const { return all_exports_written || !written_exports.empty(); }
  void forget_written_exports() {
    all_exports_written = false;
    written_exports.clear();
  }
  // The globals generation the exports last agreed with: a function run for
  // a broadcast, an ND item or a Python callback stores globals through its
  // own state, and the exports catch up once control is back here.
  uint64_t seen_generation = 0;
  std::vector<NdRecurCall> nd_recur_calls;

  // --- tables of the running program
  // The module's variables by name. A name a module-level block unbinds
  // keeps its entry, holding the unbound word, which every reader takes for
  // no entry: the block's next pass binds it again through the same hints.
  // Each other entry holds one count.
  using ExportMap = tsl::ordered_map<std::string, Value, StringHash, std::equal_to<>>;
  ExportMap exports;
  size_t export_holes = 0;
  uint64_t exports_stamp = new_layout_stamp();  // renewed when an entry is added or moves
  // Renewed whenever a name becomes bound (an entry added or a hole
  // filled): what was looked for and not found may be there now.
  uint64_t exports_bound_stamp = new_layout_stamp();
  // The same for the names' caches (GlobalsNameCache), which look up one
  // name each: renewed only when the name bound is one a cache found
  // unbound (an entry added, or a hole a cache's fill noted in
  // `watched_holes`). A module-level block that binds and unbinds its own
  // names on every lap then leaves the caches of the names its code reads.
  uint64_t exports_read_stamp = new_layout_stamp();
  // Indexes of holes whose names a cache found unbound, under layout
  // `watched_layout` (another layout: any hole may be one).
  std::vector<uint8_t> watched_holes;
  uint64_t watched_layout = 0;
  void watch_export_hole(uint32_t index) {
    if (watched_layout != exports_stamp) {
      watched_holes.clear();
      watched_layout = exports_stamp;
    }
    if (index >= watched_holes.size()) watched_holes.resize(index + 1, 0);
    watched_holes[index] = 1;
  }
  // The hole at `index` bound again.
  void export_hole_filled(uint32_t index) {
    exports_bound_stamp = new_layout_stamp();
    if (watched_layout == exports_stamp && (index >= watched_holes.size() || !watched_holes[index])) return;
    // No cache holds the new stamp: none watches a hole any more.
    exports_read_stamp = new_layout_stamp();
    watched_holes.clear();
    watched_layout = exports_stamp;
  }
  // A name bound that had no entry, or every entry gone.
  void exports_renewed() {
    exports_bound_stamp = new_layout_stamp();
    exports_read_stamp = new_layout_stamp();
  }
  ExportMap::iterator find_export(std::string_view name) {
    auto it = exports.find(name);
    return it != exports.end() && it->second.is_canary() ? exports.end() : it;
  }
  bool has_export(std::string_view name) const {
    auto it = exports.find(name);
    return it != exports.end() && !it->second.is_canary();
  }
  // Drops every entry.
  void clear_exports();
  // Drops what the state holds of its program (frames, exports) while its
  // tables still stand, ahead of its end: the program's instances that
  // nothing else holds then go with their values, and only those that
  // outlive the state are given their values when it ends.
  void let_program_values_go();
  // For each open module-level block, the names that were module variables
  // before it opened (its end leaves them in place), with the frame depth
  // and block index it belongs to, so that a handler cutting blocks back
  // drops their entries too.
  struct BlockShadows {
    uint64_t depth = 0;
    size_t block = 0;
    std::vector<uint32_t> slots;  // the code's locals of those names, in order
  };
  std::vector<BlockShadows> block_shadows;
  // Drops the entries of blocks no longer open: those of frames above the
  // current one and those of the current frame beyond its `open` blocks.
  void drop_block_shadows(size_t open) {
    while (!block_shadows.empty() &&
           (block_shadows.back().depth > depth || (block_shadows.back().depth == depth && block_shadows.back().block >= open)))
      block_shadows.pop_back();
  }
  // The struct type a call made an instance of last: its object and id,
  // good while the registry's type of that id is bound to that object.
  struct LastConstructed {
    const PyObject* object = nullptr;
    uint32_t type_id = 0;
  } last_constructed;
  std::unique_ptr<StructRegistry> own_structs;
  FunctionTable* functions;
  StructRegistry* structs;
  EnumRegistry enums;
  // The process's: symbols mean the same in every state (a callback's, an
  // ND item's, another module's), which renewals therefore leave alone.
  SymbolTable& symbols = SymbolTable::process();
  std::vector<Value> operator_args;  // reused for the arguments of those calls
  std::unordered_map<PyObject*, uint32_t> enum_type_ids;
  VmTraitTable traits;
  ThreadTables tables() { return {&symbols, &enums, structs, functions}; }
  // The link that globals and their proxies keep to these tables; emptied
  // when the state dies.
  const TablesLinkRef& tables_link();

  // --- source position and diagnostics
  std::string source_name = "<input>";
  std::optional<std::string> source_text;
  uint32_t current_start_byte = 0;
  uint64_t instruction_count = 0;
  std::optional<LastErrorContext> last_error;
  bool trace_enabled = false;
  bool profile_enabled = false;
  std::array<uint64_t, 256> profile_counts{};
  uint64_t memory_limit = uint64_t{2048} << 20;
  std::shared_ptr<std::atomic<bool>> interrupt = std::make_shared<std::atomic<bool>>(false);

  // --- debugger
  py::Owned debug_callback;
  // Shared with the debuggers, which change it during a run; the VM's
  // methods reach it without the VM's borrow and never rebind it. A state
  // running a callback of a watched run holds that run's set for the call
  // (CarriedDebugger).
  std::shared_ptr<DebugBreakpoints> breakpoints = std::make_shared<DebugBreakpoints>();
  BreakpointBits breakpoint_bits;
  uint8_t step_mode = 0;
  uint64_t step_depth = 0;
  bool paused_here = false;
  uint32_t last_pause_start = 0;

  // --- Python-backed runs
  py::Owned context;
  std::optional<OperatorTable> operators;
  py::Owned set_type;
  py::Owned empty_topos;

  // --- trace JIT (engine/src/vm/jit): range loops counted, recorded and
  // compiled while `jit_enabled`; `recording` turns the instruction hook on.
  bool jit_enabled = false;
  bool recording = false;
  std::unique_ptr<StateJit> jit_data;

  // --- ND thread-mode items (detach.hpp): 1, the run may let the interpreter
  // lock go in loops and returns holding it; 2, it may also start and return
  // without it (an error still returns holding it); whether an out-of-line
  // body ran since the last back edge.
  uint8_t may_detach = 0;
  bool slow_since_edge = false;
  // Whether anything but the loop's inline bodies has run on the state
  // since it was made or last renewed. Those bodies change only the frames
  // and the few members the quick renewal resets: every out-of-line body,
  // hook, poll, frame switch and failure sets it, and a renewal of a state
  // still without it leaves the rest, which is as a new state has it.
  bool slow_since_renew = true;
  void note_slow() { slow_since_renew = true; }
  // Only inline bodies ran, and they left nothing that the full renewal
  // would have to take apart (a closure's activation, interned symbols).
  bool renews_quickly() const {
    return !slow_since_renew && !depth && !activations && !tables_link_ && block_shadows.empty() && !enums.size() &&
           enum_type_ids.empty();
  }
  // What a run of inline bodies alone changes, reset.
  void renew_after_inline(ThreadTables& t) {
    if (t.enums == &enums) t.enums = nullptr;
    call_stack.clear();
    lazy_entries = 0;
    current_start_byte = 0;
    instruction_count = 0;
    may_detach = 0;
    slow_since_edge = false;
    lent_words = 0;
    module_copies_due = 0;
    callee_copies_due = 0;
    last_constructed = {};
  }
  // How many words the current frame's operand stack holds lent without a
  // count: a struct receiver lent by its local (fused::LoadLocalRecv), Python
  // objects lent by a local or a constant (fused::LoadLocalLent,
  // fused::LoadConstLent). All are counted before anything leaves the loop's
  // inline paths.
  uint32_t lent_words = 0;
  // Set while the bottom frame may be inside a module-level loop that
  // keeps its variables in its locals (its code has lap copies, and a
  // module-level block opened): the module's entries of the names the loop
  // stores may lag behind the locals. They are copied before anything but
  // the frame's own inline code may read the module (an out-of-line body,
  // a pause, a JIT entry, an error; write_module_copies), which clears it
  // once the frame is in no such loop.
  uint32_t module_copies_due = 0;
  // Set while such a loop's call runs a callee that reads no variable by
  // name (CodeObject::reads_no_names), entered without the copies written:
  // they are written, and this cleared, before the callee or anything it
  // calls runs code out of line (write_module_copies).
  uint32_t callee_copies_due = 0;

  // A broadcast running its elements on this state one after another (null
  // otherwise): the bottom frame's return hands its value to `next`, which
  // finishes that element, renews the state and, true, enters the next
  // element's frame, so that the loop runs on without leaving. The
  // broadcast sets and clears it around its run; a renew leaves it.
  struct ElementRun {
    bool (*next)(ElementRun& self, VMState& vm, Value result);
  };
  ElementRun* element_run = nullptr;

  // Whether the pause hook has anything to look for at each instruction
  // besides the Breakpoint instruction.
  bool debug_watching() const { return step_mode >= 2 || paused_here || !breakpoints->empty(); }
  uint8_t hook_bits() const {
    return uint8_t((trace_enabled ? HOOK_TRACE : 0) | (profile_enabled ? HOOK_PROFILE : 0) |
                   (debug_callback && debug_watching() ? HOOK_DEBUG : 0) | (recording ? HOOK_RECORDING : 0));
  }

  // The error a failing instruction leaves for the loop to return.
  std::optional<VmError> error;
  // Taken by reference: an error is a large record, and the road from where
  // it arises to the handler that catches it moves it as little as it can.
  bool fail(VmError&& e) {
    error.emplace(std::move(e));
    return false;
  }
};

// A value popped into a holder that keeps it: the stack's count moves.
// Values copied from a holder onto the stack take a count (`retain`).

// Errors that instructions raise by message.
VmError runtime_error(std::string message);
VmError type_error(std::string message);
// AttributeError from a text that may already begin with "AttributeError: ".
VmError attribute_error(std::string_view text);

}  // namespace ombrel
