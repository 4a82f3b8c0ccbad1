/*
 * Takes an IR tree through one fixed sequence: read the switches, rewrite the tree as they allow,
 * refuse bad opcodes, then walk what is left for match findings. The public entry points put this
 * work on a stack with enough room, since both the tree operations and the walks recurse. The
 * checking walk shares `tables_` and `findings_` with its callers: the first holds what earlier
 * statements taught it, the second gathers results until a caller moves them out. A whole-tree run
 * clears both itself, while analysis by parts relies on `begin_parts` coming first and keeps
 * `tables_` between parts.
 */
#include "core/src/semantic/analyzer.hpp"

#include <fmt/format.h>

#include "core/src/semantic/passes/pass.hpp"
#include "core/src/semantic/pragma_check.hpp"
#include "core/src/semantic/tail_calls.hpp"
#include "core/src/support/unicode_case.hpp"
#include "core/src/support/stack.hpp"

namespace ombrel {

namespace {

// A run copies, compares and frees whole subtrees with the IR's own
// recursive operations; on a thread with less stack left than this the run
// moves to a fresh stack. The walks below also check at every level.
constexpr std::size_t kRunStackReserve = 2 * 1024 * 1024;
constexpr std::size_t kWalkStackReserve = 64 * 1024;

// Zero lies outside the valid range, which runs from 1 to `kIROpCodeCount` inclusive.
bool known_opcode(IROpCode op) {
  auto n = static_cast<unsigned>(op);
  return n >= 1 && n <= static_cast<unsigned>(kIROpCodeCount);
}

// The switches set by the top-level pragma statements: (optimise, tco).
std::pair<TriState, TriState> prescan_pragmas(const IR& tree) {
  TriState optimize = TriState::Unset, tco = TriState::Unset;
  auto scan = [&](const IR& statement) {
    const auto* op = statement.get_if<ir::Op>();
    if (!op || op->opcode != IROpCode::Pragma || op->args.size() < 2) return;
    const auto* directive = op->args[0].get_if<ir::String>();
    if (!directive) return;
    std::string word = unicode::to_lower(directive->value);
    if (word == "optimize") {
      const auto* level = op->args[1].get_if<ir::Int>();
      // The unsigned cast lets one comparison refuse negatives too: -1 becomes a huge number and
      // fails `<= 3`, while 0 gives Off and 1 to 3 give On.
      if (level && static_cast<std::uint64_t>(level->value) <= 3)
        optimize = level->value == 0 ? TriState::Off : TriState::On;
    } else if (word == "tco") {
      if (const auto* b = op->args[1].get_if<ir::Bool>()) tco = b->value ? TriState::On : TriState::Off;
    }
  };
  if (const auto* program = tree.get_if<ir::Program>()) {
    for (const IR& statement : program->items) scan(statement);
  } else {
    // A tree that is not a Program counts as a single top-level statement.
    scan(tree);
  }
  return {optimize, tco};
}

bool resolve(TriState override_value, TriState pragma, TriState default_value) {
  if (override_value != TriState::Unset) return override_value == TriState::On;
  if (pragma != TriState::Unset) return pragma == TriState::On;
  return default_value == TriState::On;
}

// Pre-order, stopping at the first error.
class OpcodeCheck {
 public:
  std::optional<std::string> error;

  void node(const IR& n) {
    // The loops below do not test for an error themselves; this guard turns their remaining calls
    // into no-ops, so the first error is the one kept.
    if (error) return;
    with_stack_reserve(kWalkStackReserve, [&] { visit(n); });
  }

 private:
  void all(const std::vector<IR>& items) {
    for (const IR& item : items) node(item);
  }
  void kwargs(const KwArgs& kw) {
    for (const auto& [_, value] : kw) node(value);
  }

