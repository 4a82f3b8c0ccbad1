#pragma once
// Counts how often loops and functions are entered and says, once per key
// between resets, when one becomes hot. Keys are texts: a loop is keyed by
// `loop_key`, a function by the identity its caller gives it.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace ombrel::jit {

inline constexpr std::uint32_t DEFAULT_HOT_THRESHOLD = 100;

struct DetectorStats {
  std::uint64_t tracked = 0;
  std::uint64_t hot = 0;
  std::uint64_t compiled = 0;
};

class HotLoopDetector {
 public:
  explicit HotLoopDetector(std::uint32_t threshold = DEFAULT_HOT_THRESHOLD) : threshold(threshold) {}

  // True exactly on the call whose count first reaches the threshold; a
  // compiled key is no longer counted.
  bool record_call(std::string_view key);
  bool is_hot(std::string_view key) const { return hot_.contains(std::string(key)); }
  bool is_compiled(std::string_view key) const { return compiled_.contains(std::string(key)); }
  void mark_compiled(std::string_view key);
  void reset();
  DetectorStats stats() const { return {counters_.size(), hot_.size(), compiled_.size()}; }

  std::uint32_t threshold;
  // Loop starts being traced; the owner adds and removes them.
  std::unordered_set<std::uint64_t> tracing;

 private:
  std::unordered_map<std::string, std::uint32_t> counters_;
  std::unordered_set<std::string> hot_;
  std::unordered_set<std::string> compiled_;
};

// "offset_42" for the loop starting at instruction 42.
std::string loop_key(std::uint64_t loop_start);
bool check_hot_loop(HotLoopDetector& d, std::uint64_t loop_start);

}  // namespace ombrel::jit
