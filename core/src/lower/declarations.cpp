// Lowering of declarations: parameters, lambdas, structs, traits, enums and
// unions. Later stages read the argument lists of these nodes by position.
#include <array>
#include <set>

#include "core/src/lower/items.hpp"
#include "core/src/lower/lower_decls.hpp"
#include "core/src/lower/operator_names.hpp"

namespace ombrel {

namespace {

using Items = std::vector<IR>;
template <class T>
using Expected = std::expected<T, std::string>;

std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

IR string_list(const std::vector<std::string>& texts) {
  ir::List list;
  for (const auto& t : texts) list.items.push_back(make_string(t));
  return IR(std::move(list));
}

// Texts of the `identifier` children of `node`, appended to `out`.
void append_identifiers(TSNode node, const Lowering& cx, std::vector<std::string>& out) {
  for (TSNode child : named_children(node))
    if (node_kind(child) == "identifier") out.push_back(node_text(child, cx));
}

// The name and default of a `lambda_param` or `struct_field`: the first
// identifier is the name; every named child after it is lowered, and the
// last one lowered is the default.
struct NamedDefault {
  std::string name;
  std::optional<IR> value;
};

Expected<NamedDefault> name_and_default(TSNode node, Lowering& cx) {
  NamedDefault out;
  bool named = false;
  for (TSNode child : named_children(node)) {
    if (!named) {
      if (node_kind(child) == "identifier") {
        out.name = node_text(child, cx);
        named = true;
      }
      continue;
    }
    OMBREL_LOWER_TRY(value, transform_node(child, cx));
    out.value = std::move(value);
  }
  return out;
}

// `Tuple [String name, Bool has-default, default or None]`.
IR field_entry(NamedDefault field) {
  bool has_default = field.value.has_value();
  return make_tuple(ir_items(make_string(std::move(field.name)), IR(ir::Bool{has_default}),
                              has_default ? std::move(*field.value) : IR(ir::None{})));
}

// --- methods ------------------------------------------------------------------

enum class Owner { Struct, Trait };

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Splits UTF-8 text at Unicode whitespace and joins the pieces with one
// space, so that "not" and "in" read alike whatever separates them.
std::string join_words(std::string_view text) {
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + len > text.size()) len = 1;
    char32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (is_unicode_space(c))
      flush();
    else
      word.append(text.substr(i, len));
    i += len;
  }
  flush();
  return out;
}

std::string missing_body(Owner owner, const std::string& name) {
  return std::string(owner == Owner::Struct ? "method '" : "trait method '") + name +
         "' has no body (add @abstract or => {...})";
}

// A method entry `Tuple [String name, implementation, Bool static]`, or
// nothing for a method without a name.
Expected<std::optional<IR>> transform_method(TSNode node, Owner owner, Lowering& cx) {
  std::optional<IR> body;
  std::vector<std::string> decorators;
  std::optional<std::string> name;
  Items params;
  std::optional<std::string> symbol;
  for (TSNode child : named_children(node)) {
    auto kind = node_kind(child);
    if (kind == "block") {
      OMBREL_LOWER_TRY(value, transform_node(child, cx));
      body = std::move(value);
    } else if (kind == "decorator") {
      append_identifiers(child, cx, decorators);
    } else if (kind == "identifier") {
      if (!name) name = node_text(child, cx);
    } else if (kind == "lambda_params") {
      OMBREL_LOWER_TRY(items, transform_params(child, cx));
      params = std::move(items);
    } else if (kind == "operator_symbol") {
      symbol = node_text(child, cx);
    }
  }

  if (symbol) {
    std::string normal = symbol->find(' ') != std::string::npos ? join_words(*symbol) : *symbol;
    auto op_name = operator_method_name(normal, params.size());
    if (!op_name)
      return fail("invalid operator '" + *symbol + "' with " + std::to_string(params.size()) +
                  " param(s)");
    name = std::string(*op_name);
  }
  bool is_abstract = false, is_static = false;
  for (const auto& d : decorators) {
    is_abstract = is_abstract || d == "abstract";
    is_static = is_static || d == "static";
  }
  if (!name) return std::optional<IR>{};
  if (*name == "init" && is_abstract) return fail("init cannot be abstract");
  if (is_static) {
    if (*name == "init") return fail("init cannot be static");
    if (!body && !is_abstract) return fail(missing_body(owner, *name));
    if (!params.empty()) {
      const auto* first = params[0].get_if<ir::Tuple>();
      if (first && !first->items.empty()) {
        const auto* param_name = first->items[0].get_if<ir::String>();
        if (param_name && param_name->value == "self")
          return fail("@static method '" + *name + "' must not have 'self' parameter");
      }
    }
  } else if (!body && !is_abstract) {
    return fail(missing_body(owner, *name));
  }

  IR implementation;  // None for an abstract method, whose body is dropped
  if (!is_abstract) {
    if (owner == Owner::Struct)
      implementation = op_at(IROpCode::OpLambda,
                             ir_items(make_tuple(std::move(params)), std::move(*body)), node);
    else
      implementation =
          make_op(IROpCode::OpLambda, ir_items(ir::List{std::move(params)}, std::move(*body)));
  }
  return std::optional<IR>{
      make_tuple(ir_items(make_string(std::move(*name)), std::move(implementation), IR(ir::Bool{is_static})))};
}

