/*
 * Opens the code generator library the first time one is wanted and forwards calls to it through
 * the function table in CodegenModule. LoadedCodegen::create gets the table from shared_module,
 * which searches for the library once per process, and then asks it for a generator; compile,
 * stats and the destructor pass that generator back through the same table.
 */
#include "core/src/jit/state/codegen_loader.hpp"

#include <dlfcn.h>

#include <mutex>

#include <fmt/format.h>

#include "core/src/jit/codegen_module/codegen_module.hpp"

namespace ombrel::jit {

namespace {

// Beside the object this code was linked into (the engine's module in a
// package), else where the build put it (test programs run from the build).
std::expected<const CodegenModule*, std::string> open_module() {
  std::vector<std::filesystem::path> candidates;
  Dl_info info{};
  // The address of this function itself tells dladdr which loaded object holds the code.
  if (dladdr(reinterpret_cast<void*>(&open_module), &info) != 0 && info.dli_fname != nullptr)
    candidates.push_back(std::filesystem::path(info.dli_fname).parent_path() / CODEGEN_MODULE_FILE);
#ifdef OMBREL_CODEGEN_BUILD_PATH
  candidates.emplace_back(OMBREL_CODEGEN_BUILD_PATH);
#endif
  std::string errors;
  for (const auto& path : candidates) {
    std::error_code ec;
    // A missing file is skipped silently; text is collected for files that exist but cannot be
    // used, and a later candidate may still succeed.
    if (!std::filesystem::exists(path, ec)) continue;
    // Never closed: compiled code and the generator's state live in it.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      errors += fmt::format(" {}", dlerror());
      continue;
    }
    auto* entry = reinterpret_cast<const CodegenModule* (*)()>(dlsym(handle, CODEGEN_MODULE_ENTRY));
    const CodegenModule* module = entry ? entry() : nullptr;
    // The version is compared before any function of the table is called.
    if (module == nullptr || module->version != CODEGEN_MODULE_VERSION) {
      errors += fmt::format(" {} is not this build's code generator", path.string());
      continue;
    }
    return module;
  }
  return std::unexpected(fmt::format("Code generator not found:{}", errors.empty() ? " no " + std::string(CODEGEN_MODULE_FILE) : errors));
}

std::expected<const CodegenModule*, std::string> shared_module() {
  // The first result is kept for the process, failure included, so a library added later is not
  // found.
  static std::once_flag once;
  static std::expected<const CodegenModule*, std::string> module = std::unexpected(std::string());
  std::call_once(once, [] { module = open_module(); });
  return module;
}

}  // namespace

std::expected<std::unique_ptr<LoadedCodegen>, std::string> LoadedCodegen::create(
    std::optional<std::filesystem::path> cache_dir) {
  auto module = shared_module();
  if (!module) return std::unexpected(module.error());
  std::string error;
  Codegen* g = (*module)->create(&cache_dir, &error);
  if (g == nullptr) return std::unexpected(std::move(error));
  return std::unique_ptr<LoadedCodegen>(new LoadedCodegen(*module, g));
}

// The generator is destroyed by the module that created it, which stays loaded.
LoadedCodegen::~LoadedCodegen() { module_->destroy(codegen_); }

std::expected<TraceEntry, std::string> LoadedCodegen::compile(const Trace& trace) {
  std::string error;
  TraceEntry entry = module_->compile(codegen_, &trace, &error);
  if (entry == nullptr) return std::unexpected(std::move(error));
  return entry;
}

CodegenStats LoadedCodegen::stats() const { return module_->stats(codegen_); }

}  // namespace ombrel::jit
