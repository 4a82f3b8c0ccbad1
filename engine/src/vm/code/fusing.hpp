#pragma once
// The fusing pass: which written sequences of a unit run as one fused form
// in the executable copy (vm/src/bytecode/fused_opcode.hpp declares the
// forms), and the side tables some forms carry. The conditions under which
// the loop may take each form at once live here, beside the recognisers
// that make sure they hold.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/src/value/value.hpp"
#include "vm/src/bytecode/fused_opcode.hpp"
#include "vm/src/bytecode/instruction.hpp"

namespace ombrel {

struct CodeObject;
namespace fused = bytecode::fused;

// What each form takes at once, and what runs as written otherwise.
// fused::End, fused::PushNil: the end of the code, and loads whose index
// lies beyond the constants or locals.

// fused::ConstKeyItem:
// What fused::LocalLocalItem (the form's first number) and a `get` of one
// argument of fused::LocalCallMethod (the next) take where the key is a
// constant exact str: when the local holds an exact dict whose table the
// probes read (dict_probe.hpp), the item read in place, straight into the
// local a StoreLocal right after names, or None for a `get` of a missing
// key (exact_types.hpp's const_key_read). Anything else, a missing item
// included, runs the form it stands in for (const_key_stands_for), with
// the same argument.
//
// fused::DictItem:
// A LocalLocalItem of a local that the code sets only to dicts it builds:
// when it holds an exact dict and the key is a word whose hash and
// comparison run no code, the item read in place as fused::ConstKeyItem
// reads it (exact_types.hpp's dict_item_read). Anything else, a missing
// item included, runs the LocalLocalItem it stands in for.
constexpr uint8_t const_key_stands_for(uint8_t op) {
  return op == fused::ConstKeyItem || op == fused::DictItem ? fused::LocalLocalItem
                                                            : uint8_t(fused::LocalCallMethod + 1);
}

// fused::LoadLocalAttr:
// A LoadLocal whose next instruction is a GetAttr: a struct field read
// through a cached field takes both at once (the instance is never
// counted); anything else runs the LoadLocal alone and the GetAttr after it.

// fused::BodyBlock, fused::BodyEnd:
// The block a function body opens first and closes just before its final
// Return (or never closes, when every path returns or raises first): it
// opens on a fresh frame and saves no local, so the frame keeps no entry for
// it, and both instructions run as no-ops, but for the end of a body with
// locals of its own (fused::BodyEnd), which unbinds them.

// fused::ConstPop, fused::CopyLocal, fused::DupStore, fused::LocalConstAdd, fused::LocalConstSub, fused::LocalConstLt:
// Pairs and triples the compilers emit most, each run at once when no
// hook and no slow cycle would stop inside it (else as written):
// LoadConst; PopTop (nothing to do), LoadLocal; StoreLocal (a copy),
// DupTop; StoreLocal (a store that keeps the value), and LoadLocal;
// LoadConst; Add/Sub/Lt (and Mod, below) on two small integers.

// fused::LocalConstMod:
// LoadLocal; LoadConst; Mod on two small integers (a counter's remainder).

// fused::LoadScopeCallee:
// A LoadScope whose value nothing reads but the Call that consumes it, a few
// straight-line instructions on: a function finding itself through its own
// scope pushes its word borrowed (see `BORROWED_BIT`) and the call takes no
// count of it.

// Set on a function word pushed without a count. The running frame holds the
// scope that binds the function to itself, which keeps the function while the
// frame runs (see FunctionTable). Tags ignore the bit; a table finds no
// function under it, so anything but a call that counts or releases such a
// word leaves the table alone. Also set on a struct word a local lends
// (fused::LoadLocalRecv).
inline constexpr uint64_t BORROWED_BIT = uint64_t{1} << 63;

// fused::LtJump, fused::LeJump, fused::GtJump, fused::GeJump, fused::EqJump, fused::NeJump:
// A comparison whose boolean nothing reads but the branch after it:
// Cmp; JumpIfFalse, Cmp; ToBool; JumpIfFalse, or an `and`'s left test
// Cmp; ToBool; JumpIfFalseOrPop t whose t holds a JumpIfFalse (the false
// test reaches that jump, which drops it and jumps on). On two floats or
// small integers (either mixed) the test decides at once, no boolean made;
// anything else runs as written. The argument, which a comparison does
// not read, holds where a false test lands (past a constant dropped at
// once there) and, in BRANCH_VIA_TOBOOL, whether a ToBool stands between.
inline constexpr uint32_t BRANCH_VIA_TOBOOL = uint32_t{1} << 31;
inline constexpr uint32_t BRANCH_TARGET_MASK = BRANCH_VIA_TOBOOL - 1;

// fused::LocalConstLtJump:
// LoadLocal; LoadConst; fused::LtJump on two small integers: the test of a
// loop or a recursion's base case, with no boolean made.

// fused::LocalConstEqJump, fused::LocalConstNeJump:
// The same with fused::EqJump or fused::NeJump (a count, a flag or a word
// tested against a literal), and on an exact str or tuple against a
// constant, compared as exact_compare decides, the local never loaded.

// fused::LocalConstAddStore:
// LoadLocal; LoadConst; Add; StoreLocal on two small integers whose sum
// stays small (a counter's step): the sum goes straight into the local.

// fused::MatchArm, fused::MatchArmBind:
// A match arm's opening DupTop; MatchPatternVM; DupTop; JumpIfNone: the
// subject is tested where it stands, and a test decided without Python
// needs no copy of it nor of the result. fused::MatchArmBind also takes the
// BindMatch; PopTop that begin an arm without a guard, storing the
// bindings straight into the locals. A miss also takes the PopTop the
// jump lands on.

// fused::LoadLocalRecv:
// A LoadLocal whose value nothing reads but a SetAttr of one of the code's
// names, or a method call as its receiver, a few straight-line
// instructions on, none of which stores a local or calls anything but
// through the loop's out-of-line bodies: a struct instance goes on the
// stack lent by the local (`BORROWED_BIT` set, no count). Nothing can
// rebind the local while the loop stays on its inline paths, and the loop
// counts a lent word before any out-of-line body, hook or pause, so only
// the SetAttr or the call's inline path ever sees one. That path lends the
// receiver on to a method whose code never writes its first local
// (Frame::lent_first) when nothing else can rebind the caller's local.

// fused::LocalLocalAdd, fused::LocalLocalSub, fused::LocalLocalMul, fused::LocalLocalItem:
// LoadLocal; LoadLocal; Add/Sub/Mul on two floats or two small integers
// (a result out of the small range runs as written), and LoadLocal; LoadLocal
// or LoadConst; GetItem on an exact list or tuple and a small integer whose
// item reads in place, or an exact str or dict and a key whose item reads
// without code (exact_get_item): neither load is counted.

// fused::ConstLocalIn, fused::LocalLocalIn:
// LoadConst or LoadLocal; LoadLocal; In/NotIn where the container is an
// exact dict, set, str, list or tuple asked for an item whose answer needs
// no code (exact_contains): neither load is counted, and the answer goes
// straight into the local a StoreLocal right after writes, or decides the
// JumpIfFalse right after, when one follows.

// fused::SubLocal, fused::MulLocal:
// LoadLocal; Sub/Mul with the top of the stack as the left operand (the
// second factor of `a * b * c`): on two floats or small integers the
// result replaces the top, the local never pushed.

// fused::LocalCallMethod:
// A LoadLocal of a method call's receiver followed by one load per
// argument (LoadLocal or LoadConst, up to three) and the CallMethod: a
// string or builtin container's method is called with the values read
// where they stand, none of them counted. The opcode is the first one plus
// the number of arguments.
inline constexpr uint32_t LOCAL_CALL_METHOD_MAX_ARGS = 3;

// fused::LoadLocalLent, fused::LoadConstLent:
// A LoadLocal or an object LoadConst whose value nothing reads but a `+`
// (either operand), an item read (the container) or an item store (the
// container or the key) a few straight-line instructions on, as
// fused::LoadLocalRecv for a struct: a Python object goes on the stack lent
// (`BORROWED_BIT` set, no count), the consumer's inline path gives back
// nothing, and anything leaving the inline paths counts it first.

// fused::LoadLocalLentPair:
// Two fused::LoadLocalLent in a row (the dict and key of `d[k] = v`, the
// string and sequence of `s + xs[i]`): one dispatch lends both when both
// locals hold objects; otherwise the first runs alone.

// fused::AddStore, fused::SubStore, fused::MulStore, fused::DivStore:
// Add/Sub/Mul/Div; StoreLocal on two floats or two small integers: the
// result goes straight into the local, never onto the stack.

// fused::BlockElided, fused::EndElided:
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
inline constexpr uint32_t ELIDED_NO_STORE = 0x7fff;

// fused::ModuleBlock, fused::ModuleBlockEnd:
// A PushBlock of module code (the module-level kind) from a slot past every
// local, and each PopBlock that closes it (its end, a `break` or `continue`
// leaving through it), where every path reaches the PushBlock with the same
// number of blocks open (below 64, the forms' argument), no jump lands on
// its body's first instruction and none enters its body from outside. The
// block owns no local: when every local below it is bound as it begins (the
// module's opening lines bound some for good, CodeObject::opening_bound), its
// end has nothing to take out of the module nor to unbind, so the bottom
// frame, with no hooks and no names shadowed, pushes no entry and notes the
// block left out in the level's bit of Frame::module_left_out, which its end
// reads; otherwise both run as written. A block nested in it is opened with
// more blocks open, so its bit is another. The argument holds that level in
// its low bits, MODULE_BLOCK_LAPS when the code has a module loop's copies
// (CodeObject::lap_runs, whose start marks them due), and, in code of up to
// MODULE_BLOCK_FEW locals, the locals to look at (those not bound for good)
// from MODULE_BLOCK_CHECKS_SHIFT on; MODULE_BLOCK_MANY says the block looks
// them up instead.
inline constexpr uint32_t MODULE_BLOCK_LEVEL = 63;
inline constexpr uint32_t MODULE_BLOCK_LAPS = 64;
inline constexpr uint32_t MODULE_BLOCK_MANY = 128;
inline constexpr uint32_t MODULE_BLOCK_CHECKS_SHIFT = 8;
inline constexpr uint32_t MODULE_BLOCK_FEW = 32 - MODULE_BLOCK_CHECKS_SHIFT;

// fused::DictIncrement:
// `d[k] = d.get(k, a) + b` as the compilers write it: LoadLocal d; LoadLocal k;
// LoadLocal d; LoadLocal k; LoadConst a; CallMethod get/2; LoadConst b; Add;
// SetItem, with a and b small integer constants. When d holds an exact dict
// and k an exact string, the dict is read once through its lookup (what
// `get` does) and, when that gives no entry or a small integer, the sum is
// stored (what the item store does); the lookups run exactly as the written
// sequence runs them. Any other count goes on from the written LoadConst b
// with d, k and the count on the stack; anything else runs as written.

// fused::BuiltinCall:
// A LoadScope of `min`, `max`, `abs`, `len`, `sum`, `isinstance`, `int`,
// `float` or `bool` feeding a Call of k (1 to 3, the form's number from its
// first) arguments, each a LoadLocal, LoadConst or LoadScope that stands
// right after it as written. While the name still reads the builtin
// (GlobalsNameCache), every argument reads a bound word (a LoadScope through
// its own cache, which recorded the places the callee's did) and the words
// give the builtin's answer without running anything (word_builtin), the
// answer goes into the local a StoreLocal right after the Call writes, or
// onto the stack, and the loop goes on past them; anything else runs the
// loads and the call as written. The form's fourth number stands for
// `isinstance(v, tuple(A, B))`: the callee's LoadScope, the load of v, a
// LoadScope of each of up to ISINSTANCE_NAMES_MAX names, a BuildTuple of
// them and the Call 2; the names' classes are read as those arguments are
// and the tuple is not made.
// fused::IsInstanceName:
// The same for `isinstance(v, T)` with v a LoadLocal and T a LoadScope,
// neither name one the code has a slot of, whose Call is followed by a
// StoreLocal (or a DupStore, its StoreLocal and a PopTop) or a JumpIfFalse:
// while the callee's cache holds, T's cache shares its places and reads the
// same word, and T's answers give 0 or 1 for v's kind (or v's object is of
// T's exact type), the boolean goes into the local or decides the branch at
// once; anything else runs as fused::BuiltinCall of two arguments.
inline constexpr uint32_t BUILTIN_CALL_MAX_ARGS = 3;
inline constexpr uint32_t ISINSTANCE_NAMES_MAX = 4;

// fused::LoopBlock:
// A PushBlock (slot below 2^31) whose body, up to its PopBlock, is left only
// through that PopBlock or a Return, is entered by no jump from outside,
// stores (StoreLocal, the range step) only the locals of LoopBlock::above
// from its slot on and of LoopBlock::below under it, and calls out only
// through instructions that cannot reach the frame's locals, in code that
// makes no closure (a loop's body). The argument indexes the code's
// loop_blocks.

// fused::ForIterStore:
// ForIter; StoreLocal: an item of an exact list or tuple that reads in place
// goes straight into the local. A local whose object word nothing else
// holds keeps its table slot, which takes the item in place of its object.

// fused::ConstMod:
// LoadConst; Mod on two small integers (`(a + b) % 7`): the remainder
// replaces the left operand, the constant never pushed.

// fused::ScopeCopy:
// A LoadLocalAny of module code's own slot of a name followed by the
// StoreScope of that name: a module-level loop's copy of its variables into
// the module's at the end of each lap. The local's word goes straight into
// the name's exports and globals entries when the StoreScope as written
// would store it inline (nothing is written when both hold it already), and
// the copies that follow in a row go with it in the same dispatch, the
// generation moving once for them all; the first that cannot runs as
// written.

// fused::LapCopy:
// The first pair of a fused::ScopeCopy run that stands right before its
// loop's back edge, in a loop whose instructions make no code and do not
// leave (no function made, no ND or broadcast operator, no return; plain
// calls may stand). In the bottom frame of module code the run is skipped:
// the copies are written before anything but the frame's inline code may
// read the module, a call's callee included (VMState::module_copies_due),
// and the loop's exits copy the same names. Otherwise
// the pairs run as written. The argument holds the distance to the back
// edge (the first pair's slot is the written load's).

// fused::FieldUpdate:
// A lent receiver's LoadLocal r (fused::LoadLocalRecv) starting `r.f = r.f OP x`
// or `r.f = r.f OP (x OP y)`: LoadLocal r; GetAttr f; the operands, each a
// LoadLocal, a LoadLocal; GetAttr or a float LoadConst; Add, Sub, Mul or Div
// between them; SetAttr f. When the field and every operand hold floats and
// the SetAttr would store inline, the result goes straight into the field
// and the loop goes on past the SetAttr; anything else runs as
// fused::LoadLocalRecv and the rest as written. The argument holds r in its
// low 16 bits and, above them, the index of the code's field_updates.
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
// A module-level loop's copies at its lap's end: `run` is the first pair,
// and the written instructions from `start` (the PushBlock that opens the
// loop) to `edge` (its back edge, right after the pairs) are the loop's own.
struct LapRun {
  uint32_t start = 0;
  uint32_t run = 0;
  uint32_t edge = 0;
};
struct LoopBlock {
  uint32_t slot = 0;
  uint32_t top = 0;    // past the highest local stored
  uint64_t above = 0;  // bit k: local slot + k (k < 63)
  uint64_t below = 0;  // bit k: local k
};

// Rewrites `out`, a copy of `code`'s written instructions already checked
// for bounds, into the executable copy's fused forms, filling the side
// tables the forms index.
// `opening_bound`: module code's CodeObject::opening_bound.
void fuse(const CodeObject& code, std::vector<bytecode::Instruction>& out, std::vector<LoopBlock>& loop_blocks,
          std::vector<FieldUpdate>& field_updates, std::vector<LapRun>& lap_runs, uint64_t opening_bound);

// Empty when every fused form of `code`'s executable copy stands on the
// written sequence its row names and leaves the stack as that sequence
// does; else the first site that does not.
std::string check_executable(const CodeObject& code);
// The executable copy, one instruction a line, fused forms by their names.
std::string executable_listing(const CodeObject& code);

}  // namespace ombrel
