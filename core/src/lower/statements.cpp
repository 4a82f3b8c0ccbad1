// Statements: assignments, loops, conditional clauses, try, return, raise,
// import statements and pragmas.
#include "core/src/lower/forms.hpp"

namespace ombrel {

// Turns a lowered target and a value into a store. The target has been lowered as if it were read,
// so its shape decides which store is built: attribute, item, several names or one name.
IR build_assignment(IR target, IR value, std::uint64_t start, std::uint64_t end) {
  if (auto* op = target.get_if<ir::Op>();
      op && (op->opcode == IROpCode::GetAttr || op->opcode == IROpCode::GetItem)) {
    IROpCode store = op->opcode == IROpCode::GetAttr ? IROpCode::SetAttr : IROpCode::SetItem;
    // A read already holds the object and the attribute or index in the order the store wants, so
    // only the value is added: GetAttr(a, "b") with the value 1 becomes SetAttr(a, "b", 1).
    std::vector<IR> args = std::move(op->args);
    args.push_back(std::move(value));
    return make_op(store, std::move(args), start, end);
  }
  // The names are always passed as a tuple, so the flag must tell whether the value is to be
  // unpacked. A plain x = v gives SetLocals((x), v, false), while a target tuple (a, b) gives
  // SetLocals((a, b), v, true). Without the flag, a tuple target with one name would look like a
  // plain name.
  bool unpack = target.is<ir::Tuple>();
  std::vector<IR> args;
  if (unpack) {
    args.push_back(std::move(target));
  } else {
    std::vector<IR> one;
    one.push_back(std::move(target));
    args.push_back(make_tuple(std::move(one)));
  }
  args.push_back(std::move(value));
  args.push_back(IR(ir::Bool{unpack}));
  return make_op(IROpCode::SetLocals, std::move(args), start, end);
}

IR build_name_assignment(std::string name, IR value, std::uint64_t start, std::uint64_t end) {
  // The name is made a reference first, so it takes the single-name path with the unpack flag off.
  // `build_comparison` uses this for its temporaries, with 0 and 0 as the range.
  return build_assignment(make_ref(std::move(name)), std::move(value), start, end);
}

IR build_method_call(std::string variable, std::string method, std::vector<IR> args,
                     std::uint64_t start, std::uint64_t end) {
  // The variable is a reference to be looked up, whereas the method name is a string, because it
  // is the second argument of GetAttr. The given range is used for both the attribute access and
  // the call.
  std::vector<IR> attr;
  attr.push_back(make_ref(std::move(variable)));
  attr.push_back(make_string(std::move(method)));
  return make_call(make_op(IROpCode::GetAttr, std::move(attr), start, end), std::move(args), start,
                   end);
}

LowerResult transform_assignment(TSNode node, Lowering& cx) {
  auto children = named_children(node);
  // Decorators are counted only at the front. The children are then the decorators, one or more
  // targets, and the value last.
  std::size_t decorators = 0;
  while (decorators < children.size() && node_kind(children[decorators]) == "decorator")
    ++decorators;
  // If every child were a decorator, the subtraction below would wrap around, as the sizes are
  // unsigned. With two decorators, one target and a value it gives 4 - 1 - 2 = 1.
  if (children.size() < 2 || decorators == children.size())
    return lower_error("assignment requires at least lvalue and rvalue");
  std::size_t targets = children.size() - 1 - decorators;

  // The value is lowered before the decorators and targets, although it stands last in the source.
  // It is the innermost part of the tree, and each step below wraps it.
  OMBREL_LOWER_TRY(value, transform_node(children.back(), cx));
  // Decorators and chained targets each wrap the value once more.
  DepthGuard guard(cx);
  if (decorators > 0) {
    if (targets != 1) return lower_error("decorators not supported on chained assignments");
    // Runs from the last decorator to the first, so the one nearest to the target is applied
    // first: decorators d1 and d2 on f = v give f = d1(d2(v)).
    for (std::size_t i = decorators; i-- > 0;) {
      // One guard serves both loops, so decorators and targets count against the same depth. The
      // error points at the child where the limit was reached.
      if (!guard.deeper()) return lower_error(error_at(cx, children[i], depth_error()));
      OMBREL_LOWER_TRY(decorator, transform_node(children[i], cx));
      std::vector<IR> args;
      args.push_back(std::move(value));
      value = make_call(std::move(decorator), std::move(args));
    }
  }
  // Runs from the last target to the first: in a = b = v it builds b = v and then uses that
  // assignment as the value of a. The test comes before the decrement, so the loop ends at the
  // first target without the unsigned index going below zero. Each assignment gets the range of
  // the whole node.
  for (std::size_t i = children.size() - 1; i-- > decorators;) {
    if (!guard.deeper()) return lower_error(error_at(cx, children[i], depth_error()));
    OMBREL_LOWER_TRY(target, transform_node(children[i], cx));
    value = build_assignment(std::move(target), std::move(value), start_of(node), end_of(node));
  }
  return value;
}

LowerResult transform_for(TSNode node, Lowering& cx) {
  auto children = named_children(node);
  // The three parts are told apart by position alone: target, iterable, body. Named children after
  // the third are ignored.
  if (children.size() < 3) return lower_error("for_stmt requires var, iterable, and body");
  OMBREL_LOWER_TRY(target, transform_node(children[0], cx));
  OMBREL_LOWER_TRY(iterable, transform_node(children[1], cx));
  OMBREL_LOWER_TRY(body, transform_node(children[2], cx));
  std::vector<IR> args;
  args.push_back(std::move(target));
  args.push_back(std::move(iterable));
  args.push_back(std::move(body));
  return op_at(IROpCode::OpFor, std::move(args), node);
}

LowerResult transform_while(TSNode node, Lowering& cx) {
  auto children = named_children(node);
  // Condition and body are taken by position, so the check must come before the indexing.
  if (children.size() < 2) return lower_error("while_stmt requires condition and body");
  OMBREL_LOWER_TRY(condition, transform_node(children[0], cx));
  OMBREL_LOWER_TRY(body, transform_node(children[1], cx));
  std::vector<IR> args;
  args.push_back(std::move(condition));
  args.push_back(std::move(body));
  return op_at(IROpCode::OpWhile, std::move(args), node);
}

LowerResult transform_elif(TSNode node, Lowering& cx) {
  // Gives the (condition, body) tuple that `transform_if_expr` adds to its branches. The first
  // child that is not a block is the condition.
  std::optional<IR> condition, body;
  for (TSNode child : named_children(node)) {
    if (node_kind(child) == "block") {
      OMBREL_LOWER_TRY(value, transform_node(child, cx));
      body = std::move(value);
    } else if (!condition) {
      OMBREL_LOWER_TRY(value, transform_node(child, cx));
      condition = std::move(value);
    }
  }
  std::vector<IR> items;
  // A missing part becomes None and is no error, so the tuple always has two items.
  items.push_back(condition ? std::move(*condition) : IR(ir::None{}));
  items.push_back(body ? std::move(*body) : IR(ir::None{}));
  return make_tuple(std::move(items));
}

LowerResult transform_else(TSNode node, Lowering& cx) {
  auto children = named_children(node);
  // An else without children lowers to None, so `transform_if_expr` still passes an else argument
  // for it. Otherwise the first child alone is lowered.
  if (children.empty()) return IR(ir::None{});
  return transform_node(children[0], cx);
}

LowerResult transform_return(TSNode node, Lowering& cx) {
  auto children = named_children(node);
  std::vector<IR> args;
  // A bare return carries an explicit None, so OpReturn always has one argument. The op is built
  // without a source range.
  if (children.empty()) {
    args.push_back(IR(ir::None{}));
  } else {
    OMBREL_LOWER_TRY(value, transform_node(children[0], cx));
    args.push_back(std::move(value));
  }
  return make_op(IROpCode::OpReturn, std::move(args));
}

LowerResult transform_raise(TSNode node, Lowering& cx) {
  auto children = named_children(node);
  std::vector<IR> args;
  // Unlike a bare return, a bare raise gets no argument, which keeps it distinct from raising a
  // None value.
  if (!children.empty()) {
    OMBREL_LOWER_TRY(value, transform_node(children[0], cx));
    args.push_back(std::move(value));
  }
  return op_at(IROpCode::OpRaise, std::move(args), node);
}

namespace {

// One except entry: Tuple [List of type names, binding or None, handler].
LowerResult except_entry(TSNode clause, Lowering& cx) {
  auto binding = child_by_field(clause, "binding");
  // The type names are collected as strings and are not resolved here. They sit two levels down,
  // in the `except_types` of an `except_pattern`. A clause that names no type gives an empty list.
  std::vector<IR> types;
  for (TSNode pattern : named_children(clause)) {
    if (node_kind(pattern) != "except_pattern") continue;
    for (TSNode group : named_children(pattern)) {
      if (node_kind(group) != "except_types") continue;
      for (TSNode name : named_children(group))
        if (node_kind(name) == "identifier") types.push_back(make_string(node_text(name, cx)));
    }
  }
  auto handler = child_by_field(clause, "handler");
  if (!handler) return lower_error("except_clause: missing handler block");
  OMBREL_LOWER_TRY(body, transform_node(*handler, cx));
  std::vector<IR> entry;
  entry.push_back(IR(ir::List{std::move(types)}));
  // None in the second slot marks a clause without a binding, so the handler always comes third.
  entry.push_back(binding ? make_string(node_text(*binding, cx)) : IR(ir::None{}));
  entry.push_back(std::move(body));
  return make_tuple(std::move(entry));
}

}  // namespace

LowerResult transform_try(TSNode node, Lowering& cx) {
  std::optional<IR> body;
  std::vector<IR> handlers;
  IR finally_part = ir::None{};
  for (TSNode child : named_children(node)) {
    auto kind = node_kind(child);
    if (kind == "block") {
      // Only the first block is the body. The handler and finally blocks are nested in their own
      // clauses and do not show up as blocks at this level.
      if (!body) {
        OMBREL_LOWER_TRY(value, transform_node(child, cx));
        body = std::move(value);
      }
    } else if (kind == "except_block") {
      std::vector<IR> entries;
      for (TSNode clause : named_children(child)) {
        // Clauses keep their source order in the list. One that cannot be lowered fails the whole
        // statement.
        if (node_kind(clause) != "except_clause") continue;
        OMBREL_LOWER_TRY(entry, except_entry(clause, cx));
        entries.push_back(std::move(entry));
      }
      handlers = std::move(entries);
    } else if (kind == "finally_clause") {
      auto block = child_by_field(child, "body");
      if (!block) return lower_error("finally_clause: missing body block");
      OMBREL_LOWER_TRY(value, transform_node(*block, cx));
      finally_part = std::move(value);
    }
  }
  // The op always has three arguments: the body, a list of handlers that may be empty, and the
  // finally part, which is None when there is none.
  if (!body) return lower_error("try_stmt: missing body block");
  std::vector<IR> args;
  args.push_back(std::move(*body));
  args.push_back(IR(ir::List{std::move(handlers)}));
  args.push_back(std::move(finally_part));
  return op_at(IROpCode::OpTry, std::move(args), node);
}

namespace {

// The module spec of `import("...")` as a statement, when the statement is
// one: the string argument without its quotes and leading dots.
std::optional<std::string> import_spec(TSNode call, const Lowering& cx) {
  // The callee must be a plain identifier spelled import and the call must have arguments.
  // Everything that does not fit returns no spec, and the statement is then lowered like any
  // other.
  auto callee = first_named_of_kind(call, "identifier");
  auto arguments = first_named_of_kind(call, "arguments");
  if (!callee || !arguments || node_str(*callee, cx) != "import") return std::nullopt;
  std::vector<TSNode> positional;
  for (TSNode child : named_children(*arguments)) {
    auto kind = node_kind(child);
    // An import with keyword arguments is left as a plain call, so no name is bound for it.
    if (kind == "kwarg" || kind == "kwargs" || kind == "args_kwargs") return std::nullopt;
    if (kind == "args") {
      // Positional arguments may be grouped in an `args` node; they are flattened so that the
      // count below sees each of them.
      for (TSNode item : named_children(child)) positional.push_back(item);
    } else {
      positional.push_back(child);
    }
  }
  // The name must be known during lowering, so the sole argument has to be a string literal. A
  // variable or a computed expression is not accepted.
  if (positional.size() != 1 || node_kind(positional[0]) != "literal") return std::nullopt;
  auto inner = named_children(positional[0]);
  if (inner.size() != 1 || node_kind(inner[0]) != "string") return std::nullopt;
  // Works on the source text, so the quotes are still there and are removed as runs, which covers
  // triple quotes too. A spec of "..tools" yields tools, while ".a.b" still has a dot after the
  // leading one is gone and yields nothing.
  std::string_view spec = node_str(inner[0], cx);
  while (!spec.empty() && (spec.front() == '\'' || spec.front() == '"')) spec.remove_prefix(1);
  while (!spec.empty() && (spec.back() == '\'' || spec.back() == '"')) spec.remove_suffix(1);
  while (!spec.empty() && spec.front() == '.') spec.remove_prefix(1);
  // An empty spec, or one naming a submodule, binds no name: the statement
  // stays a plain call.
  if (spec.empty() || spec.find('.') != std::string_view::npos) return std::nullopt;
  return std::string(spec);
}

}  // namespace

LowerResult transform_statement(TSNode node, Lowering& cx) {
  auto children = named_children(node);
  if (children.size() == 1 && node_kind(children[0]) == "call") {
    // A statement that consists of nothing but an import call also binds the module name. The call
    // is lowered as usual and becomes the value of the assignment, so import("tools") acts like
    // tools = import("tools").
    if (auto spec = import_spec(children[0], cx)) {
      auto call = transform_call(children[0], cx);
      if (!call) return call;
      std::vector<IR> target;
      // The arguments follow the single-name layout of `build_assignment`: a tuple with one name,
      // the value, and false for no unpacking. The target is an Identifier here and not a
      // reference with a range.
      target.push_back(IR(ir::Identifier{std::move(*spec)}));
      std::vector<IR> args;
      args.push_back(make_tuple(std::move(target)));
      args.push_back(std::move(*call));
      args.push_back(IR(ir::Bool{false}));
      return op_at(IROpCode::SetLocals, std::move(args), children[0]);
    }
  }
  return transform_default(node, cx);
}

LowerResult transform_pragma(TSNode node, Lowering& cx) {
  // Every named child becomes an argument, in source order. The op is built only if all of them
  // can be lowered.
  OMBREL_LOWER_TRY(args, transform_all(named_children(node), cx));
  return op_at(IROpCode::Pragma, std::move(args), node);
}

LowerResult transform_pragma_qualified(TSNode node, Lowering& cx) {
  auto children = named_children(node);
  if (children.size() < 2) return lower_error("pragma_qualified: expected namespace.attr");
  // Only the second part is kept, as a string; the namespace in front of it is required but does
  // not get into the IR.
  return make_string(node_text(children[1], cx));
}

}  // namespace ombrel
