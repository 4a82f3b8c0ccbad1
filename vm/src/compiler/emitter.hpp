#pragma once
// The one emitter core of both compilers. Every construct handler is written
// here once, over a node view `V` that says how to read a node (a pure IR
// node, or a Python node object) and how to build constants and errors. The
// pure compiler instantiates it with `PureView`.
//
// Stack discipline: every compiled node leaves one value on the operand
// stack, except SetAttr and SetItem (none), an assignment compiled with
// `discard_value` (none) and return/break/continue (control leaves). The
// emitter tracks the static operand-stack depth, so that loop exits pop
// exactly what was pushed inside the loop.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/src/ir/ir.hpp"
#include "core/src/support/stack.hpp"
#include "vm/src/bytecode/stack_effect.hpp"
#include "vm/src/compiler/compile_error.hpp"
#include "vm/src/compiler/peephole.hpp"

namespace ombrel {

// How deep compile calls may nest, and how much native stack they leave.
inline constexpr unsigned kMaxCompileDepth = 2000;
inline constexpr std::size_t kCompileStackReserve = 256 * 1024;
// A unit may not grow past this many instructions (finally bodies copied
// into every exit can double the code per nesting level).
inline constexpr std::size_t kMaxUnitInstructions = std::size_t{1} << 22;

// Lookups by string_view without building a string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

#define OMBREL_TRY(expr)                                   \
  do {                                                     \
    if (auto ombrel_r_ = (expr); !ombrel_r_)               \
      return std::unexpected(std::move(ombrel_r_.error())); \
  } while (0)

template <class V>
class Emitter {
 public:
  using Node = typename V::Node;
  using Args = typename V::Args;
  using Kw = typename V::Kw;
  using Constant = typename V::Constant;
  using Error = typename V::Error;
  using Status = std::expected<void, Error>;
  using Code = typename V::Code;
  using Shared = typename V::Shared;
  using Op = bytecode::VmOpcode;

  struct LoopContext {
    std::optional<std::uint32_t> continue_target;
    std::vector<std::uint32_t> break_jumps;
    std::vector<std::uint32_t> continue_jumps;
    std::int32_t break_depth = 0;     // operand depth the break target expects
    std::int32_t continue_depth = 0;  // and the continue target
    std::size_t try_base = 0;         // try_stack length at loop entry
    std::size_t block_base = 0;       // open run-time blocks at loop entry
  };
  // One per try statement being compiled, finally or not: exits leave its
  // handlers and run its finally body.
  struct TryEntry {
    std::optional<Node> finally_body;
    bool has_except = false;
    bool in_handler = false;
    std::size_t block_base = 0;  // open run-time blocks when the entry was pushed
  };

  Emitter(Shared& shared, unsigned depth_used = 0) : shared_(shared), nesting_(depth_used) { reset(); }

  // ---- lifecycle -------------------------------------------------------------
  void reset() {
    code_.clear();
    lines_.clear();
    pool_ = typename V::Pool{};
    names_.clear();
    name_index_.clear();
    varnames_.clear();
    slot_index_.clear();
    defaults_.clear();
    patterns_.clear();
    name_ = "<module>";
    nargs_ = 0;
    scope_depth_ = 0;
    current_pos_ = 0;
    record_scope_reads_ = false;
    scope_reads_.clear();
    variable_names_.clear();
    defer_scope_stores_ = false;
    deferred_stores_.clear();
    discard_value_ = false;
    // A reused state must not inline the finally bodies or name the lambdas
    // of a compilation that failed part-way.
    pending_name_.reset();
    try_stack_.clear();
    loop_stack_.clear();
    block_stack_.assign(1, {});
    open_blocks_.clear();
    save_slots_in_use_.clear();
    depth_ = 0;
  }

  // ---- emission ----------------------------------------------------------------
  std::uint32_t emit(Op op, std::uint32_t arg = 0) {
    auto index = std::uint32_t(code_.size());
    bytecode::Instruction ins{op, arg};
    code_.push_back(ins);
    lines_.push_back(current_pos_);
    auto fx = bytecode::stack_effect(ins);
    depth_ += fx.pushes - fx.pops;
    if (op == Op::PushBlock) open_blocks_.push_back((arg >> 31) ? 1u : 0u);
    if (op == Op::PopBlock && !open_blocks_.empty()) open_blocks_.pop_back();
    return index;
  }
  std::uint32_t here() const { return std::uint32_t(code_.size()); }
  void patch(std::uint32_t at, std::uint32_t target) { code_[at].arg = target; }
  void set_pos(std::uint64_t pos) { current_pos_ = std::uint32_t(pos); }

  std::uint32_t intern_name(std::string_view text) {
    auto it = name_index_.find(text);
    if (it != name_index_.end()) return it->second;
    auto i = std::uint32_t(names_.size());
    names_.emplace_back(text);
    name_index_.emplace(names_.back(), i);
    return i;
  }
  std::optional<std::uint32_t> find_local(std::string_view text) const {
    auto it = slot_index_.find(text);
    if (it == slot_index_.end()) return std::nullopt;
    return it->second;
  }
  std::uint32_t local_slot(std::string_view text) {
    if (auto s = find_local(text)) return *s;
    auto s = std::uint32_t(varnames_.size());
    varnames_.emplace_back(text);
    slot_index_.emplace(varnames_.back(), s);
    return s;
  }
  std::uint32_t add_constant(Constant c) { return pool_.add(std::move(c)); }
  std::uint32_t none_constant() { return add_constant(V::nil()); }
  void load_none() { emit(Op::LoadConst, none_constant()); }

  void load_name(std::string_view text) {
    if (auto s = find_local(text)) {
      emit(Op::LoadLocal, *s);
      return;
    }
    variable_names_.emplace(text);
    emit(Op::LoadScope, intern_name(text));
    if (record_scope_reads_) scope_reads_.emplace(text);
  }

  void store_name(std::string_view text) {
    std::optional<std::uint32_t> found = find_local(text);
    std::uint32_t s = found ? *found : local_slot(text);
    if (found && s < nargs_) {
      emit(Op::StoreLocal, s);
      return;
    }
    if (scope_depth_ > 0) {
      if (scope_reads_.contains(text)) {
        variable_names_.emplace(text);
        emit(Op::StoreScope, intern_name(text));
      } else {
        emit(Op::StoreLocal, s);
      }
      return;
    }
    if (defer_scope_stores_) {
      emit(Op::StoreLocal, s);
      bool known = false;
      for (auto& [n, slot] : deferred_stores_) known = known || n == text;
      if (!known) deferred_stores_.emplace_back(std::string(text), s);
      return;
    }
    variable_names_.emplace(text);
    emit(Op::DupTop);
    emit(Op::StoreLocal, s);
    emit(Op::StoreScope, intern_name(text));
  }

  // ---- the recursive entry -------------------------------------------------------
  Status compile(Node n) {
    if (nesting_ >= kMaxCompileDepth || stack_nearly_exhausted(kCompileStackReserve))
      return V::fail(CompileErrorKind::SyntaxError, "program nested too deeply to compile");
    if (code_.size() > kMaxUnitInstructions)
      return V::fail(CompileErrorKind::SyntaxError,
                     fmt::format("compiled unit exceeds {} instructions", kMaxUnitInstructions));
    ++nesting_;
    Status r = V::dispatch(*this, n);
    --nesting_;
    return r;
  }

  // A statement list (a program, a block's statements, a branch value):
  // every value but the last popped, SetAttr/SetItem leave none, and the
  // sequence leaves exactly one value.
  Status compile_statements(Args stmts) {
    std::size_t n = V::size(stmts);
    if (n == 0) {
      load_none();
      return {};
    }
    for (std::size_t i = 0; i < n; ++i) {
      Node s = V::at(stmts, i);
      OMBREL_TRY(compile(s));
      bool no_value = leaves_nothing(s);
      if (i + 1 < n) {
        if (!no_value) emit(Op::PopTop);
      } else if (no_value) {
        load_none();
      }
    }
    return {};
  }
  static bool leaves_nothing(Node s) { return V::is_op(s, IROpCode::SetAttr) || V::is_op(s, IROpCode::SetItem); }

