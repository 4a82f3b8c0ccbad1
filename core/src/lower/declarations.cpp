// Lowering of declarations: parameters, lambdas, structs, traits, enums and
// unions. Later stages read the argument lists of these nodes by position.
#include <array>
#include <set>

#include "core/src/lower/items.hpp"
#include "core/src/lower/lower_decls.hpp"
#include "core/src/lower/operator_names.hpp"
#include "core/src/support/unicode_space.hpp"

namespace ombrel {

namespace {

using Items = std::vector<IR>;
using Status = std::optional<std::string>;  // an error text, or nothing
template <class T>
using Expected = std::expected<T, std::string>;

// Gives just the error half of a result, so the same helper serves functions returning
// `LowerResult`, `Expected<...>` or another `std::expected` with a string error.
std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

// Lowers `node` into `slot`; out of line, so that the frames repeated down
// nested declarations stay small.
[[gnu::noinline]] Status lower_into(TSNode node, std::optional<IR>& slot, Lowering& cx) {
  // On failure `slot` keeps what it held. On success the old value is replaced, so calling this
  // repeatedly with one slot keeps the last value lowered.
  auto value = transform_node(node, cx);
  if (!value) return std::move(value.error());
  slot = std::move(*value);
  return std::nullopt;
}

// Replaces `params` instead of appending to it, so a second parameter list under one method
// discards the first.
[[gnu::noinline]] Status params_into(TSNode node, Items& params, Lowering& cx) {
  auto items = transform_params(node, cx);
  if (!items) return std::move(items.error());
  params = std::move(*items);
  return std::nullopt;
}

// An empty vector gives an empty `List`, not `None`. Callers that need `None` for an absent list
// must choose it themselves.
IR string_list(const std::vector<std::string>& texts) {
  ir::List list;
  for (const auto& t : texts) list.items.push_back(make_string(t));
  return IR(std::move(list));
}

// Texts of the `identifier` children of `node`, appended to `out`.
void append_identifiers(TSNode node, const Lowering& cx, std::vector<std::string>& out) {
  // Looks at direct children only, keeps source order and does not drop duplicates.
  for (TSNode child : named_children(node))
    if (node_kind(child) == "identifier") out.push_back(node_text(child, cx));
}

// The name and default of a `lambda_param` or `struct_field`: the first
// identifier is the name; every named child after it is lowered, and the
// last one lowered is the default.
struct NamedDefault {
  // Stays empty when the node has no identifier; no error is raised for that here.
  std::string name;
  // Absent means no default was written, which is different from a default that is itself `None`.
  std::optional<IR> value;
};

[[gnu::noinline]] Expected<NamedDefault> name_and_default(TSNode node, Lowering& cx) {
  NamedDefault out;
  bool named = false;
  for (TSNode child : named_children(node)) {
    // Until the name is found, children of other kinds are passed over without being lowered, so
    // nothing before the name can become the default.
    if (!named) {
      if (node_kind(child) == "identifier") {
        out.name = node_text(child, cx);
        named = true;
      }
      continue;
    }
    // With children `a`, X, Y the slot first holds X and then Y. X is still lowered, so an error
    // in it fails the whole item even though its value would be replaced.
    if (Status error = lower_into(child, out.value, cx)) return fail(std::move(*error));
  }
  return out;
}

// `Tuple [String name, Bool has-default, default or None]`.
IR field_entry(NamedDefault field) {
  // The flag lets readers tell a field without a default, `[name, false, None]`, from one whose
  // default is `None`, which carries true.
  bool has_default = field.value.has_value();
  return make_tuple(ir_items(make_string(std::move(field.name)), IR(ir::Bool{has_default}),
                              has_default ? std::move(*field.value) : IR(ir::None{})));
}

// --- methods ------------------------------------------------------------------

enum class Owner { Struct, Trait };

// Splits UTF-8 text at Unicode whitespace and joins the pieces with one
// space, so that "not" and "in" read alike whatever separates them.
std::string join_words(std::string_view text) {
  // `word` collects the current piece and `flush` moves it to `out`, adding a space only when
  // `out` already has text. Leading and trailing whitespace therefore vanish and runs collapse: "
  // not   in " becomes "not in".
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  // `decode_utf8_at` sets `len` to the width of the character at `i`. The step depends on it, and
  // the original bytes are copied, not encoded again.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    char32_t c = decode_utf8_at(text, i, len);
    if (is_unicode_space(c))
      flush();
    else
      word.append(text.substr(i, len));
    i += len;
  }
  // The last word has no whitespace after it to trigger a flush, so it would be lost without this
  // call.
  flush();
  return out;
}

std::string missing_body(Owner owner, const std::string& name) {
  return std::string(owner == Owner::Struct ? "method '" : "trait method '") + name +
         "' has no body (add @abstract or => {...})";
}

// What a `struct_method` declares, before its checks.
struct MethodParts {
  std::optional<std::string> name;
  std::optional<std::string> symbol;  // operator symbol as written
  // Set together with `symbol`, so it can be dereferenced whenever `symbol` is present; it places
  // the invalid-operator error at the symbol.
  std::optional<TSNode> symbol_node;
  std::vector<std::string> decorators;
  // Empty when the method has no parameter list. The number of entries also selects the operator
  // method name.
  Items params;
  std::optional<IR> body;
};

// Checks a method and builds its entry `Tuple [String name, implementation,
// Bool static]`; nothing for a method without a name.
[[gnu::noinline]] Expected<std::optional<IR>> finish_method(MethodParts m, Owner owner,
                                                            TSNode node, Lowering& cx) {
  // A method's errors stand at its start (its first decorator, if any).
  auto refuse = [&](std::string message) { return fail(error_at(cx, node, std::move(message))); };
  // A symbol overrides a name taken from an identifier. This runs before the other checks so that
  // they see the final name, such as `op_add`.
  if (m.symbol) {
    std::string normal = m.symbol->find(' ') != std::string::npos ? join_words(*m.symbol) : *m.symbol;
    // The count covers every parameter entry, so `-` with two parameters becomes `op_sub` and with
    // one becomes `op_neg`.
    auto op_name = operator_method_name(normal, m.params.size());
    if (!op_name)
      return fail(error_at(cx, *m.symbol_node, "invalid operator '" + *m.symbol + "' with " +
                                                   std::to_string(m.params.size()) + " param(s)"));
    m.name = std::string(*op_name);
  }
  // Both flags may be set together, and other decorator names have no effect here.
  bool is_abstract = false, is_static = false;
  for (const auto& d : m.decorators) {
    is_abstract = is_abstract || d == "abstract";
    is_static = is_static || d == "static";
  }
  // The caller skips this empty result, so a nameless method leaves no entry. Its parameters and
  // body were lowered already, so errors in them have been reported by now.
  if (!m.name) return std::optional<IR>{};
  const std::string& name = *m.name;
  if (name == "init" && is_abstract) return refuse("init cannot be abstract");
  if (is_static) {
    if (name == "init") return refuse("init cannot be static");
    if (!m.body && !is_abstract) return refuse(missing_body(owner, name));
    // Reads the entry layout that `param_entry` builds, a tuple whose first item is the name.
    // Changing that layout means changing this check too.
    if (!m.params.empty()) {
      const auto* first = m.params[0].get_if<ir::Tuple>();
      if (first && !first->items.empty()) {
        const auto* param_name = first->items[0].get_if<ir::String>();
        if (param_name && param_name->value == "self")
          return refuse("@static method '" + name + "' must not have 'self' parameter");
      }
    }
  } else if (!m.body && !is_abstract) {
    return refuse(missing_body(owner, name));
  }

  IR implementation;  // None for an abstract method, whose body is dropped
  // Both branches above return when a method that is not abstract has no body, so `*m.body` holds
  // a value here.
  if (!is_abstract) {
    // The two owners need different shapes: a struct method keeps its parameters in a `Tuple` and
    // carries the range of `node`, a trait method keeps them in a `List` and is built without a
    // range.
    if (owner == Owner::Struct)
      implementation = op_at(IROpCode::OpLambda,
                             ir_items(make_tuple(std::move(m.params)), std::move(*m.body)), node);
    else
      implementation =
          make_op(IROpCode::OpLambda, ir_items(ir::List{std::move(m.params)}, std::move(*m.body)));
  }
  // `name` refers to the string inside `m.name`, so the string may be moved out only here, after
  // the last message that uses it.
  return std::optional<IR>{make_tuple(
      ir_items(make_string(std::move(*m.name)), std::move(implementation), ir::Bool{is_static}))};
}

// One `struct_method` of a struct or trait: its parts in source order, the
// parameters and body lowered as met (the last of each kind wins).
[[gnu::noinline]] Expected<std::optional<IR>> transform_method(TSNode node, Owner owner,
                                                               Lowering& cx) {
  MethodParts m;
  for (TSNode child : named_children(node)) {
    auto kind = node_kind(child);
    if (kind == "block") {
      // The body is lowered even for a method that turns out to be abstract, so an error inside it
      // is still reported although the result is dropped.
      if (Status error = lower_into(child, m.body, cx)) return fail(std::move(*error));
    } else if (kind == "decorator") {
      append_identifiers(child, cx, m.decorators);
    } else if (kind == "identifier") {
      // Here the first identifier wins, unlike the parts that are overwritten.
      if (!m.name) m.name = node_text(child, cx);
    } else if (kind == "lambda_params") {
      if (Status error = params_into(child, m.params, cx)) return fail(std::move(*error));
    } else if (kind == "operator_symbol") {
      m.symbol = node_text(child, cx);
      m.symbol_node = child;
    }
  }
  // The checks wait until all children are read, because the operator name depends on the
  // parameter count and the body rule on the decorators.
  return finish_method(std::move(m), owner, node, cx);
}

// The body of a struct or trait, walked once: fields, methods and the
// names of the header. Fields and methods are lowered out of line, so that
// the frames repeated down nested declarations stay small.
struct TypeBody {
  explicit TypeBody(Owner o) : owner(o) {}

