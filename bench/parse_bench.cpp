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

#include "core/src/parser/grammar.hpp"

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

}  // namespace
