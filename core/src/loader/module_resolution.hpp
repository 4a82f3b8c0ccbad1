#pragma once
// From the text a program passes to `import` to a file or package directory,
// without loading anything: validation of the import specification, the search
// path, and the lookup relative to the importing file or along that path.
// Pure functions of their arguments, the file system and `OMBREL_PATH`.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel {

enum class ModuleKind { Source, PythonFile, Extension, Package };

struct ResolvedModule {
  std::filesystem::path path;  // as joined, not canonical
  ModuleKind kind;
};

// The specification itself when acceptable, else the error text a program sees.
std::expected<std::string, std::string> parse_import_spec(std::string_view spec);

std::pair<std::size_t, std::string_view> strip_leading_dots(std::string_view spec);

// The dotted module names that a name (after any leading dots) may stand
// for once it is turned into a path: dots, slashes and backslashes all
// separate and empty parts vanish ("sub//evil", "sub..evil" and "sub\\evil"
// are all "sub.evil"); read as a path, a ".." between separators also steps
// back a part ("x/../sub/evil" is "sub.evil" too). A policy is asked about
// each, so that no spelling reaches a module it denies. Distinct names only,
// the name as written not among them.
std::vector<std::string> module_names_of(std::string_view name);

// The error a relative name with a separator after its dots gives: a file
// path in disguise, refused as absolute paths are.
std::optional<std::string> relative_path_error(std::string_view spec);

// The file extensions tried for a protocol ("py", "rs", "omb" or none), in order.
std::vector<std::pair<std::string_view, ModuleKind>> candidate_extensions(std::optional<std::string_view> protocol);

struct BuiltinPlugin {
  std::string_view module;  // the Python extension module serving it
  bool is_sys;
};
std::optional<BuiltinPlugin> builtin_plugin_name(std::string_view name);

// Canonical directories without duplicates: `first`, then `second` (or the
// working directory), then the directories of `OMBREL_PATH`.
std::vector<std::filesystem::path> module_search_path(const std::optional<std::filesystem::path>& first,
                                                      const std::optional<std::filesystem::path>& second);

std::expected<ResolvedModule, std::string> resolve_relative_import(std::string_view spec,
                                                                   const std::filesystem::path& caller_dir,
                                                                   std::optional<std::string_view> protocol,
                                                                   std::string_view ext_suffix);

std::optional<ResolvedModule> resolve_module(std::string_view name, const std::optional<std::filesystem::path>& first,
                                             std::optional<std::string_view> protocol, std::string_view ext_suffix,
                                             const std::optional<std::filesystem::path>& second);

// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);
// `realpath` of the path, or none when it fails.
std::optional<std::filesystem::path> real_path(const std::filesystem::path& p);
// The lexical parent, or none for the root and the empty path.
std::optional<std::filesystem::path> lexical_parent(const std::filesystem::path& p);
// Whether `inner` lies inside `root`, compared component by component.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& root);

}  // namespace ombrel
