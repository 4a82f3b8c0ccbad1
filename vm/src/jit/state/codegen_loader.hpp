#pragma once
// The code generator behind the engine's back: its library (and LLVM with it)
// is opened on the first trace to compile, not when the engine loads.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vm/src/jit/codegen/codegen.hpp"

namespace ombrel::jit {

struct CodegenModule;

// The code generator's library as `LoadedCodegen::create` would open it.
std::optional<std::filesystem::path> codegen_library_path();

class LoadedCodegen {
 public:
  static std::expected<std::unique_ptr<LoadedCodegen>, std::string> create(
      std::optional<std::filesystem::path> cache_dir, CacheWriter* writer = nullptr);
  ~LoadedCodegen();
  LoadedCodegen(const LoadedCodegen&) = delete;
  LoadedCodegen& operator=(const LoadedCodegen&) = delete;

  // With a key, the trace's machine code is also stored as an image under it.
  std::expected<TraceEntry, std::string> compile(const Trace& trace, const NativeKey* image_key = nullptr);
  CodegenStats stats() const;

 private:
  LoadedCodegen(const CodegenModule* module, Codegen* codegen) : module_(module), codegen_(codegen) {}
  const CodegenModule* module_;
  Codegen* codegen_;
};

}  // namespace ombrel::jit
