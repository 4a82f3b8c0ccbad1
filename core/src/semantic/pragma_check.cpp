#include "core/src/semantic/pragma_check.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/src/support/unicode_case.hpp"

namespace ombrel {

namespace {
constexpr std::string_view PRAGMA_ERROR_HEAD = "@pragma:";
}  // namespace

std::string pragma_error(std::uint64_t start_byte, std::string_view message) {
  return fmt::format("{}{} {}", PRAGMA_ERROR_HEAD, start_byte, message);
}

std::optional<PragmaErrorParts> pragma_error_parts(std::string_view text) {
  if (!text.starts_with(PRAGMA_ERROR_HEAD)) return std::nullopt;
  text.remove_prefix(PRAGMA_ERROR_HEAD.size());
  std::uint64_t start_byte = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), start_byte);
  if (ec != std::errc() || end == text.data() || end == text.data() + text.size() || *end != ' ') return std::nullopt;
  // The message is a view into `text`, so the caller must keep that text alive.
  return PragmaErrorParts{start_byte, text.substr(std::size_t(end - text.data()) + 1)};
}

namespace {

// The message for a refused value, or nothing when the value passes.
std::optional<std::string> refusal(std::string_view directive, const IR& value) {
  // Null for every other kind of node, so a Bool is refused where a number is required.
  const auto* i = value.get_if<ir::Int>();
  if (directive == "optimize") {
    if (!i) return fmt::format("Pragma '{}' requires an integer 0-{}", directive, 3);
    // Read as unsigned, so negative levels are out of range too.
    if (static_cast<std::uint64_t>(i->value) > 3)
      return fmt::format("Optimization level must be 0-{}, got {}", 3, i->value);
    return std::nullopt;
  }
  if (directive == "tco" || directive == "cache" || directive == "debug" || directive == "warning" ||
      directive == "nd_memoize") {
    if (value.is<ir::Bool>()) return std::nullopt;
    return fmt::format("Pragma '{}' requires True or False", directive);
  }
  if (directive == "jit") {
    const auto* s = value.get_if<ir::String>();
    if (value.is<ir::Bool>() || (s && s->value == "all")) return std::nullopt;
    return fmt::format("Pragma '{}' requires True, False, or \"all\"", directive);
  }
  if (directive == "nd_mode") {
    const auto* s = value.get_if<ir::String>();
    if (!s) return fmt::format("Pragma '{}' requires ND.sequential, ND.thread, or ND.process", directive);
    // The mode is compared in lower case, but the error below quotes it as it was written.
    std::string mode = unicode::to_lower(s->value);
    if (mode == "sequential" || mode == "thread" || mode == "process") return std::nullopt;
    return fmt::format("Unknown ND mode: '{}'. Use ND.sequential, ND.thread, or ND.process", s->value);
  }
  if (directive == "nd_workers" || directive == "nd_batch_size") {
    if (!i) return fmt::format("Pragma '{}' requires a non-negative integer", directive);
    if (i->value < 0) return fmt::format("Pragma '{}' must be non-negative, got {}", directive, i->value);
    return std::nullopt;
  }
  // These two accept a value of any kind.
  if (directive == "pure" || directive == "inline") return std::nullopt;
  return fmt::format("Unknown pragma directive: '{}'. Known: {}", directive, fmt::join(kPragmaDirectives, ", "));
}

}  // namespace

std::optional<std::string> check_pragma(std::span<const IR> args, std::uint64_t start_byte) {
  const auto* directive = args.empty() ? nullptr : args[0].get_if<ir::String>();
  if (!directive || args.size() < 2) return std::nullopt;
  // `refusal` compares exact lower-case names, so the directive is lowered here; messages show
  // that form.
  auto message = refusal(unicode::to_lower(directive->value), args[1]);
  if (!message) return std::nullopt;
  return pragma_error(start_byte, *message);
}

}  // namespace ombrel
