/*
 * Turns one typed debugger line into a command kind plus, where the kind takes one, a line number
 * or an expression. The line is trimmed, split into its first word and the rest, and the word is
 * looked up in a fixed table without regard to ASCII case; the kind found then decides how the
 * rest is read. Input that fails at either stage comes back as Unknown carrying text to show the
 * user. No state is kept between calls, so an empty line yields Repeat and leaves it to the caller
 * to know what to repeat.
 */
#include "tools/src/debugger/commands.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/src/ir/ir.hpp"
#include "core/src/support/unicode_space.hpp"

namespace ombrel {

namespace {

std::string_view trim(std::string_view s) {
  // The end is measured on the view already cut at the front, so the two steps can't be swapped
  // without changing the offsets.
  s = s.substr(leading_space(s));
  return s.substr(0, trimmed_end(s));
}

// Splits at the first white-space character: the word before it and the
// rest after it (that one character dropped).
std::pair<std::string_view, std::string_view> first_word(std::string_view s) {
  // Steps by whole decoded characters, so a split never lands inside a multi-byte one.
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    if (is_unicode_space(decode_utf8_at(s, i, len))) return {s.substr(0, i), s.substr(i + len)};
    i += len;
  }
  return {s, {}};
}

// An optional "+", then ASCII digits, at most 4294967295.
bool parse_line_number(std::string_view s, std::uint32_t& out) {
  // Only one sign is dropped: "+7" gives 7, while "+" and "++7" are refused.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + std::uint64_t(c - '0');
    // Checked after each digit, so v is at most 4294967295 before the next multiplication and the
    // 64-bit sum can't wrap, however long the input.
    if (v > 0xFFFFFFFFu) return false;
  }
  out = std::uint32_t(v);
  return true;
}

struct Word {
  std::string_view text;
  DebugCommandKind kind;
};

// Entries must be lower case, since the typed word is lowered before the comparison.
constexpr Word WORDS[] = {
    {"c", DebugCommandKind::Continue},    {"continue", DebugCommandKind::Continue},
    {"s", DebugCommandKind::StepInto},    {"step", DebugCommandKind::StepInto},
    {"n", DebugCommandKind::StepOver},    {"next", DebugCommandKind::StepOver},
    {"o", DebugCommandKind::StepOut},     {"out", DebugCommandKind::StepOut},
    {"b", DebugCommandKind::Break},       {"break", DebugCommandKind::Break},
    {"rb", DebugCommandKind::RemoveBreak}, {"p", DebugCommandKind::Print},
    {"print", DebugCommandKind::Print},   {"v", DebugCommandKind::Vars},
    {"vars", DebugCommandKind::Vars},     {"l", DebugCommandKind::List},
    {"list", DebugCommandKind::List},     {"bt", DebugCommandKind::Backtrace},
    {"backtrace", DebugCommandKind::Backtrace}, {"repl", DebugCommandKind::Repl},
    {"q", DebugCommandKind::Quit},        {"quit", DebugCommandKind::Quit},
    {"h", DebugCommandKind::Help},        {"help", DebugCommandKind::Help},
};

}  // namespace

ParsedDebugCommand parse_debug_command(std::string_view input) {
  std::string_view line = trim(input);
  // The default kind is Repeat.
  if (line.empty()) return {};
  auto [word, rest_raw] = first_word(line);
  // first_word drops a single space, so "p   x" still has leading spaces here.
  std::string_view rest = trim(rest_raw);
  std::string lowered(word);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  const Word* found = nullptr;
  for (const Word& w : WORDS)
    if (w.text == lowered) found = &w;
  // Reports just the word as typed: "Foo 1" gives "Foo". A known word with a bad argument reports
  // the whole line instead, as "b x" does.
  if (!found) return {DebugCommandKind::Unknown, 0, std::string(word)};
  ParsedDebugCommand cmd{found->kind, 0, {}};
  switch (found->kind) {
    case DebugCommandKind::Break:
    case DebugCommandKind::RemoveBreak:
      if (!parse_line_number(rest, cmd.arg_int)) return {DebugCommandKind::Unknown, 0, std::string(line)};
      break;
    case DebugCommandKind::Print:
      if (rest.empty()) return {DebugCommandKind::Unknown, 0, std::string(line)};
      cmd.arg_str = rest;
      break;
    // The other kinds ignore what follows the word: "c 5" is Continue.
    default:
      break;
  }
  return cmd;
}

std::string debug_command_repr(const ParsedDebugCommand& c) {
  switch (c.kind) {
    case DebugCommandKind::Break:
    case DebugCommandKind::RemoveBreak:
      return fmt::format("ParsedDebugCommand({}, {})", debug_command_name(c.kind), c.arg_int);
    case DebugCommandKind::Print:
    case DebugCommandKind::Unknown:
      return fmt::format("ParsedDebugCommand({}, {})", debug_command_name(c.kind), quote_text(c.arg_str));
    default:
      return fmt::format("ParsedDebugCommand({})", debug_command_name(c.kind));
  }
}

}  // namespace ombrel
