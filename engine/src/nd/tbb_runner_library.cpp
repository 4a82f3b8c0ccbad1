// The library behind `tbb_runner` (built on its own, see engine/CMakeLists.txt).
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "engine/src/nd/tbb_runner.hpp"

namespace {

int max_concurrency() noexcept { return tbb::this_task_arena::max_concurrency(); }

void run(std::size_t threads, void (*work)(void*) noexcept, void* context) noexcept {
  // Each level of a thread-mode recursion is a nested VM function call on the
  // pool thread, so the pool's threads get a stack that holds the ND depth
  // limit's worth of them (the default is far smaller than a main thread's).
  static tbb::global_control stack(tbb::global_control::thread_stack_size, std::size_t(64) << 20);
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, threads, 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
          for (std::size_t t = range.begin(); t != range.end(); ++t) work(context);
        },
        tbb::simple_partitioner());
  });
}

constexpr ombrel::TbbRunner RUNNER{ombrel::TBB_RUNNER_VERSION, &max_concurrency, &run};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ombrel::TbbRunner* ombrel_tbb_runner() { return &RUNNER; }
