#pragma once
// Helpers of the interactive front ends: slash commands, farewell lines and
// multi-line input, following the grammar's operators and block keywords.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ombrel {

struct ReplCommand {
  std::optional<std::string> name;
  std::optional<std::string> args;
  bool operator==(const ReplCommand&) const = default;
};

// "/name args" -> (name, args); anything not starting with "/" -> (none, none).
ReplCommand parse_repl_command(std::string_view command);

// The line of the reason's table ("abort", "weird", anything else: ok) at
// `nanos` modulo its length.
std::string_view repl_exit_message(std::string_view reason, std::uint32_t nanos);
// As above with the sub-second nanoseconds of the wall clock.
std::string_view repl_exit_message(std::string_view reason);

// The text without trailing white space ends with "," or an operator.
bool ends_with_continuation(std::string_view text);
// Unclosed brackets (counted everywhere), a continuation ending or a last
// word that opens a block.
bool should_continue_multiline(std::string_view text);
// Joins lines whose code ends with "," or an operator, and attaches ".name"
// method chains, leaving strings and comments as they were written.
std::string preprocess_multiline(std::string_view code);

}  // namespace ombrel