  Owner owner;
  std::optional<std::string> name;
  std::vector<std::string> implements;
  std::vector<std::string> parents;
  Items fields;
  Items methods;
  // Since a field without a default is refused once this is true, it stays true for the rest of an
  // accepted body. Methods between fields do not reset it.
  bool previous_had_default = false;

  [[gnu::noinline]] Status field(TSNode child, Lowering& cx) {
    auto field = name_and_default(child, cx);
    if (!field) return std::move(field.error());
    bool has_default = field->value.has_value();
    // For fields `a`, `b = 1`, `c` the third is refused, since `b` set the flag; `a`, `b = 1`, `c
    // = 2` passes.
    if (!has_default && previous_had_default) {
      if (owner == Owner::Trait) return error_at(cx, child, "trait: non-default field after default field");
      return error_at(cx, child, "non-default field '" + field->name + "' follows default field");
    }
    previous_had_default = has_default;
    fields.push_back(field_entry(std::move(*field)));
    return std::nullopt;
  }

  [[gnu::noinline]] Status method(TSNode child, Lowering& cx) {
    auto entry = transform_method(child, owner, cx);
    if (!entry) return std::move(entry.error());
    // The outer result carries an error, the inner optional a nameless method, which is skipped.
    if (*entry) methods.push_back(std::move(**entry));
    return std::nullopt;
  }

