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

// One item of a literal, lowered: its values (one for an element or a
// spread, key and value for a pair) and the byte range its entry carries.
struct Entry {
  bool spread = false;
  std::vector<IR> values;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

Entry entry_at(bool spread, std::vector<IR> values, TSNode node) {
  return Entry{spread, std::move(values), start_of(node), end_of(node)};
}

// `Call { Ref <function>, [TupleLiteral [entries]] }` at the literal's range.
IR spread_call(std::string_view function, std::vector<Entry> entries, TSNode literal) {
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
                   ir_items(op_at(IROpCode::TupleLiteral, std::move(items), literal)), start_of(literal),
                   end_of(literal));
}

// The literal form: each element as it is, each pair as `Tuple [key, value]`.
IR literal_op(IROpCode opcode, std::vector<Entry> entries, TSNode literal) {
  std::vector<IR> args;
  args.reserve(entries.size());
  for (Entry& e : entries) {
    if (e.values.size() == 1)
      args.push_back(std::move(e.values[0]));
    else
      args.push_back(make_tuple(std::move(e.values)));
  }
  return op_at(opcode, std::move(args), literal);
}

IR build(IROpCode opcode, std::string_view spread_function, std::vector<Entry> entries,
         bool spread_seen, TSNode literal) {
  if (spread_seen) return spread_call(spread_function, std::move(entries), literal);
  return literal_op(opcode, std::move(entries), literal);
}

std::unexpected<std::string> fail(std::string_view message) {
  return std::unexpected(std::string(message));
}

// A `dict_spread` item: `[true, m]`.
std::expected<Entry, std::string> dict_spread_entry(TSNode item, Lowering& cx) {
  auto parts = named_children(item);
  if (parts.empty()) return fail("dict_spread: missing value");
  OMBREL_LOWER_TRY(value, transform_node(parts[0], cx));
  std::vector<IR> values;
  values.push_back(std::move(value));
  return entry_at(true, std::move(values), item);
}

// A key-and-value item (`colon_pair`, `dict_pair`, `dict_kwarg`); `nullopt`
// for an item without both parts, which is skipped. A `dict_kwarg` key is
// the name as a string, never a variable.
std::expected<std::optional<Entry>, std::string> pair_entry(TSNode item, Lowering& cx) {
  auto parts = named_children(item);
  if (parts.size() < 2) return std::optional<Entry>{};
  IR key;
  if (node_kind(item) == "dict_kwarg") {
    key = make_string(node_text(parts[0], cx));
  } else {
    OMBREL_LOWER_TRY(lowered, transform_node(parts[0], cx));
    key = std::move(lowered);
  }
  OMBREL_LOWER_TRY(value, transform_node(parts[1], cx));
  std::vector<IR> values;
  values.push_back(std::move(key));
  values.push_back(std::move(value));
  return std::optional<Entry>{entry_at(false, std::move(values), item)};
}

// The items of a `bracket_dict_items` or `dict_items` node, appended to
// `entries`; other kinds of item are ignored.
std::expected<void, std::string> dict_entries(TSNode items, Lowering& cx,
                                              std::vector<Entry>& entries, bool& spread_seen) {
  for (TSNode item : named_children(items)) {
    auto kind = node_kind(item);
    if (kind == "dict_spread") {
      OMBREL_LOWER_TRY(entry, dict_spread_entry(item, cx));
      entries.push_back(std::move(entry));
      spread_seen = true;
    } else if (kind == "colon_pair" || kind == "dict_pair" || kind == "dict_kwarg") {
      OMBREL_LOWER_TRY(entry, pair_entry(item, cx));
      if (entry) entries.push_back(std::move(*entry));
    }
  }
  return {};
}

// Lowers the dict items found under every named child of `literal` of
// `items_kind`.
LowerResult dict_from_items(TSNode literal, std::string_view items_kind, Lowering& cx) {
  std::vector<Entry> entries;
  bool spread_seen = false;
  for (TSNode child : named_children(literal)) {
    if (node_kind(child) != items_kind) continue;
    auto walked = dict_entries(child, cx, entries, spread_seen);
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  return build(IROpCode::DictLiteral, "__ombrel_spread_dict", std::move(entries), spread_seen,
               literal);
}

}  // namespace

LowerResult transform_collection(TSNode node, Lowering& cx, IROpCode literal,
                                 std::string_view spread_function) {
  std::vector<Entry> entries;
  bool spread_seen = false;
  for (TSNode items : named_children(node)) {
    if (node_kind(items) != "collection_items") continue;
    for (TSNode item : named_children(items)) {
      if (node_kind(item) == "collection_item") {
        auto inner = named_children(item);
        if (inner.empty()) continue;
        item = inner[0];
      }
      if (node_kind(item) == "collection_spread") {
        auto parts = named_children(item);
        if (parts.empty()) return fail("collection_spread: missing value");
        OMBREL_LOWER_TRY(value, transform_node(parts[0], cx));
        std::vector<IR> values;
        values.push_back(std::move(value));
        entries.push_back(entry_at(true, std::move(values), item));
        spread_seen = true;
      } else {
        OMBREL_LOWER_TRY(value, transform_node(item, cx));
        std::vector<IR> values;
        values.push_back(std::move(value));
        entries.push_back(entry_at(false, std::move(values), item));
      }
    }
  }
  return build(literal, spread_function, std::move(entries), spread_seen, node);
}

LowerResult transform_bracket_dict(TSNode node, Lowering& cx) {
  return dict_from_items(node, "bracket_dict_items", cx);
}

LowerResult transform_dict_literal(TSNode node, Lowering& cx) {
  auto iterable_node = first_named_of_kind(node, "dict_from_iterable");
  if (!iterable_node) return dict_from_items(node, "dict_items", cx);

  IR iterable;
  if (auto parts = named_children(*iterable_node); !parts.empty()) {
    OMBREL_LOWER_TRY(value, transform_node(parts[0], cx));
    iterable = std::move(value);
  }
  auto dict_of = [&](IR source) {
    return make_call(make_ref("dict"), ir_items(std::move(source)), start_of(node), end_of(node));
  };
  if (!first_named_of_kind(node, "dict_items")) return dict_of(std::move(iterable));

  // The iterable merges first, then the items in order: always the spread form.
  std::vector<Entry> entries;
  std::vector<IR> first;
  first.push_back(dict_of(std::move(iterable)));
  entries.push_back(entry_at(true, std::move(first), node));
  bool spread_seen = true;
  for (TSNode child : named_children(node)) {
    if (node_kind(child) != "dict_items") continue;
    auto walked = dict_entries(child, cx, entries, spread_seen);
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  return spread_call("__ombrel_spread_dict", std::move(entries), node);
}

LowerResult transform_unpack_items(TSNode node, Lowering& cx) {
  // Always a tuple, so that "(a,) = t" keeps unpacking one element.
  OMBREL_LOWER_TRY(values, transform_all(named_children(node), cx));
  return make_tuple(std::move(values));
}

}  // namespace ombrel