  // ---- operations ------------------------------------------------------------------
  Status compile_op(IROpCode code, Args args, const Kw* kwargs, bool tail) {
    using enum IROpCode;
    const std::size_t n = V::size(args);
    switch (code) {
      case Add: case Sub: case Mul: case FloorDiv: case Mod: case Pow: case Eq: case Ne: case Lt:
      case Le: case Gt: case Ge: case BAnd: case BOr: case BXor: case LShift: case RShift:
      case Div: case TrueDiv: case In: case NotIn: case Is: case IsNot:
        return compile_binary(code, args);
      case Neg: case Pos: case Not: case BNot:
        if (n == 0) return V::fail(CompileErrorKind::ValueError, "Unary op requires 1 arg");
        OMBREL_TRY(compile(V::at(args, 0)));
        emit(Op(std::uint8_t(code)));
        return {};
      case And: return compile_short_circuit(args, Op::JumpIfFalseOrPop, true, "And");
      case Or: return compile_short_circuit(args, Op::JumpIfTrueOrPop, true, "Or");
      case NullCoalesce: return compile_short_circuit(args, Op::JumpIfNotNoneOrPop, false, "NullCoalesce");
      case GetAttr: {
        OMBREL_TRY(arity("getattr", 2, n));
        OMBREL_TRY(compile(V::at(args, 0)));
        auto name = V::text(V::at(args, 1));
        if (!name) return V::fail(CompileErrorKind::TypeError, "expected string");
        emit(Op::GetAttr, intern_name(*name));
        return {};
      }
      case SetAttr: {
        OMBREL_TRY(arity("setattr", 3, n));
        OMBREL_TRY(compile(V::at(args, 0)));
        OMBREL_TRY(compile(V::at(args, 2)));
        auto name = V::text(V::at(args, 1));
        if (!name) return V::fail(CompileErrorKind::TypeError, "expected string");
        emit(Op::SetAttr, intern_name(*name));
        return {};
      }
      case GetItem: {
        OMBREL_TRY(arity("getitem", 2, n));
        OMBREL_TRY(compile(V::at(args, 0)));
        if (auto slice = V::slice_parts(V::at(args, 1)); slice && V::kSliceGetItem) {
          for (Node part : *slice) OMBREL_TRY(compile(part));
          emit(Op::GetItem, 1);
          return {};
        }
        OMBREL_TRY(compile(V::at(args, 1)));
        emit(Op::GetItem, 0);
        return {};
      }
      case SetItem:
        OMBREL_TRY(arity("setitem", 3, n));
        for (std::size_t i = 0; i < 3; ++i) OMBREL_TRY(compile(V::at(args, i)));
        emit(Op::SetItem);
        return {};
      case Broadcast: return compile_broadcast_op(args);
      case NdRecursion: return compile_nd(args, Op::NdRecursion);
      case NdMap: return compile_nd(args, Op::NdMap);
      case NdEmptyTopos: emit(Op::NdEmptyTopos); return {};
      case Nop: emit(Op::Nop); return {};
      case Breakpoint: emit(Op::Breakpoint); load_none(); return {};
      case Push:
        if (n > 0) OMBREL_TRY(compile(V::at(args, 0)));
        return {};
      case Pop: emit(Op::PopTop); return {};
      case ExcInfo: emit(Op::LoadException, 1); return {};
      case Pragma: load_none(); return {};
      case TypeOf:
        if (n > 0) OMBREL_TRY(compile(V::at(args, 0)));
        emit(Op::TypeOf);
        return {};
      case Globals: emit(Op::Globals); return {};
      case Locals: emit(Op::Locals); return {};
      case Slice: return compile_build(args, Op::BuildSlice);
      case ListLiteral: return compile_build(args, Op::BuildList);
      case TupleLiteral: return compile_build(args, Op::BuildTuple);
      case SetLiteral: return compile_build(args, Op::BuildSet);
      case DictLiteral: return compile_dict_literal(args);
      case Fstring: return compile_fstring(args);
      case PushPeek: return V::refuse_opcode(code);
      case OpIf: return compile_if(args);
      case OpWhile: return compile_while(args);
      case OpFor: return compile_for(args);
      case OpMatch: return compile_match(args);
      case OpBlock: return compile_block(args);
      case OpReturn: return compile_return(args);
      case OpBreak: return compile_exit(true);
      case OpContinue: return compile_exit(false);
      case OpTry: return compile_try(args);
      case OpRaise:
        if (n > 0) {
          OMBREL_TRY(compile(V::at(args, 0)));
          emit(Op::Raise, 0);
        } else {
          emit(Op::Raise, 1);
        }
        return {};
      case Call:
        if (n == 0) return V::fail(CompileErrorKind::SyntaxError, "call requires 1 args, got 0");
        return compile_call(V::at(args, 0), V::slice(args, 1), kwargs, tail);
      case OpLambda: return compile_lambda(args);
      case FnDef: return compile_fn_def(args);
      case SetLocals: return compile_set_locals(args, kwargs);
      case OpStruct: return compile_struct_def(args);
      case TraitDef: return compile_trait_def(args);
      case EnumDef: return compile_enum_def(args);
      case UnionDef: return compile_union_def(args);
    }
    return V::refuse_opcode(code);
  }

  Status arity(std::string_view what, std::size_t need, std::size_t got) {
    if (got >= need) return {};
    return V::fail(CompileErrorKind::SyntaxError, fmt::format("{} requires {} args, got {}", what, need, got));
  }

  // ---- operators (binary, unary, short circuit) -------------------------------------
  // The two operands: the first two arguments, or the first two elements of
  // a single list or tuple argument.
  std::expected<std::pair<Node, Node>, Error> operands(Args args, std::string_view arity_message,
                                                         std::string_view shape_message) {
    std::size_t n = V::size(args);
    if (n >= 2) return std::pair{V::at(args, 0), V::at(args, 1)};
    if (n == 0) return V::fail(CompileErrorKind::ValueError, std::string(arity_message));
    auto seq = V::sequence(V::at(args, 0));
    if (!seq || V::size(*seq) < 2) return V::fail(CompileErrorKind::ValueError, std::string(shape_message));
    return std::pair{V::at(*seq, 0), V::at(*seq, 1)};
  }

  Status compile_binary(IROpCode code, Args args) {
    auto ops = operands(args, "Binary op requires 2 args", "Invalid binary args");
    if (!ops) return std::unexpected(std::move(ops.error()));
    OMBREL_TRY(compile(ops->first));
    OMBREL_TRY(compile(ops->second));
    Op vm;
    switch (code) {
      case IROpCode::TrueDiv: vm = Op::Div; break;
      case IROpCode::In: vm = Op::In; break;
      case IROpCode::NotIn: vm = Op::NotIn; break;
      case IROpCode::Is: vm = Op::Is; break;
      case IROpCode::IsNot: vm = Op::IsNot; break;
      default: vm = Op(std::uint8_t(code)); break;  // 1..32 share their numbers
    }
    emit(vm);
    return {};
  }

  Status compile_short_circuit(Args args, Op jump, bool to_bool, std::string_view name) {
    std::string msg = V::operand_message(name);
    auto ops = operands(args, msg, msg);
    if (!ops) return std::unexpected(std::move(ops.error()));
    OMBREL_TRY(compile(ops->first));
    if (to_bool) emit(Op::ToBool);
    auto j = emit(jump);
    OMBREL_TRY(compile(ops->second));
    if (to_bool) emit(Op::ToBool);
    patch(j, here());
    return {};
  }

  // ---- collections and f-strings ---------------------------------------------------
  Status compile_build(Args args, Op build) {
    for (std::size_t i = 0; i < V::size(args); ++i) OMBREL_TRY(compile(V::at(args, i)));
    emit(build, std::uint32_t(V::size(args)));
    return {};
  }

