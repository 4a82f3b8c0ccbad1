/*
 * Serves an interactive prompt: it splits slash commands, picks farewell lines, decides whether
 * typed text is unfinished and rejoins wrapped lines before they run. Both multi-line helpers rest
 * on ends_with_continuation, whose operators come from the cached grammar vocabulary.
 * should_continue_multiline judges the raw text, quotes and all. preprocess_multiline first passes
 * its lines through shapes_of, so that string contents and comments do not decide an ending, then
 * joins continued lines, and only then attaches method chains to the joined results.
 */
#include "tools/src/repl/repl_helpers.hpp"

#include <chrono>
#include <vector>

#include "core/src/support/unicode_space.hpp"
#include "tools/src/vocabulary/grammar_vocabulary.hpp"

namespace ombrel {

namespace {

constexpr std::string_view EXIT_MESSAGES_OK[] = {
    "state resolved.", "collapse complete.", "reality committed.", "no more universes.", "halt.", "done.",
    "execution finished.", "session closed.", "context released.", "evaluation complete.",
    "final state reached.", "steady state achieved.", "nothing left to compute.", "all branches resolved.",
    "timeline collapsed.", "determinism restored.", "output committed.", "vm halted.", "runtime quiet.",
    "dimensions collapsed.", "superposition cleared.", "result fixed.", "fixed point reached.",
    "evaluation converged.", "normal termination.", "clean exit.", "control returned.", "stack unwound.",
    "heap stable.", "worldline closed.", "causality preserved.", "entropy minimized.", "final form assumed.",
    "state accepted.", "resolution complete.", "all paths exhausted.", "computation satisfied.",
    "no pending effects.", "effects committed.", "interpretation complete.", "program exhausted."};
constexpr std::string_view EXIT_MESSAGES_ABORT[] = {
    "context destroyed.", "vm is dead.", "execution aborted.", "aborted.", "forced termination.",
    "runtime interrupted.", "signal received.", "panic.", "inconsistent state.", "evaluation aborted.",
    "non-local exit.", "control lost.", "stack corrupted.", "worldline severed.", "causality broken.",
    "branch rejected.", "timeline aborted.", "state discarded.", "partial evaluation.", "side effects lost.",
    "rollback.", "rollback required.", "rollback failed.", "dirty exit.", "emergency stop.", "halted by force.",
    "user interruption.", "constraint violated.", "invariant broken.", "undefined behavior.",
    "resolution failed.", "non convergent.", "runtime instability.", "execution rejected.", "state invalid.",
    "context dropped.", "dimensions rejected.", "evaluation terminated.", "abort complete."};
constexpr std::string_view EXIT_MESSAGES_WEIRD[] = {
    "this was an exit.", "evaluation evaluated itself.", "the repl has decided.",
    "no further interpretation available.", "this message is final.", "nothing follows.",
    "this statement terminates.", "the rest is silence.", "control returned to nowhere.",
    "the computation noticed you watching."};
static_assert(std::size(EXIT_MESSAGES_OK) == 41 && std::size(EXIT_MESSAGES_ABORT) == 39 &&
              std::size(EXIT_MESSAGES_WEIRD) == 10);

// The end is measured on the view already cut at the front, since trimmed_end gives an offset into
// whatever view it is handed.
std::string_view trim_both(std::string_view s) {
  s = s.substr(leading_space(s));
  return s.substr(0, trimmed_end(s));
}

std::string_view trim_right(std::string_view s) { return s.substr(0, trimmed_end(s)); }

// The first white-space character of `s`: its offset and byte length.
std::pair<std::size_t, std::size_t> first_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    // decode_utf8_at fills `len`, so the caller can skip a separator of several bytes whole.
    if (is_unicode_space(decode_utf8_at(s, i, len))) return {i, len};
    i += len;
  }
  // Callers must test for npos before adding offset and length.
  return {std::string_view::npos, 0};
}

// A plain suffix test: no space is needed before the operator.
bool ends_with_operator(std::string_view core) {
  for (const std::string& op : grammar_vocabulary().operators)
    if (core.ends_with(op)) return true;
  return false;
}

