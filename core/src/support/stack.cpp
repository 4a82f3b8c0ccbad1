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

// The lowest usable address of this thread's stack; 0 until it is read, 1
// where the platform does not tell (no frame lies below 1 + a reserve).
thread_local std::uintptr_t stack_floor = 0;

[[gnu::noinline]] std::uintptr_t read_stack_floor() {
  const std::uintptr_t low = stack_low_end();
  stack_floor = low == 0 ? 1 : low;
  return stack_floor;
}

}  // namespace

// Called for every node by the recursive walks: the floor is read once per
// thread, out of line, so the check itself is a load and a compare.
bool stack_nearly_exhausted(std::size_t reserve) {
  std::uintptr_t low = stack_floor;
  if (low == 0) [[unlikely]]
    low = read_stack_floor();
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
