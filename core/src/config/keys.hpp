#pragma once
// The one table of configuration keys: the defaults a new manager stores, the
// keys the file reader and environment recognise, and the file table that
// the editor writes each key into.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ombrel::config {

// A setting value as the file, the environment or the editor carry it.
using Scalar = std::variant<bool, std::int64_t, std::string>;

struct KeyInfo {
  std::string_view name;
  std::variant<bool, std::int64_t, std::string_view> default_value;
  std::string_view section;  // the table of ombrel.toml the editor writes to
};

// In the order a new manager stores them.
inline constexpr std::array<KeyInfo, 12> GENERAL_KEYS = {{
    {"no_color", false, "repl"},
    {"enable_cache", true, "cache"},
    {"cache_max_size_mb", std::int64_t{100}, "cache"},
    {"cache_ttl_seconds", std::int64_t{86400}, "cache"},
    {"jit", false, "optimize"},
    {"tco", true, "optimize"},
    {"optimize", std::int64_t{3}, "optimize"},
    {"executor", std::string_view("vm"), "optimize"},
    {"theme", std::string_view("auto"), "repl"},
    {"log_weird_errors", true, "diagnostics"},
    {"max_weird_logs", std::int64_t{50}, "diagnostics"},
    {"memory_limit", std::int64_t{2048}, "optimize"},
}};

inline constexpr std::array<KeyInfo, 3> FORMAT_KEYS = {{
    {"indent_size", std::int64_t{4}, "format"},
    {"line_length", std::int64_t{120}, "format"},
    {"align", true, "format"},
}};

// The order in which `valid_config_keys` lists the general keys.
inline constexpr std::array<std::string_view, 12> LISTED_GENERAL_KEYS = {
    "no_color", "jit", "tco", "optimize", "executor", "cache_max_size_mb",
    "cache_ttl_seconds", "theme", "memory_limit", "enable_cache", "log_weird_errors", "max_weird_logs",
};

inline constexpr std::array<std::string_view, 11> OPTIMIZATION_COMPLETIONS = {
    "tco", "tco:on", "tco:off", "jit", "jit:on", "jit:off", "level:0", "level:1", "level:2", "level:3", "memory:",
};

// The general tables of ombrel.toml that may hold general keys, in reading order.
inline constexpr std::array<std::string_view, 4> GENERAL_TABLES = {"repl", "optimize", "cache", "diagnostics"};

// Exact, case-sensitive lookups; none for anything else.
constexpr const KeyInfo* general_key(std::string_view name) {
  for (const KeyInfo& k : GENERAL_KEYS)
    if (k.name == name) return &k;
  return nullptr;
}
constexpr const KeyInfo* format_key(std::string_view name) {
  for (const KeyInfo& k : FORMAT_KEYS)
    if (k.name == name) return &k;
  return nullptr;
}

}  // namespace ombrel::config