  Status compile_dict_literal(Args args) {
    for (std::size_t i = 0; i < V::size(args); ++i) {
      auto entry = V::sequence(V::at(args, i));
      if (!entry) return V::fail(CompileErrorKind::TypeError, "dict entry must be pair");
      if (V::size(*entry) < 2) return V::fail(CompileErrorKind::TypeError, "dict entry must have 2 elements");
      OMBREL_TRY(compile(V::at(*entry, 0)));
      OMBREL_TRY(compile(V::at(*entry, 1)));
    }
    emit(Op::BuildDict, std::uint32_t(V::size(args)));
    return {};
  }

  Status compile_fstring(Args args) {
    std::uint32_t parts = 0;
    for (std::size_t i = 0; i < V::size(args); ++i) {
      Node part = V::at(args, i);
      if (auto text = V::string_literal(part)) {
        emit(Op::LoadConst, add_constant(V::string(*text)));
        ++parts;
        continue;
      }
      auto tuple = V::tuple_items(part);
      if (!tuple) continue;
      if (V::size(*tuple) < 2)
        return V::fail(CompileErrorKind::SyntaxError, "f-string formatted part requires 2 elements");
      std::uint32_t conversion = std::uint32_t(V::int_literal(V::at(*tuple, 1)).value_or(0));
      OMBREL_TRY(compile(V::at(*tuple, 0)));
      bool has_spec = false;
      if (V::size(*tuple) > 2 && !V::is_none(V::at(*tuple, 2))) {
        auto spec = V::string_literal(V::at(*tuple, 2));
        if (!spec) return V::fail(CompileErrorKind::SyntaxError, "f-string format spec must be a string literal");
        emit(Op::LoadConst, add_constant(V::string(*spec)));
        has_spec = true;
      }
      emit(Op::FormatValue, (conversion << 1) | (has_spec ? 1u : 0u));
      ++parts;
    }
    if (parts == 0) emit(Op::LoadConst, add_constant(V::string("")));
    else if (parts >= 2) emit(Op::BuildString, parts);
    return {};
  }

  // ---- broadcast and ND ----------------------------------------------------------
  Status compile_broadcast_op(Args args) {
    if (V::size(args) < 4) return V::fail(CompileErrorKind::TypeError, "Broadcast requires 4 arguments");
    bool filter = V::bool_literal(V::at(args, 3)).value_or(false);
    OMBREL_TRY(compile(V::at(args, 0)));
    OMBREL_TRY(compile(V::at(args, 1)));
    bool operand = !V::is_none(V::at(args, 2));
    if (operand) OMBREL_TRY(compile(V::at(args, 2)));
    emit(Op::Broadcast, (filter ? bytecode::BROADCAST_FILTER : 0) | (operand ? bytecode::BROADCAST_HAS_OPERAND : 0));
    return {};
  }

  // A broadcast node: target, operator (or the function of an ND operator),
  // optional operand.
  Status compile_broadcast_parts(std::optional<Node> target, Node op, std::optional<Node> operand, bool filter) {
    // Without a target the instruction would pop a value nobody pushed.
    if (!target) return V::fail(CompileErrorKind::SyntaxError, "broadcast requires 1 args, got 0");
    OMBREL_TRY(compile(*target));
    std::uint32_t flags = filter ? bytecode::BROADCAST_FILTER : 0;
    bool recursion = V::is_op(op, IROpCode::NdRecursion);
    if (recursion || V::is_op(op, IROpCode::NdMap)) {
      Args fn = V::op_args(op);
      if (V::size(fn) == 0)
        return V::fail(CompileErrorKind::SyntaxError,
                       fmt::format("{} requires 1 args, got 0", recursion ? "nd_recursion" : "nd_map"));
      OMBREL_TRY(compile(V::at(fn, 0)));
      emit(Op::Broadcast, flags | (recursion ? bytecode::BROADCAST_ND_RECURSION : bytecode::BROADCAST_ND_MAP));
      return {};
    }
    OMBREL_TRY(compile(op));
    if (operand) {
      OMBREL_TRY(compile(*operand));
      flags |= bytecode::BROADCAST_HAS_OPERAND;
    }
    emit(Op::Broadcast, flags);
    return {};
  }

  Status compile_nd(Args args, Op op) {
    std::size_t n = V::size(args);
    if (n == 0) {
      load_none();
      return {};
    }
    OMBREL_TRY(compile(V::at(args, 0)));
    if (n >= 2 && !V::is_none(V::at(args, 1))) {
      OMBREL_TRY(compile(V::at(args, 1)));
      emit(op, 0);
    } else {
      emit(op, 1);
    }
    return {};
  }

  // ---- calls -----------------------------------------------------------------------
  Status compile_call(Node callee, Args args, const Kw* kwargs, bool tail) {
    const std::size_t argc = V::size(args);
    const bool has_kw = kwargs && V::kw_size(*kwargs) > 0;
    if (!tail && !has_kw) {
      if (auto target = method_target(callee)) {
        // The name is interned after the operands, as its index can only
        // shrink meanwhile. Past the 16-bit fields a method call becomes an
        // attribute load and a plain call, which mean the same.
        auto known = name_index_.find(target->second);
        auto name = known != name_index_.end() ? known->second : std::uint32_t(names_.size());
        if (bytecode::pack_call_method(std::uint32_t(argc), name)) {
          OMBREL_TRY(compile(target->first));
          for (std::size_t i = 0; i < argc; ++i) OMBREL_TRY(compile(V::at(args, i)));
          emit(Op::CallMethod, *bytecode::pack_call_method(std::uint32_t(argc), intern_name(target->second)));
          return {};
        }
      }
    }
    OMBREL_TRY(compile(callee));
    for (std::size_t i = 0; i < argc; ++i) OMBREL_TRY(compile(V::at(args, i)));
    if (has_kw) {
      std::uint32_t kwc = 0;
      std::vector<Constant> names;
      for (auto& [key, value] : V::kw_entries(*kwargs)) {
        OMBREL_TRY(compile(V::kw_value(value)));
        names.push_back(V::string(key));
        ++kwc;
      }
      auto packed = bytecode::pack_call_kw(std::uint32_t(argc), kwc);
      if (!packed)
        return V::fail(CompileErrorKind::SyntaxError,
                       fmt::format("call with {} keyword and {} positional arguments does not fit the call "
                                   "instruction (at most 255 keyword arguments)",
                                   kwc, argc));
      emit(Op::LoadConst, add_constant(V::tuple(std::move(names))));
      emit(Op::CallKw, *packed);
      return {};
    }
    emit(tail ? Op::TailCall : Op::Call, std::uint32_t(argc));
    return {};
  }

  std::optional<std::pair<Node, std::string>> method_target(Node callee) {
    if (!V::is_op(callee, IROpCode::GetAttr)) return std::nullopt;
    Args a = V::op_args(callee);
    if (V::size(a) < 2) return std::nullopt;
    auto name = V::text(V::at(a, 1));
    if (!name) return std::nullopt;
    return std::pair{V::at(a, 0), std::string(*name)};
  }

  // ---- control flow ------------------------------------------------------------------
  Status compile_branch_value(Node body) {
    if (V::is_op(body, IROpCode::OpBlock)) return compile_statements(V::op_args(body));
    OMBREL_TRY(compile(body));
    if (leaves_nothing(body)) load_none();
    return {};
  }

  Status compile_if(Args args) {
    std::size_t n = V::size(args);
    if (n == 0) return arity("if", 1, 0);
    auto branches = V::sequence(V::at(args, 0));
    if (branches && V::size(*branches) == 0) {
      load_none();
      return {};
    }
    const std::int32_t base = depth_;
    std::vector<std::uint32_t> end_jumps;
    if (branches) {
      for (std::size_t i = 0; i < V::size(*branches); ++i) {
        auto branch = V::sequence(V::at(*branches, i));
        if (!branch || V::size(*branch) != 2) continue;
        OMBREL_TRY(compile(V::at(*branch, 0)));
        auto skip = emit(Op::JumpIfFalse);
        OMBREL_TRY(compile_branch_value(V::at(*branch, 1)));
        // Always emitted, even after a return or jump: the peephole pass
        // drops it when nothing reaches it.
        end_jumps.push_back(emit(Op::Jump));
        patch(skip, here());
        depth_ = base;
      }
    }
    if (n > 1) OMBREL_TRY(compile_branch_value(V::at(args, 1)));
    else load_none();
    for (auto j : end_jumps) patch(j, here());
    depth_ = base + 1;
    return {};
  }

