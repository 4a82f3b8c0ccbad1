// A large source is linted a run of top-level statements at a time: with a
// run of one byte every statement start is tried as a split, and every
// finding (position, order, message, fix) must be the whole-tree run's.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/native/linter_support.hpp"
#include "tests/native/pretty_support.hpp"
#include "tools/src/linter/driver.hpp"

namespace ombrel::test {
namespace {

std::string describe(const std::vector<LintDiagnostic>& found) {
  std::string out;
  for (const LintDiagnostic& d : found)
    out += std::to_string(d.line) + ":" + std::to_string(d.column) + " " + d.code + " " + d.message + " | " +
           d.suggestion.value_or("-") + "\n";
  return out;
}

std::vector<std::string> sources() {
  std::vector<std::string> out(std::begin(kCorpus), std::end(kCorpus));
  for (const char* text : {
           // What a later run needs of an earlier one: global names, enum
           // variants for the analyzer, a function's own name.
           "enum Color { Red; Green }\nc = Color.Red\nx = 1\nmatch c { Color.Red => { 1 } }\nprint(x, y)\ny = 2\n",
           "f = (n) => {\n  if n == 0 { 0 } else { 1 + f(n - 1) }\n}\nz = f(3)\nv = z\nmatch v { 1 => { 2 } }\n",
           "import(\"m\", \"a\", \"b:c\")\nprint(a, c)\nm = import(\"m\", wild=True)\nw = undefined_name\n",
           // noqa directives, and findings on the same position from several checks
           "x = 1\nx = x  # noqa: I102\ny = x == True # noqa\nmatch y { 1 => { 2 } }  # noqa: I103\n",
           "while True { if False { a } }\nwhile True { x = x }\n",
           // the analyzer gives up when a later run fails: the rules' I103 stays
           "v = 1\nmatch v { 1 => { 2 } }\nstruct S { m(self) }\n",
           "v = 1\nmatch v { 1 => { 2 } }\npragma(\"optimize\", 9)\n",
           // style findings beside the others
           "x = 1   \ny=2\n\n\n\nz = 3\n",
       })
    out.emplace_back(text);
  out.insert(out.end(), std::begin(kRunMargins), std::end(kRunMargins));
  for (const char* path : kGoldenProgramFiles)
    for (std::string& program : golden_programs(path)) out.push_back(std::move(program));
  for (auto& [path, source] : shipped_programs({"examples", "bench", "tests/python/jit_programs", "tests/fuzz/seeds"}))
    out.push_back(std::move(source));
  for (unsigned seed = 1; seed <= 200; ++seed) out.push_back(ProgramGenerator(seed).program());
  return out;
}

TEST(LintRuns, RunsGiveTheWholeTreesFindings) {
  std::vector<LintConfig> configs(4);
  configs[1].check_names = true;
  configs[1].max_nesting_depth = 1;
  configs[1].max_cyclomatic_complexity = 1;
  configs[1].max_function_length = 1;
  configs[1].max_parameters = 1;
  configs[2].check_syntax = false;
  configs[2].check_names = true;
  configs[3].check_style = false;
  configs[3].check_semantic = false;
  std::size_t split = 0, findings = 0;
  for (const std::string& source : sources()) {
    for (std::size_t c = 0; c < configs.size(); ++c) {
      for (bool analysis : {true, false}) {
        LintRun whole = lint_run(source, configs[c], {.analysis = analysis, .run_bytes = SIZE_MAX});
        LintRun runs = lint_run(source, configs[c], {.analysis = analysis, .run_bytes = 1});
        ASSERT_EQ(describe(runs.diagnostics), describe(whole.diagnostics))
            << "config " << c << ", analysis " << analysis << "\n" << source;
        ASSERT_EQ(runs.diagnostics, whole.diagnostics) << source;
        EXPECT_EQ(whole.runs, 0u);
        if (source.size() > 1 && parses_cleanly(source)) {
          EXPECT_GT(runs.runs, 0u) << source;
          ++split;
        }
        findings += whole.diagnostics.size();
      }
    }
  }
  EXPECT_GT(split, 1000u);
  EXPECT_GT(findings, 10000u);
}

}  // namespace
}  // namespace ombrel::test
