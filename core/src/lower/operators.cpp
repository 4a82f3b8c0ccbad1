// Operators, comparisons and the conditional expression.
#include <atomic>

#include "core/src/lower/forms.hpp"

namespace ombrel {

// Numbers the temporaries of chained comparisons. It is shared by the whole process and atomic, so
// nested chains and lowerings on different threads do not draw the same `__cmp_` name.
std::atomic<std::uint64_t> compare_temp_counter{0};

namespace {

bool is_paren(std::string_view s) { return s == "(" || s == ")"; }

// The first and last named child lowered as [first, last] under `op`, with
// the range of `node`; the first step of every binary operator lowering
// (no named child gives None, one gives its lowering) included.
LowerResult first_last(TSNode node, Lowering& cx, IROpCode op) {
  // Only the two ends are lowered. A named operator node between the operands is passed over, so
  // callers find the operator themselves and hand in its opcode. The left operand is lowered
  // first, so its error is the one reported when both fail.
  auto children = named_children(node);
  if (children.empty()) return IR(ir::None{});
  if (children.size() == 1) return transform_node(children[0], cx);
  OMBREL_LOWER_TRY(left, transform_node(children.front(), cx));
  OMBREL_LOWER_TRY(right, transform_node(children.back(), cx));
  std::vector<IR> args;
  args.push_back(std::move(left));
  args.push_back(std::move(right));
  return op_at(op, std::move(args), node);
}

// The first anonymous child of `node` whose trimmed text is not empty,
// trimmed; lone parentheses are passed over when asked.
std::optional<std::string_view> first_token(TSNode node, const Lowering& cx, bool skip_parens) {
  for (TSNode child : all_children(node)) {
    if (ts_node_is_named(child)) continue;
    auto text = trim(node_str(child, cx));
    if (text.empty() || (skip_parens && is_paren(text))) continue;
    return text;
  }
  return std::nullopt;
}

// Lowers the last named child as the single argument of `op`.
LowerResult negation(TSNode node, Lowering& cx, IROpCode op) {
  // The operand is the last named child, so a named operator node in front of it does no harm. The
  // op is built without a source range, unlike the ones that go through `op_at`.
  auto children = named_children(node);
  if (children.empty()) return IR(ir::None{});
  OMBREL_LOWER_TRY(value, transform_node(children.back(), cx));
  std::vector<IR> args;
  args.push_back(std::move(value));
  return make_op(op, std::move(args));
}

std::optional<IROpCode> comparison_opcode(std::string_view text) {
  // Two-word operators are matched with exactly one space. `transform_comparison` joins the tokens
  // that way, however they are spaced in the source.
  static constexpr std::pair<std::string_view, IROpCode> table[] = {
      {"<", IROpCode::Lt},       {"<=", IROpCode::Le},     {">", IROpCode::Gt},
      {">=", IROpCode::Ge},      {"==", IROpCode::Eq},     {"!=", IROpCode::Ne},
      {"in", IROpCode::In},      {"not in", IROpCode::NotIn}, {"is", IROpCode::Is},
      {"is not", IROpCode::IsNot},
  };
  for (const auto& [t, op] : table)
    if (t == text) return op;
  return std::nullopt;
}

// Operands that may be written twice into the IR without being evaluated
// twice in any way that shows: names and constants.
bool is_repeatable(const IR& value) {
  switch (value.kind()) {
    case IRKind::Int: case IRKind::Float: case IRKind::String: case IRKind::Bytes:
    case IRKind::Bool: case IRKind::None: case IRKind::Decimal: case IRKind::Imaginary:
    case IRKind::Identifier: case IRKind::Ref:
      return true;
    default:
      // Anything else, a call such as f() for instance, could show a second evaluation, so
      // `build_comparison` puts it into a temporary.
      return false;
  }
}

IR binary_op(IROpCode op, IR left, IR right) {
  std::vector<IR> args;
  args.push_back(std::move(left));
  args.push_back(std::move(right));
  return make_op(op, std::move(args));
}

}  // namespace

const OperatorTable& additive_operators() {
  // The table is also the list of what is accepted: `transform_arith_op` reports an operator
  // missing from the table it is given as unknown, so "*" is an error for a node lowered with this
  // one.
  static const OperatorTable table = {{"+", IROpCode::Add}, {"-", IROpCode::Sub}};
  return table;
}

const OperatorTable& multiplicative_operators() {
  static const OperatorTable table = {{"*", IROpCode::Mul},
                                      {"/", IROpCode::TrueDiv},
                                      {"//", IROpCode::FloorDiv},
                                      {"%", IROpCode::Mod}};
  return table;
}

LowerResult transform_binary_op(TSNode node, Lowering& cx, IROpCode op) {
  return first_last(node, cx, op);
}

LowerResult transform_exponent(TSNode node, Lowering& cx) {
  return first_last(node, cx, IROpCode::Pow);
}

LowerResult transform_arith_op(TSNode node, Lowering& cx, const OperatorTable& table) {
  // With fewer than two operands there is no operator to look for. `first_last` then returns None
  // or the lowered child, so the Nop opcode never reaches the IR.
  if (named_children(node).size() < 2) return first_last(node, cx, IROpCode::Nop);
  std::optional<std::string_view> op_text;
  for (TSNode child : all_children(node)) {
    // The operator is either wrapped in a named node whose kind ends in "_op" or stands as a bare
    // token between the operands. The inner `break` leaves only the token loop; the check at the
    // end of the outer loop stops the search at the first operator found.
    if (node_kind(child).ends_with("_op")) {
      for (TSNode token : all_children(child)) {
        if (!trim(node_str(token, cx)).empty()) {
          op_text = node_str(token, cx);
          break;
        }
      }
    } else if (!ts_node_is_named(child)) {
      auto text = trim(node_str(child, cx));
      // Parentheses are anonymous tokens as well and would otherwise be taken for the operator.
      if (!text.empty() && !is_paren(text)) op_text = node_str(child, cx);
    }
    if (op_text) break;
  }
  std::string_view text = op_text.value_or("");
  // The operands are lowered only after the operator is known, so an unknown operator is reported
  // before any error inside them.
  for (const auto& entry : table)
    if (entry.text == text) return first_last(node, cx, entry.opcode);
  return std::unexpected("Unknown operator: " + std::string(text));
}

LowerResult transform_shift(TSNode node, Lowering& cx) {
  // As in `transform_arith_op`, a node without two operands is passed through and the opcode here
  // goes unused.
  if (named_children(node).size() < 2) return first_last(node, cx, IROpCode::Nop);
  std::string_view op_text;
  for (TSNode child : all_children(node)) {
    if (node_kind(child) != "shift_op") continue;
    if (auto t = first_token(child, cx, false)) {
      op_text = *t;
      break;
    }
  }
  // The text stays empty when no `shift_op` child holds a token, and this ends in the error below.
  if (op_text == "<<") return first_last(node, cx, IROpCode::LShift);
  if (op_text == ">>") return first_last(node, cx, IROpCode::RShift);
  return std::unexpected("Unknown shift operator: " + std::string(op_text));
}

LowerResult transform_unary(TSNode node, Lowering& cx) {
  auto children = named_children(node);
  if (children.empty()) return IR(ir::None{});
  std::optional<std::string_view> op_text;
  // A named `unary_op` child is tried first, since its token is not a direct child of this node.
  // Only without one are the node's own tokens searched.
  for (TSNode child : children) {
    if (node_kind(child) != "unary_op") continue;
    op_text = first_token(child, cx, false);
    if (op_text) break;
  }
  // Parentheses are skipped so that an opening one is not read as the operator.
  if (!op_text) op_text = first_token(node, cx, true);
  OMBREL_LOWER_TRY(operand, transform_node(children.back(), cx));
  IROpCode op;
  if (op_text == "+") {
    op = IROpCode::Pos;
  } else if (op_text == "-") {
    op = IROpCode::Neg;
  } else if (op_text == "~") {
    op = IROpCode::BNot;
  } else {
    // Without one of the three operators the node adds nothing, and the operand is returned as it
    // is, with the range it already has.
    return operand;
  }
  std::vector<IR> args;
  args.push_back(std::move(operand));
  return op_at(op, std::move(args), node);
}

LowerResult transform_bool_not(TSNode node, Lowering& cx) {
  return negation(node, cx, IROpCode::Not);
}

LowerResult transform_bit_not(TSNode node, Lowering& cx) {
  return negation(node, cx, IROpCode::BNot);
}

LowerResult transform_comparison(TSNode node, Lowering& cx) {
  std::vector<IR> operands;
  std::vector<std::string> operators;
  auto children = all_children(node);
  for (TSNode child : children) {
    auto kind = node_kind(child);
    if (kind == "comp_op") {
      std::string joined;
      // An operator may consist of several tokens. "not" and "in" are joined to "not in" whatever
      // space lies between them, which is the form `comparison_opcode` looks up.
      for (TSNode token : all_children(child)) {
        if (ts_node_is_named(token)) continue;
        auto text = trim(node_str(token, cx));
        if (text.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += text;
      }
      if (!joined.empty()) operators.push_back(std::move(joined));
    } else if (ts_node_is_named(child) && kind != "comment") {
      // Operands and operators go into separate lists, each in source order, so that operator j
      // stands between operands j and j + 1. `build_comparison` relies on this pairing.
      OMBREL_LOWER_TRY(value, transform_node(child, cx));
      operands.push_back(std::move(value));
    }
  }
  if (children.empty()) return std::unexpected(std::string("comparison: invalid structure"));
  return build_comparison(std::move(operands), operators, start_of(node), end_of(node), cx);
}

LowerResult build_comparison(std::vector<IR> operands, const std::vector<std::string>& operators,
                             std::uint64_t start, std::uint64_t end, Lowering& cx) {
  // An operator needs an operand on each side; a node with more operators
  // than that is malformed, not read past its last operand.
  if (operands.size() < 2 || operators.empty() ||
      operators.size() > operands.size() - 1)
    return std::unexpected(std::string("comparison: invalid structure"));
  // All operators are translated before an operand is moved, so an unknown one fails before a
  // temporary name is drawn.
  std::vector<IROpCode> opcodes;
  for (const auto& text : operators) {
    auto op = comparison_opcode(text);
    if (!op) return std::unexpected("Unknown comparison operator: " + text);
    opcodes.push_back(*op);
  }
  // A plain comparison needs neither temporaries nor And, and it keeps the source range. The
  // comparisons of a chain are built without one.
  if (opcodes.size() == 1) {
    std::vector<IR> args;
    args.push_back(std::move(operands[0]));
    args.push_back(std::move(operands[1]));
    return make_op(opcodes[0], std::move(args), start, end);
  }

  // a < f() < c: each inner operand is evaluated once. One that is not a
  // plain name or constant is stored in a temporary where it first occurs
  // (the right side of one comparison) and read back on the left of the next.
  DepthGuard guard(cx);
  // For a < f() < c the first round builds Lt(a, __cmp_0 = f()) and leaves a reference to __cmp_0
  // as the next left side, if the counter stood at 0. The second round builds Lt(__cmp_0, c), and
  // the result is And of the two.
  std::optional<IR> chain;
  IR left = std::move(operands[0]);
  for (std::size_t j = 0; j < opcodes.size(); ++j) {
    // Each further comparison nests the tree one level deeper on the left: a < b < c < d becomes
    // And(And(a < b, b < c), c < d). A long chain must therefore spend depth although the source
    // is flat.
    if (!guard.deeper()) return std::unexpected(depth_error());
    IR right = std::move(operands[j + 1]);
    IR next_left;
    // The last operand is used by one comparison only and needs no temporary, whatever its kind.
    bool inner = j + 1 < opcodes.size();
    if (inner && !is_repeatable(right)) {
      std::string temp = "__cmp_" + std::to_string(compare_temp_counter.fetch_add(1));
      next_left = make_ref(temp);
      right = build_name_assignment(temp, std::move(right), 0, 0);
    } else if (inner) {
      // This must be a copy, because `right` is moved into the current comparison below and the
      // same value is needed again in the next round.
      next_left = right;
    }
    IR cmp = binary_op(opcodes[j], std::move(left), std::move(right));
    // The chain so far stays on the left, so the comparison that stores a temporary comes before
    // the one that reads it.
    chain = chain ? binary_op(IROpCode::And, std::move(*chain), std::move(cmp)) : std::move(cmp);
    left = std::move(next_left);
  }
  return std::move(*chain);
}

LowerResult transform_if_expr(TSNode node, Lowering& cx) {
  auto children = named_children(node);
  if (children.empty()) return IR(ir::None{});
  // The first child that is not a block or a clause is the condition, and the first block after it
  // is the body. The result holds a tuple of (condition, body) pairs and, when there is an else,
  // its lowering as a second argument.
  std::optional<IR> condition, body, else_part;
  std::vector<IR> elifs;
  for (TSNode child : children) {
    auto kind = node_kind(child);
    if (kind == "block") {
      // A block seen before the condition, or after the body has been found, is not lowered at
      // all.
      if (condition && !body) {
        OMBREL_LOWER_TRY(value, transform_node(child, cx));
        body = std::move(value);
      }
    } else if (kind == "elif_clause") {
      OMBREL_LOWER_TRY(value, transform_node(child, cx));
      elifs.push_back(std::move(value));
    } else if (kind == "else_clause") {
      OMBREL_LOWER_TRY(value, transform_node(child, cx));
      else_part = std::move(value);
    } else if (!condition) {
      OMBREL_LOWER_TRY(value, transform_node(child, cx));
      condition = std::move(value);
    }
  }
  std::vector<IR> branches;
  if (condition && body) {
    std::vector<IR> first;
    first.push_back(std::move(*condition));
    first.push_back(std::move(*body));
    branches.push_back(make_tuple(std::move(first)));
  }
  // `transform_elif` already returns (condition, body) tuples, so the elif branches have the shape
  // of the first one and follow it in source order.
  for (auto& branch : elifs) branches.push_back(std::move(branch));
  std::vector<IR> args;
  args.push_back(make_tuple(std::move(branches)));
  // Without an else the op has a single argument; no None is put in its place.
  if (else_part) args.push_back(std::move(*else_part));
  return op_at(IROpCode::OpIf, std::move(args), node);
}

}  // namespace ombrel
