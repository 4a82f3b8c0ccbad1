#pragma once
// The formatter's contract, checked on one source text under one setting:
// the output parses cleanly, lowers to the same IR (positions and
// process-wide temporary numbers aside), keeps every comment, and formats to
// itself.

#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/ir/ir_compact_json.hpp"
#include "core/src/lower/lower.hpp"
#include "core/src/parser/grammar.hpp"
#include "core/src/support/unicode_space.hpp"
#include "tools/src/pretty/format.hpp"

namespace ombrel::test {

// Positions dropped; `__cmp_N` and `__with_*_N` renumbered in order of
// first appearance.
inline void normalize_ir(nlohmann::json& j, std::map<std::string, std::string>& names) {
  static const std::regex temp(R"(__(cmp|with_[a-z]+)_(\d+))");
  if (j.is_object()) {
    j.erase("pos");
    for (auto& [key, value] : j.items()) normalize_ir(value, names);
  } else if (j.is_array()) {
    for (auto& v : j) normalize_ir(v, names);
  } else if (j.is_string()) {
    std::string s = j.get<std::string>();
    std::string out;
    auto begin = std::sregex_iterator(s.begin(), s.end(), temp);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      out += s.substr(last, it->position() - last);
      auto [slot, fresh] = names.try_emplace(it->str(), "");
      if (fresh) slot->second = "__" + (*it)[1].str() + "_#" + std::to_string(names.size());
      out += slot->second;
      last = it->position() + it->length();
    }
    out += s.substr(last);
    j = out;
  }
}

inline std::string ir_of(std::string_view source) {
  auto ir = lower_source(source);
  if (!ir) return "lowering error: " + ir.error();
  nlohmann::json j = ir_to_json_value(*ir);
  std::map<std::string, std::string> names;
  normalize_ir(j, names);
  return j.dump();
}

inline std::vector<std::string> comments_of(std::string_view source) {
  std::vector<std::string> out;
  TreePtr tree = parse(source);
  TSTreeCursor c = ts_tree_cursor_new(ts_tree_root_node(tree.get()));
  for (;;) {
    TSNode n = ts_tree_cursor_current_node(&c);
    if (std::string_view(ts_node_type(n)) == "comment") {
      std::string_view t = source.substr(ts_node_start_byte(n), ts_node_end_byte(n) - ts_node_start_byte(n));
      out.emplace_back(t.substr(0, trimmed_end(t)));
    }
    if (ts_tree_cursor_goto_first_child(&c)) continue;
    while (!ts_tree_cursor_goto_next_sibling(&c))
      if (!ts_tree_cursor_goto_parent(&c)) {
        ts_tree_cursor_delete(&c);
        return out;
      }
  }
}

inline bool parses_cleanly(std::string_view source) {
  TreePtr tree = parse(source);
  return tree && !ts_node_has_error(ts_tree_root_node(tree.get()));
}

// Empty when the contract holds, else what broke.
inline std::string contract_failure(std::string_view source, const pretty::FormatConfig& config) {
  auto once = pretty::format_source(source, config);
  if (!once) return "error: " + once.error();
  if (!parses_cleanly(*once)) return "output does not parse:\n" + *once;
  std::string before = ir_of(source), after = ir_of(*once);
  if (before != after) return "IR differs:\n" + *once + "\n--- source IR\n" + before + "\n--- output IR\n" + after;
  if (comments_of(source) != comments_of(*once)) return "comments differ:\n" + *once;
  auto twice = pretty::format_source(*once, config);
  if (!twice || *twice != *once) return "not idempotent:\n" + *once + "--- again\n" + (twice ? *twice : twice.error());
  return {};
}

inline std::vector<pretty::FormatConfig> contract_settings() {
  std::vector<pretty::FormatConfig> out;
  for (std::uint64_t indent : {0, 2, 4, 8})
    for (std::uint64_t length : {0, 40, 120})
      for (bool align : {true, false}) out.push_back({indent, length, align});
  return out;
}

}  // namespace ombrel::test
