// The tree-sitter runtime as one unit, with what the lowering reads of a
// tree that the runtime's API gives only a step at a time.
#include "lib.c"

// Hidden nodes (the grammar's helper rules) are walked through, as a tree
// cursor walks through them, without the cursor's bookkeeping of its path.
static void ombrel__collect_visible(TSNode node, TSNode *out, uint32_t capacity, uint32_t *count) {
  NodeChildIterator iterator = ts_node_iterate_children(&node);
  TSNode child;
  while (ts_node_child_iterator_next(&iterator, &child)) {
    if (ts_node__is_relevant(child, true)) {
      if (*count < capacity) out[*count] = child;
      ++*count;
    } else if (ts_node__relevant_child_count(child, true) > 0) {
      ombrel__collect_visible(child, out, capacity, count);
    }
  }
}

// Declared for the lowering in core/src/parser/grammar.hpp.
uint32_t ombrel_visible_children(TSNode node, TSNode *out, uint32_t capacity) {
  uint32_t count = 0;
  if (!ts_node_is_null(node)) ombrel__collect_visible(node, out, capacity, &count);
  return count;
}
