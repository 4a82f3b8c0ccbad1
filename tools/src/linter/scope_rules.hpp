#pragma once
// The scope rules: unused names and parameters, useless wild imports,
// keywords and shadowing as names, undefined names.
#include <tree_sitter/api.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tools/src/linter/diagnostic.hpp"

namespace ombrel {

// The names treated as defined everywhere by the scope rules.
inline constexpr std::array<std::string_view, 100> LINT_BUILTINS = {
    "ArithmeticError", "AttributeError", "Exception", "False", "IndexError", "KeyError", "LookupError", "META",
    "MemoryError", "ND", "NameError", "None", "RUNTIME", "RuntimeError", "True", "TypeError", "ValueError",
    "ZeroDivisionError", "_", "__import__", "_cache", "abs", "abstract", "all", "any", "ascii", "bin", "bool",
    "breakpoint", "bytearray", "bytes", "cached", "callable", "chr", "classmethod", "compile", "complex", "debug",
    "delattr", "dict", "dir", "divmod", "enumerate", "eval", "exec", "filter", "float", "fold", "format", "freeze",
    "frozenset", "getattr", "globals", "hasattr", "hash", "hex", "id", "import", "input", "int", "isinstance",
    "issubclass", "iter", "jit", "len", "list", "locals", "map", "max", "memoryview", "min", "next", "object", "oct",
    "open", "ord", "pow", "pragma", "print", "property", "pure", "range", "reduce", "repr", "reversed", "round",
    "set", "setattr", "slice", "sorted", "static", "staticmethod", "str", "sum", "super", "thaw", "tuple", "typeof",
    "vars", "zip"};

enum class DefinitionKind : std::uint8_t {
  Variable = 0,
  Parameter = 1,
  VariadicParameter = 2,
  LoopTarget = 3,
  PatternBinding = 4,
  WithBinding = 5,
  ExceptBinding = 6,
};

struct NameDefinition {
  std::string name;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::size_t scope_index = 0;
  DefinitionKind kind = DefinitionKind::Variable;
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using NameSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

struct LintScope {
  std::vector<NameDefinition> definitions;
  NameSet defined;
  NameSet used;
};

struct ScopeStack {
  std::vector<LintScope> scopes;
  bool check_names = false;

  // The stack with its global scope: the grammar's keywords and the
  // builtins defined, no definitions.
  static ScopeStack with_global_scope(bool check_names);
};

// Walks `root` once in source order and appends the findings. The runs of
// top-level statements of one text, walked in order with the same stack,
// give the findings of its whole tree.
void check_scopes(TSNode root, std::string_view source, ScopeStack& stack, std::vector<LintDiagnostic>& out,
                  const SourceLines& lines);

}  // namespace ombrel
