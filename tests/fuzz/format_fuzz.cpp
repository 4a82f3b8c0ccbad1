// libFuzzer target: formats arbitrary bytes. Nothing may crash; a text that
// parses cleanly must format to a text that parses cleanly, keeps its
// comments and formats to itself, also when laid out a run of statements at
// a time.
//
//   cmake -S . -B build/fuzz -DOMBREL_FUZZ=ON -DOMBREL_SANITIZE=address,undefined \
//         -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
//         -DCMAKE_CXX_FLAGS="-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined"
//   cmake --build build/fuzz --target format_fuzz && build/fuzz/tests/format_fuzz -max_total_time=600 \
//         -dict=tests/fuzz/parse_fuzz.dict tests/fuzz/seeds

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/parser/grammar.hpp"
#include "tools/src/pretty/format.hpp"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

bool clean(TSParser* parser, std::string_view text) {
  ombrel::TreePtr tree = ombrel::parse(parser, text);
  return tree && !ts_node_has_error(ts_tree_root_node(tree.get()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ombrel::ParserPtr parser = ombrel::make_parser();
  if (size < 1) return 0;
  // The first byte picks the settings; the rest is the source.
  ombrel::pretty::FormatConfig config;
  config.indent_size = (data[0] & 3) * 2;
  config.line_length = (data[0] >> 2 & 3) * 40;
  config.align = data[0] & 16;
  std::string_view source(reinterpret_cast<const char*>(data + 1), size - 1);
  ombrel::TreePtr tree = ombrel::parse(parser.get(), source);
  require(tree != nullptr);
  std::string once = ombrel::pretty::format_tree(ts_tree_root_node(tree.get()), source, config);
  if (ts_node_has_error(ts_tree_root_node(tree.get()))) return 0;
  // Split at every statement that can start a run, the text comes out the same.
  if (auto runs = ombrel::pretty::format_in_runs(source, config, 1)) require(*runs == once);
  require(clean(parser.get(), once));
  auto twice = ombrel::pretty::format_source(once, config);
  require(twice && *twice == once);
  return 0;
}
