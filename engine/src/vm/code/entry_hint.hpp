#pragma once
// Cached positions of named entries in insertion-ordered maps (a state's
// exports, a standalone run's globals). A map takes a fresh layout stamp
// whenever an entry is added or removed; a hint recorded under a stamp
// names the entry until the stamp changes. Stamps come from one
// process-wide counter, so a hint can never match another map.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ombrel {

inline std::atomic<uint64_t> layout_stamps{1};
inline uint64_t new_layout_stamp() { return layout_stamps.fetch_add(1, std::memory_order_relaxed); }

struct EntryHint {
  // With this index, the hint says the name has no entry, not even a hole,
  // while the map keeps the layout stamp `stamp`: only an added entry gives
  // it one, and adding renews the stamp.
  static constexpr uint32_t MISSING = ~uint32_t{0};
  uint64_t stamp = 0;  // never a map's stamp
  uint32_t index = 0;
};

// An unbound name keeps its entry as a hole, so that the next binding finds
// it where it was; the map is squeezed once holes outnumber bound entries
// (and are more than a few).
constexpr bool squeeze_due(std::size_t holes, std::size_t entries) { return holes > 16 && holes > entries / 2; }

}  // namespace ombrel
