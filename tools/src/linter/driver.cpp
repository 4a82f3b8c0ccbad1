#include "tools/src/linter/driver.hpp"

#include <algorithm>
#include <iterator>

#include "core/src/parser/statement_runs.hpp"
#include "core/src/support/unicode_space.hpp"
#include "tools/src/errors/friendly_syntax_error.hpp"
#include "tools/src/linter/control_flow_lint.hpp"
#include "tools/src/linter/cst_rules.hpp"
#include "tools/src/linter/line_diff.hpp"
#include "tools/src/linter/noqa.hpp"
#include "tools/src/linter/scope_rules.hpp"
#include "tools/src/linter/semantic_merge.hpp"
#include "tools/src/linter/style_format.hpp"
#include "tools/src/linter/tree.hpp"
#include "tools/src/pretty/format.hpp"

namespace ombrel {

namespace {

constexpr std::uint32_t MIN_ABI = 13;
constexpr std::uint32_t MAX_ABI = 15;

bool usable_language() {
  std::uint32_t v = ts_language_abi_version(language());
  return v >= MIN_ABI && v <= MAX_ABI;
}

LintDiagnostic syntax_diagnostic(std::string message, std::uint64_t line, std::uint64_t column) {
  LintDiagnostic d = make_diagnostic(Lint::E100, line, column);
  d.message = std::move(message);
  return d;
}

}  // namespace

TreePtr parse_source(std::string_view source) {
  if (!usable_language()) return nullptr;
  auto parsed = parse_text(make_parser().get(), source, ParseScope::Whole);
  if (!parsed || parsed->partial) return nullptr;
  return std::move(parsed->tree);
}

LinePosition syntax_error_position(std::string_view source, std::optional<std::size_t> offset) {
  if (!offset) return {};
  TSPoint p = point_after(source, 0, *offset, TSPoint{0, 0});
  return {std::uint64_t(p.row) + 1, std::uint64_t(p.column) + 1};
}

void check_style(const SourceLines& lines, std::string_view source, const std::string* formatted,
                 std::vector<LintDiagnostic>& out) {
  if (formatted && *formatted != source) {
    std::vector<std::string_view> expected = split_source_lines(*formatted);
    // Each source line of a hunk is flagged and offered its formatted
    // partner; the last takes what remains of the hunk, and a hunk that
    // only adds lines is offered with the line after it. Lines only added
    // or only dropped at the end are left to the count below.
    auto joined = [&](std::size_t from, std::size_t to) {
      std::string text;
      for (std::size_t j = from; j < to; ++j) {
        if (j > from) text += '\n';
        text.append(expected[j]);
      }
      return text;
    };
    auto flag = [&](std::size_t i, std::optional<std::string> suggestion) {
      LintDiagnostic d = make_diagnostic(Lint::W100, i + 1, 1);
      d.source_line = lines.at(i + 1);
      d.suggestion = std::move(suggestion);
      out.push_back(std::move(d));
    };
    for (const LineHunk& h : diff_lines(lines.views(), expected)) {
      bool one_sided = h.a_begin == h.a_end || h.b_begin == h.b_end;
      if (one_sided && h.a_end == lines.size() && h.b_end == expected.size()) continue;
      if (h.a_begin == h.a_end) {
        flag(h.a_begin, joined(h.b_begin, h.b_end) + '\n' + std::string(lines[h.a_begin]));
        continue;
      }
      for (std::size_t i = h.a_begin; i < h.a_end; ++i) {
        std::size_t j = h.b_begin + (i - h.a_begin);
        if (j >= h.b_end) flag(i, std::nullopt);
        else if (i + 1 == h.a_end) flag(i, joined(j, h.b_end));
        else flag(i, std::string(expected[j]));
      }
    }
    if (lines.size() != expected.size())
      out.push_back(make_diagnostic(Lint::W102, lines.size(), 1, expected.size(), lines.size()));
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view trimmed = lines[i].substr(0, trimmed_end(lines[i]));
    if (trimmed.size() == lines[i].size()) continue;
    LintDiagnostic d = make_diagnostic(Lint::W101, i + 1, trimmed.size() + 1);
    d.source_line = lines.at(i + 1);
    d.suggestion = std::string(trimmed);
    out.push_back(std::move(d));
  }
}

namespace {

// The findings of the checks that read the tree, with the order of the
// whole-tree run: scope rules, unreachable code, tree rules.
void append_tree_findings(std::vector<LintDiagnostic>& out, std::vector<LintDiagnostic>& scopes,
                          TreePassResults& walked) {
  for (auto* found : {&scopes, &walked.unreachable, &walked.rules})
    out.insert(out.end(), std::make_move_iterator(found->begin()), std::make_move_iterator(found->end()));
}

// The lint of a large error-free source a run of top-level statements at a
// time: each run's tree is checked and freed before the next is parsed, and
// what the whole-file rules need of the runs before (the global scope, the
// analyzer's tables, the noqa directives) is all that is kept.
class RunLinter {
 public:
  RunLinter(std::string_view source, const LintConfig& config, const LintOptions& options, LintRun& run)
      : source_(source),
        config_(config),
        run_(run),
        walker_(source, run.lines, config,
                {.unreachable = config.check_semantic, .rules = config.check_semantic, .noqa = true}),
        scopes_(ScopeStack::with_global_scope(config.check_names)) {
    if (config.check_semantic && options.analysis) analysis_.emplace();
  }

  void add(TSNode root) {
    ++run_.runs;
    walker_.walk(root);
    if (config_.check_semantic) check_scopes(root, source_, scopes_, scope_found_, run_.lines);
    if (analysis_) analysis_->add(root, source_);
  }

