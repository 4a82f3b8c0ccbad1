// The code generator as a library of its own, opened on the first trace to
// compile: LLVM is most of what loading the engine would otherwise cost, and
// most programs never compile a trace.
#include "vm/src/jit/codegen_module/codegen_module.hpp"

namespace ombrel::jit {
namespace {

Codegen* create(const std::optional<std::filesystem::path>* cache_dir, CacheWriter* writer, std::string* error) {
  auto g = Codegen::create(*cache_dir, writer);
  if (!g) {
    *error = std::move(g.error());
    return nullptr;
  }
  return g->release();
}

void destroy(Codegen* g) { delete g; }

TraceEntry compile(Codegen* g, const Trace* trace, const NativeKey* image_key, std::string* error) {
  auto entry = g->compile(*trace, image_key);
  if (!entry) {
    *error = std::move(entry.error());
    return nullptr;
  }
  return *entry;
}

CodegenStats stats(const Codegen* g) { return g->stats(); }

constexpr CodegenModule table{CODEGEN_MODULE_VERSION, &create, &destroy, &compile, &stats};

}  // namespace
}  // namespace ombrel::jit

extern "C" [[gnu::visibility("default")]] const ombrel::jit::CodegenModule* ombrel_codegen_module() {
  return &ombrel::jit::table;
}
