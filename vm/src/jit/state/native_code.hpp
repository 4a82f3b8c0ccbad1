#pragma once
// Trace images from the machine-code store, mapped and run without the code
// generator: what lets a warm start skip loading LLVM.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vm/src/jit/codegen/codegen.hpp"
#include "vm/src/jit/trace/native_image.hpp"

namespace ombrel::jit {

// The store key of a trace's image: the trace as encoded, this build of
// the engine and of the code generator, and the processor's identity, so an
// image made by another build or for another processor is never found. None
// when the build cannot be identified.
std::optional<NativeKey> native_image_key(const Trace& trace);

// The version text of this build's trace files: the cache's version and a
// hash of the same identity, so that a trace recorded by another build (whose
// instructions may differ at the same positions) is stale. None when the
// build cannot be identified.
std::optional<std::string> trace_cache_version();

// An image mapped executable, its addresses written in; unmapped with it.
class NativeCode {
 public:
  static std::expected<NativeCode, std::string> map(const NativeImage& image);
  NativeCode(NativeCode&& o) noexcept;
  NativeCode& operator=(NativeCode&&) = delete;
  NativeCode(const NativeCode&) = delete;
  ~NativeCode();

  TraceEntry entry() const;

 private:
  NativeCode(void* base, std::size_t size, std::uint64_t entry) : base_(base), size_(size), entry_(entry) {}
  void* base_;
  std::size_t size_;
  std::uint64_t entry_;
};

}  // namespace ombrel::jit
