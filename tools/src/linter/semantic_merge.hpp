#pragma once
// The semantic analyzer's findings added to a lint run's list.
#include <tree_sitter/api.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/semantic/analyzer.hpp"
#include "core/src/semantic/diagnostic.hpp"
#include "tools/src/linter/diagnostic.hpp"
#include "tools/src/linter/noqa.hpp"

namespace ombrel {

// The findings of the analyzer over the program of an error-free tree
// (optimisations off), or the error text of the lowering or the analysis.
std::expected<std::vector<SemanticDiagnostic>, std::string> analyze_for_lint(TSNode root, std::string_view source);

// The analyzer's findings over a program given a run of its top-level
// statements at a time, in order: the findings analyze_for_lint gives the
// whole program, with only one run's tree and IR held at a time.
class RunAnalysis {
 public:
  RunAnalysis();
  // Lowers and analyses the statements under `root`, the root of one run's
  // tree; after a failure the later runs are not looked at.
  void add(TSNode root, std::string_view source);
  // The findings so far, or the error of the first lowering or analysis
  // that failed.
  std::expected<std::vector<SemanticDiagnostic>, std::string> take();

 private:
  SemanticAnalyzer analyzer_;
  std::vector<SemanticDiagnostic> found_;
  std::optional<std::string> error_;
};

// 1-based line and character column of a byte offset.
struct CharPosition {
  std::uint64_t line = 1;
  std::uint64_t column = 1;
};

// Replaces the list's I103 findings with the analyzer's, dropping those the
// noqa map silences, and sorts again.
void merge_findings(std::string_view source, const SourceLines& lines, const NoqaMap& noqa,
                    const std::vector<SemanticDiagnostic>& findings, std::vector<LintDiagnostic>& diagnostics);

// The whole merge for a tree parsed from `source` (null when there is none):
// gives up, leaving the list unchanged, when the tree holds a syntax error or
// lowering or analysis fails.
void merge_semantic_diagnostics(std::string_view source, const TSTree* tree,
                                const SourceLines& lines, const NoqaMap& noqa,
                                std::vector<LintDiagnostic>& diagnostics);

}  // namespace ombrel
