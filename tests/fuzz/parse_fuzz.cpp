// libFuzzer target: parses arbitrary bytes and checks the shape of the tree.
// Each later stage that consumes a parse tree is one line in run_stages.
//
//   cmake -S . -B build/fuzz -DOMBREL_FUZZ=ON -DOMBREL_SANITIZE=address,undefined \
//         -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
//         -DCMAKE_CXX_FLAGS="-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined"
//   cmake --build build/fuzz --target parse_fuzz && build/fuzz/tests/parse_fuzz -max_total_time=600

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/src/parser/grammar.hpp"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

// Walks the whole tree with a cursor (no recursion, so nesting depth cannot
// exhaust the stack) and checks that every node lies inside its parent and
// that siblings come in source order.
void check_tree(TSTree* tree, std::string_view source) {
  TSNode root = ts_tree_root_node(tree);
  std::vector<uint32_t> ancestor_ends{static_cast<uint32_t>(source.size())};
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  for (;;) {
    TSNode node = ts_tree_cursor_current_node(&cursor);
    require(ts_node_type(node) != nullptr);
    require(ts_node_start_byte(node) <= ts_node_end_byte(node));
    require(ts_node_end_byte(node) <= ancestor_ends.back());
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      ancestor_ends.push_back(ts_node_end_byte(node));
      continue;
    }
    for (;;) {
      uint32_t previous_end = ts_node_end_byte(ts_tree_cursor_current_node(&cursor));
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        require(ts_node_start_byte(ts_tree_cursor_current_node(&cursor)) >= previous_end);
        break;
      }
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        ts_tree_cursor_delete(&cursor);
        return;
      }
      ancestor_ends.pop_back();
    }
  }
}

void run_stages(TSTree* tree, std::string_view source) {
  check_tree(tree, source);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ombrel::ParserPtr parser = ombrel::make_parser();
  std::string_view source(reinterpret_cast<const char*>(data), size);
  ombrel::TreePtr tree = ombrel::parse(parser.get(), source);
  require(tree != nullptr);
  run_stages(tree.get(), source);
  return 0;
}
