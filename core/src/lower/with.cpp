// The `with` statement, desugared into assignments, method calls and two
// nested tries over numbered temporaries.
#include "core/src/lower/forms.hpp"

namespace ombrel {

// Process-wide source of the numbers in temporary names; fetch_add hands each binding its own
// number, so nested or neighbouring with blocks do not share a temporary, even when lowered on
// different threads.
std::atomic<std::uint64_t> with_temp_counter{0};

namespace {

// Moves each argument in through push_back, since a braced initializer list has const elements and
// would copy each IR tree.
std::vector<IR> items(IR a) {
  std::vector<IR> v;
  v.push_back(std::move(a));
  return v;
}
std::vector<IR> items(IR a, IR b) {
  std::vector<IR> v;
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  return v;
}
std::vector<IR> items(IR a, IR b, IR c) {
  std::vector<IR> v;
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  v.push_back(std::move(c));
  return v;
}

// `if condition { then }` as the if-expression lowering builds it: one
// branch, no else.
IR if_then(IR condition, IR then, std::uint64_t s, std::uint64_t e) {
  IR branch = make_tuple(items(std::move(condition), std::move(then)));
  return make_op(IROpCode::OpIf, items(make_tuple(items(std::move(branch)))), s, e);
}

// The block that binds `name` to `value.__enter__()` around `inner`.
IR desugar_binding(const std::string& name, IR value, IR inner, std::uint64_t s,
                   std::uint64_t e) {
  std::string n = std::to_string(with_temp_counter.fetch_add(1));
  std::string cm = "__with_cm_" + n;
  std::string exc = "__with_exc_" + n;
  std::string ei = "__with_ei_" + n;

  IR exc_item0 = make_op(IROpCode::GetItem, items(make_ref(ei), IR(ir::Int{0})), s, e);
  IR exc_item1 = make_op(IROpCode::GetItem, items(make_ref(ei), IR(ir::Int{1})), s, e);
  IR exit_with_error =
      build_method_call(cm, "__exit__", items(std::move(exc_item0), std::move(exc_item1), ir::None{}),
                        s, e);
  IR reraise = make_op(IROpCode::OpBlock, items(make_op(IROpCode::OpRaise, {}, s, e)), s, e);
  // Sets the exc flag before calling __exit__, so that an __exit__ that raises is not called again
  // by the finally part. A truthy result swallows the error; a falsy one reaches the bare raise.
  IR handler_body = make_op(
      IROpCode::OpBlock,
      items(build_name_assignment(exc, ir::Bool{true}, s, e),
            build_name_assignment(ei, make_op(IROpCode::ExcInfo, {}, s, e), s, e),
            if_then(make_op(IROpCode::Not, items(std::move(exit_with_error)), s, e),
                    std::move(reraise), s, e)),
      s, e);
  IR handler = make_tuple(items(IR(ir::List{}), ir::None{}, std::move(handler_body)));
  IR inner_try = make_op(
      IROpCode::OpTry, items(std::move(inner), IR(ir::List{items(std::move(handler))}), ir::None{}),
      s, e);

  IR clean_exit = make_op(
      IROpCode::OpBlock,
      items(build_method_call(cm, "__exit__", items(ir::None{}, ir::None{}, ir::None{}), s, e)), s,
      e);
  // Runs in the finally, so a body that ends normally or leaves by a return still calls __exit__
  // with three None values, while a set exc flag means the handler has already made the call.
  IR finally_part = if_then(make_op(IROpCode::Not, items(make_ref(exc)), s, e),
                            std::move(clean_exit), s, e);
  IR outer_try = make_op(IROpCode::OpTry,
                         items(std::move(inner_try), IR(ir::List{}), std::move(finally_part)), s, e);

  std::vector<IR> block;
  // The manager is evaluated once, and both it and __enter__ run ahead of the tries, so a failure
  // in either does not call __exit__. The flag must be false before the outer try, whose finally
  // part reads it.
  block.push_back(build_name_assignment(cm, std::move(value), s, e));
  block.push_back(build_name_assignment(name, build_method_call(cm, "__enter__", {}, s, e), s, e));
  block.push_back(build_name_assignment(exc, ir::Bool{false}, s, e));
  block.push_back(std::move(outer_try));
  return make_op(IROpCode::OpBlock, std::move(block), s, e);
}

}  // namespace

LowerResult transform_with(TSNode node, Lowering& cx) {
  std::optional<IR> body;
  std::vector<std::pair<std::string, IR>> bindings;
  for (TSNode child : named_children(node)) {
    auto kind = node_kind(child);
    if (kind == "block") {
      OMBREL_LOWER_TRY(value, transform_node(child, cx));
      body = std::move(value);
    } else if (kind == "with_binding") {
      auto name = child_by_field(child, "name");
      if (!name) return std::unexpected(std::string("with_binding: missing name"));
      auto value_node = child_by_field(child, "value");
      if (!value_node) return std::unexpected(std::string("with_binding: missing value"));
      OMBREL_LOWER_TRY(value, transform_node(*value_node, cx));
      bindings.emplace_back(node_text(*name, cx), std::move(value));
    }
  }
  if (bindings.empty()) return std::unexpected(std::string("with_stmt: requires at least one binding"));
  if (!body) return std::unexpected(std::string("with_stmt: missing body block"));
  // Each binding nests the ones after it a few IR levels deeper.
  DepthGuard guard(cx);
  IR inner = std::move(*body);
  // Wraps from the last binding outward: with a then b, i = 1 puts b around the body and i = 0
  // puts a around that, so a is entered first and exited last, and b's value is evaluated under
  // a's tries. Testing before decrementing keeps the unsigned index from wrapping inside the loop
  // body.
  for (std::size_t i = bindings.size(); i-- > 0;) {
    if (!guard.deeper()) return std::unexpected(depth_error());
    inner = desugar_binding(bindings[i].first, std::move(bindings[i].second), std::move(inner),
                            start_of(node), end_of(node));
  }
  return inner;
}

}  // namespace ombrel
