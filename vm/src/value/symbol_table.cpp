/*
 * Keeps a two-way mapping between names and dense ids: the deque gives the name at an id, the hash
 * map the id of a name. Both change together under the mutex, so they agree whenever it is free. A
 * new uid marks each point where ids found earlier may no longer hold.
 */
#include "vm/src/value/symbol_table.hpp"

#include <atomic>

namespace ombrel {

namespace {

// Relaxed order is enough, since callers need distinct numbers and no ordering of other memory.
uint64_t next_uid() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

SymbolTable& SymbolTable::process() {
  static SymbolTable* table = new SymbolTable();
  return *table;
}

SymbolTable::SymbolTable() : uid_(next_uid()) {}

SymbolTable::SymbolTable(const SymbolTable& o) : uid_(next_uid()) {
  std::lock_guard lock(o.mutex_);
  names_ = o.names_;
  index_ = o.index_;
}

SymbolTable& SymbolTable::operator=(const SymbolTable& o) {
  // Without this test the next line would lock one mutex twice.
  if (this == &o) return *this;
  // Taking both locks together keeps a = b and b = a on two threads from deadlocking.
  std::scoped_lock lock(mutex_, o.mutex_);
  names_ = o.names_;
  index_ = o.index_;
  uid_ = next_uid();
  return *this;
}

void SymbolTable::clear() {
  std::lock_guard lock(mutex_);
  if (names_.empty()) return;
  names_.clear();
  index_.clear();
  uid_ = next_uid();
}

std::optional<uint32_t> SymbolTable::lookup(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

uint32_t SymbolTable::intern(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(name); it != index_.end()) return it->second;
  // The id is the name's position, so the size is read before appending: with three names stored,
  // the next gets 3.
  auto id = uint32_t(names_.size());
  names_.emplace_back(name);
  index_.emplace(std::string(name), id);
  return id;
}

std::optional<std::string_view> SymbolTable::name_of(uint32_t id) const {
  std::lock_guard lock(mutex_);
  if (id >= names_.size()) return std::nullopt;
  return names_[id];
}

size_t SymbolTable::size() const {
  std::lock_guard lock(mutex_);
  return names_.size();
}

}  // namespace ombrel