  // Statements whose values are not kept (loop bodies).
  Status compile_loop_body(Node body) {
    auto one = [&](Node s) -> Status {
      if (leaves_nothing(s)) return compile(s);
      if (V::is_op(s, IROpCode::SetLocals)) {
        discard_value_ = true;
        Status r = compile(s);
        discard_value_ = false;
        return r;
      }
      OMBREL_TRY(compile(s));
      emit(Op::PopTop);
      return {};
    };
    if (V::is_op(body, IROpCode::OpBlock)) {
      Args stmts = V::op_args(body);
      for (std::size_t i = 0; i < V::size(stmts); ++i) OMBREL_TRY(one(V::at(stmts, i)));
      return {};
    }
    return one(body);
  }

  // Loop-local mode: a module-level loop works on local slots and writes
  // them back at iteration ends and exits. Not inside a try: an exception
  // leaving the loop would skip the write-back that a handler relies on.
  bool loop_local_mode(Node body) const {
    return scope_depth_ == 0 && try_stack_.empty() && !V::has_call(body);
  }

  struct LoopModeSave {
    bool defer;
    std::vector<std::pair<std::string, std::uint32_t>> stores;
  };
  LoopModeSave enter_loop_mode(bool mode) {
    LoopModeSave saved{defer_scope_stores_, std::move(deferred_stores_)};
    deferred_stores_.clear();
    if (mode) defer_scope_stores_ = true;
    return saved;
  }
  void leave_loop_mode(LoopModeSave saved) {
    defer_scope_stores_ = saved.defer;
    deferred_stores_ = std::move(saved.stores);
  }
  void emit_loop_sync() {
    for (auto& [name, slot] : deferred_stores_) {
      emit(Op::LoadLocal, slot);
      emit(Op::StoreScope, intern_name(name));
    }
  }

  LoopContext new_loop(std::optional<std::uint32_t> continue_target, std::int32_t break_depth,
                       std::int32_t continue_depth) {
    LoopContext loop;
    loop.continue_target = continue_target;
    loop.break_depth = break_depth;
    loop.continue_depth = continue_depth;
    loop.try_base = try_stack_.size();
    loop.block_base = open_blocks_.size();
    return loop;
  }

  Status compile_while(Args args) {
    OMBREL_TRY(arity("while", 2, V::size(args)));
    Node body = V::at(args, 1);
    const std::int32_t base = depth_;
    auto start = here();
    loop_stack_.push_back(new_loop(start, base, base));
    bool mode = loop_local_mode(body);
    auto saved = enter_loop_mode(mode);
    OMBREL_TRY(compile(V::at(args, 0)));
    auto exit_jump = emit(Op::JumpIfFalse);
    OMBREL_TRY(compile_loop_body(body));
    if (mode) emit_loop_sync();
    emit(Op::Jump, start);
    LoopContext loop = std::move(loop_stack_.back());
    loop_stack_.pop_back();
    depth_ = base;
    auto exit = here();
    if (mode) emit_loop_sync();
    auto break_target = here();
    load_none();
    patch(exit_jump, exit);
    for (auto j : loop.break_jumps) patch(j, break_target);
    leave_loop_mode(std::move(saved));
    return {};
  }

  Status compile_block(Args stmts) {
    if (V::size(stmts) == 0) {
      load_none();
      return {};
    }
    emit(Op::PushBlock, std::uint32_t(varnames_.size()) | (scope_depth_ == 0 ? 0x80000000u : 0u));
    block_stack_.emplace_back();
    OMBREL_TRY(compile_statements(stmts));
    block_stack_.pop_back();
    emit(Op::PopBlock, scope_depth_ == 0 ? 1 : 0);
    return {};
  }

  Status compile_return(Args args) {
    if (V::size(args) > 0) OMBREL_TRY(compile(V::at(args, 0)));
    else load_none();
    if (!try_stack_.empty()) OMBREL_TRY(emit_pending_finally(0, open_blocks_.size(), /*pop_blocks=*/false));
    emit(Op::Return);
    return {};
  }

  // Runs the finally bodies of the try statements from `try_stack_[from]`
  // outwards-in (innermost first), popping their handlers, and closes the
  // run-time blocks opened since `block_base` when `pop_blocks` is set.
  Status emit_pending_finally(std::size_t from, std::size_t block_base, bool pop_blocks) {
    std::vector<TryEntry> entries(try_stack_.begin() + std::ptrdiff_t(from), try_stack_.end());
    auto saved_stack = try_stack_;
    auto saved_blocks = open_blocks_;
    for (std::size_t k = entries.size(); k-- > 0;) {
      const TryEntry& e = entries[k];
      if (pop_blocks) close_blocks_down_to(e.block_base);
      if (e.in_handler) emit(Op::ClearException);
      if (e.has_except) emit(Op::PopHandler);
      if (!e.finally_body) continue;
      emit(Op::PopHandler);
      // A return or exit written inside this finally body sees only the
      // enclosing try statements.
      try_stack_.resize(from + k);
      Status r = compile(*e.finally_body);
      if (!r) return r;
      emit(Op::PopTop);
    }
    if (pop_blocks) close_blocks_down_to(block_base);
    try_stack_ = std::move(saved_stack);
    open_blocks_ = std::move(saved_blocks);
    return {};
  }
  void close_blocks_down_to(std::size_t count) {
    while (open_blocks_.size() > count) emit(Op::PopBlock, open_blocks_.back());
  }

  // break (`is_break`) and continue: pop what the loop body pushed, leave
  // the handlers and blocks opened inside the innermost loop (running their
  // finally bodies), write loop-local stores back, and jump.
  Status compile_exit(bool is_break) {
    if (loop_stack_.empty())
      return V::fail(CompileErrorKind::SyntaxError, is_break ? "'break' outside loop" : "'continue' outside loop");
    const std::int32_t entry_depth = depth_;
    LoopContext& loop = loop_stack_.back();
    std::int32_t target_depth = is_break ? loop.break_depth : loop.continue_depth;
    for (std::int32_t k = depth_; k > target_depth; --k) emit(Op::PopTop);
    std::size_t try_base = loop.try_base, block_base = loop.block_base;
    OMBREL_TRY(emit_pending_finally(try_base, block_base, true));
    if (defer_scope_stores_) emit_loop_sync();
    LoopContext& inner = loop_stack_.back();
    if (!is_break && inner.continue_target) {
      emit(Op::Jump, *inner.continue_target);
    } else {
      auto j = emit(Op::Jump);
      (is_break ? inner.break_jumps : inner.continue_jumps).push_back(j);
    }
    // Whatever follows in this sequence is unreachable; keep the depth the
    // enclosing code expects.
    depth_ = entry_depth;
    return {};
  }

  // ---- for loops -----------------------------------------------------------------------
  struct RangeLoop {
    std::vector<Node> bounds;  // start (absent: 0), stop
    bool implicit_start = false;
    std::int64_t step = 1;
  };

  std::optional<RangeLoop> range_loop(Node iterable) {
    auto call = V::range_call_args(iterable);
    if (!call) return std::nullopt;
    std::size_t n = V::size(*call);
    // A fourth argument, a step that is not a literal integer, or a zero
    // step: the iterator form, where range itself checks its arguments.
    if (n == 0 || n > 3) return std::nullopt;
    RangeLoop r;
    if (n == 1) {
      r.implicit_start = true;
      r.bounds = {V::at(*call, 0)};
    } else {
      r.bounds = {V::at(*call, 0), V::at(*call, 1)};
    }
    if (n == 3) {
      auto step = V::literal_step(V::at(*call, 2));
      if (!step || *step == 0) return std::nullopt;
      r.step = *step;
    }
    return r;
  }

