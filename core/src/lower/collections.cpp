// Lowering of collection literals and spreads.
//
// A literal without spreads is one literal `Op`. A literal with a spread is a
// call of a run-time spread function over one tuple of entries, each entry
// `TupleLiteral [Bool merge, item...]`: merge true splices the value in, false
// adds one element (or one key and value).
//
// Items are lowered once and kept as entries; the literal form or the spread
// form is built from them at the end. Lowering a key or value once per form
// would double the work at every level of nested literals.
#include "core/src/lower/items.hpp"
#include "core/src/lower/lower_decls.hpp"

namespace ombrel {

namespace {

using Status = std::optional<std::string>;  // an error text, or nothing

// One item of a literal, lowered: its values (one for an element or a
// spread, key and value for a pair) and the byte range its entry carries.
struct Entry {
  bool spread = false;
  std::vector<IR> values;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The entries of one literal, in source order. Each item is lowered out of
// line, so that the frames repeated down nested literals stay small.
struct Collector {
  std::vector<Entry> entries;
  bool spread_seen = false;

  void add(bool spread, std::vector<IR> values, TSNode item) {
    entries.push_back(Entry{spread, std::move(values), start_of(item), end_of(item)});
    spread_seen = spread_seen || spread;
  }

  // A plain element, or the value of the spread `item` (the first named
  // child of a `collection_spread` or `dict_spread`; `missing` when absent).
  [[gnu::noinline]] Status element(TSNode item, TSNode value, bool spread, Lowering& cx) {
    auto lowered = transform_node(value, cx);
    if (!lowered) return std::move(lowered.error());
    add(spread, ir_items(std::move(*lowered)), item);
    return std::nullopt;
  }

  Status spread(TSNode item, std::string_view missing, Lowering& cx) {
    auto parts = named_children(item);
    if (parts.empty()) return std::string(missing);
    return element(item, parts[0], true, cx);
  }

  // A key-and-value item (`colon_pair`, `dict_pair`, `dict_kwarg`); one
  // without both parts is skipped. A `dict_kwarg` key is the name as a
  // string, never a variable.
  [[gnu::noinline]] Status pair(TSNode item, Lowering& cx) {
    auto parts = named_children(item);
    if (parts.size() < 2) return std::nullopt;
    LowerResult key = node_kind(item) == "dict_kwarg"
                          ? LowerResult(make_string(node_text(parts[0], cx)))
                          : transform_node(parts[0], cx);
    if (!key) return std::move(key.error());
    LowerResult value = transform_node(parts[1], cx);
    if (!value) return std::move(value.error());
    add(false, ir_items(std::move(*key), std::move(*value)), item);
    return std::nullopt;
  }

  // The items of a `bracket_dict_items` or `dict_items` node; other kinds of
  // item are ignored.
  Status dict_items(TSNode items, Lowering& cx) {
    for (TSNode item : named_children(items)) {
      auto kind = node_kind(item);
      Status status;
      if (kind == "dict_spread")
        status = spread(item, "dict_spread: missing value", cx);
      else if (kind == "colon_pair" || kind == "dict_pair" || kind == "dict_kwarg")
        status = pair(item, cx);
      if (status) return status;
    }
    return std::nullopt;
  }

  // `Call { Ref <function>, [TupleLiteral [entries]] }` at the literal's range.
  IR spread_call(std::string_view function, TSNode literal) {
    std::vector<IR> items;
    items.reserve(entries.size());
    for (Entry& e : entries) {
      std::vector<IR> fields;
      fields.reserve(e.values.size() + 1);
      fields.push_back(IR(ir::Bool{e.spread}));
      for (IR& v : e.values) fields.push_back(std::move(v));
      items.push_back(make_op(IROpCode::TupleLiteral, std::move(fields), e.start, e.end));
    }
    return make_call(make_ref(std::string(function)),
                     ir_items(op_at(IROpCode::TupleLiteral, std::move(items), literal)),
                     start_of(literal), end_of(literal));
  }

  // The literal form when no spread was seen (each element as it is, each
  // pair as `Tuple [key, value]`), else the spread call.
  IR build(IROpCode opcode, std::string_view spread_function, TSNode literal) {
    if (spread_seen) return spread_call(spread_function, literal);
    std::vector<IR> args;
    args.reserve(entries.size());
    for (Entry& e : entries)
      args.push_back(e.values.size() == 1 ? std::move(e.values[0]) : make_tuple(std::move(e.values)));
    return op_at(opcode, std::move(args), literal);
  }
};

// Lowers the dict items under every named child of `literal` of `items_kind`.
LowerResult dict_from_items(TSNode literal, std::string_view items_kind, Lowering& cx) {
  Collector c;
  for (TSNode child : named_children(literal)) {
    if (node_kind(child) != items_kind) continue;
    if (Status error = c.dict_items(child, cx)) return std::unexpected(std::move(*error));
  }
  return c.build(IROpCode::DictLiteral, "__ombrel_spread_dict", literal);
}

// `dict(iterable, items...)`: `dict` of the iterable alone, or, with items,
// the spread form with the iterable merged first.
[[gnu::noinline]] LowerResult dict_with_iterable(TSNode node, TSNode iterable_node,
                                                 Lowering& cx) {
  IR iterable;
  if (auto parts = named_children(iterable_node); !parts.empty()) {
    OMBREL_LOWER_TRY(value, transform_node(parts[0], cx));
    iterable = std::move(value);
  }
  IR dict_call =
      make_call(make_ref("dict"), ir_items(std::move(iterable)), start_of(node), end_of(node));
  if (!first_named_of_kind(node, "dict_items")) return dict_call;

  Collector c;
  c.add(true, ir_items(std::move(dict_call)), node);
  for (TSNode child : named_children(node)) {
    if (node_kind(child) != "dict_items") continue;
    if (Status error = c.dict_items(child, cx)) return std::unexpected(std::move(*error));
  }
  return c.spread_call("__ombrel_spread_dict", node);
}

}  // namespace

LowerResult transform_collection(TSNode node, Lowering& cx, IROpCode literal,
                                 std::string_view spread_function) {
  Collector c;
  for (TSNode items : named_children(node)) {
    if (node_kind(items) != "collection_items") continue;
    for (TSNode item : named_children(items)) {
      if (node_kind(item) == "collection_item") {
        auto inner = named_children(item);
        if (inner.empty()) continue;
        item = inner[0];
      }
      Status status = node_kind(item) == "collection_spread"
                          ? c.spread(item, "collection_spread: missing value", cx)
                          : c.element(item, item, false, cx);
      if (status) return std::unexpected(std::move(*status));
    }
  }
  return c.build(literal, spread_function, node);
}

LowerResult transform_bracket_dict(TSNode node, Lowering& cx) {
  return dict_from_items(node, "bracket_dict_items", cx);
}

LowerResult transform_dict_literal(TSNode node, Lowering& cx) {
  auto iterable = first_named_of_kind(node, "dict_from_iterable");
  if (!iterable) return dict_from_items(node, "dict_items", cx);
  return dict_with_iterable(node, *iterable, cx);
}

LowerResult transform_unpack_items(TSNode node, Lowering& cx) {
  // Always a tuple, so that "(a,) = t" keeps unpacking one element.
  OMBREL_LOWER_TRY(values, transform_all(named_children(node), cx));
  return make_tuple(std::move(values));
}

}  // namespace ombrel
