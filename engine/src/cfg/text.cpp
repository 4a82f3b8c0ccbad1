// The block listing and the Graphviz DOT text of a control-flow graph.
#include <fmt/format.h>

#include "engine/src/cfg/control_flow_graph.hpp"
#include "vm/src/value/diagnostic_text.hpp"

namespace ombrel {

namespace {

using cfg::Block;
using cfg::BlockId;

// "None", "Some(None)" or "Some(Some("label"))" for the entry or exit id.
std::string end_text(const cfg::Graph& g, std::optional<BlockId> id) {
  // The outer layer tells whether an id is set, the inner one whether its block still exists, so
  // an id left over from a removed block reads "Some(None)".
  if (!id) return "None";
  const Block* b = g.find_block(*id);
  return b ? fmt::format("Some(Some({}))", ombrel::quoted(b->label)) : "Some(None)";
}

std::string escape_quotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Counted in bytes of the text before its quotes are escaped.
constexpr std::size_t DOT_TEXT_MAX = 40;
constexpr std::size_t DOT_SHOWN = 5;

// Joins the block's label and its first instructions with `\l`, which Graphviz reads as the end of
// a left-aligned line. A block of seven instructions shows numbers 0 to 4 and then "... (2 more)".
std::string node_label(const CfgRecord& r, const Block& b) {
  std::string out = b.label;
  std::size_t shown = std::min(b.instructions.size(), DOT_SHOWN);
  for (std::size_t i = 0; i < shown; ++i) {
    std::string text = debug_text(r.op(b.instructions[i].slot));
    // Keeps 37 bytes and adds three dots, so a text of 45 bytes comes out at exactly 40. Cutting
    // before escaping means that a backslash is never parted from its quote.
    if (text.size() > DOT_TEXT_MAX) text = text.substr(0, DOT_TEXT_MAX - 3) + "...";
    out += fmt::format("\\l{}: {}", i, escape_quotes(text));
  }
  if (b.instructions.size() > DOT_SHOWN) out += fmt::format("\\l... ({} more)", b.instructions.size() - DOT_SHOWN);
  return out + "\\l";
}

// Each non-empty result starts with a comma because it is placed straight after the label inside
// the brackets. Kinds without a style of their own add nothing.
std::string_view edge_attributes(cfg::EdgeKind k) {
  switch (k) {
    case cfg::EdgeKind::ConditionalTrue: return ", color=green";
    case cfg::EdgeKind::ConditionalFalse: return ", color=red";
    case cfg::EdgeKind::Break:
    case cfg::EdgeKind::Continue: return ", style=dashed";
    default: return "";
  }
}

}  // namespace

std::string cfg_listing(const CfgRecord& r) {
  const cfg::Graph& g = r.graph;
  std::string out = fmt::format("CFG: {}\nEntry: {}\nExit: {}\nBlocks: {}\n\n", g.name(), end_text(g, g.entry_block),
                                end_text(g, g.exit_block), g.num_blocks());
  std::vector<std::string> texts;
  for (BlockId id : g.block_ids()) {
    // Dereferenced without a check: every id that `block_ids` yields must have its block.
    const Block& b = *g.find_block(id);
    texts.clear();
    for (const cfg::Instr& i : b.instructions) texts.push_back(debug_text(r.op(i.slot)));
    out += block_text(b.label, texts);
    for (cfg::EdgeIndex e : b.successors) {
      // Successors are indices into the edge list. One past its end is skipped, as is an edge
      // whose target block is gone.
      if (e >= g.edges().size()) continue;
      const cfg::Edge& edge = g.edges()[e];
      if (const Block* t = g.find_block(edge.target))
        out += fmt::format("  -> {} ({})\n", t->label, cfg::kind_name(edge.kind));
    }
    out += '\n';
  }
  return out;
}

std::string cfg_dot(const CfgRecord& r) {
  const cfg::Graph& g = r.graph;
  // The name is the one text from outside: its quotes are escaped so that it
  // cannot end the quoted string.
  std::string out = fmt::format("digraph \"{}\" {{\n  node [shape=box, fontname=\"monospace\"];\n  rankdir=TB;\n\n",
                                escape_quotes(g.name()));
  for (BlockId id : g.block_ids()) {
    const Block& b = *g.find_block(id);
    // An unset entry or exit compares unequal to every id. The entry is tested first, so a block
    // that is both is drawn green.
    std::string_view style = id == g.entry_block  ? ", style=filled, fillcolor=lightgreen"
                             : id == g.exit_block ? ", style=filled, fillcolor=lightcoral"
                                                  : "";
    out += fmt::format("  {} [label=\"{}\"{}];\n", id, node_label(r, b), style);
  }
  out += '\n';
  for (const cfg::Edge& e : g.edges()) {
    std::string text(cfg::kind_name(e.kind));
    // The doubled backslash writes the two characters `\n`, which Graphviz turns into a line break
    // inside the label.
    if (e.label) text += "\\n" + *e.label;
    out += fmt::format("  {} -> {} [label=\"{}\"{}];\n", e.source, e.target, text, edge_attributes(e.kind));
  }
  out += '}';
  return out;
}

}  // namespace ombrel
