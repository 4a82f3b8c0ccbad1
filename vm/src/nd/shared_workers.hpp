// The process's one worker pool for ND process mode, shared by every host:
// a program that runs many fresh pipelines starts its workers once. It
// keeps the size the last batch asked for, stays while any host that used
// it lives, and ends a short while after the last one has gone (or when
// the process exits), so that idle workers do not stay for good.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vm/src/nd/worker_pool.hpp"

namespace ombrel {

// The workers a batch asks for: `requested` when positive (at most four per
// online processor: more processes than that only take memory), else one
// per online processor.
std::size_t worker_count(long long requested);

class SharedWorkers;

// The pool held by one batch; let go when destroyed.
class WorkerLease {
 public:
  WorkerLease(WorkerLease&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), pool_(other.pool_) {}
  WorkerLease& operator=(WorkerLease&&) = delete;
  ~WorkerLease();
  WorkerPool& operator*() const { return *pool_; }
  WorkerPool* operator->() const { return pool_; }

 private:
  friend class SharedWorkers;
  WorkerLease(SharedWorkers* owner, WorkerPool* pool) : owner_(owner), pool_(pool) {}
  SharedWorkers* owner_;
  WorkerPool* pool_;
};

struct LeaseFailure {
  enum class Kind {
    Busy,         // another batch holds the pool
    Interrupted,  // the start was interrupted
    NoProgram,    // the worker program could not start: `text` says why
  };
  Kind kind;
  std::string text;
  // The first failure of this program in this process: the one to report.
  bool first = false;
};

class SharedWorkers {
 public:
  // This process's (another one after a fork: the parent's workers are not
  // this process's children).
  static SharedWorkers& process();

  // The pool for one batch: `count` workers of `program`, started (with
  // `env_overrides`, "NAME=value" each, over this process's environment)
  // when there is none or it runs another program, resized when its size
  // differs. A program that once failed to start is not tried again.
  std::expected<WorkerLease, LeaseFailure> lease(const std::string& program, std::size_t count,
                                                 const std::vector<std::string>& env_overrides,
                                                 const std::function<bool()>& interrupted);

  // A host that runs batches holds this while it lives; the pool ends a
  // while after the last hold has gone.
  std::shared_ptr<void> hold();

  // Ends the pool now, waiting for its workers, unless a batch holds it:
  // for the process's exit, which would otherwise leave them to the
  // parent-death signal (they die then, but only after the process).
  void end();

 private:
  friend class WorkerLease;
  SharedWorkers() = default;
  void let_go();
  void released_hold();
  // Run on the launcher thread: ends the pool once it has been idle long
  // enough; false when nothing is left to watch.
  bool end_if_idle();

  std::mutex m_;
  std::unique_ptr<WorkerPool> pool_;
  bool busy_ = false;
  std::size_t holds_ = 0;
  std::chrono::steady_clock::time_point idle_since_;
  std::vector<std::string> failed_programs_;
};

}  // namespace ombrel
