/*
 * Opens the code generator's library on first need and gives out generator instances from it. The
 * first create() in the process tries the candidate paths in order and keeps the first module with
 * the right version; later calls get that same outcome, success or failure. Each LoadedCodegen
 * then owns one instance and forwards its calls to the module. Failures travel as error text.
 */
#include "vm/src/jit/state/codegen_loader.hpp"

#include <dlfcn.h>

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "vm/src/jit/codegen_module/codegen_module.hpp"
#include "core/src/support/library_path.hpp"

namespace ombrel::jit {

namespace {

// Where the build put it, for test programs run from the build.
#ifndef OMBREL_CODEGEN_BUILD_PATH
#define OMBREL_CODEGEN_BUILD_PATH nullptr
#endif

std::vector<std::filesystem::path> candidates() {
  return library_candidates(reinterpret_cast<void*>(&candidates), CODEGEN_MODULE_FILE, OMBREL_CODEGEN_BUILD_PATH);
}

std::expected<const CodegenModule*, std::string> open_module() {
  std::string errors;
  for (const auto& path : candidates()) {
    // Never closed: compiled code and the generator's state live in it.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      errors += fmt::format(" {}", dlerror());
      continue;
    }
    // A library without the entry symbol gives a null module, tested before its version is read,
    // and the search moves on to the next path.
    auto* entry = reinterpret_cast<const CodegenModule* (*)()>(dlsym(handle, CODEGEN_MODULE_ENTRY));
    const CodegenModule* module = entry ? entry() : nullptr;
    if (module == nullptr || module->version != CODEGEN_MODULE_VERSION) {
      errors += fmt::format(" {} is not this build's code generator", path.string());
      continue;
    }
    return module;
  }
  // Each path that fails adds its own text, so errors is empty only when there were no candidates
  // at all.
  return std::unexpected(fmt::format("Code generator not found:{}", errors.empty() ? " no " + std::string(CODEGEN_MODULE_FILE) : errors));
}

std::expected<const CodegenModule*, std::string> shared_module() {
  static std::once_flag once;
  // The empty error is a placeholder that call_once replaces before anyone reads it. A failed
  // search is kept too: the paths are not tried again in this process.
  static std::expected<const CodegenModule*, std::string> module = std::unexpected(std::string());
  std::call_once(once, [] { module = open_module(); });
  return module;
}

}  // namespace

std::optional<std::filesystem::path> codegen_library_path() {
  auto found = candidates();
  // The first candidate is the one open_module tries first; it is named here without being opened.
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::expected<std::unique_ptr<LoadedCodegen>, std::string> LoadedCodegen::create(
    std::optional<std::filesystem::path> cache_dir, CacheWriter* writer) {
  auto module = shared_module();
  if (!module) return std::unexpected(module.error());
  std::string error;
  Codegen* g = (*module)->create(&cache_dir, writer, &error);
  if (g == nullptr) return std::unexpected(std::move(error));
  return std::unique_ptr<LoadedCodegen>(new LoadedCodegen(*module, g));
}

// The instance goes back to the module that made it, which is still loaded because its handle is
// never closed.
LoadedCodegen::~LoadedCodegen() { module_->destroy(codegen_); }

std::expected<TraceEntry, std::string> LoadedCodegen::compile(const Trace& trace, const NativeKey* image_key) {
  std::string error;
  TraceEntry entry = module_->compile(codegen_, &trace, image_key, &error);
  if (entry == nullptr) return std::unexpected(std::move(error));
  return entry;
}

CodegenStats LoadedCodegen::stats() const { return module_->stats(codegen_); }

}  // namespace ombrel::jit
