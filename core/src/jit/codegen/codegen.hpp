#pragma once
// Machine code for straight-line loop and function traces through LLVM's ORC
// JIT. Compiled code computes what the VM computes; anything it cannot type
// or translate exactly is an error text, and the trace stays interpreted.
// LLVM stays behind this header: nothing that includes it needs LLVM's.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "core/src/jit/trace/trace.hpp"

namespace ombrel::jit {

// The slot buffer holds one VM word per local slot and must cover every used
// slot; depth is 0 from the VM. The result is -1 for a side exit (the
// interpreter goes on from the loop header, the slots as they were when the
// failing iteration began), otherwise 0 for a loop and the boxed return value
// of a function.
using TraceEntry = std::int64_t (*)(std::uint64_t* slots, std::int32_t depth);

inline constexpr std::int32_t MAX_TRACE_DEPTH = 10000;

class Codegen {
 public:
  static std::expected<std::unique_ptr<Codegen>, std::string> create();
  ~Codegen();
  Codegen(const Codegen&) = delete;
  Codegen& operator=(const Codegen&) = delete;

  // The entry of the compiled trace, valid for the life of this generator.
  std::expected<TraceEntry, std::string> compile(const Trace& trace);

 private:
  struct Impl;
  explicit Codegen(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrel::jit