// Where a line stands with respect to strings and comments: its code with
// comments and string contents taken out (enough to judge its ending), and
// whether it starts or ends inside a string that runs over lines.
struct LineShape {
  std::string code;
  bool starts_in_string = false;
  bool ends_in_string = false;
};

// Scans the lines in order; a string's delimiter (1 or 3 quote characters)
// carries over from one line to the next.
std::vector<LineShape> shapes_of(const std::vector<std::string_view>& lines) {
  std::vector<LineShape> shapes;
  // Zero outside a string, else the quote character that opened it. Both variables live outside
  // the line loop, which is how an open string reaches the next line.
  char quote = 0;
  std::size_t quote_len = 0;
  for (std::string_view line : lines) {
    LineShape s;
    s.starts_in_string = quote != 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (quote) {
        // The escaped byte is skipped, so \" does not close the string. A backslash at the line's
        // end just leaves the loop with the string still open.
        if (c == '\\') {
          ++i;
        } else if (c == quote && line.substr(i, quote_len) == std::string(quote_len, quote)) {
          i += quote_len - 1;
          quote = 0;
          s.code += "\"\"";  // a closed string stands as an empty one
        }
        continue;
      }
      // Reached only outside a string, so a '#' within quotes is kept from starting a comment.
      if (c == '#') break;
      if (c == '"' || c == '\'') {
        quote = c;
        // An empty string "" opens here with length 1 and closes on its second quote; only three
        // quotes in a row open the long form.
        quote_len = line.substr(i, 3) == std::string(3, c) ? 3 : 1;
        i += quote_len - 1;
        continue;
      }
      s.code += c;
    }
    s.ends_in_string = quote != 0;
    shapes.push_back(std::move(s));
  }
  return shapes;
}

bool continues(const LineShape& s) {
  // The code before an open string may end with a comma, as in `f(a, """text`, but joining the
  // next line would change the string's contents.
  if (s.ends_in_string) return false;
  return ends_with_continuation(s.code);
}

}  // namespace

// "/load  a b " gives the name "load" and the args "a b"; "/quit " gives a name and no args. A
// slash with nothing but white space after it gives neither, like text without a slash.
ReplCommand parse_repl_command(std::string_view command) {
  if (command.empty() || command[0] != '/') return {};
  std::string_view rest = trim_both(command.substr(1));
  if (rest.empty()) return {};
  auto [at, len] = first_space(rest);
  if (at == std::string_view::npos) return {std::string(rest), std::nullopt};
  std::string_view args = trim_both(rest.substr(at + len));
  ReplCommand r{std::string(rest.substr(0, at)), std::nullopt};
  if (!args.empty()) r.args = std::string(args);
  return r;
}

std::string_view repl_exit_message(std::string_view reason, std::uint32_t nanos) {
  // With nanos 85 the ok table gives entry 85 % 41 = 3, "no more universes.", and the abort table
  // 85 % 39 = 7, "panic." The views point at string literals, so they stay valid.
  auto pick = [&](auto& table) { return table[nanos % std::size(table)]; };
  if (reason == "abort") return pick(EXIT_MESSAGES_ABORT);
  if (reason == "weird") return pick(EXIT_MESSAGES_WEIRD);
  return pick(EXIT_MESSAGES_OK);
}

