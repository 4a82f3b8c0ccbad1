/*
 * Remembers which names stand for enums, unions and variables of a known type, and reports matches
 * whose unguarded cases may leave a value uncovered. The record functions fill three tables keyed
 * by name, infer_known_type reads them to classify an expression, and check_match_exhaustiveness
 * classifies the subject that way and compares the recorded variants with the patterns of the
 * arms. Definitions and assignments have to be recorded before a match that depends on them is
 * checked, or its subject counts as unknown. Ops of an unexpected shape are skipped and leave the
 * tables as they were.
 */
#include "core/src/semantic/exhaustiveness.hpp"

#include <fmt/format.h>

#include "core/src/support/stack.hpp"

namespace ombrel {

namespace {

// Requested before each descent into an or-pattern, because is_catch_all and collect recurse as
// deeply as such patterns nest.
constexpr std::size_t kPatternStackReserve = 64 * 1024;

const std::string* ref_name(const IR& node) {
  if (const auto* r = node.get_if<ir::Ref>()) return &r->name;
  return nullptr;
}

// The Ref named by the first argument of a GetAttr op.
const std::string* get_attr_base(const IR& node) {
  const auto* op = node.get_if<ir::Op>();
  if (!op || op->opcode != IROpCode::GetAttr || op->args.empty()) return nullptr;
  return ref_name(op->args[0]);
}

// One catch-all alternative at any depth is enough: `A | (B | _)` matches everything. The answer
// travels through `found` because a return inside the lambda would leave only the lambda.
bool is_catch_all(const IR& pattern) {
  if (pattern.is<ir::PatternVar>() || pattern.is<ir::PatternWildcard>()) return true;
  bool found = false;
  if (const auto* any = pattern.get_if<ir::PatternOr>()) {
    with_stack_reserve(kPatternStackReserve, [&] {
      for (const IR& alt : any->items)
        if (is_catch_all(alt)) found = true;
    });
  }
  return found;
}

// Flattens nested or-patterns into their leaves, in order: `A | (B | C)` appends A, B and C. The
// pointers lead into the caller's tree, which has to stay alive and unmoved while `out` is in use.
void collect(const IR& pattern, std::vector<const IR*>& out) {
  if (const auto* any = pattern.get_if<ir::PatternOr>()) {
    with_stack_reserve(kPatternStackReserve, [&] {
      for (const IR& alt : any->items) collect(alt, out);
    });
  } else {
    out.push_back(&pattern);
  }
}

std::string missing_message(std::string_view what, std::string_view name,
                            const std::vector<std::string_view>& missing) {
  return fmt::format("Non-exhaustive match on {} '{}'; missing: {}", what, name, fmt::join(missing, ", "));
}

}  // namespace

void TypeTables::clear() {
  enum_variants.clear();
  union_variants.clear();
  variable_types.clear();
}

void TypeTables::forget(const std::string& name) {
  variable_types.erase(name);
  enum_variants.erase(name);
  union_variants.erase(name);
}

void TypeTables::record_enum(const ir::Op& op) {
  if (op.args.size() < 2) return;
  const auto* name = op.args[0].get_if<ir::String>();
  const auto* variants = op.args[1].get_if<ir::Tuple>();
  if (!name || !variants) return;
  std::set<std::string> names;
  for (const IR& v : variants->items)
    if (const auto* s = v.get_if<ir::String>()) names.insert(s->value);
  // A second definition under the same name replaces the whole set, so variants of the earlier one
  // do not linger.
  enum_variants.insert_or_assign(name->value, std::move(names));
}

void TypeTables::record_union(const ir::Op& op) {
  if (op.args.size() < 3) return;
  const auto* name = op.args[0].get_if<ir::String>();
  const auto* variants = op.args[2].get_if<ir::List>();
  if (!name || !variants) return;
  std::map<std::string, bool> has_fields;
  for (const IR& v : variants->items) {
    const auto* t = v.get_if<ir::Tuple>();
    if (!t || t->items.size() < 2 || !t->items[0].is<ir::String>()) continue;
    const auto* fields = t->items[1].get_if<ir::List>();
    // A field list that is empty or not a List marks the variant as fieldless, which later lets a
    // plain enum-style pattern cover it.
    has_fields.insert_or_assign(t->items[0].as<ir::String>().value, fields && !fields->items.empty());
  }
  union_variants.insert_or_assign(name->value, std::move(has_fields));
}

void TypeTables::record_assignment(const ir::Op& op) {
  if (op.args.size() < 2) return;
  const std::vector<IR>* targets = nullptr;
  if (const auto* l = op.args[0].get_if<ir::List>()) targets = &l->items;
  if (const auto* t = op.args[0].get_if<ir::Tuple>()) targets = &t->items;
  // Only a single target is tracked; unpacking into several names says nothing about the type of
  // each one.
  if (!targets || targets->size() != 1) return;
  const IR& target = (*targets)[0];
  std::string name;
  if (const auto* id = target.get_if<ir::Identifier>()) name = id->name;
  else if (const auto* r = target.get_if<ir::Ref>()) name = r->name;
  else return;
  // The name now holds a value, so it no longer stands for an enum or union. Its variable_types
  // entry stays until the right side has been classified: in `x = x` the old type of x is still
  // found and kept.
  enum_variants.erase(name);
  union_variants.erase(name);
  if (auto kind = infer_known_type(op.args[1]))
    variable_types.insert_or_assign(std::move(name), std::move(*kind));
  else
    variable_types.erase(name);
}

std::optional<KnownType> TypeTables::infer_known_type(const IR& value) const {
  if (value.is<ir::Bool>()) return KnownType{KnownType::Bool, {}};
  if (const auto* base = get_attr_base(value)) {
    // Only the base name decides: with Color recorded as an enum, `Color.Red` is of type Enum
    // Color. An attribute of an unrecorded name is unknown.
    if (enum_variants.contains(*base)) return KnownType{KnownType::Enum, *base};
    if (union_variants.contains(*base)) return KnownType{KnownType::Union, *base};
    return std::nullopt;
  }
  if (const auto* name = ref_name(value)) {
    auto it = variable_types.find(*name);
    if (it != variable_types.end()) return it->second;
    return std::nullopt;
  }
  if (const auto* call = value.get_if<ir::Call>()) {
    // Building a union variant with fields is a call on an attribute, as in `Shape.Circle(2)`, so
    // the callee's base names the union.
    const auto* base = get_attr_base(*call->func);
    if (base && union_variants.contains(*base)) return KnownType{KnownType::Union, *base};
  }
  return std::nullopt;
}

std::optional<SemanticDiagnostic> TypeTables::check_match_exhaustiveness(std::span<const IR> args,
                                                                         std::uint64_t start_byte,
                                                                         std::uint64_t end_byte) const {
  if (args.size() < 2 || !args[1].is<ir::Tuple>()) return std::nullopt;
  std::vector<const IR*> patterns;
  for (const IR& item : args[1].as<ir::Tuple>().items) {
    const auto* arm = item.get_if<ir::Tuple>();
    // Arms are tuples of pattern, guard and further items. A guard can fail at run time, so a
    // guarded arm covers nothing here.
    if (!arm || arm->items.size() < 2 || !arm->items[1].is<ir::None>()) continue;
    if (is_catch_all(arm->items[0])) return std::nullopt;
    collect(arm->items[0], patterns);
  }

  std::string message;
  auto kind = infer_known_type(args[0]);
  if (!kind) {
    message = "Match has no wildcard branch; exhaustiveness depends on runtime values";
  } else if (kind->kind == KnownType::Bool) {
    bool has_true = false, has_false = false;
    for (const IR* p : patterns) {
      const auto* lit = p->get_if<ir::PatternLiteral>();
      // The conditional picks which flag to set. Since or-patterns were flattened, `True | False`
      // in one arm sets both; patterns other than boolean literals set neither.
      if (const auto* b = lit ? lit->value->get_if<ir::Bool>() : nullptr) (b->value ? has_true : has_false) = true;
    }
    if (has_true && has_false) return std::nullopt;
    message = fmt::format("Non-exhaustive match on boolean; missing: {}",
                          has_true ? "False" : has_false ? "True" : "True, False");
  } else if (kind->kind == KnownType::Enum) {
    // A variable may outlive its enum's entry (the name was reassigned since):
    // no variants are then known, and none is missing.
    auto entry = enum_variants.find(kind->name);
    if (entry == enum_variants.end()) return std::nullopt;
    std::vector<std::string_view> missing;
    for (const std::string& variant : entry->second) {
      bool covered = false;
      for (const IR* p : patterns) {
        const auto* e = p->get_if<ir::PatternEnum>();
        // Both names have to agree, so a `Red` of another enum does not count. With variants Blue,
        // Green and Red and arms for Green and Red, only Blue ends up in `missing`.
        covered = covered || (e && e->enum_name == kind->name && e->variant_name == variant);
      }
      if (!covered) missing.push_back(variant);
    }
    if (missing.empty()) return std::nullopt;
    message = missing_message("enum", kind->name, missing);
  } else {
    auto entry = union_variants.find(kind->name);
    if (entry == union_variants.end()) return std::nullopt;
    std::vector<std::string_view> missing;
    for (const auto& [variant, has_fields] : entry->second) {
      bool covered = false;
      for (const IR* p : patterns) {
        // A struct pattern can cover a variant whether or not it has fields, while an enum-style
        // pattern covers only a fieldless one.
        if (const auto* s = p->get_if<ir::PatternStruct>())
          covered = covered || (s->name == kind->name && s->variant == variant);
        else if (const auto* e = p->get_if<ir::PatternEnum>())
          covered = covered || (!has_fields && e->enum_name == kind->name && e->variant_name == variant);
      }
      if (!covered) missing.push_back(variant);
    }
    if (missing.empty()) return std::nullopt;
    message = missing_message("union", kind->name, missing);
  }
  return SemanticDiagnostic{"I103", std::move(message), start_byte, end_byte, 1};
}

}  // namespace ombrel
