#include "engine/src/binding/stack.hpp"

#include <pthread.h>

#include <cstdint>

namespace ombrel::py {
namespace {

// The lowest usable address of this thread's stack, found once per thread;
// 0 when the platform does not tell.
std::uintptr_t stack_low() noexcept {
  std::uintptr_t low = 0;
#if defined(__APPLE__)
  pthread_t self = pthread_self();
  auto top = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self));
  low = top - pthread_get_stacksize_np(self);
#else
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = reinterpret_cast<std::uintptr_t>(addr);
    pthread_attr_destroy(&attr);
  }
#endif
  return low;
}

}  // namespace

bool stack_nearly_exhausted() noexcept {
  thread_local const std::uintptr_t low = stack_low();
  if (low == 0) return false;
  char marker;
  auto here = reinterpret_cast<std::uintptr_t>(&marker);
  return here < low + kStackReserve;
}

}  // namespace ombrel::py