  // Node kinds without a branch here end the descent.
  void visit(const IR& n) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, ir::Op>) {
            if (!known_opcode(x.opcode)) {
              std::string_view name = opcode_name(x.opcode);
              error = fmt::format("Unknown opcode: {}",
                                  name.empty() ? std::to_string(static_cast<unsigned>(x.opcode)) : name);
              return;
            }
            if (x.opcode == IROpCode::Pragma && x.args.size() >= 2) {
              error = check_pragma(x.args, x.start_byte);
              if (error) return;
            }
            all(x.args);
            kwargs(x.kwargs);
          } else if constexpr (std::is_same_v<T, ir::Call>) {
            node(*x.func);
            all(x.args);
            kwargs(x.kwargs);
          } else if constexpr (std::is_same_v<T, ir::List> || std::is_same_v<T, ir::Program> ||
                               std::is_same_v<T, ir::Tuple> || std::is_same_v<T, ir::Set> ||
                               std::is_same_v<T, ir::PatternOr> || std::is_same_v<T, ir::PatternTuple>) {
            all(x.items);
          } else if constexpr (std::is_same_v<T, ir::Dict>) {
            for (const auto& [k, v] : x.pairs) {
              node(k);
              node(v);
            }
          } else if constexpr (std::is_same_v<T, ir::PatternLiteral>) {
            node(*x.value);
          } else if constexpr (std::is_same_v<T, ir::Slice>) {
            node(*x.start);
            node(*x.stop);
            node(*x.step);
          } else if constexpr (std::is_same_v<T, ir::Broadcast>) {
            if (x.target) node(**x.target);
            node(*x.op);
            if (x.operand) node(**x.operand);
          }
        },
        n.node);
  }
};

}  // namespace

SemanticAnalyzer SemanticAnalyzer::with_optimizations() {
  SemanticAnalyzer a;
  a.optimize_default = TriState::On;
  return a;
}

std::expected<SemanticAnalysis, std::string> SemanticAnalyzer::analyze(const IR& ir) {
  std::optional<std::expected<SemanticAnalysis, std::string>> out;
  // The copy is made inside the callback because copying and freeing a deep tree recurse as well;
  // `tree` is also destroyed there, before the larger stack is left.
  with_stack_reserve(kRunStackReserve, [&] {
    IR tree = ir;
    out = run(tree);
  });
  return std::move(*out);
}

std::expected<SemanticAnalysis, std::string> SemanticAnalyzer::analyze(IR&& ir) {
  std::optional<std::expected<SemanticAnalysis, std::string>> out;
  with_stack_reserve(kRunStackReserve, [&] {
    // Moving into a local makes whatever remains of the tree be freed on the reserved stack. The
    // caller's tree is given up even when an error comes back.
    IR tree = std::move(ir);
    out = run(tree);
  });
  return std::move(*out);
}

std::expected<IR, std::string> SemanticAnalyzer::analyze_ir(const IR& ir) {
  auto result = analyze(ir);
  if (!result) return std::unexpected(std::move(result.error()));
  return std::move(result->ir);
}

std::expected<IR, std::string> SemanticAnalyzer::analyze_ir(IR&& ir) {
  auto result = analyze(std::move(ir));
  if (!result) return std::unexpected(std::move(result.error()));
  return std::move(result->ir);
}

std::expected<SemanticAnalysis, std::string> SemanticAnalyzer::run(IR& tree) {
  tables_.clear();
  findings_.clear();
  auto [pragma_optimize, pragma_tco] = prescan_pragmas(tree);
  if (resolve(tco_override, pragma_tco, tco_default)) mark_tail_calls(tree, false);
  if (resolve(optimize_override, pragma_optimize, optimize_default)) PassManager::standard().run(tree);
  // Checking after the passes covers the opcodes they produce too, and comes before the visitor so
  // that a refused tree leaves no findings or table entries.
  if (auto error = check_opcodes(tree)) return std::unexpected(std::move(*error));
  visit(tree);
  SemanticAnalysis result{std::move(tree), std::move(findings_)};
  findings_.clear();
  return result;
}

void SemanticAnalyzer::begin_parts() {
  tables_.clear();
  findings_.clear();
}

std::expected<std::vector<SemanticDiagnostic>, std::string> SemanticAnalyzer::findings_of_part(const IR& part) {
  std::optional<std::string> error;
  with_stack_reserve(kRunStackReserve, [&] {
    // A part that fails the check is never visited, so `tables_` still holds just what the earlier
    // parts taught.
    error = check_opcodes(part);
    if (!error) visit(part);
  });
  std::vector<SemanticDiagnostic> found = std::move(findings_);
  // A moved-from vector has no guaranteed contents; clearing it keeps this part's findings out of
  // the next part's.
  findings_.clear();
  if (error) return std::unexpected(std::move(*error));
  return found;
}

