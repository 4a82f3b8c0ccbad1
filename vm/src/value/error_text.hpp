#pragma once
// Texts read back out of messages and settings.
#include <optional>
#include <string_view>

#include "core/src/support/bool_word.hpp"

namespace ombrel {

// The name in a message built from "name '{}' is not defined"; the message
// must start with the template.
std::optional<std::string_view> extract_name_from_error(std::string_view message);

}  // namespace ombrel