// The body of a struct or trait, walked once: fields, methods and the
// names of the header.
struct TypeBody {
  std::optional<std::string> name;
  std::vector<std::string> implements;
  std::vector<std::string> parents;
  Items fields;
  Items methods;
};

Expected<TypeBody> walk_type(TSNode node, Owner owner, Lowering& cx) {
  TypeBody body;
  bool previous_had_default = false;
  const std::string_view extends_kind = owner == Owner::Struct ? "struct_extends" : "trait_extends";
  for (TSNode child : named_children(node)) {
    auto kind = node_kind(child);
    if (kind == "identifier") {
      if (!body.name) body.name = node_text(child, cx);
    } else if (owner == Owner::Struct && kind == "struct_implements") {
      append_identifiers(child, cx, body.implements);
    } else if (kind == extends_kind) {
      append_identifiers(child, cx, body.parents);
    } else if (kind == "struct_field") {
      OMBREL_LOWER_TRY(field, name_and_default(child, cx));
      bool has_default = field.value.has_value();
      if (!has_default && previous_had_default) {
        if (owner == Owner::Trait) return fail("trait: non-default field after default field");
        return fail("non-default field '" + field.name + "' follows default field");
      }
      previous_had_default = has_default;
      body.fields.push_back(field_entry(std::move(field)));
    } else if (kind == "struct_method") {
      OMBREL_LOWER_TRY(method, transform_method(child, owner, cx));
      if (method) body.methods.push_back(std::move(*method));
    }
  }
  return body;
}

// The name of `owner` for messages: "?" until it is known.
std::string_view or_unknown(const std::optional<std::string>& name) {
  return name ? std::string_view(*name) : std::string_view("?");
}

}  // namespace

std::optional<std::string_view> operator_method_name(std::string_view symbol, std::size_t count) {
  struct Row {
    std::string_view symbol;
    std::size_t count;
    std::string_view name;
  };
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
  return std::nullopt;
}

std::expected<std::vector<IR>, std::string> transform_params(TSNode node, Lowering& cx) {
  Items items;
  for (TSNode child : named_children(node)) {
    auto kind = node_kind(child);
    if (kind == "lambda_param") {
      OMBREL_LOWER_TRY(param, name_and_default(child, cx));
      items.push_back(make_tuple(ir_items(make_string(std::move(param.name)),
                                  param.value ? std::move(*param.value) : IR(ir::None{}))));
    } else if (kind == "variadic_param") {
      for (TSNode part : named_children(child))
        if (node_kind(part) == "identifier")
          items.push_back(make_tuple(ir_items(make_string("*"), make_string(node_text(part, cx)))));
    }
  }
  return items;
}