  Status walk(TSNode node, Lowering& cx) {
    // Only the extends kind of the current owner is recognised; the other one is ignored like an
    // unlisted kind.
    const std::string_view extends_kind =
        owner == Owner::Struct ? "struct_extends" : "trait_extends";
    for (TSNode child : named_children(node)) {
      auto kind = node_kind(child);
      Status status;
      if (kind == "identifier") {
        if (!name) name = node_text(child, cx);
      } else if (owner == Owner::Struct && kind == "struct_implements") {
        append_identifiers(child, cx, implements);
      } else if (kind == extends_kind) {
        append_identifiers(child, cx, parents);
      } else if (kind == "struct_field") {
        status = field(child, cx);
      } else if (kind == "struct_method") {
        status = method(child, cx);
      }
      // The first error ends the walk, so later members are not lowered and the partly filled body
      // must not be used.
      if (status) return status;
    }
    return std::nullopt;
  }
};

// The name of `owner` for messages: "?" until it is known.
std::string_view or_unknown(const std::optional<std::string>& name) {
  // The view points into the optional's string, so it must be used before that string is moved or
  // destroyed.
  return name ? std::string_view(*name) : std::string_view("?");
}

// A parameter written without a default is `(name,)`, so that it stays apart
// from `name = None` (readers still take an old `(name, None)` as that).
[[gnu::noinline]] IR param_entry(std::string name, std::optional<IR> value) {
  if (!value) return make_tuple(ir_items(make_string(std::move(name))));
  return make_tuple(ir_items(make_string(std::move(name)), std::move(*value)));
}

// `Tuple [String name]` or `Tuple [String name, default]` of a `lambda_param`, appended to
// `items`; the same rule as `name_and_default`, with a lighter frame, since
// nested defaults repeat it.
[[gnu::noinline]] Status param_item(TSNode node, Items& items, Lowering& cx) {
  // Keeps the node and reads its text only after the defaults are lowered, so no string sits in
  // the frame while nested defaults recurse.
  std::optional<TSNode> name;
  std::optional<IR> value;
  for (TSNode child : named_children(node)) {
    if (name) {
      if (Status error = lower_into(child, value, cx)) return error;
    } else if (node_kind(child) == "identifier") {
      name = child;
    }
  }
  // A parameter without an identifier still adds an entry, with an empty name and no default,
  // because children are lowered only once a name is found.
  items.push_back(param_entry(name ? node_text(*name, cx) : std::string(), std::move(value)));
  return std::nullopt;
}

// `Tuple ["*", name]` for each identifier of a `variadic_param`.
[[gnu::noinline]] void variadic_items(TSNode node, Items& items, const Lowering& cx) {
  // These entries have two items, like a parameter with a default; the "*" in the name position
  // tells them apart. A node without identifiers adds nothing.
  for (TSNode part : named_children(node))
    if (node_kind(part) == "identifier")
      items.push_back(make_tuple(ir_items(make_string("*"), make_string(node_text(part, cx)))));
}

// Kept out of line so that building the message takes no room in the frame of `transform_lambda`,
// which nested lambdas repeat.
[[gnu::noinline]] Status lambda_without_body() { return std::string("Lambda without body"); }

// `OpLambda [Tuple of parameter items, body]` at the range of `node`.
[[gnu::noinline]] IR lambda_at(TSNode node, Items params, IR body) {
  return op_at(IROpCode::OpLambda, ir_items(make_tuple(std::move(params)), std::move(body)), node);
}

}  // namespace

