#pragma once
// The texts of the argument errors a call can meet, the same in both
// executors: a keyword that names no parameter, a parameter given twice,
// too many positional arguments, required ones missing.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel {

// "f() got an unexpected keyword argument 'k'"
std::string unexpected_keyword_text(std::string_view function, std::string_view key);
// "f() got multiple values for argument 'k'"
std::string multiple_values_text(std::string_view function, std::string_view key);
// "f() takes 2 positional arguments but 3 were given", or "from 1 to 2
// positional arguments" when `required` (parameters written without a
// default) is fewer than `fixed`.
std::string too_many_positional_text(std::string_view function, std::size_t required, std::size_t fixed,
                                     std::size_t given);
// "f() missing 2 required positional arguments: 'a' and 'b'" (keyword-only
// parameters say so).
std::string missing_arguments_text(std::string_view function, const std::vector<std::string>& names,
                                   bool keyword_only);

}  // namespace ombrel