  // Keeps an existing loop variable's value; nested loops over one variable
  // each get their own save slot.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> save_loop_variable(std::string_view name) {
    auto s = find_local(name);
    if (!s) return std::nullopt;
    std::string save_name = fmt::format("_for_save_{}", *s);
    while (auto existing = find_local(save_name)) {
      if (!save_slots_in_use_.contains(*existing)) break;
      save_name = fmt::format("_for_save_{}_{}", *s, varnames_.size());
    }
    auto save = local_slot(save_name);
    emit(Op::LoadLocal, *s);
    emit(Op::StoreLocal, save);
    save_slots_in_use_.insert(save);
    return std::pair{*s, save};
  }
  void restore_loop_variable(std::optional<std::pair<std::uint32_t, std::uint32_t>> saved) {
    if (!saved) return;
    emit(Op::LoadLocal, saved->second);
    emit(Op::StoreLocal, saved->first);
    save_slots_in_use_.erase(saved->second);
  }

  Status compile_for(Args args) {
    OMBREL_TRY(arity("for", 3, V::size(args)));
    Node target = V::at(args, 0), iterable = V::at(args, 1), body = V::at(args, 2);
    auto name = V::text(target);
    if (name) {
      if (auto range = range_loop(iterable)) {
        // The range instructions hold the two slots in 8 bits each.
        std::uint32_t nlocals = std::uint32_t(varnames_.size());
        auto existing = find_local(*name);
        std::uint32_t save_extra = existing ? 1 : 0;
        std::uint32_t var = existing ? *existing : nlocals + save_extra;
        std::uint32_t stop = nlocals + save_extra + (existing ? 0 : 1);
        if (var <= 0xff && stop <= 0xff) {
          // Rolled back when the body is too long for the 15-bit exit.
          auto mark = mark_state();
          auto r = compile_counted_for(std::string(*name), *range, body);
          if (!r || !range_overflow_) return r;
          range_overflow_ = false;
          rollback(mark);
        }
      }
    }
    return compile_iterator_for(target, iterable, body, name);
  }

  struct Mark {
    std::size_t code;
    std::int32_t depth;
    std::size_t blocks;
    std::size_t loops;
    LoopModeSave mode;
    std::unordered_set<std::uint32_t> saves;
  };
  Mark mark_state() {
    return {code_.size(), depth_, open_blocks_.size(), loop_stack_.size(),
            {defer_scope_stores_, deferred_stores_}, save_slots_in_use_};
  }
  void rollback(Mark& m) {
    code_.resize(m.code);
    lines_.resize(m.code);
    depth_ = m.depth;
    open_blocks_.resize(m.blocks);
    loop_stack_.resize(m.loops);
    defer_scope_stores_ = m.mode.defer;
    deferred_stores_ = std::move(m.mode.stores);
    save_slots_in_use_ = std::move(m.saves);
  }

  Status compile_counted_for(std::string name, const RangeLoop& range, Node body) {
    auto saved_var = save_loop_variable(name);
    const std::int32_t base = depth_;
    emit(Op::PushBlock, std::uint32_t(varnames_.size()));
    std::uint32_t var = local_slot(name);
    std::uint32_t stop = local_slot(fmt::format("_range_stop_{}", varnames_.size()));
    if (range.implicit_start) emit(Op::LoadConst, add_constant(V::integer(0)));
    else OMBREL_TRY(compile(range.bounds[0]));
    emit(Op::StoreLocal, var);
    OMBREL_TRY(compile(range.bounds.back()));
    emit(Op::StoreLocal, stop);
    auto head = here();
    loop_stack_.push_back(new_loop(std::nullopt, base, base));
    bool mode = loop_local_mode(body);
    auto saved = enter_loop_mode(mode);
    emit(Op::ForRangeInt, (var << 24) | (stop << 16) | (range.step < 1 ? 0x8000u : 0u));
    OMBREL_TRY(compile_loop_body(body));
    if (mode) emit_loop_sync();
    auto increment = here();
    for (auto j : loop_stack_.back().continue_jumps) patch(j, increment);
    std::optional<std::uint32_t> packed;
    if (range.step >= -128 && range.step <= 127) packed = bytecode::pack_for_range_step(var, int(range.step), head);
    if (packed) {
      emit(Op::ForRangeStep, *packed);
    } else {
      emit(Op::LoadLocal, var);
      emit(Op::LoadConst, add_constant(V::integer(range.step)));
      emit(Op::Add);
      emit(Op::StoreLocal, var);
      emit(Op::Jump, head);
    }
    LoopContext loop = std::move(loop_stack_.back());
    loop_stack_.pop_back();
    depth_ = base;
    auto exit = here();
    emit(Op::PopBlock, 0);
    restore_loop_variable(saved_var);
    if (mode) emit_loop_sync();
    load_none();
    // Too long for the 15-bit exit: the caller compiles the iterator form.
    if (exit - head > bytecode::RANGE_EXIT_MASK) {
      leave_loop_mode(std::move(saved));
      range_overflow_ = true;
      return {};
    }
    code_[head].arg = bytecode::with_range_exit(code_[head].arg, exit - head);
    for (auto j : loop.break_jumps) patch(j, exit);
    leave_loop_mode(std::move(saved));
    return {};
  }

  Status compile_iterator_for(Node target, Node iterable, Node body, std::optional<std::string_view> name) {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> saved_var;
    if (name) saved_var = save_loop_variable(*name);
    else OMBREL_TRY(check_for_target(target));
    const std::int32_t base = depth_;
    emit(Op::PushBlock, std::uint32_t(varnames_.size()));
    OMBREL_TRY(compile(iterable));
    emit(Op::GetIter);
    auto head = here();
    loop_stack_.push_back(new_loop(head, base, base + 1));
    auto for_iter = emit(Op::ForIter);
    OMBREL_TRY(compile_for_target(target));
    bool mode = loop_local_mode(body);
    auto saved = enter_loop_mode(mode);
    OMBREL_TRY(compile_loop_body(body));
    if (mode) emit_loop_sync();
    emit(Op::Jump, head);
    LoopContext loop = std::move(loop_stack_.back());
    loop_stack_.pop_back();
    depth_ = base;
    auto exit = here();
    if (mode) emit_loop_sync();
    emit(Op::PopBlock, 0);
    restore_loop_variable(saved_var);
    load_none();
    patch(for_iter, exit);
    for (auto j : loop.break_jumps) patch(j, exit);
    leave_loop_mode(std::move(saved));
    return {};
  }

  // A loop target is a name or a tuple of targets; anything else would leave
  // the item on the stack.
  Status check_for_target(Node target) {
    if (V::text(target)) return {};
    auto items = V::tuple_items(target);
    if (!items) return V::fail(CompileErrorKind::SyntaxError, "for requires a name or tuple target");
    for (std::size_t i = 0; i < V::size(*items); ++i) {
      Node item = V::at(*items, i);
      if (V::star_name(item)) continue;
      OMBREL_TRY(check_for_target(item));
    }
    return {};
  }

  Status compile_for_target(Node target) {
    if (auto name = V::text(target)) {
      emit(Op::StoreLocal, local_slot(*name));
      return {};
    }
    auto items = V::tuple_items(target);
    if (!items) return V::fail(CompileErrorKind::SyntaxError, "for requires a name or tuple target");
    std::size_t count = V::size(*items);
    std::optional<std::size_t> star;
    for (std::size_t i = 0; i < count && !star; ++i)
      if (V::star_name(V::at(*items, i))) star = i;
    if (star) {
      auto packed = bytecode::pack_unpack_ex(std::uint32_t(*star), std::uint32_t(count - *star - 1));
      if (!packed)
        return V::fail(CompileErrorKind::SyntaxError,
                       fmt::format("too many targets after a starred target ({}, at most 255)", count - *star - 1));
      emit(Op::UnpackEx, *packed);
    } else {
      emit(Op::UnpackSequence, std::uint32_t(count));
    }
    for (std::size_t i = 0; i < count; ++i) {
      Node item = V::at(*items, i);
      if (auto star_name = V::star_name(item)) {
        emit(Op::StoreLocal, local_slot(*star_name));
      } else {
        OMBREL_TRY(compile_for_target(item));
      }
    }
    return {};
  }

