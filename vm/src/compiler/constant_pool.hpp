#pragma once
// A constant pool: equal constants share one entry, found through a hash
// index beside the list (the first entry of each hash, and per entry the
// next one of its hash), so adding stays linear in the pool's size. What
// "equal" means is each compiler's: `Rules::hash` and `Rules::same`.
#include <tsl/ordered_map.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace ombrel {

// The hashes of some constants (doubles, tagged words) differ only in their
// high bits; the index needs them spread over the low ones.
struct MixHash {
  std::size_t operator()(std::uint64_t x) const {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return std::size_t(x);
  }
};

template <class C, class Rules>
class ConstantPool {
 public:
  std::uint32_t add(C value) {
    constexpr std::uint32_t END = ~std::uint32_t{0};
    auto [it, fresh] = first_.try_emplace(Rules::hash(value), END);
    for (std::uint32_t i = it->second; i != END; i = next_[i])
      if (Rules::same(items_[i], value)) return i;
    auto i = std::uint32_t(items_.size());
    items_.push_back(std::move(value));
    next_.push_back(it->second);
    it.value() = i;
    return i;
  }
  const std::vector<C>& items() const { return items_; }

 private:
  std::vector<C> items_;
  tsl::ordered_map<std::uint64_t, std::uint32_t, MixHash> first_;
  std::vector<std::uint32_t> next_;
};

}  // namespace ombrel
