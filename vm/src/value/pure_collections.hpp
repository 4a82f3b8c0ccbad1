#pragma once
// The data of the counted `PureValue` kinds: strings, bytes, tuples, and the
// three mutable collections, which carry a borrow flag.
#include <tsl/ordered_map.h>
#include <tsl/ordered_set.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vm/src/value/dict_key.hpp"
#include "vm/src/value/pure_value.hpp"

namespace ombrel {

// 0 when free, the number of readers while shared, -1 while a writer holds it.
class BorrowFlag {
 public:
  void acquire_shared();
  void release_shared() { state_.fetch_sub(1, std::memory_order_release); }
  void acquire_exclusive();
  void release_exclusive() { state_.store(0, std::memory_order_release); }
  int64_t state() const { return state_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> state_{0};
};

class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& f) : flag_(f) { flag_.acquire_shared(); }
  ~SharedBorrow() { flag_.release_shared(); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
 private:
  BorrowFlag& flag_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& f) : flag_(f) { flag_.acquire_exclusive(); }
  ~ExclusiveBorrow() { flag_.release_exclusive(); }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
 private:
  BorrowFlag& flag_;
};

struct PureString {
  std::string text;
};

struct PureBytes {
  std::vector<uint8_t> data;
};

struct PureTuple {
  std::vector<PureValue> items;  // each holds a reference
  ~PureTuple();
};

struct PureList {
  BorrowFlag borrow;
  std::vector<PureValue> items;  // each holds a reference
  ~PureList();

  void push(PureValue owned);
  // A copy of the elements, each holding its own reference.
  std::vector<PureValue> values();
};

struct PureDict {
  using Map = tsl::ordered_map<DictKey, PureValue, DictKeyHash, DictKeyEqual,
                               std::allocator<std::pair<DictKey, PureValue>>,
                               std::vector<std::pair<DictKey, PureValue>>>;
  BorrowFlag borrow;
  Map entries;  // values hold references
  ~PureDict();

  // Stores an owned value; a key already present keeps its place.
  void insert(DictKey key, PureValue owned);
  // A borrowed word, not a new reference.
  std::optional<PureValue> get(const DictKey& key);
  std::vector<PureValue> keys();
  std::vector<PureValue> values();
};

struct PureSet {
  using Set = tsl::ordered_set<DictKey, DictKeyHash, DictKeyEqual, std::allocator<DictKey>,
                               std::vector<DictKey>>;
  BorrowFlag borrow;
  Set members;

  // False when an equal key is already a member.
  bool insert(DictKey key);
  std::vector<PureValue> values();
};

}  // namespace ombrel
