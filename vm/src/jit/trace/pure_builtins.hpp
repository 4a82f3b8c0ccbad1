// Builtins without side effects: the VM looks calls up here by name to decide
// what a trace may call directly, and Python sees the same list.
#pragma once

#include <array>
#include <string_view>

namespace ombrel {

inline constexpr std::array<std::string_view, 27> JIT_PURE_BUILTINS = {
    "abs", "all", "any", "bool", "complex", "dict", "divmod", "enumerate", "filter",
    "float", "fold", "int", "len", "list", "map", "max", "min", "pow",
    "range", "reduce", "round", "set", "sorted", "str", "sum", "tuple", "zip",
};

}  // namespace ombrel
