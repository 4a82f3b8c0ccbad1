#pragma once
// The console debugger's texts, shared with Python front ends so that both
// print the same. None ends with a line feed.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel {

std::string debug_help_text();
std::string debug_header_text();
// "\nStopped at line L, col C" and each snippet line as "\n  {line}".
std::string debug_pause_text(std::uint64_t line, std::uint64_t col, std::string_view snippet);
std::string debug_vars_text(std::span<const std::pair<std::string, std::string>> vars);
// Frames innermost first: "  #0 f at line 3".
std::string debug_backtrace_text(std::span<const std::pair<std::string, std::uint64_t>> frames);
// The same where a call site may lie in another file than the program's
// (a function of an imported module): "  #0 f at line 3 in m.omb".
struct BacktraceFrame {
  std::string name;
  std::uint64_t line;
  std::string file;  // empty: the program's own
};
std::string debug_file_backtrace_text(std::span<const BacktraceFrame> frames);
std::string debug_unknown_command_text(std::string_view cmd);

// The lines of a snippet: cut at line feeds, a carriage return before one
// dropped with it, no empty last line for a final line feed.
std::vector<std::string_view> snippet_lines(std::string_view snippet);

}  // namespace ombrel
