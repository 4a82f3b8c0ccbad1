// The package's OpCode numbers read into plain integers, and the signal a
// continue statement raises; both bind the engine to package modules by name.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>

#include "core/src/ir/opcodes.hpp"
#include "engine/src/binding/py.hpp"

namespace ombrel {

// The package's `OpCode` number of every IR operation the tree-walking
// executor reads (the rows of the IR opcode table it runs natively or by its
// own path).
struct OpCodeTable {
  std::array<std::int32_t, kIROpCodeCount + 1> numbers{};
  std::int32_t operator[](IROpCode op) const { return numbers[std::size_t(op)]; }
};

constexpr bool tree_walker_reads(IROpCode op) {
  if (op == IROpCode{}) return false;
  TreeWalk w = IR_OP_INFO[std::size_t(op)].walk;
  return w == TreeWalk::Native || w == TreeWalk::Number;
}

// Reads those members' numbers from `ombrel.semantic.opcode.OpCode`, in the
// table's order; the first failure (import, missing member, no 32-bit
// integer) is returned.
py::Result<OpCodeTable> load_opcode_table();

// A new `ombrel.nodes.ContinueLoop`, set as the current Python error (or the
// error that kept it from being made). Always "fails".
py::ErrSet continue_loop_class();

}  // namespace ombrel
