#pragma once
// The bracket nesting of a source text, read without parsing it.
#include <cstddef>
#include <optional>
#include <string_view>

namespace ombrel {

// The deepest nesting the front end takes. Every bracket (and every "{" of a
// formatted string's interpolation) opens at least one level of the tree,
// and the lowering spends at least one level of its budget on each, so a text
// nesting deeper than this is refused before it is parsed.
inline constexpr unsigned kMaxNesting = 1000;

// The offset of the first bracket of `text[begin, end)` that opens a level
// deeper than `limit`, or none. Strings, byte strings and comments hold no
// brackets; the interpolations of formatted strings do.
std::optional<std::size_t> first_too_deep(std::string_view text, std::size_t begin, std::size_t end,
                                          unsigned limit = kMaxNesting);

}  // namespace ombrel
