// Lowering of source snippets to IR, checked against the debug text in
// tests/native/golden/lower_cases.txt. Each case there is
//     === name
//     source lines
//     --- expect
//     debug text of the Program, or "error: <message>"
// Run with OMBREL_UPDATE_GOLDEN=1 to rewrite the expectations from the
// current output (then review the diff).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/src/lower/forms.hpp"
#include "core/src/parser/grammar.hpp"

namespace ombrel {
namespace {

const char* kGoldenPath = OMBREL_SOURCE_DIR "/tests/native/golden/lower_cases.txt";

struct GoldenCase {
  std::string name;
  std::string source;
  std::string expected;
};

std::vector<GoldenCase> read_cases() {
  std::ifstream in(kGoldenPath);
  std::vector<GoldenCase> cases;
  std::string line;
  enum { None, Source, Expect } part = None;
  std::vector<std::string> source, expect;
  auto flush = [&] {
    if (cases.empty()) return;
    auto join = [](const std::vector<std::string>& lines) {
      std::string s;
      for (std::size_t i = 0; i < lines.size(); ++i) s += (i ? "\n" : "") + lines[i];
      return s;
    };
    cases.back().source = join(source);
    cases.back().expected = join(expect);
    source.clear();
    expect.clear();
  };
  while (std::getline(in, line)) {
    if (line.starts_with("=== ")) {
      flush();
      cases.push_back({line.substr(4), "", ""});
      part = Source;
    } else if (line == "--- expect") {
      part = Expect;
    } else if (part == Source) {
      source.push_back(line);
    } else if (part == Expect) {
      expect.push_back(line);
    }
  }
  flush();
  return cases;
}

// Temporaries are numbered by process-wide counters; show them relative to
// the counters' values before the case so the text does not depend on order.
std::string renumber(std::string text, std::string_view prefix, std::uint64_t base) {
  std::size_t pos = 0;
  while ((pos = text.find(prefix, pos)) != std::string::npos) {
    std::size_t digits = pos + prefix.size();
    std::size_t end = digits;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end > digits) {
      auto n = std::stoull(text.substr(digits, end - digits)) - base;
      text.replace(digits, end - digits, std::to_string(n));
    }
    pos = digits;
  }
  return text;
}

std::string lower_for_golden(const std::string& source) {
  std::uint64_t with_base = with_temp_counter.load();
  std::uint64_t cmp_base = compare_temp_counter.load();
  auto result = lower_source(source);
  std::string text = result ? result->debug() : "error: " + result.error();
  for (auto prefix : {"__with_cm_", "__with_exc_", "__with_ei_"})
    text = renumber(std::move(text), prefix, with_base);
  return renumber(std::move(text), "__cmp_", cmp_base);
}

TEST(LowerGolden, EveryCaseMatches) {
  auto cases = read_cases();
  ASSERT_FALSE(cases.empty()) << "no cases in " << kGoldenPath;
  bool update = std::getenv("OMBREL_UPDATE_GOLDEN") != nullptr;
  std::ostringstream rewritten;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = parse(c.source);
    ASSERT_TRUE(tree);
    EXPECT_FALSE(ts_node_has_error(ts_tree_root_node(tree.get())))
        << "the snippet does not parse cleanly:\n" << c.source;
    std::string actual = lower_for_golden(c.source);
    if (update) {
      rewritten << "=== " << c.name << "\n" << c.source << "\n--- expect\n" << actual << "\n";
    } else {
      EXPECT_EQ(actual, c.expected) << "source:\n" << c.source;
    }
  }
  if (update) std::ofstream(kGoldenPath) << rewritten.str();
}

}  // namespace
}  // namespace ombrel
