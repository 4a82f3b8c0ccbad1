#pragma once
// The thread pool of ND thread mode lives in a library of its own, opened
// the first time a thread-mode operation runs: linked into the engine, the
// pool's library (and the C++ runtime's shared library it needs) would be
// loaded and relocated at every start of every program.
#include <cstddef>
#include <string>

namespace ombrel {

struct TbbRunner {
  int version;
  int (*max_concurrency)() noexcept;
  // Calls `work(context)` once from each of `threads` pool tasks, with the
  // pool threads' stack set for deep recursion, isolated so that a thread
  // waiting here takes no unrelated task meanwhile; returns when all are done.
  // `work` must not throw.
  void (*run)(std::size_t threads, void (*work)(void*) noexcept, void* context) noexcept;
};

inline constexpr int TBB_RUNNER_VERSION = 1;
inline constexpr const char* TBB_RUNNER_FILE = "libombrel_tbb.so";
inline constexpr const char* TBB_RUNNER_ENTRY = "ombrel_tbb_runner";

// The runner, or nullptr with the reason in `error` when its library cannot
// be opened (asked once per process).
const TbbRunner* tbb_runner(std::string* error = nullptr);

}  // namespace ombrel
