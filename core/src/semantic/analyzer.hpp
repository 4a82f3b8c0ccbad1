// The semantic analyzer: the one step every IR tree passes between the
// lowering and the compilers. It decides its switches (caller's override,
// else the program's top-level pragmas, else the default), marks tail
// calls, runs the optimisation passes to a fixed point, checks opcodes and
// pragma statements, and reports non-exhaustive matches.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/src/ir/ir.hpp"
#include "core/src/semantic/diagnostic.hpp"
#include "core/src/semantic/exhaustiveness.hpp"

namespace ombrel {

// A switch as the pipeline hands it over: off, on, or unset (no override).
enum class TriState : std::uint8_t { Off = 0, On = 1, Unset = 2 };

inline constexpr TriState tri_state(std::optional<bool> v) {
  return v ? (*v ? TriState::On : TriState::Off) : TriState::Unset;
}

struct SemanticAnalysis {
  IR ir;
  std::vector<SemanticDiagnostic> diagnostics;
};

class SemanticAnalyzer {
 public:
  // Optimisation off by default, tail calls on, no overrides.
  SemanticAnalyzer() = default;
  // The same with optimisation on by default.
  static SemanticAnalyzer with_optimizations();

  TriState optimize_default = TriState::Off;
  TriState tco_default = TriState::On;
  TriState optimize_override = TriState::Unset;
  TriState tco_override = TriState::Unset;

  // Analyses a copy of `ir`; the rvalue form takes the tree over instead.
  // The rewritten tree and the findings in the order found, or the text of
  // the first opcode or pragma error (then no findings come back).
  std::expected<SemanticAnalysis, std::string> analyze(const IR& ir);
  std::expected<SemanticAnalysis, std::string> analyze(IR&& ir);
  // The same without the findings.
  std::expected<IR, std::string> analyze_ir(const IR& ir);
  std::expected<IR, std::string> analyze_ir(IR&& ir);

  // A program analysed a part at a time (runs of its top-level statements,
  // in order) for its findings alone: what the checking visitor learns
  // carries from one part to the next, so the findings of all parts are
  // those `analyze` gives the whole program with optimisation off. No tail
  // call is marked, which changes no finding. `begin_parts` starts a
  // program; each part gives its findings, or the text of its first opcode
  // or pragma error.
  void begin_parts();
  std::expected<std::vector<SemanticDiagnostic>, std::string> findings_of_part(const IR& part);

  // Pre-order check of every opcode and pragma statement; the first error.
  std::optional<std::string> check_opcodes(const IR& ir) const;

  // What the checking visitor learnt in the last run.
  const TypeTables& tables() const { return tables_; }

 private:
  std::expected<SemanticAnalysis, std::string> run(IR& tree);
  void visit(const IR& node);
  void visit_op(const ir::Op& op);

  TypeTables tables_;
  std::vector<SemanticDiagnostic> findings_;
};

}  // namespace ombrel
