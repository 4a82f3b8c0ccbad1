#pragma once
// The linter driver: parse once, run the checks the settings switch on in
// their fixed order, drop what noqa comments silence, sort by position.
#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <optional>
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

// A source longer than this is parsed and checked a run of top-level
// statements of about this size at a time, with the same findings.
inline constexpr std::size_t kLintRunBytes = std::size_t{16} << 10;

struct LintOptions {
  // Whether the semantic analyzer's findings replace the tree rule's I103
  // findings (merge_semantic_diagnostics) when the semantic checks are on,
  // as lint_code reports them.
  bool analysis = false;
  std::size_t run_bytes = kLintRunBytes;
};

// One lint run.
struct LintRun {
  SourceLines lines;
  std::vector<LintDiagnostic> diagnostics;
  NoqaMap noqa;  // the directives of the source, when the run read them
  std::size_t runs = 0;  // the runs of statements parsed one at a time; 0 for the whole tree
};

// The whole tree is held only for a source with a syntax error and for the
// control-flow checks (check_ir), which read module-level flow.
LintRun lint_run(std::string_view source, const LintConfig& config, const LintOptions& options = {});

// The sorted findings of a source; never fails.
std::vector<LintDiagnostic> lint_source(std::string_view source, const LintConfig& config,
                                        const LintOptions& options = {});

struct LinePosition {
  std::uint64_t line = 1;
  std::uint64_t column = 1;
};

// The position (columns in bytes) of the byte of `source` that a syntax
// error names; the start for an error that names none.
LinePosition syntax_error_position(std::string_view source, std::optional<std::size_t> offset);

// W100, W101 and W102 from the source and its formatted text (none when
// formatting failed, which leaves only the trailing white space check).
void check_style(const SourceLines& lines, std::string_view source,
                 const std::string* formatted, std::vector<LintDiagnostic>& out);

}  // namespace ombrel
