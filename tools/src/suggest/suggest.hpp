#pragma once
// "Did you mean ...?" suggestions for names that were not found.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel {

// Optimal-string-alignment distance over bytes (restricted Damerau-Levenshtein).
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidates at least `threshold` similar to `name`, best first, at most
// `max_results` of them. Names starting with '_' are never suggested.
std::vector<std::string> suggest_names(std::string_view name, std::span<const std::string_view> candidates,
                                       std::size_t max_results, double threshold);
std::vector<std::string> suggest_names(std::string_view name, std::span<const std::string> candidates,
                                       std::size_t max_results, double threshold);

// "Did you mean 'x'?" or "Did you mean one of: 'x', 'y'?"; nothing for no suggestions.
std::optional<std::string> format_suggestions(std::span<const std::string> suggestions);

}  // namespace ombrel
