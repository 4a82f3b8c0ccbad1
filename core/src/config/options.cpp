/*
 * Turns option text and loosely typed settings into checked values, with refusals returned to the
 * caller. parse_optimization_option reads a keyword with an optional value after a colon and
 * answers with a configuration key and its value, using parse_bool_option for switches and
 * parse_i64 for numbers. read_setting is a separate way in: it takes a Scalar and the kind a
 * setting needs, and gives the value in that kind's form or none. setting_kind_refusal words such
 * a refusal.
 */
#include "core/src/config/options.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <charconv>

#include "core/src/support/unicode_case.hpp"
#include "core/src/support/bool_word.hpp"

namespace ombrel::config {

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter counts
// once.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

// The text after the first ":", if there is one.
std::optional<std::string_view> after_colon(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return text.substr(colon + 1);
}

}  // namespace

std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return std::nullopt;
  std::int64_t v = 0;
  // from_chars takes a minus sign but no plus, hence the stripping above. It stops at the first
  // character it cannot use, so the end test is what refuses "12a"; a number beyond 64 bits is
  // refused through ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string_view trim_unicode_space(std::string_view text) {
  // Forward only: UTF-8 resynchronises at every lead byte, so the code points
  // found this way are the ones a backward walk finds at either end.
  int32_t i = 0, n = int32_t(text.size());
  int32_t first = -1, last = 0;
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    // Ill-formed bytes give a negative c and are kept as text. last is the offset just after the
    // latest non-blank: " a b " ends with first 1 and last 4, which cuts out "a b".
    if (c >= 0 && unicode::is_white_space(c)) continue;
    if (first < 0) first = start;
    last = i;
  }
  if (first < 0) return text.substr(0, 0);
  return text.substr(size_t(first), size_t(last - first));
}

std::expected<bool, std::string> parse_bool_option(std::string_view text, std::string_view name) {
  auto rest = after_colon(text);
  // An option without a colon switches the setting on.
  if (!rest) return true;
  if (auto b = parse_bool_word(unicode::to_lower(*rest))) return *b;
  return std::unexpected(
      fmt::format("Invalid value '{}' for '{}': expected on/off/true/false/1/0/yes/no", *rest, name));
}

std::expected<OptionSetting, std::string> parse_optimization_option(std::string_view text) {
  std::string lower = unicode::to_lower(text);
  std::size_t length = code_points(lower);
  if (length >= 3) {
    // The keyword is matched as a prefix of the lower-cased text, but the value is cut from the
    // original, so an error quotes it as typed. "TCO:Off" gives tco and false.
    for (std::string_view name : {std::string_view("tco"), std::string_view("jit")}) {
      if (!lower.starts_with(name)) continue;
      auto b = parse_bool_option(text, name);
      if (!b) return std::unexpected(b.error());
      return OptionSetting{name, *b};
    }
    if (length >= 6 && lower.starts_with("memory")) {
      auto value = after_colon(text);
      if (!value) return std::unexpected(std::string("Option 'memory' requires a value: memory:<MB>"));
      auto mb = parse_i64(*value);
      if (!mb) return std::unexpected(fmt::format("Invalid memory value '{}': expected integer (MB)", *value));
      // The answer carries the configuration key, not the word typed: memory becomes memory_limit,
      // as level becomes optimize below.
      return OptionSetting{"memory_limit", *mb};
    }
    if (length >= 5 && lower.starts_with("level")) {
      auto value = after_colon(text);
      if (!value)
        return std::unexpected(std::string("Option 'level' requires a value: level:<0-3|none|low|medium|high>"));
      // Words are tried before digits, and numbers still face the range test: "level:High" gives
      // 3, while "level:7" parses and is then refused.
      std::string word = unicode::to_lower(*value);
      std::int64_t level;
      if (word == "off" || word == "none") level = 0;
      else if (word == "low") level = 1;
      else if (word == "medium") level = 2;
      else if (word == "high") level = 3;
      else if (auto n = parse_i64(*value)) level = *n;
      else
        return std::unexpected(
            fmt::format("Invalid optimization level '{}': expected 0-3 or none/low/medium/high", *value));
      if (level < 0 || level > 3) return std::unexpected(fmt::format("Optimization level must be 0-3, got {}", level));
      return OptionSetting{"optimize", level};
    }
  }
  return std::unexpected(
      fmt::format("Unknown optimization option '{}'. Valid options: tco, jit, level, memory", text));
}

std::optional<Scalar> read_setting(SettingKind kind, const Scalar& value) {
  const bool* b = std::get_if<bool>(&value);
  const std::int64_t* i = std::get_if<std::int64_t>(&value);
  const std::string* text = std::get_if<std::string>(&value);
  std::optional<bool> word;
  std::optional<std::int64_t> digits;
  if (text) {
    // The Boolean words as the environment's are read: lower-cased, else
    // exactly. A number may stand among blanks, with a plus sign.
    word = parse_bool_word(unicode::to_lower(*text));
    std::string_view number = trim_unicode_space(*text);
    if (number.starts_with('+')) number.remove_prefix(1);
    // Digits only, so " +3 " reads as 3 while "-1" and blank text leave digits empty.
    if (!number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos) digits = parse_i64(number);
  }
  switch (kind) {
    case SettingKind::Boolean:
      if (b) return *b;
      // Other integers are refused, not taken as true.
      if (i && (*i == 0 || *i == 1)) return *i == 1;
      if (word) return *word;
      return std::nullopt;
    case SettingKind::Level: {
      if (b) return std::int64_t(*b ? 3 : 0);
      std::optional<std::int64_t> n = i ? std::optional(*i) : digits;
      // The number goes before the word because "1" is also a Boolean word: the other order would
      // make it level 3 instead of 1.
      if (n && *n >= 0 && *n <= 3) return *n;
      if (word) return std::int64_t(*word ? 3 : 0);
      return std::nullopt;
    }
    case SettingKind::Megabytes: {
      std::optional<std::int64_t> n = i ? std::optional(*i) : digits;
      // Zero is accepted and 4294967295 is the largest size. A bool value sets neither i nor
      // digits, so it is refused.
      if (n && *n >= 0 && *n <= std::int64_t(UINT32_MAX)) return *n;
      return std::nullopt;
    }
    case SettingKind::Text:
      if (text) return unicode::to_lower(*text);
      return std::nullopt;
  }
  return std::nullopt;
}

std::string_view setting_kind_refusal(SettingKind kind) {
  // Each text continues a sentence, so the caller has to put the subject in front.
  switch (kind) {
    case SettingKind::Boolean: return "is not a Boolean (use true/false, on/off, yes/no or 1/0)";
    case SettingKind::Level: return "is not an optimisation level (0 to 3)";
    case SettingKind::Megabytes: return "is not a size in megabytes (0 for no limit)";
    case SettingKind::Text: return "is not a text";
  }
  return {};
}

}  // namespace ombrel::config
