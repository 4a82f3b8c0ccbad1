#pragma once
// A transparent hash for maps keyed by `std::string`, so that lookups by
// `std::string_view` build no temporary string.
#include <functional>
#include <string_view>

namespace ombrel {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace ombrel
