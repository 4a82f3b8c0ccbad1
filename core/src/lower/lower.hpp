// Lowering of parse trees to IR: the shared framework.
//
// `transform_node` reads a node's kind and hands the node to the lowering of
// that kind, which calls `transform_node` back for the children it needs. The
// first error met, depth first in source order, is returned unchanged through
// every enclosing lowering; nothing built before it survives.
//
// Every per-kind lowering has the signature
//     LowerResult transform_xxx(TSNode node, Lowering& cx);
// and reads the source text through `cx`.
#pragma once

#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/ir/ir.hpp"
#include "core/src/support/stack.hpp"

namespace ombrel {

// An IR value, or the text of the first lowering error.
using LowerResult = std::expected<IR, std::string>;

// How deep lowerings may nest. Each `transform_node` call, and each member of
// a chain folded into a deeper IR node, spends one level; past the budget the
// lowering fails instead of exhausting the native stack. The budget also
// bounds the depth of the IR handed on, which later passes walk recursively.
inline constexpr unsigned kMaxLowerDepth = 1000;
// On a thread whose stack ends sooner, lowering stops while this much stack
// is left.
inline constexpr std::size_t kLowerStackReserve = 256 * 1024;

// The tree cursor that the child walks of a lowering share (node.cpp): a
// cursor made and freed for each walk allocates its stack again for every
// node of the text. The first lowering alive on a thread lends its cursor to
// the walks on that thread until it ends; nothing of it outlives the
// lowering, and a walk begun inside another makes a cursor of its own.
class SharedWalkCursor {
 public:
  SharedWalkCursor();
  ~SharedWalkCursor();
  SharedWalkCursor(const SharedWalkCursor&) = delete;
  SharedWalkCursor& operator=(const SharedWalkCursor&) = delete;

  TSTreeCursor cursor{};
  bool made = false;
  bool busy = false;
};

// The state of one lowering run: the source text and the depth spent.
struct Lowering {
  std::string_view source;
  unsigned depth = 0;
  // Where the error returned stands in the source, for the errors that
  // point at a token: a report shows the line under its caret.
  std::optional<uint32_t> error_byte{};
  SharedWalkCursor walk_cursor{};
};

// A lowering's failure: `return lower_error("with_stmt: missing body block");`
inline std::unexpected<std::string> lower_error(std::string message) {
  return std::unexpected(std::move(message));
}

// The message returned when the depth budget is spent.
std::string depth_error();

// `message` naming where it stands, " at line {}, column {}" after it (the
// start of `at`; columns count bytes, as in syntax errors), with that byte
// kept in `cx.error_byte` for the report's snippet. Every error a lowering
// returns is named so: `transform_node` names the innermost node an error
// was met in, unless the lowering that met it named a closer place.
std::string error_at(Lowering& cx, TSNode at, std::string message);

// Spends `levels` of the depth budget for the guard's lifetime.
class DepthGuard {
 public:
  explicit DepthGuard(Lowering& cx) : cx_(cx) {}
  ~DepthGuard() { cx_.depth -= spent_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

  // Spends one more level; false when the budget is exhausted.
  [[nodiscard]] bool deeper() {
    if (cx_.depth >= kMaxLowerDepth || stack_nearly_exhausted(kLowerStackReserve)) return false;
    ++cx_.depth;
    ++spent_;
    return true;
  }

 private:
  Lowering& cx_;
  unsigned spent_ = 0;
};

// --- entry points -------------------------------------------------------------

// Lowers one node (normally the `source_file` root) of a tree parsed from
// `source`.
LowerResult transform_node(TSNode node, std::string_view source);
LowerResult transform_node(TSNode node, Lowering& cx);

// The fallback for kinds without a lowering of their own: no named child
// gives `None`, one gives its lowering, several a `Tuple` of their lowerings.
LowerResult transform_default(TSNode node, Lowering& cx);

// Parses `source` with the language and lowers the whole text. Meant for
// callers that have already judged syntax errors, and for tests.
LowerResult lower_source(std::string_view source);

// --- node helpers ---------------------------------------------------------------

std::string_view node_kind(TSNode node);
// The node's source bytes as a view, and as a copy.
std::string_view node_str(TSNode node, const Lowering& cx);
std::string node_text(TSNode node, const Lowering& cx);
std::uint64_t start_of(TSNode node);
std::uint64_t end_of(TSNode node);

// Named children in source order, comments left out.
std::vector<TSNode> named_children(TSNode node);
// Every child, named and anonymous, in source order (comments included).
std::vector<TSNode> all_children(TSNode node);
// The first child under `field`, if any.
std::optional<TSNode> child_by_field(TSNode node, std::string_view field);
// Every child under `field`, in order; a field the language lacks yields none.
std::vector<TSNode> children_by_field(TSNode node, std::string_view field);
// The first named child of `kind`, if any.
std::optional<TSNode> first_named_of_kind(TSNode node, std::string_view kind);

// Copies of `s` without leading and trailing blanks (space, tab, CR, LF).
std::string_view trim(std::string_view s);

// --- IR helpers -------------------------------------------------------------------

// `Op` with the byte range of `node`.
IR op_at(IROpCode op, std::vector<IR> args, TSNode node);
// `Ref` of an identifier node, with its range.
IR ref_of(TSNode identifier, const Lowering& cx);

// Lowers each node in order; the first error stops the walk.
std::expected<std::vector<IR>, std::string> transform_all(const std::vector<TSNode>& nodes,
                                                          Lowering& cx);

// Unwraps a LowerResult-like expression into `dest`, or returns its error
// from the enclosing function.
#define OMBREL_LOWER_TRY(dest, expr)                                    \
  auto dest##_result_ = (expr);                                         \
  if (!dest##_result_) return std::unexpected(std::move(dest##_result_.error())); \
  auto dest = std::move(*dest##_result_)

}  // namespace ombrel
