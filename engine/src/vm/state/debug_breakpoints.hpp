// The debugger's breakpoint positions (source start bytes), shared by a VM
// and the debuggers driving it. A debugger changes them while the program
// runs, without the VM's borrow: the set has its own lock, and the
// instruction cycle notices a change through the version, rebuilding its
// per-code-object bits instead of looking the set up at every instruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/src/vm/code/code_object.hpp"

namespace ombrel {


class DebugBreakpoints {
 public:
  void add(uint32_t start_byte) {
    std::lock_guard lock(mutex_);
    if (set_.insert(start_byte).second) bump();
  }
  void remove(uint32_t start_byte) {
    std::lock_guard lock(mutex_);
    if (set_.erase(start_byte)) bump();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    if (!set_.empty()) bump();
    set_.clear();
  }
  bool empty() const { return size_.load(std::memory_order_acquire) == 0; }
  uint64_t version() const { return version_.load(std::memory_order_acquire); }
  // One bit per instruction of `positions` (the line table): set when its
  // start byte is a breakpoint.
  std::vector<bool> bits_for(const std::vector<uint32_t>& positions) const;

 private:
  void bump() {
    size_.store(set_.size(), std::memory_order_release);
    version_.fetch_add(1, std::memory_order_acq_rel);
  }
  mutable std::mutex mutex_;
  std::unordered_set<uint32_t> set_;
  std::atomic<std::size_t> size_{0};
  std::atomic<uint64_t> version_{0};
};

// What one run's instruction cycle keeps of the set: the bits of each code
// object it has paused-checked, valid for one version.
struct BreakpointBits {
  struct Entry {
    CodeRef code;  // kept so that its address is not reused while cached
    std::vector<bool> bits;
  };
  uint64_t version = ~uint64_t{0};
  std::unordered_map<const CodeObject*, Entry> by_code;
  const CodeObject* last_code = nullptr;  // the frame's code of the last lookup, and its bits
  const std::vector<bool>* last_bits = nullptr;

  // Whether instruction `pc` of `code` starts at a breakpoint.
  bool hit(const DebugBreakpoints& set, const CodeRef& code, uint64_t pc);
};

}  // namespace ombrel