// Both symbol and count must match exactly. The returned view refers to a string literal, so it
// stays valid after the call.
std::optional<std::string_view> operator_method_name(std::string_view symbol, std::size_t count) {
  struct Row {
    std::string_view symbol;
    std::size_t count;
    std::string_view name;
  };
  // `+` and `-` each have two rows, so the symbol alone is not a unique key. "not in" is spelled
  // with the single space that `join_words` produces. The array size must follow the number of
  // rows: too small does not compile, too large leaves blank rows that match an empty symbol with
  // count 0.
  static constexpr std::array<Row, 23> kRows = {{
      {"+", 2, "op_add"},      {"-", 2, "op_sub"},     {"*", 2, "op_mul"},
      {"/", 2, "op_div"},      {"//", 2, "op_floordiv"}, {"%", 2, "op_mod"},
      {"**", 2, "op_pow"},     {"==", 2, "op_eq"},     {"!=", 2, "op_ne"},
      {"<", 2, "op_lt"},       {"<=", 2, "op_le"},     {">", 2, "op_gt"},
      {">=", 2, "op_ge"},      {"&", 2, "op_band"},    {"|", 2, "op_bor"},
      {"^", 2, "op_bxor"},     {"<<", 2, "op_lshift"}, {">>", 2, "op_rshift"},
      {"in", 2, "op_in"},      {"not in", 2, "op_not_in"}, {"-", 1, "op_neg"},
      {"+", 1, "op_pos"},      {"~", 1, "op_bnot"},
  }};
  for (const Row& row : kRows)
    if (row.symbol == symbol && row.count == count) return row.name;
  // A known symbol with another count also ends here, such as `~` with 2; `finish_method` reports
  // it as an invalid operator.
  return std::nullopt;
}

