/*
 * Implements the mutable collections, their borrow flag and the release of the references they
 * hold. Each operation takes a scoped borrow for its whole body, so a conflicting use raises an
 * internal fault instead of waiting. Snapshot methods return words the caller owns and must drop.
 */
#include "vm/src/value/pure_collections.hpp"

#include "vm/src/value/internal_fault.hpp"

namespace ombrel {

void BorrowFlag::acquire_shared() {
  int64_t s = state_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads s, so this test runs again on each try and a writer that got in
    // between is noticed.
    if (s < 0) internal_fault("RefCell already mutably borrowed");
  } while (!state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed));
}

void BorrowFlag::acquire_exclusive() {
  int64_t expected = 0;
  // The strong form matters because there is no retry: a spurious failure of the weak form would
  // be reported as a conflict.
  if (!state_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed))
    internal_fault("RefCell already borrowed");
}

PureTuple::~PureTuple() {
  for (PureValue v : items) v.drop();
}

PureList::~PureList() {
  for (PureValue v : items) v.drop();
}

void PureList::push(PureValue owned) {
  ExclusiveBorrow hold(borrow);
  items.push_back(owned);
}

std::vector<PureValue> PureList::values() {
  SharedBorrow hold(borrow);
  std::vector<PureValue> out;
  out.reserve(items.size());
  for (PureValue v : items) out.push_back(v.clone());
  return out;
}

PureDict::~PureDict() {
  for (auto& [key, value] : entries) value.drop();
}

void PureDict::insert(DictKey key, PureValue owned) {
  ExclusiveBorrow hold(borrow);
  auto [it, inserted] = entries.try_emplace(std::move(key), owned);
  if (!inserted) {
    // The key was already present and try_emplace stored nothing, so the old value's reference is
    // given up before the new word takes its place.
    it.value().drop();
    it.value() = owned;
  }
}

std::optional<PureValue> PureDict::get(const DictKey& key) {
  SharedBorrow hold(borrow);
  auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  // The borrow ends on return, so the word is good only while the entry keeps its value; a caller
  // that needs it longer must clone it first.
  return it->second;
}

std::vector<PureValue> PureDict::keys() {
  SharedBorrow hold(borrow);
  std::vector<PureValue> out;
  out.reserve(entries.size());
  for (auto& [key, value] : entries) out.push_back(key.to_value());
  return out;
}

std::vector<PureValue> PureDict::values() {
  SharedBorrow hold(borrow);
  std::vector<PureValue> out;
  out.reserve(entries.size());
  for (auto& [key, value] : entries) out.push_back(value.clone());
  return out;
}

bool PureSet::insert(DictKey key) {
  ExclusiveBorrow hold(borrow);
  return members.insert(std::move(key)).second;
}

std::vector<PureValue> PureSet::values() {
  SharedBorrow hold(borrow);
  std::vector<PureValue> out;
  out.reserve(members.size());
  for (const DictKey& key : members) out.push_back(key.to_value());
  return out;
}

}  // namespace ombrel
