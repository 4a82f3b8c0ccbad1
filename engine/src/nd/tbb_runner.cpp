/*
 * Opens the thread pool's library on first request and keeps the outcome, even a failure, until
 * the process ends. Candidate paths are tried in order until one yields a runner of the expected
 * version; the reasons for rejected ones gather in one message.
 */
#include "engine/src/nd/tbb_runner.hpp"

#include <dlfcn.h>

#include <mutex>

#include "core/src/support/library_path.hpp"

namespace ombrel {

namespace {

// Where the build put it, for test programs run from the build.
#ifndef OMBREL_TBB_RUNNER_BUILD_PATH
#define OMBREL_TBB_RUNNER_BUILD_PATH nullptr
#endif

const TbbRunner* open_runner(std::string& error) {
  for (const auto& path : library_candidates(reinterpret_cast<void*>(&open_runner), TBB_RUNNER_FILE,
                                             OMBREL_TBB_RUNNER_BUILD_PATH)) {
    // Never closed: the pool's threads run its code until the process ends.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      error += std::string(" ") + (why ? why : path.string());
      continue;
    }
    // A library without the entry symbol gives a null `entry`, and is rejected like one of another
    // version.
    auto* entry = reinterpret_cast<const TbbRunner* (*)()>(dlsym(handle, TBB_RUNNER_ENTRY));
    const TbbRunner* runner = entry ? entry() : nullptr;
    if (runner != nullptr && runner->version == TBB_RUNNER_VERSION) return runner;
    error += " " + path.string() + " is not this build's thread pool";
  }
  if (error.empty()) error = std::string(" no ") + TBB_RUNNER_FILE;
  error = "Thread pool not found:" + error;
  return nullptr;
}

}  // namespace

const TbbRunner* tbb_runner(std::string* error) {
  static std::once_flag once;
  static const TbbRunner* runner = nullptr;
  static std::string failure;
  std::call_once(once, [] { runner = open_runner(failure); });
  // Tests `runner`, not `failure`: a rejected earlier candidate leaves text there even when a
  // later one succeeds.
  if (!runner && error) *error = failure;
  return runner;
}

}  // namespace ombrel
