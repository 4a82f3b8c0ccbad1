#pragma once
// Helpers shared by the grammar tests: parse a text and show the tree as
// tree-sitter's S-expression (named nodes only, with field labels).

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/src/parser/grammar.hpp"

namespace ombrel::test {

inline std::string sexp(TSNode node) {
  char* text = ts_node_string(node);
  std::string out(text);
  std::free(text);
  return out;
}

// The runtime's own tree of a text, without what the front end refuses
// before parsing (nesting too deep).
inline TreePtr runtime_parse(std::string_view source) {
  return TreePtr(ts_parser_parse_string(make_parser().get(), nullptr, source.data(),
                                        static_cast<std::uint32_t>(source.size())));
}

// The whole tree of a source text.
inline std::string source_sexp(std::string_view source) {
  TreePtr tree = parse(source);
  return sexp(ts_tree_root_node(tree.get()));
}

// The node under the `statement` of a one-statement program, or a
// description of why the text is not one.
inline std::string statement_sexp(std::string_view source) {
  TreePtr tree = parse(source);
  TSNode root = ts_tree_root_node(tree.get());
  if (ts_node_has_error(root)) return "has error: " + sexp(root);
  if (ts_node_named_child_count(root) != 1) return "not one statement: " + sexp(root);
  TSNode statement = ts_node_named_child(root, 0);
  if (ts_node_named_child_count(statement) != 1) return "statement children: " + sexp(root);
  return sexp(ts_node_named_child(statement, 0));
}

inline bool has_error(std::string_view source) {
  TreePtr tree = parse(source);
  return ts_node_has_error(ts_tree_root_node(tree.get()));
}

struct ParseCase {
  const char* name;
  std::string_view source;
  std::string_view expected;
};

inline std::ostream& operator<<(std::ostream& os, const ParseCase& c) {
  return os << c.name << ": " << c.source;
}

inline std::string case_name(const testing::TestParamInfo<ParseCase>& info) {
  return info.param.name;
}

}  // namespace ombrel::test
