#pragma once
// "# noqa" comments: which findings a source line silences.
#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/src/linter/diagnostic.hpp"

namespace ombrel {

// Line (1-based) to the codes silenced there; no list silences every code.
using NoqaMap = std::unordered_map<std::uint64_t, std::optional<std::vector<std::string>>>;

// The directive of one comment text: nothing when it is none; an empty
// optional inside when it silences every code.
std::optional<std::optional<std::vector<std::string>>> parse_noqa_directive(std::string_view comment);

// Whether the map silences a finding of `code` starting on `line`.
bool noqa_silences(const NoqaMap& map, std::uint64_t line, std::string_view code);

// Drops the silenced diagnostics, keeping the order of the others.
void filter_noqa(std::vector<LintDiagnostic>& diagnostics, const NoqaMap& map);

}  // namespace ombrel
