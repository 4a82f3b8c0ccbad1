// The fixed method names of operator methods ("op +" with two parameters is
// `op_add`); the object model looks operator methods up by the same names.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ombrel {

// The method name for an operator symbol and a parameter count (the
// receiver counts); none for a pair without a name.
std::optional<std::string_view> operator_method_name(std::string_view symbol, std::size_t count);

}  // namespace ombrel
