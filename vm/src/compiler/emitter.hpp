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
#include <fmt/format.h>
#include <tsl/ordered_map.h>
#include <tsl/ordered_set.h>

#include <array>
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

// The instruction each IR operator compiles to: the instruction of the same
// name whose row in the opcode table has an operator class (TrueDiv is the
// package's name for Div); none for every other operation.
inline constexpr std::array<std::optional<bytecode::VmOpcode>, kIROpCodeCount + 1> IR_OPERATOR_INSTRUCTION = [] {
  std::array<std::optional<bytecode::VmOpcode>, kIROpCodeCount + 1> t{};
  for (int ir = 1; ir <= kIROpCodeCount; ++ir) {
    std::string_view name = IR_OP_INFO[ir].name == "TrueDiv" ? "Div" : IR_OP_INFO[ir].name;
    for (int vm = 1; vm <= bytecode::OPCODE_COUNT; ++vm)
      if (bytecode::OPCODE_INFO[vm].op_class != bytecode::OpClass::None && bytecode::OPCODE_INFO[vm].name == name)
        t[ir] = bytecode::VmOpcode(vm);
  }
  return t;
}();
constexpr std::optional<bytecode::VmOpcode> operator_instruction(IROpCode op) {
  auto n = std::size_t(op);
  return n < IR_OPERATOR_INSTRUCTION.size() ? IR_OPERATOR_INSTRUCTION[n] : std::nullopt;
}

// Lookups by string_view without building a string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// Open addressing over contiguous storage: the pools of a large unit stay
// cache-friendly (tsl's maps, well kept and already a dependency).
template <class T>
using TextMap = tsl::ordered_map<std::string, T, TextHash, std::equal_to<>>;
using TextSet = tsl::ordered_set<std::string, TextHash, std::equal_to<>>;

