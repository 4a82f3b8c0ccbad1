#pragma once
// Where a library that the engine opens at run time can be found.
#include <dlfcn.h>

#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace ombrel {

// The existing ones of: `file` beside the object that holds the code at
// `inside` (the engine's module in a package), then `build_path` when given
// (where the build put it, for test programs run from the build).
inline std::vector<std::filesystem::path> library_candidates(const void* inside, std::string_view file,
                                                             const char* build_path) {
  std::vector<std::filesystem::path> found;
  Dl_info info{};
  if (dladdr(inside, &info) != 0 && info.dli_fname != nullptr)
    found.push_back(std::filesystem::path(info.dli_fname).parent_path() / file);
  if (build_path != nullptr) found.emplace_back(build_path);
  std::erase_if(found, [](const auto& path) {
    std::error_code ec;
    return !std::filesystem::exists(path, ec);
  });
  return found;
}

}  // namespace ombrel
