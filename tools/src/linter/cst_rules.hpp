#pragma once
// The rules that read the shape of the parse tree alone: tail calls,
// redundant comparisons and assignments, dead branches, endless loops,
// nesting, function size and matches without a catch-all case.
#include <tree_sitter/api.h>

#include <string_view>
#include <vector>

#include "tools/src/linter/diagnostic.hpp"

namespace ombrel {

void check_rules(TSNode root, std::string_view source, const std::vector<std::string_view>& lines,
                 const LintConfig& config, std::vector<LintDiagnostic>& out);

}  // namespace ombrel