#define OMBREL_TRY(expr)                                                                           \
  do {                                                                                             \
    if (auto ombrel_r_ = (expr); !ombrel_r_) return std::unexpected(std::move(ombrel_r_.error())); \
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
    defined_types_.clear();
    scope_variable_.clear();
    defer_scope_stores_ = false;
    deferred_stores_ = {};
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
    scope_variable_.push_back(false);
    return i;
  }
  // A name loaded or stored through the scope: a variable, not an attribute.
  std::uint32_t scope_name(std::string_view text) {
    auto i = intern_name(text);
    scope_variable_[i] = true;
    return i;
  }
  bool is_variable(std::string_view text) const {
    if (slot_index_.contains(text) || defined_types_.contains(text)) return true;
    auto it = name_index_.find(text);
    return it != name_index_.end() && scope_variable_[it->second];
  }
  std::optional<std::uint32_t> find_local(std::string_view text) const {
    auto it = slot_index_.find(text);
    if (it == slot_index_.end()) return std::nullopt;
    return it->second;
  }
  std::uint32_t local_slot(std::string_view text) {
    if (auto s = find_local(text)) {
      if (slots_taken_) slots_taken_->push_back(*s);
      return *s;
    }
    auto s = std::uint32_t(varnames_.size());
    varnames_.emplace_back(text);
    slot_index_.emplace(varnames_.back(), s);
    if (slots_taken_) slots_taken_->push_back(s);
    return s;
  }
  // At module level a name that a pattern, a handler or a loop's unpacking
  // binds in its slot, and that was a variable before the statement, is the
  // module's variable: it goes to the scope as an assignment's store would,
  // so that the code the program calls reads what the statement bound, not
  // what the name held before. (A name the statement binds first has no
  // value elsewhere to mistake it for.)
  void publish_slot(std::uint32_t s) {
    if (scope_depth_ > 0 || s >= varnames_.size()) return;
    if (defer_scope_stores_) {
      if (deferred_stores_.slots.insert(s).second) deferred_stores_.list.emplace_back(varnames_[s], s);
      return;
    }
    emit(Op::LoadLocal, s);
    emit(Op::StoreScope, scope_name(varnames_[s]));
  }
  // Of `slots` (those a pattern binds), the ones publish_slot writes: below
  // `known`, at module level, once each.
  std::vector<std::uint32_t> published_slots(std::vector<std::uint32_t> slots, std::uint32_t known) const {
    if (scope_depth_ > 0) return {};
    std::erase_if(slots, [&](std::uint32_t s) { return s >= known; });
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    return slots;
  }
  std::uint32_t add_constant(Constant c) { return pool_.add(std::move(c)); }
  std::uint32_t none_constant() { return add_constant(V::nil()); }
  void load_none() { emit(Op::LoadConst, none_constant()); }

  void load_name(std::string_view text) {
    if (auto s = find_local(text)) {
      emit(Op::LoadLocal, *s);
      return;
    }
    emit(Op::LoadScope, scope_name(text));
    if (record_scope_reads_) scope_reads_.emplace(text);
  }

  void store_name(std::string_view text) {
    std::optional<std::uint32_t> found = find_local(text);
    if (found && *found < nargs_) {
      emit(Op::StoreLocal, *found);
      return;
    }
    if (scope_depth_ > 0) {
      // A variable of an enclosing unit, or a name read before it is stored:
      // the store decides when it runs whether a variable outside has the
      // name; the slot holds the value only when none does.
      if (scope_reads_.contains(text)) {
        local_slot(text);
        emit(Op::StoreScope, scope_name(text));
      } else {
        emit(Op::StoreLocal, found ? *found : local_slot(text));
      }
      return;
    }
    std::uint32_t s = found ? *found : local_slot(text);
    if (defer_scope_stores_) {
      emit(Op::StoreLocal, s);
      if (deferred_stores_.slots.insert(s).second) deferred_stores_.list.emplace_back(std::string(text), s);
      return;
    }
    emit(Op::DupTop);
    emit(Op::StoreLocal, s);
    emit(Op::StoreScope, scope_name(text));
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
    if (!r) [[unlikely]] V::place_error(r.error(), n);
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
  static bool leaves_nothing(Node s) {
    return V::is_op(s, IROpCode::SetAttr) || V::is_op(s, IROpCode::SetItem);
  }

  // ---- operations ------------------------------------------------------------------
  Status compile_op(IROpCode code, Args args, const Kw* kwargs, bool tail) {
    using enum IROpCode;
    const std::size_t n = V::size(args);
    if (auto op = operator_instruction(code)) {
      if (bytecode::info(*op).op_class != bytecode::OpClass::Unary) return compile_binary(*op, args);
      if (n == 0) return V::fail(CompileErrorKind::ValueError, "Unary op requires 1 arg");
      OMBREL_TRY(compile(V::at(args, 0)));
      emit(*op);
      return {};
    }
    switch (code) {
      case And:
        return compile_short_circuit(args, Op::JumpIfFalseOrPop, true, "And");
      case Or:
        return compile_short_circuit(args, Op::JumpIfTrueOrPop, true, "Or");
      case NullCoalesce:
        return compile_short_circuit(args, Op::JumpIfNotNoneOrPop, false, "NullCoalesce");
      case GetAttr: {
        OMBREL_TRY(arity("getattr", 2, n));
        OMBREL_TRY(compile(V::at(args, 0)));
        auto name = V::node_text(V::at(args, 1));
        if (!name) return std::unexpected(std::move(name.error()));
        emit(Op::GetAttr, intern_name(*name));
        return {};
      }
      case SetAttr: {
        OMBREL_TRY(arity("setattr", 3, n));
        OMBREL_TRY(compile(V::at(args, 0)));
        OMBREL_TRY(compile(V::at(args, 2)));
        auto name = V::node_text(V::at(args, 1));
        if (!name) return std::unexpected(std::move(name.error()));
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
      case Broadcast:
        return compile_broadcast_op(args);
      case NdRecursion:
        return compile_nd(args, Op::NdRecursion);
      case NdMap:
        return compile_nd(args, Op::NdMap);
      case NdEmptyTopos:
        emit(Op::NdEmptyTopos);
        return {};
      case Nop:
        emit(Op::Nop);
        return {};
      case Breakpoint:
        emit(Op::Breakpoint);
        load_none();
        return {};
      case Push:
        if (n > 0) OMBREL_TRY(compile(V::at(args, 0)));
        return {};
      case Pop:
        emit(Op::PopTop);
        return {};
      case ExcInfo:
        emit(Op::LoadException, 1);
        return {};
      case Pragma:
        load_none();
        return {};
      case TypeOf:
        if (n > 0) OMBREL_TRY(compile(V::at(args, 0)));
        emit(Op::TypeOf);
        return {};
      case Globals:
        emit(Op::Globals);
        return {};
      case Locals:
        emit(Op::Locals);
        return {};
      case Slice:
        return compile_build(args, Op::BuildSlice);
      case ListLiteral:
        return compile_build(args, Op::BuildList);
      case TupleLiteral:
        return compile_build(args, Op::BuildTuple);
      case SetLiteral:
        return compile_build(args, Op::BuildSet);
      case DictLiteral:
        return compile_dict_literal(args);
      case Fstring:
        return compile_fstring(args);
      case PushPeek:
        return V::refuse_opcode(code);
      case OpIf:
        return compile_if(args);
      case OpWhile:
        return compile_while(args);
      case OpFor:
        return compile_for(args);
      case OpMatch:
        return compile_match(args);
      case OpBlock:
        return compile_block(args);
      case OpReturn:
        return compile_return(args);
      case OpBreak:
        return compile_exit(true);
      case OpContinue:
        return compile_exit(false);
      case OpTry:
        return compile_try(args);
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
      case OpLambda:
        return compile_lambda(args);
      case FnDef:
        return compile_fn_def(args);
      case SetLocals:
        return compile_set_locals(args, kwargs);
      case OpStruct:
        return compile_struct_def(args);
      case TraitDef:
        return compile_trait_def(args);
      case EnumDef:
        return compile_enum_def(args);
      case UnionDef:
        return compile_union_def(args);
      default:  // the operators, above
        break;
    }
    return V::refuse_opcode(code);
  }

  Status arity(std::string_view what, std::size_t need, std::size_t got) {
    if (got >= need) return {};
    return V::fail(CompileErrorKind::SyntaxError,
                   fmt::format("{} requires {} args, got {}", what, need, got));
  }

  // ---- operators (binary, unary, short circuit) -------------------------------------
  // The two operands: the first two arguments, or the first two elements of
  // a single list or tuple argument.
  std::expected<std::pair<Node, Node>, Error> operands(Args args, std::string_view arity_message,
                                                       std::string_view shape_message) {
    std::size_t n = V::size(args);
    if (n >= 2) return std::pair{V::at(args, 0), V::at(args, 1)};
    if (n == 0) return V::fail(CompileErrorKind::ValueError, std::string(arity_message));
    if constexpr (V::kIndexedEntries) {
      // A list or tuple whose first two items are taken by index: a shorter
      // one fails in the taking.
      Node pair = V::at(args, 0);
      if (!V::is_list_or_tuple(pair)) return V::fail(CompileErrorKind::ValueError, std::string(shape_message));
      auto left = V::item(pair, 0);
      if (!left) return std::unexpected(std::move(left.error()));
      auto right = V::item(pair, 1);
      if (!right) return std::unexpected(std::move(right.error()));
      return std::pair{std::move(*left), std::move(*right)};
    } else {
      auto seq = V::sequence(V::at(args, 0));
      if (!seq || V::size(*seq) < 2) return V::fail(CompileErrorKind::ValueError, std::string(shape_message));
      return std::pair{V::at(*seq, 0), V::at(*seq, 1)};
    }
  }

  Status compile_binary(Op op, Args args) {
    auto ops = operands(args, "Binary op requires 2 args", "Invalid binary args");
    if (!ops) return std::unexpected(std::move(ops.error()));
    OMBREL_TRY(compile(ops->first));
    OMBREL_TRY(compile(ops->second));
    emit(op);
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
      if constexpr (V::kIndexedEntries) {
        // Key and value are items 0 and 1 of any indexable entry.
        for (std::size_t k = 0; k < 2; ++k) {
          auto part = V::item(V::at(args, i), k);
          if (!part) return std::unexpected(std::move(part.error()));
          OMBREL_TRY(compile(*part));
        }
        continue;
      }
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
      auto tuple = V::formatted_part(part);
      if (!tuple) continue;
      // (expression, conversion, spec); the pure compiler takes a missing
      // spec as none, the unified one takes every item by index.
      std::optional<Node> expression, conversion_item, spec_item;
      if constexpr (V::kIndexedEntries) {
        for (std::size_t k : {std::size_t{1}, std::size_t{0}}) {
          auto item = V::item(part, k);
          if (!item) return std::unexpected(std::move(item.error()));
          (k == 0 ? expression : conversion_item) = std::move(*item);
        }
      } else {
        if (V::size(*tuple) < 2)
          return V::fail(CompileErrorKind::SyntaxError, "f-string formatted part requires 2 elements");
        expression = V::at(*tuple, 0);
        conversion_item = V::at(*tuple, 1);
      }
      // The conversion codes are 0 (none), 1 (str), 2 (repr) and 3 (ascii);
      // any other would land in the bit that flags a format string, or past the field.
      std::int64_t code = V::int_literal(*conversion_item).value_or(0);
      if (code < 0 || code > 3)
        return V::fail(CompileErrorKind::ValueError,
                       fmt::format("invalid f-string conversion code: {}", code));
      auto conversion = bytecode::Conversion(code);
      OMBREL_TRY(compile(*expression));
      if constexpr (V::kIndexedEntries) {
        auto item = V::item(part, 2);
        if (!item) return std::unexpected(std::move(item.error()));
        spec_item = std::move(*item);
      } else if (V::size(*tuple) > 2) {
        spec_item = V::at(*tuple, 2);
      }
      bool has_spec = false;
      if (spec_item && !V::is_none(*spec_item)) {
        std::optional<std::string> spec;
        if constexpr (V::kIndexedEntries) {
          auto t = V::node_text(*spec_item);
          if (!t) return std::unexpected(std::move(t.error()));
          spec = std::move(*t);
        } else {
          auto t = V::string_literal(*spec_item);
          if (!t)
            return V::fail(CompileErrorKind::SyntaxError, "f-string format spec must be a string literal");
          spec = std::string(*t);
        }
        emit(Op::LoadConst, add_constant(V::string(*spec)));
        has_spec = true;
      }
      emit(Op::FormatValue, bytecode::pack_format_value(has_spec, conversion));
      ++parts;
    }
    if (parts == 0)
      emit(Op::LoadConst, add_constant(V::string("")));
    else if (parts >= 2)
      emit(Op::BuildString, parts);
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
    emit(Op::Broadcast,
         (filter ? bytecode::BROADCAST_FILTER : 0) | (operand ? bytecode::BROADCAST_HAS_OPERAND : 0));
    return {};
  }

  // A broadcast node: target, operator (or the function of an ND operator),
  // optional operand.
  Status compile_broadcast_parts(std::optional<Node> target, Node op, std::optional<Node> operand,
                                 bool filter) {
    // Without a target the instruction would pop a value nobody pushed.
    if (!target) return V::fail(CompileErrorKind::SyntaxError, "broadcast requires 1 args, got 0");
    OMBREL_TRY(compile(*target));
    std::uint32_t flags = filter ? bytecode::BROADCAST_FILTER : 0;
    bool recursion = V::is_op(op, IROpCode::NdRecursion);
    if (recursion || V::is_op(op, IROpCode::NdMap)) {
      std::optional<Node> fn;
      if constexpr (V::kIndexedEntries) {
        auto first = V::item(op, 0);
        if (!first) return std::unexpected(std::move(first.error()));
        fn = std::move(*first);
      } else {
        Args fn_args = V::op_args(op);
        if (V::size(fn_args) == 0)
          return V::fail(CompileErrorKind::SyntaxError,
                         fmt::format("{} requires 1 args, got 0", recursion ? "nd_recursion" : "nd_map"));
        fn = V::at(fn_args, 0);
      }
      OMBREL_TRY(compile(*fn));
      emit(Op::Broadcast,
           flags | (recursion ? bytecode::BROADCAST_ND_RECURSION : bytecode::BROADCAST_ND_MAP));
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
    auto name = V::literal_name(V::at(a, 1));
    if (!name) return std::nullopt;
    return std::pair{V::at(a, 0), std::string(*name)};
  }

  // ---- control flow ------------------------------------------------------------------
  Status compile_branch_value(Node body);

  Status compile_if(Args args);

  // Statements whose values are not kept (loop bodies).
  Status compile_loop_body(Node body);

  // Loop-local mode: a module-level loop works on local slots and writes
  // them back at iteration ends and exits. Not inside a try: an exception
  // leaving the loop would skip the write-back that a handler relies on.
  bool loop_local_mode(Node body) const;

  // The names stored only in their slots while loop-local, in order of the
  // first store.
  struct DeferredStores {
    std::vector<std::pair<std::string, std::uint32_t>> list;
    std::unordered_set<std::uint32_t> slots;
  };
  struct LoopModeSave {
    bool defer;
    DeferredStores stores;
  };
  LoopModeSave enter_loop_mode(bool mode);
  void leave_loop_mode(LoopModeSave saved);
  void emit_loop_sync();

  LoopContext new_loop(std::optional<std::uint32_t> continue_target, std::int32_t break_depth,
                       std::int32_t continue_depth);

  Status compile_while(Args args);

  Status compile_block(Args stmts);
  std::uint32_t loop_block_arg() const;

  Status compile_return(Args args);

  // Runs the finally bodies of the try statements from `try_stack_[from]`
  // outwards-in (innermost first), popping their handlers, and closes the
  // run-time blocks opened since `block_base` when `pop_blocks` is set.
  Status emit_pending_finally(std::size_t from, std::size_t block_base, bool pop_blocks);
  void close_blocks_down_to(std::size_t count);

  // break (`is_break`) and continue: pop what the loop body pushed, leave
  // the handlers and blocks opened inside the innermost loop (running their
  // finally bodies), write loop-local stores back, and jump.
  Status compile_exit(bool is_break);

  // ---- for loops -----------------------------------------------------------------------
  struct RangeLoop {
    std::vector<Node> bounds;  // start (absent: 0), stop
    bool implicit_start = false;
    std::int64_t step = 1;
  };

  std::optional<RangeLoop> range_loop(Node iterable);

  // Keeps an existing loop variable's value; nested loops over one variable
  // each get their own save slot.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> save_loop_variable(std::string_view name);
  void restore_loop_variable(std::optional<std::pair<std::uint32_t, std::uint32_t>> saved);

  Status compile_for(Args args);

  struct Mark {
    std::size_t code;
    std::int32_t depth;
    std::size_t blocks;
    std::size_t loops;
    LoopModeSave mode;
    std::unordered_set<std::uint32_t> saves;
  };
  Mark mark_state();
  void rollback(Mark& m);

  Status compile_counted_for(std::string name, const RangeLoop& range, Node body);
  void count_in_variable_unless_written(std::string_view name, std::uint32_t var, std::uint32_t counter,
                                        std::uint32_t start, std::uint32_t head, std::uint32_t end);

  Status compile_iterator_for(Node target, Node iterable, Node body, std::optional<std::string_view> name);

  // A loop target is a name or a tuple of targets; anything else would leave
  // the item on the stack.
  Status check_for_target(Node target, unsigned depth = 0);

  Status compile_for_target(Node target, unsigned depth = 0);

  // ---- functions -----------------------------------------------------------------------
  struct Params {
    std::vector<std::string> names;
    std::vector<Constant> defaults;
    std::int32_t vararg = -1;
    // Defaults that are expressions: the parameter's index and the node,
    // evaluated by the body each call that leaves the parameter None.
    std::vector<std::pair<std::size_t, Node>> computed;
  };

  std::expected<Params, Error> analyze_params(Node list);

  // Compiles `body` as a unit of its own and returns the constant that
  // holds it.
  std::expected<Constant, Error> compile_function_body(Params params, Node body, std::string name);

  Status compile_fn_def(Args args);

  Status compile_lambda(Args args);

  // ---- assignment -------------------------------------------------------------------
  // Targets nested past the budget contribute nothing (the pattern path
  // refuses them).
  void collect_target_names(Node target, std::vector<std::string>& out, unsigned depth = 0);

  bool is_structured_element(Node e);

  Status compile_set_locals(Args all, const Kw* kwargs);

  void patch_lambda_closures(const std::string& name);

  Status compile_pattern_assignment(Node target, Node value, bool keep);

  // ---- match ----------------------------------------------------------------------------
  Status compile_match(Args args);

  // ---- try ---------------------------------------------------------------------------------
  Status compile_try(Args args);

  // ---- type definitions ------------------------------------------------------------------
  // A definition leaves None, like every other expression: MakeStruct,
  // MakeTrait and MakeEnum push nothing themselves.
  void emit_definition(Op op, Constant descriptor, std::uint32_t defaults);

  std::expected<std::vector<std::string>, Error> text_items(Node n, bool keep_others);
  Constant string_tuple(const std::vector<std::string>& names);

  std::expected<Constant, Error> methods_list(Node n);

  // The fields of a struct or trait declaration, each (name, has default)
  // appended to `fields`, and the defaults compiled in field order: their
  // count. The lowering gives (name, has default, default); a pair is
  // (name, has default) for a struct and, with `pair_holds_default`, the
  // hand-built (name, default or None) of a trait.
  std::expected<std::uint32_t, Error> compile_fields(Node list, bool pair_holds_default,
                                                     std::vector<Constant>& fields);

  Status compile_struct_def(Args args);

  Status compile_trait_def(Args args);

  Status compile_enum_def(Args args);

  Status compile_union_def(Args args);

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
  // The names of the types this unit defined so far: variables of its scope.
  TextSet defined_types_;
  // Per entry of `names_`: loaded or stored as a variable through the scope
  // (never set for attribute or method names); what a nested function may
  // share with this unit.
  std::vector<bool> scope_variable_;
  bool defer_scope_stores_ = false;
  std::vector<std::uint32_t>* slots_taken_ = nullptr;  // while set, each slot local_slot gives
  DeferredStores deferred_stores_;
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

#include "vm/src/compiler/emitter_control.hpp"
#include "vm/src/compiler/emitter_definitions.hpp"