LowerResult transform_variadic_param(TSNode node, Lowering& cx) {
  auto name = first_named_of_kind(node, "identifier");
  if (!name) return fail("variadic_param: no identifier found");
  return make_tuple(ir_items(make_string("*"), make_string(node_text(*name, cx))));
}

LowerResult transform_lambda(TSNode node, Lowering& cx) {
  Items params;
  std::optional<IR> body;
  for (TSNode child : named_children(node)) {
    auto kind = node_kind(child);
    if (kind == "lambda_params") {
      OMBREL_LOWER_TRY(items, transform_params(child, cx));
      params = std::move(items);
    } else if (kind == "block") {
      OMBREL_LOWER_TRY(value, transform_node(child, cx));
      body = std::move(value);
    }
  }
  if (!body) return fail("Lambda without body");
  return op_at(IROpCode::OpLambda, ir_items(make_tuple(std::move(params)), std::move(*body)), node);
}

LowerResult transform_struct(TSNode node, Lowering& cx) {
  OMBREL_LOWER_TRY(body, walk_type(node, Owner::Struct, cx));
  if (!body.name) return fail("struct_stmt: missing name");
  // Trailing arguments are left off while nothing after them is present.
  Items args;
  args.push_back(make_string(std::move(*body.name)));
  args.push_back(make_tuple(std::move(body.fields)));
  bool has_parents = !body.parents.empty(), has_methods = !body.methods.empty();
  if (!body.implements.empty() || has_parents || has_methods) {
    args.push_back(string_list(body.implements));
    if (has_parents || has_methods) {
      args.push_back(has_parents ? string_list(body.parents) : IR(ir::None{}));
      if (has_methods) args.push_back(IR(ir::List{std::move(body.methods)}));
    }
  }
  return op_at(IROpCode::OpStruct, std::move(args), node);
}

LowerResult transform_trait(TSNode node, Lowering& cx) {
  OMBREL_LOWER_TRY(body, walk_type(node, Owner::Trait, cx));
  if (!body.name) return fail("trait_stmt: missing name");
  Items args;
  args.push_back(make_string(std::move(*body.name)));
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
      if (!seen.insert(variant).second)
        return fail("enum '" + std::string(or_unknown(name)) + "': duplicate variant '" + variant +
                    "'");
      variants.push_back(make_string(std::move(variant)));
    }
  }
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
      std::set<std::string, std::less<>> field_names;
      Items fields;
      for (TSNode part : named_children(child)) {
        auto part_kind = node_kind(part);
        if (part_kind == "identifier") {
          if (!variant) variant = node_text(part, cx);
        } else if (part_kind == "union_field") {
          std::optional<std::string> field;
          IR type;
          for (TSNode piece : named_children(part)) {
            auto piece_kind = node_kind(piece);
            if (piece_kind == "identifier" && !field) field = node_text(piece, cx);
            if (piece_kind == "type_expr") type = make_string(node_text(piece, cx));
          }
          if (!field) return fail("union_field: missing name");
          if (!field_names.insert(*field).second)
            return fail("union '" + std::string(or_unknown(name)) + "' variant '" +
                        std::string(or_unknown(variant)) + "': duplicate field '" + *field + "'");
          fields.push_back(make_tuple(ir_items(make_string(std::move(*field)), std::move(type))));
        }
      }
      if (!variant) return fail("union_variant: missing name");
      if (!variant_names.insert(*variant).second)
        return fail("union '" + std::string(or_unknown(name)) + "': duplicate variant '" +
                    *variant + "'");
      variants.push_back(
          make_tuple(ir_items(make_string(std::move(*variant)), IR(ir::List{std::move(fields)}))));
    }
  }
  if (!name) return fail("union_stmt: missing name");
  if (variants.empty()) return fail("union '" + *name + "' must have at least one variant");
  return op_at(IROpCode::UnionDef,
               ir_items(make_string(std::move(*name)), string_list(type_params),
                        ir::List{std::move(variants)}),
               node);
}

}  // namespace ombrel
