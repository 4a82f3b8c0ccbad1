/*
 * A key is counted, becomes hot when its count reaches the threshold, and once marked compiled is
 * neither counted nor hot until a reset.
 */
#include "vm/src/jit/record/detector.hpp"

#include <fmt/format.h>

namespace ombrel::jit {

bool HotLoopDetector::record_call(std::string_view key) {
  std::string k(key);
  if (compiled_.contains(k)) return false;
  auto& count = counters_[k];
  count += 1;  // wraps at 2^32, as a 32-bit counter does
  if (count < threshold) return false;
  // The insert succeeds only for a new key: with threshold 100, call 100 answers true and call 101
  // false.
  return hot_.insert(std::move(k)).second;
}

void HotLoopDetector::mark_compiled(std::string_view key) {
  std::string k(key);
  hot_.erase(k);
  compiled_.insert(std::move(k));
}

void HotLoopDetector::reset() {
  counters_.clear();
  hot_.clear();
  compiled_.clear();
  tracing.clear();
}

std::string loop_key(std::uint64_t loop_start) { return fmt::format("offset_{}", loop_start); }

bool check_hot_loop(HotLoopDetector& d, std::uint64_t loop_start) { return d.record_call(loop_key(loop_start)); }

}  // namespace ombrel::jit
