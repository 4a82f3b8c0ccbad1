/*
 * Builds the text the debugger shows for help, its header, a pause, variables, a backtrace and an
 * unknown command. Each function only returns a string or views and prints nothing, so the caller
 * decides where the output goes. Line breaks are put between items rather than after them, which
 * keeps the end of every text free of one. Both backtrace forms share one formatter, and the
 * header and the unknown-command message share one hint.
 */
#include "tools/src/debugger/texts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace ombrel {

namespace {
constexpr std::string_view HELP_LINES[] = {
    "Commands:",
    "  c, continue   - Continue execution",
    "  s, step       - Step into",
    "  n, next       - Step over",
    "  o, out        - Step out",
    "  b N           - Breakpoint at line N",
    "  rb N          - Remove breakpoint at line N",
    "  p EXPR        - Evaluate expression in scope",
    "  v, vars       - Show local variables",
    "  l, list       - Show source context",
    "  bt, backtrace - Show call stack",
    "  repl          - Enter interactive REPL in current scope",
    "  q, quit       - Abort",
    "  h, help       - This help",
    "  (empty)       - Repeat last action",
    "",
    "In REPL mode, all debug commands are available.",
    "Unknown input is evaluated as a Ombrel expression.",
};
constexpr std::string_view HINT = "Type 'h' for help.";
}  // namespace

std::string debug_help_text() { return fmt::format("{}", fmt::join(HELP_LINES, "\n")); }

std::string debug_header_text() { return fmt::format("{}\n{}", "Ombrel Debugger", HINT); }

// The views point into the snippet's own storage, which must outlive them. For example, "a\r\n\nb"
// gives "a", "" and "b", and an empty snippet gives no lines.
std::vector<std::string_view> snippet_lines(std::string_view snippet) {
  std::vector<std::string_view> lines;
  while (!snippet.empty()) {
    std::size_t nl = snippet.find('\n');
    std::string_view line = snippet.substr(0, nl);
    // A carriage return at the very end of the snippet, with no line feed after it, stays in the
    // line.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without a line feed nl is npos, and nl + 1 would wrap to 0 and remove nothing, so the loop
    // must stop here.
    if (nl == std::string_view::npos) break;
    snippet.remove_prefix(nl + 1);
  }
  return lines;
}

std::string debug_pause_text(std::uint64_t line, std::uint64_t col, std::string_view snippet) {
  std::string out = fmt::format("\n{} {}, {} {}", "Stopped at line", line, "col", col);
  for (std::string_view l : snippet_lines(snippet)) out += fmt::format("\n  {}", l);
  return out;
}

std::string debug_vars_text(std::span<const std::pair<std::string, std::string>> vars) {
  if (vars.empty()) return "  (no local variables)";
  std::string out;
  for (std::size_t i = 0; i < vars.size(); ++i)
    out += fmt::format("{}  {} = {}", i ? "\n" : "", vars[i].first, vars[i].second);
  return out;
}

std::string debug_backtrace_text(std::span<const std::pair<std::string, std::uint64_t>> frames) {
  std::vector<BacktraceFrame> named;
  named.reserve(frames.size());
  // The empty file name makes the shared formatter leave out the " in ..." part.
  for (const auto& [name, line] : frames) named.push_back({name, line, {}});
  return debug_file_backtrace_text(named);
}

std::string debug_file_backtrace_text(std::span<const BacktraceFrame> frames) {
  if (frames.empty()) return "  (at top level)";
  std::string out;
  // The number shown is the index in the span, so the caller's order decides which frame is #0.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    out += fmt::format("{}  #{} {} {} {}", i ? "\n" : "", i, frames[i].name, "at line", frames[i].line);
    if (!frames[i].file.empty()) out += " in " + frames[i].file;
  }
  return out;
}

std::string debug_unknown_command_text(std::string_view cmd) {
  return fmt::format("{} {}. {}", "Unknown command:", cmd, HINT);
}

}  // namespace ombrel
