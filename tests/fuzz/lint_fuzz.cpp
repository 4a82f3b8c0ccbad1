// libFuzzer target: lints arbitrary bytes with every check on, with the
// syntax check on (the usual run) and off (the rules then read erroneous
// trees), and adds the semantic findings; checks that the findings are
// well-formed and sorted, and the same when the source is checked a run of
// statements at a time.
//
//   cmake -S . -B build/fuzz -DOMBREL_FUZZ=ON -DOMBREL_SANITIZE=address,undefined \
//         -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
//         -DCMAKE_CXX_FLAGS="-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined"
//   cmake --build build/fuzz --target lint_fuzz && build/fuzz/tests/lint_fuzz tests/fuzz/format_seeds -max_total_time=600

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/src/linter/driver.hpp"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

void lint_with(std::string_view source, bool check_syntax) {
  ombrel::LintConfig config;
  config.check_syntax = check_syntax;
  config.check_ir = true;
  config.check_names = true;
  config.max_nesting_depth = 1;
  config.max_cyclomatic_complexity = 1;
  config.max_function_length = 1;
  config.max_parameters = 1;
  ombrel::LintRun run = ombrel::lint_run(source, config, {.analysis = true});
  const auto& found = run.diagnostics;
  for (std::size_t i = 0; i < found.size(); ++i) {
    require(found[i].code.size() == 4);
    require(found[i].column >= 1);
    require(found[i].line <= run.lines.size() + 1);
    if (i > 0)
      require(found[i - 1].line < found[i].line ||
              (found[i - 1].line == found[i].line && found[i - 1].column <= found[i].column));
  }
}

// Checked a run of statements at a time (split wherever a statement can
// start), a source gives the whole tree's findings. The control-flow checks
// always read the whole tree, so they are left out here.
void lint_in_runs(std::string_view source, bool check_syntax) {
  ombrel::LintConfig config;
  config.check_syntax = check_syntax;
  config.check_names = true;
  config.max_nesting_depth = 2;
  auto whole = ombrel::lint_run(source, config, {.analysis = true, .run_bytes = SIZE_MAX});
  auto runs = ombrel::lint_run(source, config, {.analysis = true, .run_bytes = 1});
  require(runs.diagnostics == whole.diagnostics);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view source(reinterpret_cast<const char*>(data), size);
  lint_with(source, true);
  lint_with(source, false);
  lint_in_runs(source, true);
  lint_in_runs(source, false);
  return 0;
}
