// What the checking visitor learns of enums, unions and variables, and the
// non-exhaustive-match findings it makes from it.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/src/ir/ir.hpp"
#include "core/src/semantic/diagnostic.hpp"

namespace ombrel {

struct KnownType {
  enum Kind : std::uint8_t { Enum, Union, Bool } kind;
  std::string name;  // of the enum or union

  bool operator==(const KnownType&) const = default;
};

// The visitor's tables. Ordered maps: missing variants are listed in byte
// order, and the tables are usually empty or tiny, so copying them around a
// scope is cheap.
struct TypeTables {
  std::map<std::string, std::set<std::string>, std::less<>> enum_variants;
  // variant name -> declared with fields
  std::map<std::string, std::map<std::string, bool>, std::less<>> union_variants;
  std::map<std::string, KnownType, std::less<>> variable_types;

  void clear();
  void forget(const std::string& name);  // a parameter or variable hides it

  // Table updates at EnumDef, UnionDef and SetLocals ops.
  void record_enum(const ir::Op& op);
  void record_union(const ir::Op& op);
  void record_assignment(const ir::Op& op);

  std::optional<KnownType> infer_known_type(const IR& value) const;

  // The finding for an OpMatch with these arguments and positions, if its
  // unguarded cases may not cover every value of the subject.
  std::optional<SemanticDiagnostic> check_match_exhaustiveness(std::span<const IR> args,
                                                               std::uint64_t start_byte,
                                                               std::uint64_t end_byte) const;
};

}  // namespace ombrel
