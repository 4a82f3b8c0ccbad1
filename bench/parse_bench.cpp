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

// Runs `step(state, source, parser)` once per iteration over the bench
// source and reports the throughput; a step returns an error text, empty
// when all went well.
template <class Step>
void over_source(benchmark::State& state, Step step) {
  const std::string* source = bench_source();
  if (source == nullptr) {
    state.SkipWithError("set OMBREL_BENCH_SOURCE to a source file (bench/parse_bench.py does)");
    return;
  }
  ombrel::ParserPtr parser = ombrel::make_parser();
  std::string failure;
  for (auto _ : state) {
    std::string error = step(state, *source, parser.get());
    if (!error.empty()) failure = std::move(error);
  }
  if (!failure.empty()) state.SkipWithError(failure.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(source->size()));
}

ombrel::LowerResult lowered(TSParser* parser, const std::string& source) {
  ombrel::TreePtr tree = ombrel::parse(parser, source);
  return ombrel::transform_node(ts_tree_root_node(tree.get()), source);
}

std::string analysed(ombrel::IR ir) {
  auto analyzer = ombrel::SemanticAnalyzer::with_optimizations();
  auto result = analyzer.analyze(std::move(ir));
  benchmark::DoNotOptimize(result);
  return result ? std::string() : "analysis failed: " + result.error();
}

void BM_Parse(benchmark::State& state) {
  over_source(state, [](benchmark::State&, const std::string& source, TSParser* parser) -> std::string {
    ombrel::TreePtr tree = ombrel::parse(parser, source);
    benchmark::DoNotOptimize(tree.get());
    return ts_node_has_error(ts_tree_root_node(tree.get())) ? "the source has syntax errors" : "";
  });
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The whole front end: parse, then lower the tree to one IR program.
void BM_ParseAndLower(benchmark::State& state) {
  over_source(state, [](benchmark::State&, const std::string& source, TSParser* parser) -> std::string {
    auto ir = lowered(parser, source);
    benchmark::DoNotOptimize(ir);
    return ir ? std::string() : "lowering failed: " + ir.error();
  });
}
BENCHMARK(BM_ParseAndLower)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The analyzer alone, tail calls and every pass on, over the lowered program
// handed over as the pipeline hands it (the copy is made outside the timing).
void BM_Analyze(benchmark::State& state) {
  std::optional<ombrel::LowerResult> ir;
  over_source(state, [&](benchmark::State& st, const std::string& source, TSParser* parser) -> std::string {
    st.PauseTiming();
    if (!ir) ir = lowered(parser, source);
    if (!*ir) return "lowering failed: " + ir->error();
    ombrel::IR copy = **ir;
    st.ResumeTiming();
    return analysed(std::move(copy));
  });
}
BENCHMARK(BM_Analyze)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Parse, lower and analyse: what a program costs before compilation.
void BM_ParseLowerAnalyze(benchmark::State& state) {
  over_source(state, [](benchmark::State&, const std::string& source, TSParser* parser) -> std::string {
    auto ir = lowered(parser, source);
    return ir ? analysed(std::move(*ir)) : "lowering failed: " + ir.error();
  });
}
BENCHMARK(BM_ParseLowerAnalyze)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
