#include "tools/src/linter/semantic_merge.hpp"

#include <algorithm>

#include "core/src/lower/lower.hpp"
#include "core/src/semantic/analyzer.hpp"
#include "core/src/support/unicode_space.hpp"

namespace ombrel {

std::expected<std::vector<SemanticDiagnostic>, std::string> analyze_for_lint(TSNode root, std::string_view source) {
  LowerResult ir = transform_node(root, source);
  if (!ir) return std::unexpected(std::move(ir.error()));
  SemanticAnalyzer analyzer;
  // Whatever pragmas the program holds, no optimisation pass runs.
  analyzer.optimize_override = TriState::Off;
  auto analysis = analyzer.analyze(std::move(*ir));
  if (!analysis) return std::unexpected(std::move(analysis.error()));
  return std::move(analysis->diagnostics);
}

CharPosition char_position(std::string_view source, std::uint64_t byte) {
  CharPosition pos;
  for (std::size_t i = 0, len = 0; i < source.size() && i < byte; i += len) {
    char32_t c = decode_utf8_at(source, i, len);
    if (c == '\n') {
      ++pos.line;
      pos.column = 1;
    } else {
      ++pos.column;
    }
  }
  return pos;
}

void merge_findings(std::string_view source, const std::vector<std::string_view>& lines, const NoqaMap& noqa,
                    const std::vector<SemanticDiagnostic>& findings, std::vector<LintDiagnostic>& diagnostics) {
  std::erase_if(diagnostics, [](const LintDiagnostic& d) { return d.code == "I103"; });
  for (const SemanticDiagnostic& f : findings) {
    CharPosition start = char_position(source, f.start_byte);
    if (noqa_silences(noqa, start.line, f.code)) continue;
    CharPosition end = char_position(source, f.end_byte);
    LintDiagnostic d;
    d.code = f.code;
    d.message = f.message;
    d.severity = (f.severity & 1) ? Severity::Hint : Severity::Warning;
    d.line = start.line;
    d.column = start.column;
    d.end_line = end.line;
    d.end_column = end.column;
    d.source_line = source_line_at(lines, start.line);
    diagnostics.push_back(std::move(d));
  }
  sort_diagnostics(diagnostics);
}

void merge_semantic_diagnostics(std::string_view source, const TSTree* tree,
                                const std::vector<std::string_view>& lines, const NoqaMap& noqa,
                                std::vector<LintDiagnostic>& diagnostics) {
  if (!tree) return;
  TSNode root = ts_tree_root_node(tree);
  if (ts_node_has_error(root)) return;
  auto findings = analyze_for_lint(root, source);
  if (!findings) return;
  merge_findings(source, lines, noqa, *findings, diagnostics);
}

}  // namespace ombrel
