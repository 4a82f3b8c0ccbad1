/*
 * Resolves an enum variant to its symbol through the current thread's tables, trying the symbol
 * table, then the enum's registered variants, and interning only when both miss.
 */
#include "vm/src/value/thread_tables.hpp"

#include <string>

namespace ombrel {

std::optional<uint32_t> intern_enum_variant(std::string_view enum_name, std::string_view variant) {
  ThreadTables& t = current_tables();
  if (!t.symbols || !t.enums) return std::nullopt;
  // "Color" and "Red" give the key "Color.Red".
  std::string qualified = std::string(enum_name) + "." + std::string(variant);
  if (auto id = t.symbols->lookup(qualified)) return id;
  const EnumEntry* entry = t.enums->find_named_entry(enum_name);
  // A registered variant keeps the symbol its entry holds, even when the qualified name is not
  // interned.
  if (entry)
    for (const EnumVariant& v : entry->variants)
      if (v.name == variant) return v.symbol;
  uint32_t id = t.symbols->intern(qualified);
  // An enum that exists without this variant is left as it is.
  if (!entry) t.enums->register_enum_type(enum_name, {std::string(variant)}, *t.symbols);
  return id;
}

}  // namespace ombrel
