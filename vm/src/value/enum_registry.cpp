#include "vm/src/value/enum_registry.hpp"

#include <algorithm>

#include "vm/src/value/internal_fault.hpp"

namespace ombrel {

const EnumEntry* EnumRegistry::find_named_entry(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &entries_[it->second];
}

const EnumEntry& EnumRegistry::register_enum_type(std::string_view name, const std::vector<std::string>& variants,
                                                  SymbolTable& symbols) {
  // Symbol ids of variants are 16-bit elsewhere; a larger enum is refused
  // rather than silently truncated.
  if (variants.size() > MAX_VARIANTS)
    internal_fault("enum '" + std::string(name) + "' has " + std::to_string(variants.size()) +
                   " variants, max is " + std::to_string(MAX_VARIANTS));
  // The same enum defined again (in a loop, or by a program run again on
  // its pipeline) is the entry it has: its variants' symbols are the same.
  if (auto it = by_name_.find(name); it != by_name_.end()) {
    const EnumEntry& known = entries_[it->second];
    if (std::equal(known.variants.begin(), known.variants.end(), variants.begin(), variants.end(),
                   [](const EnumVariant& v, const std::string& n) { return v.name == n; }))
      return known;
  }
  EnumEntry entry{std::string(name), uint32_t(entries_.size()), {}};
  entry.variants.reserve(variants.size());
  for (size_t i = 0; i < variants.size(); ++i) {
    uint32_t symbol = symbols.intern(std::string(name) + "." + variants[i]);
    entry.variants.push_back({variants[i], symbol});
    by_symbol_[symbol] = {entry.type_id, uint16_t(i)};
  }
  by_name_[entry.name] = entry.type_id;
  entries_.push_back(std::move(entry));
  return entries_.back();
}

std::optional<EnumRegistry::SymbolEntry> EnumRegistry::lookup_u32_entry(uint32_t symbol) const {
  auto it = by_symbol_.find(symbol);
  if (it == by_symbol_.end()) return std::nullopt;
  return it->second;
}

}  // namespace ombrel
