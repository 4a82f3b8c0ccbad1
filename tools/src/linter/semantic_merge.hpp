#pragma once
// The semantic analyzer's findings added to a lint run's list.
#include <tree_sitter/api.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/semantic/diagnostic.hpp"
#include "tools/src/linter/diagnostic.hpp"
#include "tools/src/linter/noqa.hpp"

namespace ombrel {

// The findings of the analyzer over the program of an error-free tree
// (optimisations off), or the error text of the lowering or the analysis.
std::expected<std::vector<SemanticDiagnostic>, std::string> analyze_for_lint(TSNode root, std::string_view source);

// 1-based line and character column of a byte offset.
struct CharPosition {
  std::uint64_t line = 1;
  std::uint64_t column = 1;
};
CharPosition char_position(std::string_view source, std::uint64_t byte);

// Replaces the list's I103 findings with the analyzer's, dropping those the
// noqa map silences, and sorts again.
void merge_findings(std::string_view source, const std::vector<std::string_view>& lines, const NoqaMap& noqa,
                    const std::vector<SemanticDiagnostic>& findings, std::vector<LintDiagnostic>& diagnostics);

// The whole merge for a tree parsed from `source` (null when there is none):
// gives up, leaving the list unchanged, when the tree holds a syntax error or
// lowering or analysis fails.
void merge_semantic_diagnostics(std::string_view source, const TSTree* tree,
                                const std::vector<std::string_view>& lines, const NoqaMap& noqa,
                                std::vector<LintDiagnostic>& diagnostics);

}  // namespace ombrel
