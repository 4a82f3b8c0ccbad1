#pragma once
// C3 linearization of struct ancestors. The VM (struct types in its
// registry) and the tree-walker (struct type objects behind a Python lookup)
// each adapt `MroLookup`; the merge itself lives here once.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel {

// The linearization of a parent by name, or none when the name is unknown.
using MroLookup = std::function<std::optional<std::vector<std::string>>(std::string_view)>;

// The struct's name followed by its ancestors; an error message on an
// unknown parent ("Unknown base struct '{}'") or when the parents' orders
// cannot be merged.
std::expected<std::vector<std::string>, std::string> c3_linearize(std::string_view name,
                                                                  const std::vector<std::string>& parents,
                                                                  const MroLookup& lookup);

}  // namespace ombrel
