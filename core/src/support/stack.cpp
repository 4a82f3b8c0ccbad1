#include "core/src/support/stack.hpp"

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

namespace ombrel {

void run_on_fresh_stack(std::size_t size, void (*fn)(void*), void* arg) {
  struct Job {
    void (*fn)(void*);
    void* arg;
  } job{fn, arg};
  pthread_attr_t attr;
  pthread_t thread;
  bool ok = pthread_attr_init(&attr) == 0;
  ok = ok && pthread_attr_setstacksize(&attr, size) == 0;
  ok = ok && pthread_create(
                 &thread, &attr,
                 [](void* p) -> void* {
                   auto* j = static_cast<Job*>(p);
                   j->fn(j->arg);
                   return nullptr;
                 },
                 &job) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) {
    std::fputs("ombrel: cannot create a thread to continue a deep walk\n", stderr);
    std::abort();
  }
  pthread_join(thread, nullptr);
}

}  // namespace ombrel
