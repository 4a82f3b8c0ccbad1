#pragma once
// The block graph of the control-flow lint: basic blocks of one function body
// or of the top level, with the reads and bindings of names in each.
#include <tree_sitter/api.h>

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ombrel {

enum class LintEdgeKind : std::uint8_t { Flow = 0, TrueBranch, FalseBranch, LoopBack, BreakOut, ToHandler };

// Names are slices of the source text, which outlives every graph.
struct UseEvent {
  std::string_view name;
  std::uint64_t line = 0, column = 0;
  std::uint32_t position = 0;
};

struct DefEvent {
  std::string_view name;
  std::uint64_t line = 0, column = 0;
  std::uint32_t position = 0;  // where the binding takes effect
  bool is_assignment = false;
};

struct LintEdge {
  std::size_t target;
  LintEdgeKind kind;
};

struct LintBlock {
  std::size_t id = 0;
  std::vector<UseEvent> uses;
  std::vector<DefEvent> defs;
  std::vector<LintEdge> successors;
  std::vector<std::size_t> predecessors;
  std::unordered_map<std::string_view, std::uint32_t> first_def;
  std::unordered_set<std::string_view> self_ref;
  bool closed = false;
  bool report_unreachable = false;
};

struct LintBlockGraph {
  std::vector<LintBlock> blocks;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> unreachable;  // (line, column)
  std::size_t entry = 0;
  std::size_t exit = 1;
};

struct LintParameter {
  std::string_view name;
  TSNode identifier;
};

// The names the definite-assignment check treats as always assigned.
bool is_cfg_builtin_name(std::string_view name);

// The parameters of a `lambda_expr` or `struct_method`.
std::vector<LintParameter> function_parameters(TSNode function, std::string_view source);

// The graph of a body: the root `source_file` or a function's `block`.
LintBlockGraph build_block_graph(TSNode body, const std::vector<LintParameter>& parameters,
                                 std::string_view source);

// The names `define_targets` would bind for a target node.
void target_names(TSNode node, std::string_view source, std::unordered_set<std::string_view>& out);
// The names `define_pattern_bindings` would bind for a pattern node.
void pattern_binding_names(TSNode node, std::string_view source, std::unordered_set<std::string_view>& out);
// Whether a match pattern catches every value.
bool pattern_is_catch_all(TSNode node, std::string_view source);

}  // namespace ombrel
