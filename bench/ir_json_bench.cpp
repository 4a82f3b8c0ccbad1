// The IR's JSON reader and writers on a document of about 1 MB.
#include <benchmark/benchmark.h>

#include <string>

#include "core/src/ir/ir_binary.hpp"
#include "core/src/ir/ir_compact_json.hpp"
#include "core/src/ir/ir_json.hpp"

namespace {

using namespace ombrel;

// A program of assignments and calls shaped like lowered source.
IR sample_program(std::size_t target_bytes) {
  ir::Program program;
  std::size_t k = 0;
  // This test encodes the whole program again, so it runs once per 50 statements and not after
  // each one. The tree may pass the target by part of a batch.
  while (encode_ir_json(program).size() < target_bytes) {
    for (int batch = 0; batch < 50; ++batch, ++k) {
      // Statements start 40 apart and span 35, so their source ranges never overlap: k = 3 covers
      // 120 to 155 and k = 4 starts at 160.
      const auto at = static_cast<std::uint64_t>(k * 40);
      // The names repeat after 17 statements (k = 17 is x0 again) while the floats keep changing.
      // Many have no short exact form: 0.1 * 3 is 0.30000000000000004.
      IR value = make_op(IROpCode::Add,
                         {make_ref("x" + std::to_string(k % 17), static_cast<std::int64_t>(at),
                                   static_cast<std::int64_t>(at + 2)),
                          ir::Float{0.1 * static_cast<double>(k)}},
                         at, at + 12);
      // JSON must escape the quotes and the newline in the item text, so every statement exercises
      // string escapes in the writers and the reader.
      ir::Call call{Box(ir::Identifier{"print"}),
                    {make_string("item \"" + std::to_string(k) + "\"\n"), std::move(value)},
                    {},
                    at,
                    at + 30,
                    false};
      call.kwargs.put("sep", make_string(", "));
      program.items.push_back(
          make_op(IROpCode::SetLocals,
                  {make_tuple({make_string("v" + std::to_string(k))}), IR(std::move(call))}, at, at + 35));
    }
  }
  return program;
}

const IR& document() {
  // Built on the first call and then shared by the benchmarks, which only read it; the reference
  // stays valid until the program ends.
  static const IR tree = sample_program(1 << 20);
  return tree;
}

void BM_EncodeJson(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = encode_ir_json(document());
    // SetBytesProcessed takes the total over the whole run, so the output sizes are summed.
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_EncodeJsonPretty(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = encode_ir_json_pretty(document());
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_DecodeJson(benchmark::State& state) {
  // Encoded before the loop, so only decoding is timed. The input length is fixed, and the total
  // is iterations times that length.
  const std::string text = encode_ir_json(document());
  for (auto _ : state) {
    auto tree = decode_ir_json(text);
    if (!tree) state.SkipWithError(tree.error().c_str());
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_DecodeJsonPretty(benchmark::State& state) {
  // The rate counts this text's own bytes, so against BM_DecodeJson compare the times, not the
  // rates.
  const std::string text = encode_ir_json_pretty(document());
  for (auto _ : state) {
    auto tree = decode_ir_json(text);
    if (!tree) state.SkipWithError(tree.error().c_str());
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_CompactJson(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = ir_to_compact_json(document());
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_EncodeBinary(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = encode_function_body(document());
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

BENCHMARK(BM_EncodeJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeJsonPretty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeJsonPretty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompactJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeBinary)->Unit(benchmark::kMillisecond);

}  // namespace
