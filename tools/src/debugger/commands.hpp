#pragma once
// The console debugger's command language: one typed line becomes one
// parsed command (never an error; at worst Unknown).
#include <cstdint>
#include <string>
#include <string_view>

namespace ombrel {

enum class DebugCommandKind : std::uint8_t {
  Continue = 0,
  StepInto = 1,
  StepOver = 2,
  StepOut = 3,
  Break = 4,
  RemoveBreak = 5,
  Print = 6,
  Vars = 7,
  List = 8,
  Backtrace = 9,
  Repl = 10,
  Quit = 11,
  Help = 12,
  Repeat = 13,
  Unknown = 14,
};

inline constexpr std::string_view DEBUG_COMMAND_NAMES[] = {
    "Continue", "StepInto", "StepOver", "StepOut", "Break", "RemoveBreak", "Print", "Vars",
    "List",     "Backtrace", "Repl",    "Quit",    "Help",  "Repeat",      "Unknown"};

constexpr std::string_view debug_command_name(DebugCommandKind k) { return DEBUG_COMMAND_NAMES[std::uint8_t(k)]; }

struct ParsedDebugCommand {
  DebugCommandKind kind = DebugCommandKind::Repeat;
  std::uint32_t arg_int = 0;  // the line of Break and RemoveBreak
  std::string arg_str;        // the expression of Print, the rejected text of Unknown

  bool operator==(const ParsedDebugCommand&) const = default;
};

ParsedDebugCommand parse_debug_command(std::string_view line);

// "ParsedDebugCommand(Break, 7)", "ParsedDebugCommand(Print, \"x\")", "ParsedDebugCommand(Vars)".
std::string debug_command_repr(const ParsedDebugCommand& c);

}  // namespace ombrel
