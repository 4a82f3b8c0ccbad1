#pragma once
// Interned names behind enum symbols (tag 3). Ids are dense from 0, follow
// insertion order and are never reused.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vm/src/value/string_hash.hpp"

namespace ombrel {

class SymbolTable {
 public:
  // The table every VM of the process interns in: a symbol means the same
  // variant in any VM, as a function word means the same function, so an
  // enum value keeps its meaning wherever it is read (a callback's state,
  // an ND item, another module's functions). Never destroyed, never cleared.
  static SymbolTable& process();

  SymbolTable();
  // A copy may intern other names after it, so it is a table of its own.
  SymbolTable(const SymbolTable& o);
  SymbolTable& operator=(const SymbolTable& o);
  // Empties the table; it is then a table of its own too (a new uid). A
  // table that holds no names keeps its uid: no id was ever found in it
  // under that uid (clearing a filled table takes a new one), so nothing
  // remembered against it can mislead.
  void clear();
  // Never reused, so that an id found in this table can be remembered
  // against it: ids are never reassigned.
  uint64_t uid() const { return uid_; }
  std::optional<uint32_t> lookup(std::string_view name) const;
  uint32_t intern(std::string_view name);
  // None for an id beyond the end. The text stays where it is until the
  // table is cleared (the process's table: for the life of the process).
  std::optional<std::string_view> name_of(uint32_t id) const;
  size_t size() const;

 private:
  // The threads of one process share a table (ND items run without the
  // interpreter lock): every operation holds the lock.
  mutable std::mutex mutex_;
  std::deque<std::string> names_;  // stable addresses: name_of's views outlive the lock
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> index_;
  uint64_t uid_;
};

}  // namespace ombrel
