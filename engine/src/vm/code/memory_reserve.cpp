#include "engine/src/vm/code/memory_reserve.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cstddef>

namespace ombrel {

namespace {
// Far more than a teardown's collection needs, far less than a program
// that ran out of memory held.
constexpr size_t kReserveBytes = size_t(16) << 20;
std::atomic<void*> reserve{nullptr};
}  // namespace

void hold_memory_reserve() noexcept {
  if (reserve.load(std::memory_order_relaxed)) return;
  void* p = mmap(nullptr, kReserveBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;
  void* none = nullptr;
  if (!reserve.compare_exchange_strong(none, p)) munmap(p, kReserveBytes);
}

bool give_back_memory_reserve() noexcept {
  void* p = reserve.exchange(nullptr);
  if (!p) return false;
  munmap(p, kReserveBytes);
  return true;
}

}  // namespace ombrel