std::expected<std::vector<IR>, std::string> transform_params(TSNode node, Lowering& cx) {
  // Entries follow source order and other kinds of child are skipped. Parameters `a`, `b = 1` and
  // a variadic `r` give `("a",)`, `("b", 1)`, `("*", "r")`.
  Items items;
  for (TSNode child : named_children(node)) {
    auto kind = node_kind(child);
    if (kind == "lambda_param") {
      if (Status error = param_item(child, items, cx)) return fail(std::move(*error));
    } else if (kind == "variadic_param") {
      variadic_items(child, items, cx);
    }
  }
  return items;
}

LowerResult transform_variadic_param(TSNode node, Lowering& cx) {
  // Takes just the first identifier and fails when there is none, whereas `variadic_items` accepts
  // several or none.
  auto name = first_named_of_kind(node, "identifier");
  if (!name) return fail("variadic_param: no identifier found");
  return make_tuple(ir_items(make_string("*"), make_string(node_text(*name, cx))));
}

LowerResult transform_lambda(TSNode node, Lowering& cx) {
  // An element of `found` is meaningful only when the matching `has` flag is true.
  TSNode found[2];  // the last `lambda_params` and the last `block`
  bool has[2] = {false, false};
  for (TSNode child : named_children(node)) {
    auto kind = node_kind(child);
    int slot = kind == "lambda_params" ? 0 : kind == "block" ? 1 : -1;
    if (slot < 0) continue;
    found[slot] = child;
    has[slot] = true;
  }
  Items params;
  Status error;
  // Parameters are lowered before the body whatever their order in the tree, so an error in them
  // is reported ahead of a missing body.
  if (has[0]) error = params_into(found[0], params, cx);
  if (!error && !has[1]) error = lambda_without_body();
  std::optional<IR> body;
  // With no error so far, `has[1]` must be true, since the line above sets an error otherwise.
  // That makes `found[1]` valid here, and `*body` valid once this succeeds.
  if (!error) error = lower_into(found[1], body, cx);
  if (error) return std::unexpected(std::move(*error));
  return lambda_at(node, std::move(params), std::move(*body));
}

LowerResult transform_struct(TSNode node, Lowering& cx) {
  TypeBody body(Owner::Struct);
  if (Status error = body.walk(node, cx)) return fail(std::move(*error));
  // Checked after the walk, so an error in a field or method is reported before a missing name.
  if (!body.name) return fail("struct_stmt: missing name");
  // Trailing arguments are left off while nothing after them is present.
  Items args;
  args.push_back(make_string(std::move(*body.name)));
  args.push_back(make_tuple(std::move(body.fields)));
  bool has_parents = !body.parents.empty(), has_methods = !body.methods.empty();
  // Position gives each argument its meaning, so an earlier one is filled in when a later one is
  // present. A struct with neither header lists nor methods has 2 arguments; one with only methods
  // has 5: name, fields, an empty `List`, `None`, methods.
  if (!body.implements.empty() || has_parents || has_methods) {
    args.push_back(string_list(body.implements));
    if (has_parents || has_methods) {
      // Missing parents are `None`, while missing implements are an empty `List`; readers have to
      // accept both forms.
      args.push_back(has_parents ? string_list(body.parents) : IR(ir::None{}));
      if (has_methods) args.push_back(IR(ir::List{std::move(body.methods)}));
    }
  }
  return op_at(IROpCode::OpStruct, std::move(args), node);
}

LowerResult transform_trait(TSNode node, Lowering& cx) {
  TypeBody body(Owner::Trait);
  if (Status error = body.walk(node, cx)) return fail(std::move(*error));
  if (!body.name) return fail("trait_stmt: missing name");
  Items args;
  args.push_back(make_string(std::move(*body.name)));
  // Parents come before the fields here, the reverse of a struct, and are present even when empty.
  // A trait therefore has 3 arguments, or 4 with methods.
  args.push_back(string_list(body.parents));
  args.push_back(make_tuple(std::move(body.fields)));
  if (!body.methods.empty()) args.push_back(IR(ir::List{std::move(body.methods)}));
  return op_at(IROpCode::TraitDef, std::move(args), node);
}

