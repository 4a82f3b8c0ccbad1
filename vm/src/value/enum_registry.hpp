#pragma once
// The enum types known to one VM. Each variant is named in the VM's
// `SymbolTable` by its qualified name ("Color.Red").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vm/src/value/string_hash.hpp"
#include "vm/src/value/symbol_table.hpp"

namespace ombrel {

struct EnumVariant {
  std::string name;
  uint32_t symbol;
};

struct EnumEntry {
  std::string name;
  uint32_t type_id;  // position in the registry
  std::vector<EnumVariant> variants;
};

class EnumRegistry {
 public:
  static constexpr size_t MAX_VARIANTS = 65535;

  const EnumEntry* find_named_entry(std::string_view name) const;
  // Interns each variant's qualified name in order and appends the enum;
  // a later enum of the same name shadows the earlier one, unless it has the
  // same variants: then it is the earlier one.
  const EnumEntry& register_enum_type(std::string_view name, const std::vector<std::string>& variants,
                                      SymbolTable& symbols);
  size_t size() const { return entries_.size(); }
  const EnumEntry* entry(uint32_t id) const { return id < entries_.size() ? &entries_[id] : nullptr; }
  const std::vector<EnumEntry>& entries() const { return entries_; }

  struct SymbolEntry {
    uint32_t enum_id;
    uint16_t variant_index;
  };
  // The enum and variant a symbol names; the newest registration wins.
  std::optional<SymbolEntry> lookup_u32_entry(uint32_t symbol) const;

 private:
  std::vector<EnumEntry> entries_;
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> by_name_;
  std::unordered_map<uint32_t, SymbolEntry> by_symbol_;
};

}  // namespace ombrel
