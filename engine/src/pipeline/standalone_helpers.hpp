#pragma once
// The Python-written builtins of a standalone run (standalone_helpers.py):
// the text and its compiled code in marshal form, embedded by the build.
#include <string_view>

namespace ombrel {

extern const std::string_view STANDALONE_HELPERS_SOURCE;
extern const std::string_view STANDALONE_HELPERS_CODE;

}  // namespace ombrel
