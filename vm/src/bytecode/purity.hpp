#pragma once
// Which functions the compilers mark pure: a body that only computes its
// result from its parameters, its constants and names it reads (numbers
// and comparisons, loads, stores to its own locals) and returns it at its
// end has no effect but that result. The JIT puts such a body in place of
// its calls in a trace.
#include <span>

#include "vm/src/bytecode/instruction.hpp"

namespace ombrel::bytecode {

// Whether the code opens with a block around all of it up to its final
// return (a braced body): such a block only scopes the body's own locals,
// and nothing reads them once it ends.
inline bool has_body_block(std::span<const Instruction> code) {
  return code.size() >= 3 && code.front().op == VmOpcode::PushBlock && !(code.front().arg >> 31) &&
         code[code.size() - 2].op == VmOpcode::PopBlock && code[code.size() - 2].arg == 0 &&
         code.back().op == VmOpcode::Return;
}

inline bool computes_only(std::span<const Instruction> code) {
  if (code.empty() || code.back().op != VmOpcode::Return) return false;
  const bool block = has_body_block(code);
  for (std::size_t i = block ? 1 : 0; i + (block ? 2 : 1) < code.size(); ++i) {
    switch (code[i].op) {
      case VmOpcode::Add: case VmOpcode::Sub: case VmOpcode::Mul: case VmOpcode::Div: case VmOpcode::Mod:
      case VmOpcode::Eq: case VmOpcode::Ne: case VmOpcode::Lt: case VmOpcode::Le: case VmOpcode::Gt:
      case VmOpcode::Ge: case VmOpcode::LoadConst: case VmOpcode::LoadLocal: case VmOpcode::StoreLocal:
      case VmOpcode::LoadScope: case VmOpcode::PopTop: case VmOpcode::DupTop:
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace ombrel::bytecode
