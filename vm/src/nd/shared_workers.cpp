#include "vm/src/nd/shared_workers.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "vm/src/nd/worker_launch.hpp"

namespace ombrel {

std::size_t worker_count(long long requested) {
  const std::size_t processors = online_processors();
  if (requested <= 0) return processors;
  return std::min<std::size_t>(std::size_t(requested), 4 * processors);
}

WorkerLease::~WorkerLease() {
  if (owner_) owner_->let_go();
}

SharedWorkers& SharedWorkers::process() {
  static std::mutex made;
  static SharedWorkers* current = nullptr;
  static pid_t owner = 0;
  std::lock_guard lock(made);
  if (!current || owner != getpid()) {
    // Never destroyed: hosts may let go of it during static destruction.
    // One left from before a fork is abandoned with its pool, whose
    // workers belong to the parent.
    current = new SharedWorkers;
    owner = getpid();
  }
  return *current;
}

std::expected<WorkerLease, LeaseFailure> SharedWorkers::lease(WorkerHold& hold, const std::string& program,
                                                              std::size_t count,
                                                              const std::vector<std::string>& env_overrides,
                                                              const std::function<bool()>& interrupted) {
  std::unique_ptr<WorkerPool> old;
  {
    std::lock_guard lock(m_);
    hold.wants = count;
    if (busy_) return std::unexpected(LeaseFailure{LeaseFailure::Kind::Busy, "worker pool busy"});
    if (std::find(failed_programs_.begin(), failed_programs_.end(), program) != failed_programs_.end())
      return std::unexpected(LeaseFailure{LeaseFailure::Kind::NoProgram, "the worker program did not start"});
    busy_ = true;
    if (pool_ && pool_->program() != program) old = std::move(pool_);
  }
  old.reset();  // outside the lock: its workers take a moment to go
  // Started or resized outside the lock: another thread asking meanwhile
  // is told the pool is busy, not made to wait for the start. While busy,
  // the pool is this batch's alone.
  WorkerPool* pool = nullptr;
  std::optional<std::string> error;
  {
    std::lock_guard lock(m_);
    pool = pool_.get();
  }
  if (!pool) {
    auto started = WorkerPool::start(program, count, interrupted, environment_with(env_overrides));
    if (started) {
      std::lock_guard lock(m_);
      pool_ = std::move(*started);
      pool = pool_.get();
    } else {
      error = started.error();
    }
  } else if (pool->size() != count) {
    // A pool that could not grow serves with the workers it has.
    if (auto e = pool->resize(count, interrupted); e == "interrupted") error = e;
  }
  if (!error) return WorkerLease(this, pool);
  std::lock_guard lock(m_);
  busy_ = false;
  if (*error == "interrupted") return std::unexpected(LeaseFailure{LeaseFailure::Kind::Interrupted, *error});
  failed_programs_.push_back(program);
  return std::unexpected(LeaseFailure{LeaseFailure::Kind::NoProgram, *error, true});
}

void SharedWorkers::let_go() {
  std::lock_guard lock(m_);
  busy_ = false;
}

std::shared_ptr<WorkerHold> SharedWorkers::hold() {
  auto hold = std::make_unique<WorkerHold>();
  {
    std::lock_guard lock(m_);
    holds_.push_back(hold.get());
  }
  return std::shared_ptr<WorkerHold>(hold.release(), [this](WorkerHold* h) {
    released_hold(h);
    delete h;
  });
}

void SharedWorkers::released_hold(WorkerHold* hold) {
  std::unique_ptr<WorkerPool> ending;
  WorkerPool* shrinking = nullptr;
  std::size_t wanted = 0;
  {
    std::lock_guard lock(m_);
    std::erase(holds_, hold);
    // A host made before a fork: its workers are the parent's.
    if (owner_ != getpid()) return;
    // A batch that runs belongs to a host that still holds the pool, and
    // has sized the pool for itself.
    if (busy_ || !pool_) return;
    if (holds_.empty()) {
      ending = std::move(pool_);
    } else {
      for (const WorkerHold* h : holds_) wanted = std::max(wanted, h->wants);
      if (wanted > 0 && pool_->size() > wanted) {
        busy_ = true;
        shrinking = pool_.get();
      }
    }
  }
  // Outside the lock: the workers that go are told to and waited for.
  if (shrinking) {
    (void)shrinking->resize(wanted);
    std::lock_guard lock(m_);
    busy_ = false;
  }
}

std::size_t SharedWorkers::running() const {
  std::lock_guard lock(m_);
  if (!pool_) return 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < pool_->size(); ++i) n += pool_->pid_of(i) > 0;
  return n;
}

void SharedWorkers::end() {
  std::unique_ptr<WorkerPool> ending;
  std::lock_guard lock(m_);
  if (!busy_ && owner_ == getpid()) ending = std::move(pool_);
}

}  // namespace ombrel
