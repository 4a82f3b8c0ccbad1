/*
 * Runs the semantic analyzer over a lowered syntax tree and turns its findings into lint
 * diagnostics. The analysis is done either on a whole tree at once or part by part through
 * RunAnalysis, which gathers the findings until they are taken. merge_findings then converts byte
 * offsets to lines and columns, drops silenced findings and sorts the combined list.
 */
#include "tools/src/linter/semantic_merge.hpp"

#include <algorithm>
#include <iterator>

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

RunAnalysis::RunAnalysis() {
  // The override and begin_parts come before any call of add, which hands its parts to this same
  // analyzer.
  analyzer_.optimize_override = TriState::Off;
  analyzer_.begin_parts();
}

void RunAnalysis::add(TSNode root, std::string_view source) {
  // The first error is kept and later parts are skipped, as a partial result is never returned.
  if (error_) return;
  LowerResult ir = transform_node(root, source);
  if (!ir) {
    error_ = std::move(ir.error());
    return;
  }
  auto found = analyzer_.findings_of_part(*ir);
  if (!found) {
    error_ = std::move(found.error());
    return;
  }
  found_.insert(found_.end(), std::make_move_iterator(found->begin()), std::make_move_iterator(found->end()));
}

// Moves the result or the error out, so it is meant to be called once, after the last add.
std::expected<std::vector<SemanticDiagnostic>, std::string> RunAnalysis::take() {
  if (error_) return std::unexpected(std::move(*error_));
  return std::move(found_);
}


void merge_findings(std::string_view source, const SourceLines& lines, const NoqaMap& noqa,
                    const std::vector<SemanticDiagnostic>& findings, std::vector<LintDiagnostic>& diagnostics) {
  std::erase_if(diagnostics, [](const LintDiagnostic& d) { return d.code == "I103"; });
  // Every offset is placed in one sweep over the text in offset order, not
  // counted from the start once for each finding.
  std::vector<std::pair<std::uint64_t, std::size_t>> offsets;
  offsets.reserve(findings.size() * 2);
  for (std::size_t i = 0; i < findings.size(); ++i) {
    // Slot 2i is the start of finding i and slot 2i + 1 its end, so positions find their way back
    // after sorting.
    offsets.emplace_back(findings[i].start_byte, 2 * i);
    offsets.emplace_back(findings[i].end_byte, 2 * i + 1);
  }
  std::sort(offsets.begin(), offsets.end());
  std::vector<CharPosition> placed(offsets.size());
  {
    CharPosition pos;
    std::size_t i = 0, len = 0;
    for (const auto& [byte, slot] : offsets) {
      // Both i and pos carry over between offsets, which is why they must be sorted. In "ab\ncd",
      // byte 3 is column 1 of the second line and byte 4 column 2. A multi-byte character counts
      // as one column, and an offset past the end gets the final position.
      for (; i < source.size() && i < byte; i += len) {
        if (decode_utf8_at(source, i, len) == '\n') {
          ++pos.line;
          pos.column = 1;
        } else {
          ++pos.column;
        }
      }
      placed[slot] = pos;
    }
  }
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const SemanticDiagnostic& f = findings[i];
    CharPosition start = placed[2 * i], end = placed[2 * i + 1];
    // Only the line where a finding starts decides whether it is silenced.
    if (noqa_silences(noqa, start.line, f.code)) continue;
    LintDiagnostic d;
    d.code = f.code;
    d.message = f.message;
    d.severity = (f.severity & 1) ? Severity::Hint : Severity::Warning;
    d.line = start.line;
    d.column = start.column;
    d.end_line = end.line;
    d.end_column = end.column;
    d.source_line = lines.at(start.line);
    diagnostics.push_back(std::move(d));
  }
  sort_diagnostics(diagnostics);
}

void merge_semantic_diagnostics(std::string_view source, const TSTree* tree,
                                const SourceLines& lines, const NoqaMap& noqa,
                                std::vector<LintDiagnostic>& diagnostics) {
  if (!tree) return;
  TSNode root = ts_tree_root_node(tree);
  if (ts_node_has_error(root)) return;
  auto findings = analyze_for_lint(root, source);
  // On any early return the diagnostics stay untouched, their I103 entries included.
  if (!findings) return;
  merge_findings(source, lines, noqa, *findings, diagnostics);
}

}  // namespace ombrel
