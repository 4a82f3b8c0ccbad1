#pragma once
// Interned names behind enum symbols (tag 3). Ids are dense from 0, follow
// insertion order and are never reused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vm/src/value/string_hash.hpp"

namespace ombrel {

class SymbolTable {
 public:
  SymbolTable();
  // A copy may intern other names after it, so it is a table of its own.
  SymbolTable(const SymbolTable& o);
  SymbolTable& operator=(const SymbolTable& o);
  // Empties the table; it is then a table of its own too (a new uid). A
  // table that holds no names keeps its uid: no id was ever found in it
  // under that uid (clearing a filled table takes a new one), so nothing
  // remembered against it can mislead. A renewed VM state clears its table
  // on every call it serves, most often an empty one.
  void clear() {
    if (!names_.empty()) clear_names();
  }
  // Never reused, so that an id found in this table can be remembered
  // against it: ids are never reassigned.
  uint64_t uid() const { return uid_; }
  std::optional<uint32_t> lookup(std::string_view name) const;
  uint32_t intern(std::string_view name);
  // None for an id beyond the end.
  std::optional<std::string_view> name_of(uint32_t id) const;
  size_t size() const { return names_.size(); }

 private:
  void clear_names();

  std::vector<std::string> names_;
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> index_;
  uint64_t uid_;
};

}  // namespace ombrel