  // ---- functions -----------------------------------------------------------------------
  struct Params {
    std::vector<std::string> names;
    std::vector<Constant> defaults;
    std::int32_t vararg = -1;
  };

  std::expected<Params, Error> analyze_params(Node list) {
    Params p;
    auto items = V::sequence(list);
    if (!items) return p;
    for (std::size_t i = 0; i < V::size(*items); ++i) {
      Node item = V::at(*items, i);
      if (auto name = V::text(item)) {
        p.names.emplace_back(*name);
        continue;
      }
      auto pair = V::sequence(item);
      if (!pair || V::size(*pair) != 2) continue;
      auto first = V::text(V::at(*pair, 0));
      if (first && *first == "*") {
        p.vararg = std::int32_t(p.names.size());
        p.names.emplace_back(V::text(V::at(*pair, 1)).value_or(""));
        continue;
      }
      p.names.emplace_back(first.value_or(""));
      auto value = V::literal_value(V::at(*pair, 1));
      if (!value) return std::unexpected(std::move(value.error()));
      p.defaults.push_back(std::move(*value));
    }
    return p;
  }

  // Compiles `body` as a unit of its own and returns the constant that
  // holds it.
  std::expected<Constant, Error> compile_function_body(Params params, Node body, std::string name) {
    Emitter inner(shared_, nesting_);
    // An assignment in the body to a name the enclosing unit uses as a
    // variable writes the enclosing scope (attribute and method names are
    // no variables).
    if constexpr (V::kOuterAssignedNamesAreScoped) {
      std::unordered_set<std::string> assigned;
      V::collect_assigned_names(body, assigned);
      for (auto& n : assigned)
        if (variable_names_.contains(n) || slot_index_.contains(n)) inner.scope_reads_.insert(n);
    }
    inner.name_ = std::move(name);
    inner.nargs_ = std::uint32_t(params.names.size());
    inner.defaults_ = std::move(params.defaults);
    inner.record_scope_reads_ = true;
    inner.scope_depth_ = scope_depth_ + 1;
    for (auto& n : params.names) inner.local_slot(n);
    OMBREL_TRY(inner.compile(body));
    inner.emit(Op::Return);
    Code code = inner.finish();
    code.vararg_idx = params.vararg;
    code.body_ir = V::encode_body(body);
    return V::code_constant(shared_, std::move(code));
  }

  Status compile_fn_def(Args args) {
    OMBREL_TRY(arity("fn_def", 3, V::size(args)));
    std::string name(V::text(V::at(args, 0)).value_or("<fn>"));
    auto params = analyze_params(V::at(args, 1));
    if (!params) return std::unexpected(std::move(params.error()));
    auto constant = compile_function_body(std::move(*params), V::at(args, 2), name);
    if (!constant) return std::unexpected(std::move(constant.error()));
    emit(Op::LoadConst, add_constant(std::move(*constant)));
    emit(Op::MakeFunction, intern_name(name) + 1);
    // The definition's value is the function, like an assignment's.
    emit(Op::DupTop);
    store_name(name);
    return {};
  }

  Status compile_lambda(Args args) {
    std::optional<std::string> pending = std::exchange(pending_name_, std::nullopt);
    OMBREL_TRY(arity("lambda", 2, V::size(args)));
    auto params = analyze_params(V::at(args, 0));
    if (!params) return std::unexpected(std::move(params.error()));
    auto constant = compile_function_body(std::move(*params), V::at(args, 1), pending.value_or("<lambda>"));
    if (!constant) return std::unexpected(std::move(constant.error()));
    emit(Op::LoadConst, add_constant(std::move(*constant)));
    emit(Op::MakeFunction, pending ? intern_name(*pending) + 1 : 0);
    return {};
  }

  // ---- assignment -------------------------------------------------------------------
  void collect_target_names(Node target, std::vector<std::string>& out) {
    if (auto items = V::tuple_items(target)) {
      for (std::size_t i = 0; i < V::size(*items); ++i) collect_target_names(V::at(*items, i), out);
      return;
    }
    if (auto name = V::text(target)) out.emplace_back(*name);
  }

  bool is_structured_element(Node e) {
    if (V::star_name(e) || V::is_list(e)) return true;
    auto items = V::tuple_items(e);
    if (!items || V::size(*items) == 0) return false;
    for (std::size_t i = 0; i < V::size(*items); ++i)
      if (!V::is_nested_target_item(V::at(*items, i))) return false;
    return true;
  }

  Status compile_set_locals(Args all, const Kw* kwargs) {
    const bool keep = !std::exchange(discard_value_, false);
    std::vector<Node> args;
    for (std::size_t i = 0; i < V::size(all); ++i) args.push_back(V::at(all, i));
    bool unpack = false;
    if (args.size() >= 3) {
      if (auto flag = V::bool_literal(args.back())) {
        unpack = *flag;
        args.pop_back();
      }
    }
    std::optional<Node> target;
    if (kwargs) target = V::kw_find(*kwargs, "names");
    if (!target && args.size() >= 2 && V::tuple_items(args.front())) {
      target = args.front();
      args.erase(args.begin());
    }
    // Nothing to assign: the value of the expression is None, and a
    // statement leaves nothing.
    if (!target) {
      if (keep) load_none();
      return {};
    }
    const std::size_t g = args.size();
    if (auto items = V::tuple_items(*target); items && g == 1) {
      Node t = *target;
      std::optional<Args> elems = items;
      if (V::size(*items) == 1) {
        if (auto inner = V::tuple_items(V::at(*items, 0))) {
          t = V::at(*items, 0);
          elems = inner;
        } else {
          elems.reset();
        }
      }
      bool structured = false;
      if (elems)
        for (std::size_t i = 0; i < V::size(*elems) && !structured; ++i)
          structured = is_structured_element(V::at(*elems, i));
      if (structured) return compile_pattern_assignment(t, args[0], keep);
    }
    std::vector<std::string> names;
    collect_target_names(*target, names);
    const std::size_t n = names.size();
    if (n == 0) {
      if (keep) load_none();
      return {};
    }
    if (n == 1 && g == 1 && !unpack) {
      bool lambda = V::is_op(args[0], IROpCode::OpLambda);
      if (lambda) pending_name_ = names[0];
      OMBREL_TRY(compile(args[0]));
      pending_name_.reset();
      if (keep) emit(Op::DupTop);
      store_name(names[0]);
      if (lambda) patch_lambda_closures(names[0]);
      return {};
    }
    if (g == 1) {
      OMBREL_TRY(compile(args[0]));
      emit(Op::UnpackSequence, std::uint32_t(n));
      for (std::size_t i = 0; i < n; ++i) {
        if (i + 1 == n && keep) emit(Op::DupTop);
        store_name(names[i]);
      }
      return {};
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (g == 0) load_none();
      else OMBREL_TRY(compile(args[std::min(i, g - 1)]));
      if (i + 1 == n && keep) emit(Op::DupTop);
      store_name(names[i]);
    }
    return {};
  }

  void patch_lambda_closures(const std::string& name) {
    if (scope_depth_ > 0 && scope_reads_.contains(name)) return;
    auto s = find_local(name);
    if (!s) return;
    auto k = intern_name(name);
    if (block_stack_.empty()) return;
    auto& lambdas = block_stack_.back();
    for (auto& [other, slot] : lambdas) {
      if (other == name) continue;
      emit(Op::LoadLocal, slot);
      emit(Op::LoadLocal, *s);
      emit(Op::PatchClosure, k);
    }
    std::erase_if(lambdas, [&](auto& e) { return e.first == name; });
    lambdas.emplace_back(name, *s);
  }

  Status compile_pattern_assignment(Node target, Node value, bool keep) {
    auto pattern = V::assignment_pattern(*this, target);
    if (!pattern) return std::unexpected(std::move(pattern.error()));
    auto p = std::uint32_t(patterns_.size());
    patterns_.push_back(std::move(*pattern));
    OMBREL_TRY(compile(value));
    emit(Op::DupTop);
    emit(Op::MatchAssignPatternVM, p);
    emit(Op::BindMatch);
    std::vector<std::string> names;
    collect_target_names(target, names);
    for (auto& n : names) {
      auto s = find_local(n);
      if (!s) continue;
      if (scope_depth_ == 0 || scope_reads_.contains(n)) {
        emit(Op::LoadLocal, *s);
        emit(Op::StoreScope, intern_name(n));
      }
    }
    if (!keep) emit(Op::PopTop);
    return {};
  }

