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
  std::string takes = required == fixed ? fmt::format("{} positional argument{}", fixed, fixed == 1 ? "" : "s")
                                        : fmt::format("from {} to {} positional arguments", required, fixed);
  return fmt::format("{}() takes {} but {} {} given", function, takes, given, given == 1 ? "was" : "were");
}

}  // namespace ombrel
