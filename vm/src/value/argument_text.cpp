/*
 * Each function builds one message with fmt from the names and counts it is given. None of them
 * checks the call, so the caller has already decided which error applies.
 */
#include "vm/src/value/argument_text.hpp"

#include <fmt/format.h>

namespace ombrel {

std::string unexpected_keyword_text(std::string_view function, std::string_view key) {
  return fmt::format("{}() got an unexpected keyword argument '{}'", function, key);
}

std::string multiple_values_text(std::string_view function, std::string_view key) {
  return fmt::format("{}() got multiple values for argument '{}'", function, key);
}

std::string too_many_positional_text(std::string_view function, std::size_t required, std::size_t fixed,
                                     std::size_t given) {
  // The plural follows the count: fixed 1 gives "1 positional argument", while required 1 and
  // fixed 2 give "from 1 to 2 positional arguments".
  std::string takes = required == fixed ? fmt::format("{} positional argument{}", fixed, fixed == 1 ? "" : "s")
                                        : fmt::format("from {} to {} positional arguments", required, fixed);
  return fmt::format("{}() takes {} but {} {} given", function, takes, given, given == 1 ? "was" : "were");
}
std::string missing_arguments_text(std::string_view function, const std::vector<std::string>& names,
                                   bool keyword_only) {
  std::string out = fmt::format("{}() missing {} required {} argument{}: ", function, names.size(),
                                keyword_only ? "keyword-only" : "positional", names.size() == 1 ? "" : "s");
  for (size_t i = 0; i < names.size(); ++i) {
    // Two names are joined by " and " alone; from three on the last also takes a comma, as in
    // "'a', 'b', and 'c'".
    if (i > 0) out += names.size() == 2 ? " and " : i + 1 == names.size() ? ", and " : ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

}  // namespace ombrel