  // ---- match ----------------------------------------------------------------------------
  Status compile_match(Args args) {
    OMBREL_TRY(arity("match", 2, V::size(args)));
    auto cases = V::match_cases(V::at(args, 1));
    if (cases) {
      for (std::size_t i = 0; i < V::size(*cases); ++i) {
        auto c = V::sequence(V::at(*cases, i));
        if (c && V::size(*c) > 0) V::predeclare(*this, V::at(*c, 0));
      }
    }
    OMBREL_TRY(compile(V::at(args, 0)));
    if (!cases) return V::fail(CompileErrorKind::TypeError, "match cases must be a sequence");
    const std::int32_t base = depth_;  // the subject is on the stack
    std::vector<std::uint32_t> end_jumps;
    for (std::size_t i = 0; i < V::size(*cases); ++i) {
      auto c = V::sequence(V::at(*cases, i));
      if (!c || V::size(*c) < 3) continue;
      emit(Op::DupTop);
      auto pattern = V::match_pattern(*this, V::at(*c, 0));
      if (!pattern) return std::unexpected(std::move(pattern.error()));
      auto p = std::uint32_t(patterns_.size());
      patterns_.push_back(std::move(*pattern));
      emit(Op::MatchPatternVM, p);
      emit(Op::DupTop);
      auto no_match = emit(Op::JumpIfNone);
      Node guard = V::at(*c, 1);
      std::optional<std::uint32_t> guard_fail;
      bool has_guard = !V::is_none(guard);
      if (has_guard) {
        emit(Op::DupTop);
        emit(Op::PushBlock, 0);
        emit(Op::BindMatch);
        OMBREL_TRY(compile(guard));
        emit(Op::PopBlock, 0);
        guard_fail = emit(Op::JumpIfFalse);
      }
      emit(Op::BindMatch);
      emit(Op::PopTop);
      OMBREL_TRY(compile(V::at(*c, 2)));
      end_jumps.push_back(emit(Op::Jump));
      depth_ = base + 1;  // subject and match result
      if (has_guard) {
        patch(*guard_fail, here());
        emit(Op::PopTop);
        auto next = emit(Op::Jump);
        depth_ = base + 1;
        patch(no_match, here());
        emit(Op::PopTop);
        patch(next, here());
      } else {
        patch(no_match, here());
        emit(Op::PopTop);
      }
    }
    emit(Op::PopTop);
    emit(Op::MatchFail, add_constant(V::string("No matching pattern")));
    for (auto j : end_jumps) patch(j, here());
    depth_ = base;  // the subject replaced by the body's value
    return {};
  }

  // ---- try ---------------------------------------------------------------------------------
  Status compile_try(Args args) {
    OMBREL_TRY(arity("try", 3, V::size(args)));
    Node body = V::at(args, 0), finally_body = V::at(args, 2);
    const bool has_finally = !V::is_none(finally_body);
    auto clauses = V::try_clauses(V::at(args, 1));
    const bool has_except = clauses && V::size(*clauses) > 0;
    const std::int32_t base = depth_;
    std::optional<std::uint32_t> setup_finally, setup_except;
    std::optional<Node> fin;
    if (has_finally) fin = finally_body;
    if (has_finally) setup_finally = emit(Op::SetupFinally);
    if (has_except) setup_except = emit(Op::SetupExcept);
    if (has_finally || has_except) try_stack_.push_back({fin, has_except, false, open_blocks_.size()});
    OMBREL_TRY(compile(body));
    if (has_finally || has_except) try_stack_.pop_back();
    if (has_except) emit(Op::PopHandler);
    std::vector<std::uint32_t> end_jumps;
    if (has_finally) {
      emit(Op::PopHandler);
      OMBREL_TRY(compile(finally_body));
      emit(Op::PopTop);
    }
    end_jumps.push_back(emit(Op::Jump));
    if (has_except) {
      patch(*setup_except, here());
      // Inside the clauses an exit clears the active exception and leaves
      // the finally handler, if any.
      try_stack_.push_back({fin, false, true, open_blocks_.size()});
      for (std::size_t i = 0; i < V::size(*clauses); ++i) {
        depth_ = base;
        auto clause = V::try_clause(V::at(*clauses, i));
        if (!clause) continue;
        auto types = V::clause_types(clause->at(0));
        if (!types) return std::unexpected(std::move(types.error()));
        std::optional<std::uint32_t> next;
        if (!types->empty()) {
          std::vector<std::uint32_t> matched;
          for (auto& type : *types) {
            emit(Op::CheckExcMatch, add_constant(V::string(type)));
            matched.push_back(emit(Op::JumpIfTrue));
          }
          next = emit(Op::Jump);
          for (auto j : matched) patch(j, here());
        }
        auto name = V::clause_name(clause->at(1));
        if (!name) return std::unexpected(std::move(name.error()));
        if (*name) {
          emit(Op::LoadException, 0);
          emit(Op::StoreLocal, local_slot(**name));
        }
        OMBREL_TRY(compile(clause->at(2)));
        emit(Op::ClearException);
        if (has_finally) {
          emit(Op::PopHandler);
          auto saved = try_stack_;
          try_stack_.pop_back();
          Status r = compile(finally_body);
          try_stack_ = std::move(saved);
          if (!r) return r;
          emit(Op::PopTop);
        }
        end_jumps.push_back(emit(Op::Jump));
        if (!next) break;  // a catch-all ends the clauses
        patch(*next, here());
      }
      depth_ = base;
      try_stack_.pop_back();
      emit(Op::Raise, 1);
    }
    if (has_finally) {
      depth_ = base;
      patch(*setup_finally, here());
      OMBREL_TRY(compile(finally_body));
      emit(Op::PopTop);
      emit(Op::ResumeUnwind);
    }
    for (auto j : end_jumps) patch(j, here());
    depth_ = base + 1;
    return {};
  }

  // ---- type definitions ------------------------------------------------------------------
  // A definition leaves None, like every other expression: MakeStruct,
  // MakeTrait and MakeEnum push nothing themselves.
  void emit_definition(Op op, Constant descriptor, std::uint32_t defaults) {
    emit(op, add_constant(std::move(descriptor)));
    depth_ -= std::int32_t(defaults);
    if (op != Op::MakeUnion) load_none();
  }

  std::vector<std::string> text_items(Node n) {
    std::vector<std::string> out;
    if (auto items = V::sequence(n))
      for (std::size_t i = 0; i < V::size(*items); ++i)
        if (auto t = V::text(V::at(*items, i))) out.emplace_back(*t);
    return out;
  }
  Constant string_tuple(const std::vector<std::string>& names) {
    std::vector<Constant> items;
    for (auto& n : names) items.push_back(V::string(n));
    return V::tuple(std::move(items));
  }

  std::expected<Constant, Error> methods_list(Node n) {
    std::vector<Constant> methods;
    auto entries = V::sequence(n);
    if (entries) {
      for (std::size_t i = 0; i < V::size(*entries); ++i) {
        auto entry = V::sequence(V::at(*entries, i));
        if (!entry) continue;
        if (V::size(*entry) < 2) return V::fail(CompileErrorKind::SyntaxError,
                                                fmt::format("method requires 2 args, got {}", V::size(*entry)));
        std::string name(V::text(V::at(*entry, 0)).value_or(""));
        bool is_static = V::size(*entry) > 2 && V::bool_literal(V::at(*entry, 2)).value_or(false);
        Node def = V::at(*entry, 1);
        Constant body = V::nil();
        if (!V::is_none(def)) {
          auto parts = V::sequence_or_op(def);
          if (!parts || V::size(*parts) < 2) continue;
          auto params = analyze_params(V::at(*parts, 0));
          if (!params) return std::unexpected(std::move(params.error()));
          auto code = compile_function_body(std::move(*params), V::at(*parts, 1), name);
          if (!code) return std::unexpected(std::move(code.error()));
          body = std::move(*code);
        }
        std::vector<Constant> triple;
        triple.push_back(V::string(name));
        triple.push_back(std::move(body));
        triple.push_back(V::boolean(is_static));
        methods.push_back(V::tuple(std::move(triple)));
      }
    }
    return V::list(std::move(methods));
  }

