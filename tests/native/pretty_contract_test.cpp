// The formatter's contract over a corpus covering every construct, with
// comments wherever a line may end, and over random programs.

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/native/grammar_support.hpp"
#include "tests/native/pretty_support.hpp"

namespace ombrel::test {
namespace {

TEST(PrettyContract, Corpus) {
  int index = 0;
  for (const char* source : kCorpus) {
    SCOPED_TRACE("corpus entry " + std::to_string(index++) + ":\n" + source);
    if (!parses_cleanly(source)) {
      ADD_FAILURE() << "corpus entry does not parse: " << source_sexp(source);
      continue;
    }
    for (const auto& config : contract_settings()) {
      std::string failure = contract_failure(source, config);
      EXPECT_EQ(failure, "") << "indent " << config.indent_size << ", line length " << config.line_length
                             << ", align " << config.align;
      if (!failure.empty()) break;
    }
  }
}

// A comment, or a bare line break, after every token where a line may end
// (the text with it still parses to the same program), in every corpus
// program.
TEST(PrettyContract, CommentAfterEveryToken) {
  const pretty::FormatConfig settings[] = {{4, 120, true}, {8, 30, false}};
  int variants = 0;
  for (const char* program : kCorpus) {
    std::string source = program;
    if (!parses_cleanly(source)) continue;
    std::string ir = ir_of(source);
    std::vector<std::uint32_t> ends;
    TreePtr tree = parse(source);
    TSTreeCursor c = ts_tree_cursor_new(ts_tree_root_node(tree.get()));
    for (bool done = false; !done;) {
      TSNode n = ts_tree_cursor_current_node(&c);
      if (ts_node_child_count(n) == 0 && std::string_view(ts_node_type(n)) != "comment")
        ends.push_back(ts_node_end_byte(n));
      if (ts_tree_cursor_goto_first_child(&c)) continue;
      while (!ts_tree_cursor_goto_next_sibling(&c))
        if (!ts_tree_cursor_goto_parent(&c)) {
          done = true;
          break;
        }
    }
    ts_tree_cursor_delete(&c);
    for (std::uint32_t at : ends) for (const char* insert : {"  # here\n", "\n"}) {
      std::string variant = source.substr(0, at) + insert + source.substr(at);
      if (!parses_cleanly(variant) || ir_of(variant) != ir) continue;
      ++variants;
      for (const auto& config : settings) {
        std::string failure = contract_failure(variant, config);
        EXPECT_EQ(failure, "") << "indent " << config.indent_size << ", line length " << config.line_length << "\n"
                               << variant;
        if (!failure.empty()) break;
      }
    }
  }
  EXPECT_GT(variants, 500) << variants;
  if (std::getenv("OMBREL_PRETTY_VERBOSE")) std::cerr << variants << " variants\n";
}

// Every program shipped with the sources: examples and fuzz seeds.
TEST(PrettyContract, ShippedPrograms) {
  int checked = 0;
  for (const auto& [path, source] : shipped_programs({"examples", "tests/fuzz/seeds"})) {
    if (!parses_cleanly(source)) continue;
    ++checked;
    for (const auto& config : contract_settings()) EXPECT_EQ(contract_failure(source, config), "") << path;
  }
  EXPECT_GE(checked, 2);
}

// A large text is parsed a run of statements at a time: with a run of one
// byte every statement start is tried as a split, and the text must come
// out as the whole-text parse gives it, also where a line at the margin is
// not a statement of its own.
TEST(PrettyContract, RunsGiveTheWholeTextsResult) {
  std::vector<std::string> sources(std::begin(kCorpus), std::end(kCorpus));
  sources.insert(sources.end(), std::begin(kRunMargins), std::end(kRunMargins));
  for (auto& [path, source] : shipped_programs({"examples", "bench", "tests/python/jit_programs", "tests/fuzz/seeds"}))
    sources.push_back(std::move(source));
  for (unsigned seed = 1; seed <= 200; ++seed) sources.push_back(ProgramGenerator(seed).program());
  int in_runs = 0;
  for (const std::string& source : sources)
    for (const pretty::FormatConfig& config : {pretty::FormatConfig{4, 120, true}, pretty::FormatConfig{2, 40, false}}) {
      auto whole = pretty::format_source(source, config, SIZE_MAX);
      auto runs = pretty::format_source(source, config, 1);
      ASSERT_TRUE(whole && runs);
      EXPECT_EQ(*runs, *whole) << source;
      if (parses_cleanly(source)) {
        EXPECT_TRUE(pretty::format_in_runs(source, config, 1)) << source;
        ++in_runs;
      }
    }
  EXPECT_GT(in_runs, 200);
}

TEST(PrettyContract, RandomPrograms) {
  const auto settings = contract_settings();
  int valid = 0;
  // OMBREL_PRETTY_SEEDS=N runs more programs, each under every setting.
  const char* more = std::getenv("OMBREL_PRETTY_SEEDS");
  unsigned seeds = more ? static_cast<unsigned>(std::atoi(more)) : 1000;
  for (unsigned seed = 1; seed <= seeds; ++seed) {
    std::string source = ProgramGenerator(seed).program();
    if (!parses_cleanly(source) || !lower_source(source)) {
      if (std::getenv("OMBREL_SHOW_INVALID")) std::cerr << "invalid " << seed << ":\n" << source << "\n" << source_sexp(source) << "\n";
      continue;
    }
    ++valid;
    for (std::size_t i = 0; i < settings.size(); ++i) {
      if (!more && i != seed % settings.size()) continue;
      const auto& config = settings[i];
      std::string failure = contract_failure(source, config);
      EXPECT_EQ(failure, "") << "seed " << seed << ", indent " << config.indent_size << ", line length "
                             << config.line_length << ", align " << config.align << "\n" << source;
      if (!failure.empty()) break;
    }
  }
  EXPECT_GT(valid, static_cast<int>(seeds / 2));
}

}  // namespace
}  // namespace ombrel::test
