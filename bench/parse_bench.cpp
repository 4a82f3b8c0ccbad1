// Parse throughput over one large source file, reported in bytes per second.
// bench/parse_bench.py generates the file (and a Python source of the same
// shape for comparison) and runs this binary with OMBREL_BENCH_SOURCE set.
// A later stage over the same tree is one more BENCHMARK below.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/src/lower/lower.hpp"
#include "core/src/parser/grammar.hpp"
#include "core/src/semantic/analyzer.hpp"

namespace {

const std::string* bench_source() {
  static const std::optional<std::string> source = []() -> std::optional<std::string> {
    const char* path = std::getenv("OMBREL_BENCH_SOURCE");
    if (path == nullptr) return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }();
  return source ? &*source : nullptr;
}

void BM_Parse(benchmark::State& state) {
  const std::string* source = bench_source();
  if (source == nullptr) {
    state.SkipWithError("set OMBREL_BENCH_SOURCE to a source file (bench/parse_bench.py does)");
    return;
  }
  ombrel::ParserPtr parser = ombrel::make_parser();
  bool clean = true;
  for (auto _ : state) {
    ombrel::TreePtr tree = ombrel::parse(parser.get(), *source);
    clean = clean && !ts_node_has_error(ts_tree_root_node(tree.get()));
    benchmark::DoNotOptimize(tree.get());
  }
  if (!clean) state.SkipWithError("the source has syntax errors");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(source->size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The whole front end: parse, then lower the tree to one IR program.
void BM_ParseAndLower(benchmark::State& state) {
  const std::string* source = bench_source();
  if (source == nullptr) {
    state.SkipWithError("set OMBREL_BENCH_SOURCE to a source file (bench/parse_bench.py does)");
    return;
  }
  ombrel::ParserPtr parser = ombrel::make_parser();
  std::string failure;
  for (auto _ : state) {
    ombrel::TreePtr tree = ombrel::parse(parser.get(), *source);
    auto ir = ombrel::transform_node(ts_tree_root_node(tree.get()), *source);
    if (!ir) failure = ir.error();
    benchmark::DoNotOptimize(ir);
  }
  if (!failure.empty()) state.SkipWithError(("lowering failed: " + failure).c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(source->size()));
}
BENCHMARK(BM_ParseAndLower)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The analyzer alone, tail calls and every pass on, over the lowered program
// handed over as the pipeline hands it (the copy is made outside the timing).
void BM_Analyze(benchmark::State& state) {
  const std::string* source = bench_source();
  if (source == nullptr) {
    state.SkipWithError("set OMBREL_BENCH_SOURCE to a source file (bench/parse_bench.py does)");
    return;
  }
  ombrel::ParserPtr parser = ombrel::make_parser();
  ombrel::TreePtr tree = ombrel::parse(parser.get(), *source);
  auto ir = ombrel::transform_node(ts_tree_root_node(tree.get()), *source);
  if (!ir) {
    state.SkipWithError(("lowering failed: " + ir.error()).c_str());
    return;
  }
  std::string failure;
  for (auto _ : state) {
    state.PauseTiming();
    ombrel::IR copy = *ir;
    state.ResumeTiming();
    auto analyzer = ombrel::SemanticAnalyzer::with_optimizations();
    auto result = analyzer.analyze(std::move(copy));
    if (!result) failure = result.error();
    benchmark::DoNotOptimize(result);
  }
  if (!failure.empty()) state.SkipWithError(("analysis failed: " + failure).c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(source->size()));
}
BENCHMARK(BM_Analyze)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Parse, lower and analyse: what a program costs before compilation.
void BM_ParseLowerAnalyze(benchmark::State& state) {
  const std::string* source = bench_source();
  if (source == nullptr) {
    state.SkipWithError("set OMBREL_BENCH_SOURCE to a source file (bench/parse_bench.py does)");
    return;
  }
  ombrel::ParserPtr parser = ombrel::make_parser();
  std::string failure;
  for (auto _ : state) {
    ombrel::TreePtr tree = ombrel::parse(parser.get(), *source);
    auto ir = ombrel::transform_node(ts_tree_root_node(tree.get()), *source);
    if (!ir) {
      failure = ir.error();
      continue;
    }
    auto analyzer = ombrel::SemanticAnalyzer::with_optimizations();
    auto result = analyzer.analyze(std::move(*ir));
    if (!result) failure = result.error();
    benchmark::DoNotOptimize(result);
  }
  if (!failure.empty()) state.SkipWithError(failure.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(source->size()));
}
BENCHMARK(BM_ParseLowerAnalyze)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
