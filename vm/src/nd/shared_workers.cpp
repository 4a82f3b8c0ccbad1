#include "vm/src/nd/shared_workers.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "vm/src/nd/worker_launch.hpp"

namespace ombrel {

namespace {

using Clock = std::chrono::steady_clock;

// How long the pool stays once no host holds it: long enough for a program
// that makes a pipeline per task to keep its workers.
constexpr auto IDLE_LINGER = std::chrono::seconds(2);
constexpr auto IDLE_CHECK = std::chrono::milliseconds(250);

}  // namespace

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
    // Never destroyed: the launcher thread may look at it until the very
    // end. One left from before a fork is abandoned with its pool, whose
    // workers belong to the parent.
    current = new SharedWorkers;
    owner = getpid();
  }
  return *current;
}

std::expected<WorkerLease, LeaseFailure> SharedWorkers::lease(const std::string& program, std::size_t count,
                                                              const std::vector<std::string>& env_overrides,
                                                              const std::function<bool()>& interrupted) {
  std::unique_ptr<WorkerPool> old;
  {
    std::lock_guard lock(m_);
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
  idle_since_ = Clock::now();
}

std::shared_ptr<void> SharedWorkers::hold() {
  {
    std::lock_guard lock(m_);
    ++holds_;
  }
  return std::shared_ptr<void>(this, [](SharedWorkers* s) { s->released_hold(); });
}

void SharedWorkers::released_hold() {
  bool watch;
  {
    std::lock_guard lock(m_);
    --holds_;
    idle_since_ = Clock::now();
    watch = holds_ == 0 && pool_;
  }
  if (watch) run_on_launcher_every(IDLE_CHECK, [this] { return end_if_idle(); });
}

bool SharedWorkers::end_if_idle() {
  std::unique_ptr<WorkerPool> ending;
  {
    std::lock_guard lock(m_);
    if (holds_ > 0 || !pool_) return false;
    if (busy_ || Clock::now() - idle_since_ < IDLE_LINGER) return true;
    ending = std::move(pool_);
  }
  return false;  // `ending` says goodbye to its workers here
}

void SharedWorkers::end() {
  std::unique_ptr<WorkerPool> ending;
  std::lock_guard lock(m_);
  if (!busy_) ending = std::move(pool_);
}

}  // namespace ombrel
