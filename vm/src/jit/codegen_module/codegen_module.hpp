#pragma once
// What the code generator's own library gives the engine that opens it. Both
// sides come from one build, so the table passes C++ objects by pointer; the
// version only catches a library left over from another build.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vm/src/jit/codegen/codegen.hpp"

namespace ombrel::jit {

inline constexpr std::uint32_t CODEGEN_MODULE_VERSION = 3;
inline constexpr const char* CODEGEN_MODULE_FILE = "libombrel_codegen.so";
inline constexpr const char* CODEGEN_MODULE_ENTRY = "ombrel_codegen_module";

struct CodegenModule {
  std::uint32_t version;
  // Null with *error set on failure.
  Codegen* (*create)(const std::optional<std::filesystem::path>* cache_dir, CacheWriter* writer, std::string* error);
  void (*destroy)(Codegen*);
  TraceEntry (*compile)(Codegen*, const Trace*, const NativeKey* image_key, std::string* error);
  CodegenStats (*stats)(const Codegen*);
};

}  // namespace ombrel::jit
