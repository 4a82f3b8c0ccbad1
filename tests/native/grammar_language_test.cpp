// The language record and the carried grammar description agree with the
// grammar file the tables were generated from.

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/native/grammar_support.hpp"

namespace ombrel::test {
namespace {

TEST(Language, RecordShape) {
  const TSLanguage* lang = language();
  EXPECT_EQ(ts_language_abi_version(lang), 15u);
  EXPECT_EQ(ts_language_symbol_count(lang), 301u);
  EXPECT_EQ(ts_language_field_count(lang), 22u);
  EXPECT_EQ(ts_language_state_count(lang), 931u);
  EXPECT_STREQ(ts_language_name(lang), "ombrel");
  EXPECT_STREQ(ts_language_symbol_name(lang, 1), "identifier");
  EXPECT_STREQ(ts_language_symbol_name(lang, 106), "_newline");
  EXPECT_STREQ(ts_language_symbol_name(lang, 107), "source_file");
  EXPECT_STREQ(ts_language_field_name_for_id(lang, 1), "attr");
  EXPECT_STREQ(ts_language_field_name_for_id(lang, 22), "variant_name");
  const TSLanguageMetadata* meta = ts_language_metadata(lang);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->major_version, 0);
  EXPECT_EQ(meta->minor_version, 1);
  EXPECT_EQ(meta->patch_version, 1);
}

TEST(Language, GrammarJsonIsTheGrammarFile) {
  std::ifstream file(OMBREL_SOURCE_DIR "/grammar/grammar.json", std::ios::binary);
  ASSERT_TRUE(file);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(GRAMMAR_JSON, text.str());

  auto grammar = nlohmann::ordered_json::parse(GRAMMAR_JSON);
  EXPECT_EQ(grammar["name"], "ombrel");
  EXPECT_EQ(grammar["word"], "identifier");
  EXPECT_EQ(grammar["rules"].size(), 184u);
  EXPECT_EQ(grammar["rules"].begin().key(), "source_file");
  EXPECT_EQ(grammar["conflicts"].size(), 9u);
  EXPECT_EQ(grammar["externals"], nlohmann::ordered_json::parse(R"([{"type": "SYMBOL", "name": "_newline"}])"));
}

TEST(Language, ParsersShareTheRecord) {
  ParserPtr a = make_parser();
  ParserPtr b = make_parser();
  EXPECT_EQ(ts_parser_language(a.get()), ts_parser_language(b.get()));
  TreePtr first = parse(a.get(), "x = 1\n");
  TreePtr second = parse(a.get(), "y = 2\n");  // a parser is reusable
  EXPECT_EQ(sexp(ts_tree_root_node(first.get())), sexp(ts_tree_root_node(second.get())));
}

}  // namespace
}  // namespace ombrel::test

namespace ombrel::test {
namespace {

// The runtime parses and frees trees without recursion, so nesting depth is
// bounded by memory, not by the stack; the front end refuses brackets and
// operators nested deeper than it takes before the runtime sees them.
TEST(Language, DeepNestingParses) {
  const int depth = 20000;
  std::string groups = std::string(depth, '(') + "x" + std::string(depth, ')');
  std::string negations = std::string(depth, '-') + "x";
  std::string unclosed = std::string(depth, '[');
  auto runtime_error = [](const std::string& s) { return ts_node_has_error(ts_tree_root_node(runtime_parse(s).get())); };
  EXPECT_FALSE(runtime_error(groups));
  EXPECT_FALSE(runtime_error(negations));
  EXPECT_TRUE(runtime_error(unclosed));
  EXPECT_EQ(parse_text(make_parser().get(), groups).error().message, "Nesting too deep at line 1, column 1001");
  EXPECT_EQ(parse_text(make_parser().get(), unclosed).error().message, "Nesting too deep at line 1, column 1001");
  EXPECT_EQ(parse_text(make_parser().get(), negations).error().message, "Nesting too deep at line 1, column 1001");
}

}  // namespace
}  // namespace ombrel::test

#include <filesystem>
#include <thread>
#include <vector>

#include "core/src/lower/lower.hpp"

namespace ombrel::test {
namespace {

// Every visible node's children as the lowering reads them (one pass through
// the hidden nodes) and as a tree cursor visits them, over the repository's
// programs: same nodes, same places, same aliases.
TEST(Language, ChildrenReadInOnePassAreTheCursorsChildren) {
  int programs = 0, nodes = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(OMBREL_SOURCE_DIR)) {
    const std::string path = entry.path().string();
    if (entry.path().extension() != ".omb" || path.find("/build/") != std::string::npos ||
        path.find("/third_party/") != std::string::npos)
      continue;
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    const std::string source = text.str();
    TreePtr tree = runtime_parse(source);
    ++programs;
    std::vector<TSNode> pending{ts_tree_root_node(tree.get())};
    while (!pending.empty()) {
      TSNode node = pending.back();
      pending.pop_back();
      std::vector<TSNode> expected;
      TSTreeCursor cursor = ts_tree_cursor_new(node);
      for (bool more = ts_tree_cursor_goto_first_child(&cursor); more; more = ts_tree_cursor_goto_next_sibling(&cursor))
        expected.push_back(ts_tree_cursor_current_node(&cursor));
      ts_tree_cursor_delete(&cursor);
      const std::vector<TSNode> read = all_children(node);
      ASSERT_EQ(read.size(), expected.size()) << path << " at byte " << ts_node_start_byte(node);
      for (std::size_t i = 0; i < read.size(); ++i) {
        ASSERT_TRUE(ts_node_eq(read[i], expected[i])) << path << " at byte " << ts_node_start_byte(expected[i]);
        ASSERT_STREQ(ts_node_type(read[i]), ts_node_type(expected[i]));
        ASSERT_EQ(ts_node_start_point(read[i]).column, ts_node_start_point(expected[i]).column);
        ASSERT_EQ(ts_node_start_point(read[i]).row, ts_node_start_point(expected[i]).row);
        ++nodes;
        pending.push_back(read[i]);
      }
    }
  }
  EXPECT_GT(programs, 50);
  EXPECT_GT(nodes, 20000);
}

// A parse cuts its small blocks from chunks that go back when their last
// block is freed. Trees outlive their parse and parser and are freed on
// another thread; more trees than the chunks can hold are alive at once,
// so the later parses run out of chunks partway and take plain blocks.
TEST(Language, TreesOutliveTheirParseOnAnyThread) {
  std::string text;  // about 4 chunks a parse: 300 trees hold more than the region's 1024
  for (int i = 0; i < 12; ++i)
    text += "xs" + std::to_string(i) + " = [f(i, k = 2), 2.5, \"s\", {1: 2}]\n"
            "match xs { n if n > 0 => { n } (a, (b, _)) => { a.b } _ => { f\"a{b!r:>5}c\" } }\n"
            "for i in range(10) { s = s + i }\n";
  const std::string expected = sexp(ts_tree_root_node(parse(text).get()));
  ASSERT_EQ(expected.find("ERROR"), std::string::npos);
  std::vector<TreePtr> trees;
  std::thread([&] {
    ParserPtr parser = make_parser();
    for (int i = 0; i < 300; ++i) trees.push_back(parse(parser.get(), text));
  }).join();
  ASSERT_EQ(trees.size(), 300u);
  for (const TreePtr& tree : trees) ASSERT_EQ(sexp(ts_tree_root_node(tree.get())), expected);
  trees.clear();
  ParserPtr parser = make_parser();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sexp(ts_tree_root_node(parse(parser.get(), text).get())), expected);
}

}  // namespace
}  // namespace ombrel::test
