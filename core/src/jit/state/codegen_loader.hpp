#pragma once
// The code generator behind the engine's back: its library (and LLVM with it)
// is opened on the first trace to compile, not when the engine loads.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/src/jit/codegen/codegen.hpp"

namespace ombrel::jit {

struct CodegenModule;

class LoadedCodegen {
 public:
  static std::expected<std::unique_ptr<LoadedCodegen>, std::string> create(
      std::optional<std::filesystem::path> cache_dir);
  ~LoadedCodegen();
  LoadedCodegen(const LoadedCodegen&) = delete;
  LoadedCodegen& operator=(const LoadedCodegen&) = delete;

  std::expected<TraceEntry, std::string> compile(const Trace& trace);
  CodegenStats stats() const;

 private:
  LoadedCodegen(const CodegenModule* module, Codegen* codegen) : module_(module), codegen_(codegen) {}
  const CodegenModule* module_;
  Codegen* codegen_;
};

}  // namespace ombrel::jit