LowerResult transform_enum(TSNode node, Lowering& cx) {
  std::optional<std::string> name;
  std::set<std::string, std::less<>> seen;
  Items variants;
  for (TSNode child : named_children(node)) {
    auto kind = node_kind(child);
    if (kind == "identifier") {
      if (!name) name = node_text(child, cx);
    } else if (kind == "enum_variant") {
      auto variant_node = child_by_field(child, "name");
      if (!variant_node) return fail("enum_variant: missing name");
      std::string variant = node_text(*variant_node, cx);
      // `insert` copies the string, so `variant` is still intact for the message and for the move
      // below. The error stands at the repeated variant, not at the first one.
      if (!seen.insert(variant).second)
        return fail(error_at(cx, child, "enum '" + std::string(or_unknown(name)) + "': duplicate variant '" +
                                            variant + "'"));
      variants.push_back(make_string(std::move(variant)));
    }
  }
  // The name and the variant count can be judged only after all children are seen; until then
  // messages show "?" for a name not yet met.
  if (!name) return fail("enum_stmt: missing name");
  if (variants.empty()) return fail("enum '" + *name + "' must have at least one variant");
  return op_at(IROpCode::EnumDef, ir_items(make_string(std::move(*name)), make_tuple(std::move(variants))),
               node);
}

LowerResult transform_union(TSNode node, Lowering& cx) {
  std::optional<std::string> name;
  std::vector<std::string> type_params;
  std::set<std::string, std::less<>> variant_names;
  Items variants;
  for (TSNode child : named_children(node)) {
    auto kind = node_kind(child);
    if (kind == "identifier") {
      if (!name) name = node_text(child, cx);
    } else if (kind == "type_params") {
      append_identifiers(child, cx, type_params);
    } else if (kind == "union_variant") {
      std::optional<std::string> variant;
      // Created anew for each variant, so two variants may share a field name while one variant
      // may not repeat it.
      std::set<std::string, std::less<>> field_names;
      Items fields;
      for (TSNode part : named_children(child)) {
        auto part_kind = node_kind(part);
        if (part_kind == "identifier") {
          if (!variant) variant = node_text(part, cx);
        } else if (part_kind == "union_field") {
          std::optional<std::string> field;
          // Stays `None` when the field has no `type_expr`.
          IR type;
          for (TSNode piece : named_children(part)) {
            auto piece_kind = node_kind(piece);
            if (piece_kind == "identifier" && !field) field = node_text(piece, cx);
            // The type is kept as its source text and is not lowered. The last `type_expr` wins,
            // while the first identifier is the field name.
            if (piece_kind == "type_expr") type = make_string(node_text(piece, cx));
          }
          if (!field) return fail("union_field: missing name");
          if (!field_names.insert(*field).second)
            return fail(error_at(cx, part, "union '" + std::string(or_unknown(name)) + "' variant '" +
                                               std::string(or_unknown(variant)) + "': duplicate field '" +
                                               *field + "'"));
          fields.push_back(make_tuple(ir_items(make_string(std::move(*field)), std::move(type))));
        }
      }
      if (!variant) return fail("union_variant: missing name");
      if (!variant_names.insert(*variant).second)
        return fail(error_at(cx, child, "union '" + std::string(or_unknown(name)) + "': duplicate variant '" +
                                            *variant + "'"));
      // A variant without fields gets an empty `List`, so each entry has two items.
      variants.push_back(
          make_tuple(ir_items(make_string(std::move(*variant)), IR(ir::List{std::move(fields)}))));
    }
  }
  if (!name) return fail("union_stmt: missing name");
  if (variants.empty()) return fail("union '" + *name + "' must have at least one variant");
  // All three arguments are present in every union: without type parameters the second is an empty
  // `List`, which keeps the variants in third place.
  return op_at(IROpCode::UnionDef,
               ir_items(make_string(std::move(*name)), string_list(type_params),
                        ir::List{std::move(variants)}),
               node);
}

}  // namespace ombrel