std::string_view repl_exit_message(std::string_view reason) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before the epoch counts as 0; otherwise the remainder is below 10^9 and fits 32
  // bits.
  return repl_exit_message(reason, ns < 0 ? 0 : std::uint32_t(ns % 1'000'000'000));
}

bool ends_with_continuation(std::string_view text) {
  std::string_view core = trim_right(text);
  return core.ends_with(',') || ends_with_operator(core);
}

bool should_continue_multiline(std::string_view text) {
  std::int64_t braces = 0, parens = 0, brackets = 0;
  // Each kind is counted apart, so a surplus closer of one kind cannot hide an open one of
  // another: "(]" gives parens 1 and brackets -1, and the input continues. Only the totals matter,
  // not the nesting.
  for (char c : text) {
    braces += (c == '{') - (c == '}');
    parens += (c == '(') - (c == ')');
    brackets += (c == '[') - (c == ']');
  }
  if (braces > 0 || parens > 0 || brackets > 0) return true;
  std::string_view core = trim_right(text);
  if (ends_with_continuation(core)) return true;
  // The last white-space-separated word.
  std::size_t start = core.size();
  // Walks back one character at a time. The inner loop steps over UTF-8 continuation bytes, so
  // that decoding starts at a lead byte; `start` ends at the word's first byte, or at 0 when no
  // white space precedes it.
  while (start > 0) {
    std::size_t s = start - 1;
    while (s > 0 && (static_cast<unsigned char>(core[s]) & 0xC0) == 0x80) --s;
    std::size_t len;
    if (is_unicode_space(decode_utf8_at(core, s, len))) break;
    start = s;
  }
  std::string_view last = core.substr(start);
  // The whole word must match, so a longer name that merely ends in a block keyword does not
  // count.
  return !last.empty() && grammar_vocabulary().block_keywords.contains(std::string(last));
}

std::string preprocess_multiline(std::string_view code) {
  // A single line has nothing to join and is returned untouched.
  if (code.find('\n') == std::string_view::npos) return std::string(code);
  std::vector<std::string_view> lines;
  // A text ending in a newline yields a last, empty line, which lets the final join put that
  // newline back.
  for (std::size_t at = 0;;) {
    std::size_t nl = code.find('\n', at);
    lines.push_back(code.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  std::vector<LineShape> shapes = shapes_of(lines);

  // Join continued lines into logical lines. A line that starts inside a
  // string keeps its leading white space (it belongs to the string); one
  // that ends inside a string closes its group, so no string changes.
  struct Logical {
    std::string text;
    bool starts_in_string, ends_in_string;
  };
  std::vector<Logical> logical;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!continues(shapes[i])) {
      logical.push_back({std::string(lines[i]), shapes[i].starts_in_string, shapes[i].ends_in_string});
      continue;
    }
    Logical group{std::string(trim_right(lines[i])), shapes[i].starts_in_string, false};
    while (i + 1 < lines.size()) {
      ++i;
      // This line never starts inside a string, because continues() is false for a line that ends
      // in one; its indentation can therefore go.
      std::string_view piece = lines[i].substr(leading_space(lines[i]));
      group.text += ' ';
      group.text += piece;
      group.ends_in_string = shapes[i].ends_in_string;
      // "a,", "  b," and "c" become "a, b, c": the group takes in the first line that does not
      // continue, then stops.
      if (trim_right(piece).empty() || !continues(shapes[i])) break;
    }
    logical.push_back(std::move(group));
  }

  // Attach method chains: ".name", "._x", ".(" or ".[" after indentation.
  std::vector<Logical> out;
  for (Logical& l : logical) {
    std::string_view body = std::string_view(l.text).substr(leading_space(l.text));
    // The second byte must be a letter, '_' or an opening bracket, so a line starting with a
    // number such as ".5" stays on its own.
    bool chain = !l.starts_in_string && body.size() >= 2 && body[0] == '.' &&
                 (body[1] == '(' || body[1] == '[' || body[1] == '_' ||
                  (body[1] >= 'a' && body[1] <= 'z') || (body[1] >= 'A' && body[1] <= 'Z'));
    if (chain && !out.empty() && !out.back().ends_in_string) {
      // Attaching to the last output line lets links pile up: "a", "  .b()" and "  .c()" become
      // "a.b().c()".
      out.back().text = std::string(trim_right(out.back().text)) + std::string(body);
      // The attached link may itself open a string, and the next chain test depends on that.
      out.back().ends_in_string = l.ends_in_string;
      continue;
    }
    out.push_back(std::move(l));
  }
  std::string text;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) text += '\n';
    text += out[i].text;
  }
  return text;
}

}  // namespace ombrel
