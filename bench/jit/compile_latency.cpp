// Compile latency of the traces a run left in a trace cache directory, as
// the JIT pays it: the code generator's first load in this process (its
// library, LLVM's setup), the first trace compiled after it, then each trace
// compiled by a fresh generator with LLVM warm (median of 5, no machine-code
// cache). One JSON object per line, read by jit_bench.py.
//
//     compile_latency DIR
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vm/src/jit/state/codegen_loader.hpp"
#include "vm/src/jit/trace/trace_file.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  using namespace ombrel::jit;
  if (argc < 2) {
    std::puts("usage: compile_latency DIR (a trace cache directory; jit_bench.py runs it)");
    return 0;
  }
  std::vector<std::pair<std::string, Trace>> traces;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(argv[1], ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("jit_v")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto f = read_trace_file(bytes);
    if (f) traces.emplace_back(name, std::move(f->trace));
  }
  std::sort(traces.begin(), traces.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (traces.empty()) return 0;

  auto t = Clock::now();
  auto first = LoadedCodegen::create(std::nullopt);
  const double load_ms = ms_since(t);
  if (!first) {
    std::fprintf(stderr, "%s\n", first.error().c_str());
    return 1;
  }
  t = Clock::now();
  auto e = (*first)->compile(traces.front().second);
  const double first_ms = ms_since(t);
  std::printf("{\"load_ms\": %.3f, \"first_compile_ms\": %.3f, \"compiled\": %s}\n", load_ms, first_ms,
              e ? "true" : "false");

  for (const auto& [name, trace] : traces) {
    std::vector<double> runs;
    double create_ms = 0;
    bool ok = true;
    for (int i = 0; i < 5; ++i) {
      t = Clock::now();
      auto g = LoadedCodegen::create(std::nullopt);
      create_ms = ms_since(t);
      if (!g) return 1;
      t = Clock::now();
      ok = ok && (*g)->compile(trace).has_value();
      runs.push_back(ms_since(t));
    }
    std::sort(runs.begin(), runs.end());
    std::printf("%s\n", fmt::format("{{\"trace\": \"{}\", \"ops\": {}, \"compile_ms\": {:.3f}, \"generator_ms\": {:.3f}, "
                                    "\"compiled\": {}}}",
                                    name, trace.ops.size(), runs[2], create_ms, ok)
                            .c_str());
  }
  return 0;
}
