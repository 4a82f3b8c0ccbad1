#pragma once
// The control-flow lint: possibly unassigned reads (W310), unreachable code
// (W311), dead stores (W312) and redundant branches (W313).
#include <tree_sitter/api.h>

#include <string_view>
#include <unordered_set>
#include <vector>

#include "tools/src/linter/block_graph.hpp"
#include "tools/src/linter/diagnostic.hpp"

namespace ombrel {

using CapturedNames = std::unordered_set<std::string_view>;

// The findings of the top level, then of each function in pre-order (W310,
// W311, W312 each), then the W313 findings in pre-order.
std::vector<LintDiagnostic> lint_control_flow(TSNode root, std::string_view source);

// W310 of one graph, then its W311, then its W312 (check_liveness). Raises an
// internal fault when a fixpoint does not settle within its cap.
void check_definite_assignment(const LintBlockGraph& graph, const SourceLines& lines,
                               const CapturedNames& captured, std::vector<LintDiagnostic>& out);
std::vector<LintDiagnostic> check_liveness(const LintBlockGraph& graph, const SourceLines& lines,
                                           const CapturedNames& captured);

}  // namespace ombrel
