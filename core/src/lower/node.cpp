// The lowering's view of syntax nodes (lower.hpp): their text, their
// children (all, named, by field or by kind), and a list of them lowered.
#include "core/src/lower/lower.hpp"

#include <fmt/format.h>

#include <cstring>
#include <type_traits>

#include "core/src/parser/grammar.hpp"

namespace ombrel {

namespace {

// The cursor lent to this thread's walks by the lowering that lends it.
thread_local SharedWalkCursor* lent_cursor = nullptr;

// Expects the cursor to stand on the parent node. A leaf has no first child, so nothing is
// visited. The cursor ends on the last child and is not moved back, so it must be reset before it
// is used for another walk. A visitor that takes a name gets null for a child without a field.
template <class Visit>
void walk_children(TSTreeCursor& cursor, Visit& visit) {
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      if constexpr (std::is_invocable_v<Visit, TSNode, const char*>)
        visit(ts_tree_cursor_current_node(&cursor), ts_tree_cursor_current_field_name(&cursor));
      else
        visit(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
}

// Walks the direct children with a cursor: indexed access would rescan the
// sibling list for every child. The field name is looked up only for a
// visitor that takes it (the lookup searches the grammar's field map).
template <class Visit>
void for_each_child(TSNode node, Visit&& visit) {
  SharedWalkCursor* shared = lent_cursor;
  // A visitor may itself walk another node. The lent cursor is then still in use by the outer
  // loop, and resetting it would lose the outer position, so the inner walk pays for a cursor of
  // its own.
  if (!shared || shared->busy) {
    TSTreeCursor cursor = ts_tree_cursor_new(node);
    walk_children(cursor, visit);
    ts_tree_cursor_delete(&cursor);
    return;
  }
  // The shared cursor is created on the first walk that needs it and only reset afterwards. `made`
  // tells the destructor whether there is a cursor to delete.
  if (shared->made) {
    ts_tree_cursor_reset(&shared->cursor, node);
  } else {
    shared->cursor = ts_tree_cursor_new(node);
    shared->made = true;
  }
  shared->busy = true;
  // The flag is cleared on every way out, also when a visitor throws. If it stayed set, later
  // walks on this thread would go on creating cursors of their own.
  struct Release {
    bool& busy;
    ~Release() { busy = false; }
  } release{shared->busy};
  walk_children(shared->cursor, visit);
}

}  // namespace

SharedWalkCursor::SharedWalkCursor() {
  // Only the first instance alive on a thread lends its cursor. One constructed while another is
  // lent leaves the pointer alone, and its own cursor stays unmade.
  if (!lent_cursor) lent_cursor = this;
}

SharedWalkCursor::~SharedWalkCursor() {
  // An instance that was not the lender must not withdraw the cursor of the one that is.
  if (lent_cursor == this) lent_cursor = nullptr;
  if (made) ts_tree_cursor_delete(&cursor);
}

std::string_view node_kind(TSNode node) { return ts_node_type(node); }

std::string error_at(Lowering& cx, TSNode at, std::string message) {
  const TSPoint p = ts_node_start_point(at);
  cx.error_byte = ts_node_start_byte(at);
  return fmt::format("{} at line {}, column {}", message, p.row + 1, p.column + 1);
}

std::uint64_t start_of(TSNode node) { return ts_node_start_byte(node); }
std::uint64_t end_of(TSNode node) { return ts_node_end_byte(node); }

std::string_view node_str(TSNode node, const Lowering& cx) {
  std::size_t start = ts_node_start_byte(node);
  std::size_t end = ts_node_end_byte(node);
  // The range is clamped because `substr` throws when its start lies past the end. With a source
  // of 10 bytes, a node at 12 to 14 gives an empty text and one at 8 to 14 gives the last two
  // bytes. The result is a view into the source and must not outlive it.
  if (start > cx.source.size()) start = cx.source.size();
  if (end < start) end = start;
  return cx.source.substr(start, end - start);
}

std::string node_text(TSNode node, const Lowering& cx) { return std::string(node_str(node, cx)); }

namespace {

// The visible children in one pass; most nodes have a few.
template <class Visit>
void for_each_visible_child(TSNode node, Visit&& visit) {
  constexpr std::uint32_t kFew = 16;
  TSNode few[kFew];
  // The returned count is taken as the full number of children, even when the array is too small.
  // With 20 children the first 16 slots are not used, and a second call fills a vector of 20.
  const std::uint32_t count = ombrel_visible_children(node, few, kFew);
  if (count <= kFew) {
    for (std::uint32_t i = 0; i < count; ++i) visit(few[i]);
    return;
  }
  std::vector<TSNode> all(count);
  ombrel_visible_children(node, all.data(), count);
  for (TSNode child : all) visit(child);
}

}  // namespace

std::vector<TSNode> named_children(TSNode node) {
  std::vector<TSNode> out;
  for_each_visible_child(node, [&](TSNode child) {
    // Comments are named nodes too. Dropping them here lets callers rely on positions such as
    // `children[0]` or `children.back()` wherever a comment stands in the source.
    if (ts_node_is_named(child) && node_kind(child) != "comment") out.push_back(child);
  });
  return out;
}

std::vector<TSNode> all_children(TSNode node) {
  std::vector<TSNode> out;
  for_each_visible_child(node, [&](TSNode child) { out.push_back(child); });
  return out;
}

std::optional<TSNode> child_by_field(TSNode node, std::string_view field) {
  TSNode child =
      ts_node_child_by_field_name(node, field.data(), static_cast<uint32_t>(field.size()));
  if (ts_node_is_null(child)) return std::nullopt;
  return child;
}

std::vector<TSNode> children_by_field(TSNode node, std::string_view field) {
  std::vector<TSNode> out;
  for_each_child(node, [&](TSNode child, const char* name) {
    // Several children can carry the same field, and all of them are kept in source order, where
    // `child_by_field` gives a single one. Children without a field have a null name.
    if (name && field == name) out.push_back(child);
  });
  return out;
}

std::optional<TSNode> first_named_of_kind(TSNode node, std::string_view kind) {
  for (TSNode child : named_children(node))
    if (node_kind(child) == kind) return child;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

IR op_at(IROpCode op, std::vector<IR> args, TSNode node) {
  return make_op(op, std::move(args), start_of(node), end_of(node));
}

IR ref_of(TSNode identifier, const Lowering& cx) {
  return make_ref(node_text(identifier, cx), static_cast<std::int64_t>(start_of(identifier)),
                  static_cast<std::int64_t>(end_of(identifier)));
}

std::expected<std::vector<IR>, std::string> transform_all(const std::vector<TSNode>& nodes,
                                                          Lowering& cx) {
  std::vector<IR> out;
  out.reserve(nodes.size());
  for (TSNode n : nodes) {
    // Nodes are lowered in the order given, and the first failure ends the loop with its message,
    // so a caller gets either one value for each node or none.
    OMBREL_LOWER_TRY(value, transform_node(n, cx));
    out.push_back(std::move(value));
  }
  return out;
}

}  // namespace ombrel