  Status compile_struct_def(Args args) {
    const std::size_t n = V::size(args);
    OMBREL_TRY(arity("struct", 2, n));
    std::string name(V::text(V::at(args, 0)).value_or("<struct>"));
    std::vector<std::string> implements, bases;
    bool has_bases = false;
    std::optional<Node> methods;
    if (n == 3) {
      Node third = V::at(args, 2);
      auto items = V::sequence(third);
      if (auto base = V::text(third)) {
        bases.emplace_back(*base);
        has_bases = true;
      } else if (items && V::size(*items) == 0) {
        // neither traits nor methods
      } else if (items && text_items(third).size() == V::size(*items)) {
        implements = text_items(third);
      } else {
        methods = third;
      }
    } else if (n >= 4) {
      implements = text_items(V::at(args, 2));
      Node b = V::at(args, 3);
      if (auto base = V::text(b)) {
        bases.emplace_back(*base);
        has_bases = true;
      } else if (V::sequence(b)) {
        bases = text_items(b);
        has_bases = true;
      }
      if (n >= 5) methods = V::at(args, 4);
    }
    std::vector<Constant> fields;
    std::uint32_t count = 0;
    if (auto entries = V::sequence(V::at(args, 1))) {
      for (std::size_t i = 0; i < V::size(*entries); ++i) {
        auto entry = V::sequence(V::at(*entries, i));
        if (!entry || V::size(*entry) < 2) continue;
        std::string field(V::text(V::at(*entry, 0)).value_or(""));
        bool has_default = V::bool_literal(V::at(*entry, 1)).value_or(false);
        if (has_default && V::size(*entry) != 2) {
          OMBREL_TRY(compile(V::at(*entry, 2)));
          ++count;
        }
        std::vector<Constant> pair;
        pair.push_back(V::string(field));
        pair.push_back(V::boolean(has_default));
        fields.push_back(V::tuple(std::move(pair)));
      }
    }
    std::vector<Constant> d;
    d.push_back(V::string(name));
    d.push_back(V::tuple(std::move(fields)));
    d.push_back(V::integer(count));
    if (!implements.empty() || has_bases) {
      d.push_back(string_tuple(implements));
      d.push_back(has_bases ? string_tuple(bases) : V::nil());
    }
    if (methods) {
      auto list = methods_list(*methods);
      if (!list) return std::unexpected(std::move(list.error()));
      d.push_back(std::move(*list));
    }
    emit_definition(Op::MakeStruct, V::tuple(std::move(d)), count);
    return {};
  }

  Status compile_trait_def(Args args) {
    const std::size_t n = V::size(args);
    OMBREL_TRY(arity("trait", 3, n));
    std::string name(V::text(V::at(args, 0)).value_or(""));
    auto parents = text_items(V::at(args, 1));
    std::vector<Constant> fields;
    std::uint32_t count = 0;
    if (auto entries = V::sequence(V::at(args, 2))) {
      for (std::size_t i = 0; i < V::size(*entries); ++i) {
        auto entry = V::sequence(V::at(*entries, i));
        if (!entry || V::size(*entry) < 2) continue;
        std::string field(V::text(V::at(*entry, 0)).value_or(""));
        bool has_default = !V::is_none(V::at(*entry, 1));
        if (has_default) {
          OMBREL_TRY(compile(V::at(*entry, 1)));
          ++count;
        }
        std::vector<Constant> pair;
        pair.push_back(V::string(field));
        pair.push_back(V::boolean(has_default));
        fields.push_back(V::tuple(std::move(pair)));
      }
    }
    std::vector<Constant> d;
    d.push_back(V::string(name));
    d.push_back(string_tuple(parents));
    d.push_back(V::tuple(std::move(fields)));
    d.push_back(V::integer(count));
    if (n >= 4) {
      auto list = methods_list(V::at(args, 3));
      if (!list) return std::unexpected(std::move(list.error()));
      d.push_back(std::move(*list));
    }
    emit_definition(Op::MakeTrait, V::tuple(std::move(d)), count);
    return {};
  }

  Status compile_enum_def(Args args) {
    OMBREL_TRY(arity("enum", 2, V::size(args)));
    std::vector<Constant> d;
    d.push_back(V::string(V::text(V::at(args, 0)).value_or("")));
    d.push_back(string_tuple(text_items(V::at(args, 1))));
    emit_definition(Op::MakeEnum, V::tuple(std::move(d)), 0);
    return {};
  }

  Status compile_union_def(Args args) {
    const std::size_t n = V::size(args);
    OMBREL_TRY(arity("union", 1, n));
    std::vector<std::string> params;
    if (n > 1) params = text_items(V::at(args, 1));
    std::vector<Constant> variants;
    if (n > 2) {
      if (auto entries = V::sequence(V::at(args, 2))) {
        for (std::size_t i = 0; i < V::size(*entries); ++i) {
          auto entry = V::sequence(V::at(*entries, i));
          if (!entry || V::size(*entry) < 2) continue;
          std::vector<std::string> field_names;
          if (auto fs = V::sequence(V::at(*entry, 1))) {
            for (std::size_t k = 0; k < V::size(*fs); ++k) {
              Node f = V::at(*fs, k);
              if (auto t = V::text(f)) field_names.emplace_back(*t);
              else if (auto typed = V::sequence(f); typed && V::size(*typed) > 0)
                if (auto t0 = V::text(V::at(*typed, 0))) field_names.emplace_back(*t0);
            }
          }
          std::vector<Constant> pair;
          pair.push_back(V::string(V::text(V::at(*entry, 0)).value_or("")));
          pair.push_back(string_tuple(field_names));
          variants.push_back(V::tuple(std::move(pair)));
        }
      }
    }
    std::vector<Constant> d;
    d.push_back(V::string(V::text(V::at(args, 0)).value_or("")));
    d.push_back(string_tuple(params));
    d.push_back(V::tuple(std::move(variants)));
    emit_definition(Op::MakeUnion, V::tuple(std::move(d)), 0);
    return {};
  }

  // ---- finishing ----------------------------------------------------------------------------
  Code finish() const { return V::finish(*this); }

  // ---- state (read by the views and the finishing step) ---------------------------------
  Shared& shared_;
  unsigned nesting_ = 0;
  std::vector<bytecode::Instruction> code_;
  bytecode::LineTable lines_;
  typename V::Pool pool_;
  std::vector<std::string> names_;
  TextMap<std::uint32_t> name_index_;
  std::vector<std::string> varnames_;
  TextMap<std::uint32_t> slot_index_;
  std::vector<Constant> defaults_;
  std::vector<typename V::Pattern> patterns_;
  std::string name_;
  std::uint32_t nargs_ = 0;
  std::uint32_t scope_depth_ = 0;
  std::uint32_t current_pos_ = 0;
  bool record_scope_reads_ = false;
  TextSet scope_reads_;
  // Names loaded or stored as variables through the scope (never attribute
  // or method names): what a nested function may share with this unit.
  TextSet variable_names_;
  bool defer_scope_stores_ = false;
  std::vector<std::pair<std::string, std::uint32_t>> deferred_stores_;
  bool discard_value_ = false;
  std::optional<std::string> pending_name_;
  std::vector<LoopContext> loop_stack_;
  std::vector<std::vector<std::pair<std::string, std::uint32_t>>> block_stack_;
  std::vector<TryEntry> try_stack_;
  std::vector<std::uint32_t> open_blocks_;  // PopBlock arguments of the open run-time blocks
  std::unordered_set<std::uint32_t> save_slots_in_use_;
  std::int32_t depth_ = 0;
  bool range_overflow_ = false;
};

}  // namespace ombrel
