// The control-flow graph of a list of IR operations, as ids and edge indices.
//
// Blocks are numbered densely from 0 in creation order and an id is never
// reused, so the block table is a vector indexed by id (a removed block leaves
// an empty slot). Every walk over "all blocks" goes in ascending id order,
// which makes every result and every printed form deterministic.
//
// The graph does not own the operations: a block's instructions are slots in
// a pool kept by the owner, tagged with their opcode number, which is all the
// algorithms look at. Slots that no block refers to any more are reported
// through `take_released` so the owner can drop what they hold.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::cfg {

using BlockId = std::uint64_t;
using EdgeIndex = std::size_t;
using Slot = std::uint32_t;

enum class EdgeKind : std::uint8_t {
  Unconditional,
  ConditionalTrue,
  ConditionalFalse,
  Fallthrough,
  Exception,
  Return,
  Break,
  Continue,
};

std::string_view kind_name(EdgeKind kind);

// One instruction: the owner's pool slot and the operation's opcode number.
struct Instr {
  Slot slot;
  std::int32_t ident;
};

struct Edge {
  BlockId source;
  BlockId target;
  EdgeKind kind;
  // No edge the system makes has a label; kept out of line so that the edge
  // list, which every walk reads, stays small.
  std::unique_ptr<std::string> label;
};

struct Block {
  BlockId id = 0;
  std::string label;
  std::vector<Instr> instructions;
  std::optional<Slot> condition;
  std::vector<EdgeIndex> predecessors;
  std::vector<EdgeIndex> successors;
};

// (header, body ids in ascending order, header included)
struct Loop {
  BlockId header;
  std::vector<BlockId> body;
};

// The four sums of `optimize`.
struct OptimizeCounts {
  std::uint64_t dead_blocks = 0;
  std::uint64_t merged = 0;
  std::uint64_t empty_removed = 0;
  std::uint64_t branches_eliminated = 0;
};

class Graph {
 public:
  explicit Graph(std::string name = {}) : name_(std::move(name)) {}

  // --- model --------------------------------------------------------------
  const std::string& name() const { return name_; }
  std::optional<BlockId> entry_block;
  std::optional<BlockId> exit_block;

  BlockId new_block(std::string_view label);
  Block* find_block(BlockId id);
  const Block* find_block(BlockId id) const;
  // Appends an edge and registers it with whichever of its blocks exist.
  EdgeIndex add_edge(BlockId source, BlockId target, EdgeKind kind);
  // Replaces a block's condition; the old slot is released.
  void set_condition(Block& block, Slot condition);

  const std::vector<Edge>& edges() const { return edges_; }
  std::size_t num_blocks() const { return live_; }
  // One past the highest id ever given.
  BlockId id_bound() const { return blocks_.size(); }
  // The ids of the blocks in the table, ascending.
  std::vector<BlockId> block_ids() const;

  // Slots that no block refers to any more since the last call.
  std::vector<Slot> take_released();

  // --- reachability and simplification -------------------------------------
  // Membership flags indexed by id: the blocks the entry reaches.
  std::vector<bool> reachable_flags() const;
  std::vector<BlockId> reachable_blocks() const;
  std::vector<BlockId> unreachable_blocks() const;
  void remove_unreachable_blocks();
  std::uint64_t eliminate_dead_code();
  std::uint64_t merge_blocks();
  std::uint64_t remove_empty_blocks();
  std::uint64_t eliminate_constant_branches();
  OptimizeCounts optimize();

  // --- dominance ---------------------------------------------------------------
  void compute_dominators();
  // Ascending ids; empty before any computation or for an id naming no block.
  std::vector<BlockId> dominators(BlockId id) const;
  std::optional<BlockId> immediate_dominator(BlockId id) const;
  std::vector<BlockId> dominated(BlockId id) const;
  // Whether `d` is in the recorded dominator set of the existing block `b`.
  bool dominator_of(BlockId d, BlockId b) const;
  std::vector<Loop> detect_loops() const;

 private:
  void remove_block(BlockId id);
  // Removes the blocks the entry does not reach, without relinking; their number.
  std::uint64_t drop_unreachable();
  // `prune`: end with removing unreachable blocks, else only relink.
  std::uint64_t merge_blocks(bool prune);
  std::uint64_t remove_empty_blocks(bool prune);
  // Drops edges naming missing blocks and rebuilds every edge list in edge order.
  void relink();

  // The neighbours of every block, gathered from the edge list into flat
  // arrays: those of block id are `to[first[id] .. first[id + 1])`, in edge
  // order. The whole-graph walks read these instead of chasing each block's
  // own lists.
  struct Links {
    std::vector<std::uint32_t> first;
    std::vector<BlockId> to;
  };
  Links links(bool forward) const;
  bool alive(BlockId id) const { return id < alive_.size() && alive_[id]; }

  std::string name_;
  std::vector<std::optional<Block>> blocks_;
  std::vector<bool> alive_;  // which ids are in the table
  std::size_t live_ = 0;
  std::vector<Edge> edges_;
  std::vector<Slot> released_;

  // The last dominance computation, indexed by id. A block the entry reached
  // then has its dominators on its idom chain (with preorder intervals of the
  // dominator tree for constant-time tests); one it did not reach holds
  // every id that existed then.
  enum class DomState : std::uint8_t { None, Reached, Unreached };
  struct Dominance {
    std::vector<DomState> state;
    std::vector<std::optional<BlockId>> idom;
    std::vector<std::vector<BlockId>> dominated;
    std::vector<std::uint32_t> enter, leave;  // dominator-tree preorder interval
    std::vector<BlockId> all_ids;              // ids of the table at computation time
  } dom_;
};

}  // namespace ombrel::cfg
