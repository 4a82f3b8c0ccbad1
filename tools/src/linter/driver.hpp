#pragma once
// The linter driver: parse once, run the checks the settings switch on in
// their fixed order, drop what noqa comments silence, sort by position.
#include <tree_sitter/api.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/parser/grammar.hpp"
#include "tools/src/linter/diagnostic.hpp"
#include "tools/src/linter/noqa.hpp"

namespace ombrel {

// The parse tree of a source, or null when the grammar's ABI version is
// unusable or the parser gives no tree. Syntax errors are not checked.
TreePtr parse_source(std::string_view source);

// One lint run, with the tree it parsed so that later steps reuse it.
struct LintRun {
  TreePtr tree;
  std::vector<std::string_view> lines;
  std::vector<LintDiagnostic> diagnostics;
  NoqaMap noqa;  // the directives of the tree, when the run read them
};

LintRun lint_run(std::string_view source, const LintConfig& config);

// The sorted findings of a source; never fails.
std::vector<LintDiagnostic> lint_source(std::string_view source, const LintConfig& config);

struct LinePosition {
  std::uint64_t line = 1;
  std::uint64_t column = 1;
};

// The position a friendly syntax-error message names ("at line L, column C").
LinePosition syntax_error_position(std::string_view message);

// W100, W101 and W102 from the source and its formatted text (none when
// formatting failed, which leaves only the trailing white space check).
void check_style(const std::vector<std::string_view>& lines, std::string_view source,
                 const std::string* formatted, std::vector<LintDiagnostic>& out);

}  // namespace ombrel
