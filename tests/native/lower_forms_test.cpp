// Lowering of collection literals, declarations, patterns and match, and
// broadcast and ND forms: golden IR debug texts for source snippets, the
// guards that only direct calls can reach, and hostile nesting.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/src/lower/lower.hpp"
#include "core/src/lower/lower_decls.hpp"
#include "core/src/lower/operator_names.hpp"
#include "core/src/parser/grammar.hpp"

namespace ombrel {
namespace {

std::string show(const LowerResult& r) { return r ? r->debug() : "error: " + r.error(); }

// The first node of `kind` in pre-order, or the root when `kind` is empty.
std::optional<TSNode> find_node(TSNode node, std::string_view kind) {
  if (kind.empty() || node_kind(node) == kind) return node;
  for (TSNode child : named_children(node))
    if (auto found = find_node(child, kind)) return found;
  return std::nullopt;
}

// Parses `source` with the runtime alone (so that trees nested deeper than
// the front end takes reach the lowering), requiring a tree without syntax
// errors, and lowers the node of `kind` with `lower`.
std::string lower_with(std::string_view source, std::string_view kind,
                       const std::function<LowerResult(TSNode, Lowering&)>& lower) {
  TreePtr tree(ts_parser_parse_string(make_parser().get(), nullptr, source.data(),
                                      static_cast<std::uint32_t>(source.size())));
  TSNode root = ts_tree_root_node(tree.get());
  if (ts_node_has_error(root)) return "syntax error";
  auto node = find_node(root, kind);
  if (!node) return "no node of kind " + std::string(kind);
  Lowering cx{source};
  return show(lower(*node, cx));
}

std::string lower_node(std::string_view source, std::string_view kind = {}) {
  return lower_with(source, kind, [](TSNode n, Lowering& cx) { return transform_node(n, cx); });
}

// --- golden cases -------------------------------------------------------------

struct GoldenCase {
  std::string name;
  std::string kind;  // lower the first node of this kind; empty: the whole text
  std::string source;
  std::string expected;
};

// The file holds "=== name [@kind]", the source lines, "---" and one line of
// expected text per case; lines starting with "#" before the first case are
// comments.
std::vector<GoldenCase> load_golden() {
  std::ifstream in(OMBREL_SOURCE_DIR "/tests/native/golden/lower_forms.txt");
  std::vector<GoldenCase> cases;
  std::string line;
  enum { Outside, Source, Expected } state = Outside;
  while (std::getline(in, line)) {
    if (line.starts_with("=== ")) {
      GoldenCase c;
      std::string head = line.substr(4);
      if (auto at = head.rfind(" @"); at != std::string::npos) {
        c.kind = head.substr(at + 2);
        head.resize(at);
      }
      c.name = head;
      cases.push_back(std::move(c));
      state = Source;
    } else if (state == Source && line == "---") {
      state = Expected;
    } else if (state == Source) {
      auto& src = cases.back().source;
      if (!src.empty()) src += '\n';
      src += line;
    } else if (state == Expected) {
      cases.back().expected = line;
      state = Outside;
    }
  }
  return cases;
}

class LowerbGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(LowerbGolden, LowersToExpectedIR) {
  const GoldenCase& c = GetParam();
  EXPECT_EQ(lower_node(c.source, c.kind), c.expected) << c.source;
}

std::string test_name(const ::testing::TestParamInfo<GoldenCase>& info) {
  std::string out;
  for (char ch : info.param.name) out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return std::to_string(info.index) + "_" + out;
}

INSTANTIATE_TEST_SUITE_P(Forms, LowerbGolden, ::testing::ValuesIn(load_golden()), test_name);

TEST(LowerbGoldenFile, HasCases) { EXPECT_GT(load_golden().size(), 50u); }

// --- guards that no tree of the grammar reaches -----------------------------------
// Each lowering is handed a node that lacks what it needs (mostly the leaf
// `none`), as another caller of these entry points might.

struct GuardCase {
  const char* source;
  const char* kind;
  LowerResult (*lower)(TSNode, Lowering&);
  const char* expected;
};

LowerResult broadcast_member_of_x(TSNode node, Lowering& cx) {
  return transform_broadcast_member(make_ref("x"), node, cx);
}

TEST(LowerbGuards, ReportTheirMessages) {
  const GuardCase cases[] = {
      {"None", "none", transform_match, "match_expr: no value"},
      {"None", "none", transform_match_case, "match_case: missing pattern"},
      {"match v { x => {1} }", "pattern", transform_match_case, "match_case: missing block"},
      {"None", "none", transform_pattern, "pattern: no children"},
      {"None", "none", transform_pattern_or, "pattern_or: no patterns"},
      {"None", "none", transform_pattern_var, "pattern_var: no identifier"},
      {"match v { 1 => {1} }", "pattern_literal", transform_pattern_var,
       "pattern_var: expected identifier, got literal"},
      {"None", "none", transform_pattern_star, "pattern_star: no identifier"},
      {"match v { 1 => {1} }", "pattern_literal", transform_pattern_star,
       "pattern_star: expected identifier, got literal"},
      {"None", "none", transform_pattern_literal, "pattern_literal: no value"},
      {"None", "none", transform_pattern_enum, "pattern_enum: missing enum_name"},
      {"None", "none", transform_pattern_struct, "pattern_struct: missing struct name"},
      {"None", "none", transform_variadic_param, "variadic_param: no identifier found"},
      {"None", "none", transform_lambda, "Lambda without body"},
      {"None", "none", transform_struct, "struct_stmt: missing name"},
      {"None", "none", transform_trait, "trait_stmt: missing name"},
      {"None", "none", transform_enum, "enum_stmt: missing name"},
      {"None", "none", transform_union, "union_stmt: missing name"},
      {"None", "none", transform_broadcast, "broadcast: no children"},
      {"None", "none", broadcast_member_of_x, "broadcast: no children"},
      {"None", "none", transform_nd_map, "nd_map: no arguments or function found"},
      {"None", "none", transform_nd_recursion, "nd_recursion: no arguments or lambda found"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lower_with(c.source, c.kind, c.lower), std::string("error: ") + c.expected)
        << c.source << " @" << c.kind;
}

// --- operator methods ----------------------------------------------------------------

TEST(LowerbOperators, NamesBySymbolAndCount) {
  EXPECT_EQ(operator_method_name("-", 1), "op_neg");
  EXPECT_EQ(operator_method_name("-", 2), "op_sub");
  EXPECT_EQ(operator_method_name("not in", 2), "op_not_in");
  EXPECT_EQ(operator_method_name("~", 2), std::nullopt);
  EXPECT_EQ(operator_method_name("*", 1), std::nullopt);
  EXPECT_EQ(operator_method_name("-", 3), std::nullopt);
}

TEST(LowerbOperators, OnlyTextWithASpaceIsNormalised) {
  // "not" and "in" joined by a tab alone keep the tab and name nothing.
  EXPECT_EQ(lower_node("struct S { op not\tin(self, o) => {1} }"),
            "error: invalid operator 'not\tin' with 2 param(s) at line 1, column 15");
  EXPECT_NE(lower_node("struct S { op not \t\n in(self, o) => {1} }").find("op_not_in"),
            std::string::npos);
}

// --- hostile nesting ---------------------------------------------------------------

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(LowerbNesting, DeepFormsFailInsteadOfOverflowing) {
  const int n = 5000;
  struct Deep {
    std::string source;
    std::string kind;  // lower the first node of this kind; empty: the whole text
  };
  const Deep deep[] = {
      {repeat("[", n) + repeat("]", n), ""},
      {repeat("[*", n) + "x" + repeat("]", n), ""},
      {repeat("{1: ", n) + "2" + repeat("}", n), "bracket_dict"},
      {repeat("dict(a=", n) + "1" + repeat(")", n), ""},
      {repeat("dict(", n) + "x" + repeat(", a=1)", n), ""},
      {repeat("() => {", n) + repeat("}", n), ""},
      {repeat("(a = ", n) + "1" + repeat(") => {}", n), ""},
      {repeat("struct S { a = () => { ", n) + "1" + repeat(" } }", n), ""},
      {"match v { " + repeat("(", n) + "x" + repeat(",)", n) + " => {1} }", ""},
      {repeat("match v { _ => { ", n) + "1" + repeat(" } }", n), ""},
      {repeat("match v { _ if ", n) + "1" + repeat(" => {1} }", n), ""},
      {"xs" + repeat(".[", n) + "* 2" + repeat("]", n), ""},
      {"xs" + repeat(".[", n) + "* 2" + repeat("]", n), "broadcast"},
      {repeat("xs.[* ", n) + "1" + repeat("]", n), ""},
      {repeat("~>(a, ", n) + "b" + repeat(")", n), ""},
      {repeat("~~(a, ", n) + "b" + repeat(")", n), ""},
  };
  for (const auto& d : deep)
    EXPECT_TRUE(lower_node(d.source, d.kind).starts_with("error: " + depth_error() + " at line 1, column "))
        << d.source.substr(0, 40);
}

TEST(LowerbNesting, NestedKeysAndGuardsAreLoweredOnce) {
  // Lowering a dict's keys and values, or a guard block, once per form would
  // double the work at every level; these finish only if each is lowered once.
  const int n = 60;
  std::string dict = repeat("{1: ", n) + "2" + repeat("}", n);
  EXPECT_TRUE(lower_node("y = " + dict).starts_with("Program([Op { opcode: SetLocals"));
  std::string guards = repeat("match v { _ if { ", n) + "True" + repeat(" } => {1} }", n);
  EXPECT_TRUE(lower_node(guards).starts_with("Program([Op { opcode: OpMatch"));
}

}  // namespace
}  // namespace ombrel
