// From a control-flow graph back to operations: the linear order of `to_ops`
// and the structured statements (ifs and loops) of the reconstruction. The
// results name pool slots; the owner turns them into operation objects.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/src/semantic/cfg/graph.hpp"

namespace ombrel::cfg {

// The instructions of the blocks the entry reaches, depth first along first
// successors, the exit block left out.
std::vector<Slot> linear_slots(const Graph& g);

// One rebuilt statement.
struct Statement {
  enum class Kind : std::uint8_t {
    Instruction,  // `slot`: a block's instruction, emitted as it is
    If,           // `condition` (none: the default), `body`, `orelse`
    While,        // `condition` (none: the default), `body`
    For,          // `slot`: the loop's own for operation, rebuilt around `body`
  };
  Kind kind = Kind::Instruction;
  Slot slot = 0;
  std::optional<Slot> condition;
  std::vector<Statement> body;
  std::vector<Statement> orelse;
};

// The statements of the region from the entry to the exit; an error text when
// the graph nests deeper than the native stack allows.
std::expected<std::vector<Statement>, std::string> reconstruct(const Graph& g);

}  // namespace ombrel::cfg
