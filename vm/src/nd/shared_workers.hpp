// The process's one worker pool for ND process mode, shared by the hosts
// that live at the same time: each host that runs batches holds it. It
// keeps the size the last batch asked for; when a host goes, the workers
// no other live host asked for end with it (all of them with the last
// host, and at the process's exit), told to go and waited for.
#pragma once

#include <unistd.h>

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

// A host's claim on the pool, for as long as the host lives: the workers
// its last batch asked for.
struct WorkerHold {
  std::size_t wants = 0;
};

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

// A host's claim on the pool, for as long as the host lives: the workers
// its last batch asked for.
struct WorkerHold {
  std::size_t wants = 0;
};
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

  // The pool for one batch of the host holding `hold`: `count` workers of
  // `program`, started (with `env_overrides`, "NAME=value" each, over this
  // process's environment) when there is none or it runs another program,
  // resized when its size differs. A program that once failed to start is
  // not tried again.
  std::expected<WorkerLease, LeaseFailure> lease(WorkerHold& hold, const std::string& program, std::size_t count,
                                                 const std::vector<std::string>& env_overrides,
                                                 const std::function<bool()>& interrupted);

  // A host that runs batches holds this while it lives. Letting it go ends
  // the workers beyond what the other holds asked for, and the pool with
  // the last hold, before it returns (unless a batch runs: the batch's own
  // host still holds the pool then).
  std::shared_ptr<WorkerHold> hold();

  // The workers now running (for tests and diagnostics).
  std::size_t running() const;

  // Ends the pool now, waiting for its workers, unless a batch holds it:
  // for the process's exit, which would otherwise leave them to the
  // parent-death signal (they die then, but only after the process).
  void end();

 private:
  friend class WorkerLease;
  SharedWorkers() = default;
  void let_go();
  void released_hold(WorkerHold* hold);

  mutable std::mutex m_;
  std::unique_ptr<WorkerPool> pool_;
  bool busy_ = false;
  std::vector<WorkerHold*> holds_;
  const pid_t owner_ = getpid();
  std::vector<std::string> failed_programs_;
};

}  // namespace ombrel