  // The findings, with the style check against `formatted` (formatted here
  // when none is given).
  void finish(const std::string* formatted) {
    scopes_ = ScopeStack{};
    auto& out = run_.diagnostics;
    if (config_.check_style) {
      std::optional<std::string> small;
      if (!formatted) {
        small = format_for_style(source_, std::nullopt);
        if (small) formatted = &*small;
      }
      check_style(run_.lines, source_, formatted, out);
    }
    TreePassResults walked = walker_.finish();
    if (config_.check_semantic) append_tree_findings(out, scope_found_, walked);
    filter_noqa(out, walked.noqa);
    run_.noqa = std::move(walked.noqa);
    sort_diagnostics(out);
    if (analysis_)
      if (auto findings = analysis_->take()) merge_findings(source_, run_.lines, run_.noqa, *findings, out);
  }

 private:
  std::string_view source_;
  const LintConfig& config_;
  LintRun& run_;
  TreePassWalker walker_;
  ScopeStack scopes_;
  std::vector<LintDiagnostic> scope_found_;
  std::optional<RunAnalysis> analysis_;
};

// Parses and lints the source in runs; false when a run does not parse
// without error (the whole tree then decides).
bool lint_in_runs(std::string_view source, const LintConfig& config, const LintOptions& options,
                  const std::string* formatted, LintRun& run) {
  RunLinter linter(source, config, options, run);
  ParserPtr parser = make_parser();
  bool ok = parse_statement_runs(parser.get(), source, options.run_bytes, [&](TSNode root) {
    linter.add(root);
    return true;
  });
  if (ok) linter.finish(formatted);
  return ok;
}

}  // namespace

LintRun lint_run(std::string_view source, const LintConfig& config, const LintOptions& options) {
  LintRun run;
  run.lines = SourceLines(split_source_lines(source));
  auto& out = run.diagnostics;
  const bool in_runs = usable_language() && !config.check_ir && source.size() > options.run_bytes;
  std::optional<std::string> formatted;
  if (config.check_style) {
    // The style check formats a large source in runs; when they are the
    // lint's runs too, each run's tree serves both.
    if (in_runs && options.run_bytes == pretty::kFormatRunBytes) {
      RunLinter linter(source, config, options, run);
      formatted = format_for_style_before_parse(source, [&](TSNode root) { linter.add(root); });
      if (formatted) {
        linter.finish(&*formatted);
        return run;
      }
    } else {
      formatted = format_for_style_before_parse(source);
    }
    out.clear();
    run.runs = 0;
  }
  // The formatter splits a large source at the same places: where its runs
  // failed, so would these.
  bool style_split_failed = config.check_style && !formatted && source.size() > pretty::kFormatRunBytes;
  if (in_runs && !style_split_failed) {
    if (lint_in_runs(source, config, options, formatted ? &*formatted : nullptr, run)) return run;
    out.clear();
    run.runs = 0;
  }
  TreePtr tree;
  if (config.check_syntax) {
    if (!usable_language()) {
      out.push_back(syntax_diagnostic(fmt::format("Incompatible language version {}. Expected minimum {}, maximum {}",
                                                  ts_language_abi_version(language()), MIN_ABI, MAX_ABI),
                                      1, 1));
      return run;
    }
    auto parsed = parse_text(make_parser().get(), source);
    if (!parsed) {
      LinePosition pos = syntax_error_position(source, parsed.error().offset);
      LintDiagnostic d = syntax_diagnostic(std::move(parsed.error().message), pos.line, pos.column);
      d.source_line = run.lines.at(pos.line);
      out.push_back(std::move(d));
      return run;
    }
    // A tree without errors needs no search for the first one.
    TSNode checked = ts_tree_root_node(parsed->tree.get());
    if (auto problem = ts_node_has_error(checked) ? first_syntax_problem(*parsed, source) : std::nullopt) {
      LinePosition pos = syntax_error_position(source, problem->start_byte);
      LintDiagnostic d = syntax_diagnostic(std::move(problem->message), pos.line, pos.column);
      d.source_line = run.lines.at(pos.line);
      out.push_back(std::move(d));
      return run;
    }
    tree = std::move(parsed->tree);
  } else {
    tree = parse_source(source);
  }
  std::optional<TSNode> root;
  if (tree) root = ts_tree_root_node(tree.get());

  if (config.check_style) {
    if (!formatted) formatted = format_for_style(source, root);
    check_style(run.lines, source, formatted ? &*formatted : nullptr, out);
    formatted.reset();
  }
  if (!root) {
    sort_diagnostics(out);
    return run;
  }
  // Unreachable code, the CST rules and the noqa directives share one walk;
  // their findings are appended in the order of the checks.
  TreePassResults walked;
  run_tree_passes(*root, source, run.lines, config,
                  {.unreachable = config.check_semantic, .rules = config.check_semantic, .noqa = true}, walked);
  if (config.check_semantic) {
    ScopeStack scopes = ScopeStack::with_global_scope(config.check_names);
    std::vector<LintDiagnostic> scope_found;
    check_scopes(*root, source, scopes, scope_found, run.lines);
    append_tree_findings(out, scope_found, walked);
  }
  if (config.check_ir) {
    std::vector<LintDiagnostic> flow = lint_control_flow(*root, source);
    out.insert(out.end(), std::make_move_iterator(flow.begin()), std::make_move_iterator(flow.end()));
  }
  filter_noqa(out, walked.noqa);
  run.noqa = std::move(walked.noqa);
  sort_diagnostics(out);
  if (options.analysis && config.check_semantic)
    merge_semantic_diagnostics(source, tree.get(), run.lines, run.noqa, out);
  return run;
}

std::vector<LintDiagnostic> lint_source(std::string_view source, const LintConfig& config,
                                        const LintOptions& options) {
  return lint_run(source, config, options).diagnostics;
}

}  // namespace ombrel
