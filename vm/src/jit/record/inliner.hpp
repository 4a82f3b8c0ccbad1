#pragma once
// Replaces each recorded call of a pure function by the function's body,
// translated from bytecode into trace operations over fresh slots, so the
// code generator never sees a call of a pure function. Bodies come from the
// registry of snapshots the VM takes when it calls a pure function.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vm/src/jit/trace/trace.hpp"
#include "vm/src/bytecode/instruction.hpp"

namespace ombrel::jit {

// A numeric constant of a snapshot: an integer or the bits of a float.
struct PureConst {
  bool is_float = false;
  std::uint64_t bits = 0;
};

struct PureFunction {
  std::vector<bytecode::Instruction> code;
  // One entry per constant of the code object, so `LoadConst` indexes it
  // directly; a constant that is not a small integer or float is empty, and
  // loading it makes the inlining fail.
  std::vector<std::optional<PureConst>> constants;
  std::vector<std::string> names;
  std::uint64_t nargs = 0;
  std::uint64_t complexity = 0;
  bool is_pure = false;
};

struct InlineSettings {
  std::uint64_t max_complexity = 20;
  std::uint64_t max_depth = 2;
};

// Keyed by the function's identity (name and code key, as the recorder's
// `CallPure` names it).
class PureRegistry {
 public:
  void register_function(std::string id, PureFunction f);
  std::shared_ptr<const PureFunction> lookup(const std::string& id, std::uint64_t max_complexity) const;
  bool empty() const { return map_.empty(); }
  std::size_t size() const { return map_.size(); }

 private:
  std::unordered_map<std::string, std::shared_ptr<const PureFunction>> map_;
};

// On error the trace is left exactly as it was.
std::expected<void, std::string> inline_pure_calls(Trace& trace, const PureRegistry& registry,
                                                   InlineSettings settings = {});

}  // namespace ombrel::jit
