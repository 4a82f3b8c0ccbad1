#include "core/src/support/stack.hpp"

#include <pthread.h>

#include <cstdint>

namespace ombrel {

namespace {

// The lowest usable address of the calling thread's stack, or 0 when the
// platform does not tell.
std::uintptr_t stack_low_end() {
#if defined(__APPLE__)
  auto top = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(pthread_self()));
  return top - pthread_get_stacksize_np(pthread_self());
#elif defined(__linux__)
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  std::size_t size = 0;
  int rc = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  return rc == 0 ? reinterpret_cast<std::uintptr_t>(addr) : 0;
#else
  return 0;
#endif
}

}  // namespace

bool stack_nearly_exhausted(std::size_t reserve) {
  thread_local const std::uintptr_t low = stack_low_end();
  if (low == 0) return false;
  // The frame address is on the native stack even where a sanitizer moves
  // locals elsewhere.
  auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here < low + reserve;
}

}  // namespace ombrel
