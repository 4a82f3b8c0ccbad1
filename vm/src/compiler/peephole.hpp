#pragma once
// The last step before a unit becomes a code object: jump threading, jumps to
// the next instruction dropped, unreachable code removed, DupTop/PopTop pairs
// removed, every Nop removed, and the jump targets renumbered with the line
// table kept in step. Constants, names and locals are untouched.
#include <utility>
#include <vector>

#include "vm/src/bytecode/instruction.hpp"

namespace ombrel {

struct PeepholeResult {
  std::vector<bytecode::Instruction> code;
  bytecode::LineTable lines;
};

// `lines` may be shorter than `code`; missing entries read as 0.
PeepholeResult peephole_optimize(std::vector<bytecode::Instruction> code, const bytecode::LineTable& lines);

}  // namespace ombrel
