#include "vm/src/value/symbol_table.hpp"

#include <atomic>

namespace ombrel {

namespace {

uint64_t next_uid() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

SymbolTable::SymbolTable() : uid_(next_uid()) {}

SymbolTable::SymbolTable(const SymbolTable& o) : names_(o.names_), index_(o.index_), uid_(next_uid()) {}

void SymbolTable::clear_names() {
  names_.clear();
  index_.clear();
  uid_ = next_uid();
}

SymbolTable& SymbolTable::operator=(const SymbolTable& o) {
  names_ = o.names_;
  index_ = o.index_;
  uid_ = next_uid();
  return *this;
}

std::optional<uint32_t> SymbolTable::lookup(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

uint32_t SymbolTable::intern(std::string_view name) {
  if (auto id = lookup(name)) return *id;
  auto id = uint32_t(names_.size());
  names_.emplace_back(name);
  index_.emplace(std::string(name), id);
  return id;
}

std::optional<std::string_view> SymbolTable::name_of(uint32_t id) const {
  if (id >= names_.size()) return std::nullopt;
  return names_[id];
}

}  // namespace ombrel
