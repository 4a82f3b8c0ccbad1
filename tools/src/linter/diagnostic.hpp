#pragma once
// The linter's finding record, its severities, its settings and the table of
// lint codes with their severities and message templates.
#include <array>
#include <cstdint>
#include <fmt/format.h>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ombrel {

enum class Severity : std::uint8_t { Error = 0, Warning = 1, Info = 2, Hint = 3 };

// "ERROR", "WARNING", "INFO", "HINT".
std::string_view severity_name(Severity s);
// The word of the one-line text: "error", "warning", "info", "hint".
std::string_view severity_word(Severity s);

// A source line's text, held once however many findings stand on the line:
// a long line nesting a thousand blocks carries a thousand findings.
class SharedLine {
 public:
  SharedLine() = default;
  SharedLine(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  explicit operator bool() const { return text_ != nullptr; }
  const std::string& operator*() const { return *text_; }
  const std::string* operator->() const { return text_.get(); }
  bool operator==(const SharedLine& o) const { return text_ == o.text_ || (text_ && o.text_ && *text_ == *o.text_); }
  bool operator==(const std::optional<std::string>& o) const { return o ? text_ && *text_ == *o : !text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

struct LintDiagnostic {
  std::string code;
  std::string message;
  Severity severity = Severity::Error;
  std::uint64_t line = 0;
  std::uint64_t column = 0;  // bytes for the linter's own checks, characters for merged findings
  std::optional<std::uint64_t> end_line;
  std::optional<std::uint64_t> end_column;
  SharedLine source_line;  // none when the check gives no line
  std::optional<std::string> suggestion;

  bool operator==(const LintDiagnostic&) const = default;
};

struct LintConfig {
  bool check_syntax = true;
  bool check_style = true;
  bool check_semantic = true;
  bool check_ir = false;
  bool check_names = false;
  std::uint64_t max_nesting_depth = 5;
  std::uint64_t max_cyclomatic_complexity = 10;
  std::uint64_t max_function_length = 30;
  std::uint64_t max_parameters = 6;
};

// The lint codes, in the order of their table.
enum class Lint : std::uint8_t {
  E100, E200, W100, W101, W102, W200, W201, W202, W203, W204, W300, W301, W302,
  W310, W311, W312, W313, I100, I101, I102, I103, I200, I201, I202, I203,
};

struct LintCodeInfo {
  std::string_view code;
  Severity severity;
  std::string_view message;  // a fmt template; the first form where a code has several
};

inline constexpr std::array<LintCodeInfo, 25> LINT_CODES = {{
    {"E100", Severity::Error, "Parse failed"},
    {"E200", Severity::Error, "Name '{}' is not defined"},
    {"W100", Severity::Warning, "Line differs from formatted version"},
    {"W101", Severity::Warning, "Trailing whitespace"},
    {"W102", Severity::Info, "Expected {} lines, got {}"},
    {"W200", Severity::Warning, "Variable '{}' is defined but never used"},
    {"W201", Severity::Warning, "Parameter '{}' is never used"},
    {"W202", Severity::Warning, "Wild import returns None; assignment is useless"},
    {"W203", Severity::Warning, "'{}' is a language keyword, avoid using it as a name"},
    {"W204", Severity::Warning, "'{}' shadows variable from outer scope"},
    {"W300", Severity::Warning, "Unreachable code after return"},
    {"W301", Severity::Warning, "Dead branch: condition is always False"},
    {"W302", Severity::Warning, "Loop condition is always True and body has no break"},
    {"W310", Severity::Warning, "'{}' may be uninitialized"},
    {"W311", Severity::Warning, "unreachable code"},
    {"W312", Severity::Warning, "dead store: '{}' is overwritten before being read"},
    {"W313", Severity::Hint, "redundant elif: previous branch always exits; this can be a top-level if"},
    {"I100", Severity::Hint, "Recursive call to '{}' is not in tail position - consider restructuring for TCO"},
    {"I101", Severity::Hint, "Redundant comparison with boolean literal"},
    {"I102", Severity::Hint, "Self-assignment has no effect"},
    {"I103", Severity::Hint, "Match has no wildcard branch; exhaustiveness depends on runtime values"},
    {"I200", Severity::Hint, "Nesting depth {} exceeds threshold {}"},
    {"I201", Severity::Hint, "Function cyclomatic complexity is {}, threshold is {}"},
    {"I202", Severity::Hint, "Function has {} statements, threshold is {}"},
    {"I203", Severity::Hint, "Function has {} parameters, threshold is {}"},
}};

inline constexpr std::string_view DEAD_BRANCH_AFTER_TRUE = "Dead branch: previous condition is always True";
inline constexpr std::string_view REDUNDANT_ELSE =
    "redundant else: previous branch always exits; flatten this block to the enclosing scope";

inline const LintCodeInfo& lint_info(Lint c) { return LINT_CODES[static_cast<std::size_t>(c)]; }

// A finding of code `c` at a 1-based position, its message the code's
// template filled with `args`.
template <class... A>
LintDiagnostic make_diagnostic(Lint c, std::uint64_t line, std::uint64_t column, A&&... args) {
  const LintCodeInfo& info = lint_info(c);
  LintDiagnostic d;
  d.code = info.code;
  if constexpr (sizeof...(A) == 0)
    d.message = info.message;
  else
    d.message = fmt::format(fmt::runtime(info.message), std::forward<A>(args)...);
  d.severity = info.severity;
  d.line = line;
  d.column = column;
  return d;
}

// The source split into lines: after every "\n", the "\n" and one "\r" before
// it removed; a final empty piece is no line.
std::vector<std::string_view> split_source_lines(std::string_view source);

// The source's lines, each copied out for findings the first time one asks
// for it and shared by every later finding on the same line.
class SourceLines {
 public:
  SourceLines() = default;
  SourceLines(std::vector<std::string_view> lines) : lines_(std::move(lines)) {}
  SourceLines(std::initializer_list<std::string_view> lines) : lines_(lines) {}
  const std::vector<std::string_view>& views() const { return lines_; }
  std::size_t size() const { return lines_.size(); }
  std::string_view operator[](std::size_t i) const { return lines_[i]; }

  // Line `line` (1-based), or none when it does not exist.
  SharedLine at(std::uint64_t line) const;

 private:
  std::vector<std::string_view> lines_;
  mutable std::unordered_map<std::uint64_t, SharedLine> copied_;
};

// Stable sort by line, then column.
void sort_diagnostics(std::vector<LintDiagnostic>& diagnostics);

}  // namespace ombrel