std::optional<std::string> SemanticAnalyzer::check_opcodes(const IR& ir) const {
  OpcodeCheck check;
  check.node(ir);
  return std::move(check.error);
}

void SemanticAnalyzer::visit(const IR& node) {
  with_stack_reserve(kWalkStackReserve, [&] {
    auto all = [&](const std::vector<IR>& items) {
      for (const IR& item : items) visit(item);
    };
    if (const auto* op = node.get_if<ir::Op>()) {
      visit_op(*op);
    } else if (const auto* l = node.get_if<ir::List>()) {
      all(l->items);
    } else if (const auto* p = node.get_if<ir::Program>()) {
      all(p->items);
    } else if (const auto* t = node.get_if<ir::Tuple>()) {
      all(t->items);
    } else if (const auto* s = node.get_if<ir::Set>()) {
      all(s->items);
    } else if (const auto* d = node.get_if<ir::Dict>()) {
      for (const auto& [k, v] : d->pairs) {
        visit(k);
        visit(v);
      }
    } else if (const auto* c = node.get_if<ir::Call>()) {
      visit(*c->func);
      all(c->args);
      for (const auto& [_, value] : c->kwargs) visit(value);
    }
  });
}

// What a conditional, loop or function records is forgotten after it.
void SemanticAnalyzer::visit_op(const ir::Op& op) {
  auto kwargs = [&] {
    for (const auto& [_, value] : op.kwargs) visit(value);
  };
  switch (op.opcode) {
    case IROpCode::OpIf:
    case IROpCode::OpWhile:
    case IROpCode::OpFor: {
      // Each argument starts from the same snapshot, so an assignment recorded in one branch is
      // not seen in the next.
      TypeTables saved = tables_;
      for (const IR& arg : op.args) {
        tables_ = saved;
        visit(arg);
      }
      kwargs();
      tables_ = std::move(saved);
      return;
    }
    case IROpCode::OpMatch:
      // The check runs before the arguments are visited, so it uses only what was known ahead of
      // the match, and an outer match's finding precedes those nested inside it.
      if (auto finding = tables_.check_match_exhaustiveness(op.args, op.start_byte, op.end_byte))
        findings_.push_back(std::move(*finding));
      for (const IR& arg : op.args) visit(arg);
      return;
    case IROpCode::OpLambda:
    case IROpCode::FnDef: {
      TypeTables saved = tables_;
      const std::vector<IR>* params = nullptr;
      if (!op.args.empty()) {
        if (const auto* l = op.args[0].get_if<ir::List>()) params = &l->items;
        if (const auto* t = op.args[0].get_if<ir::Tuple>()) params = &t->items;
      }
      // A parameter hides an outer variable of the same name, so its recorded knowledge is dropped
      // before the body is walked; other outer names stay visible. If `x` was recorded outside and
      // is also a parameter, the body starts with nothing known of `x`, and the restore afterwards
      // brings the outer entry back.
      if (params) {
        for (const IR& param : *params) {
          const auto* t = param.get_if<ir::Tuple>();
          if (t && !t->items.empty())
            if (const auto* name = t->items[0].get_if<ir::String>()) tables_.forget(name->value);
        }
      }
      for (const IR& arg : op.args) visit(arg);
      kwargs();
      tables_ = std::move(saved);
      return;
    }
    case IROpCode::SetLocals:
      // Recording comes first, so the assigned value is walked with the new entry already in
      // place.
      if (op.args.size() >= 2) tables_.record_assignment(op);
      for (const IR& arg : op.args) visit(arg);
      return;
    case IROpCode::EnumDef:
      tables_.record_enum(op);
      return;
    case IROpCode::UnionDef:
      tables_.record_union(op);
      return;
    default:
      // No snapshot is taken here, so what one argument records carries on to its later siblings
      // and to the statements after this one.
      for (const IR& arg : op.args) visit(arg);
      kwargs();
      return;
  }
}

}  // namespace ombrel
