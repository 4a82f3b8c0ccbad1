// Long-lived worker processes for ND process mode: started on first use,
// each task of a batch dealt to them in turn, one reply per task read back
// in task order, a worker whose pipe fails restarted, all of them shut down
// with their host. A batch the pool cannot serve is reported as such: the
// caller then runs the work another way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vm/src/nd/worker_protocol.hpp"

namespace ombrel {

// The function a batch runs, taken apart so that another process can
// rebuild it.
struct WorkerFunction {
  std::string body;
  std::vector<std::pair<std::string, FrozenValue>> captured;
  std::vector<std::string> param_names;
};

class WorkerProcess {
 public:
  // Starts `program worker` with piped standard input and output and `env`
  // as its environment; the handshake (Ping, Pong) is the pool's.
  static std::expected<WorkerProcess, std::string> spawn(const std::string& program,
                                                         const std::vector<std::string>& env);
  WorkerProcess(WorkerProcess&& other) noexcept;
  WorkerProcess& operator=(WorkerProcess&&) = delete;
  ~WorkerProcess();

  // Sends Shutdown, closes both pipes, waits a bounded time for the exit,
  // then kills and reaps. `now` kills it at once: the worker is in a state
  // no answer can come from (it owes replies of a failed batch).
  void shutdown(bool now);
  // The two halves of `shutdown`, so that a pool can tell every worker
  // before it waits for any.
  void say_goodbye(bool now);
  void finish_by(std::chrono::steady_clock::time_point deadline);

  pid_t pid() const { return pid_; }
  int to_worker() const { return in_; }
  int from_worker() const { return out_; }

 private:
  WorkerProcess(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool reaped_ = false;
};

// Why the pool could not serve a batch. `stopped`: the caller ended it (its
// check asked to stop, a Ctrl-C, or its sink refused a result), so the
// batch must not be rerun elsewhere.
struct WorkerBatchFailure {
  std::string text;
  bool stopped = false;
};

// Takes each result as it arrives (task index, value), in no set order
// across tasks; false ends the batch as stopped.
using WorkerResultSink = std::function<bool(std::size_t, FrozenValue&&)>;

// One worker's part of a batch. Kept by the pool from batch to batch, so
// that its buffers are not made afresh (and their pages faulted in) each time.
struct WorkerLane {
  std::vector<std::size_t> tasks;    // task indices, in sending order
  std::vector<std::size_t> offsets;  // where each task's frame starts in `out`
  std::vector<std::uint8_t> out;     // every frame of this worker
  std::size_t sent = 0;              // bytes of `out` written
  std::size_t answered = 0;          // replies received, in order
  ReplyFrameReader reader;
  std::optional<std::string> send_failure;  // the first, when a restart followed it
  bool owes() const { return answered < tasks.size(); }
  void clear();
};

class WorkerPool {
 public:
  // Starts `count` workers of `program` with `env` as their environment
  // (this process's when empty). The first is started and greeted alone:
  // a program that cannot serve fails once, not once per worker; the rest
  // start together. `interrupted` is asked while the workers are greeted,
  // as by `run_batch`; when it answers true the start fails with the text
  // "interrupted".
  static std::expected<std::unique_ptr<WorkerPool>, std::string> start(const std::string& program, std::size_t count,
                                                                        const std::function<bool()>& interrupted = {},
                                                                        std::vector<std::string> env = {});
  ~WorkerPool();

  // Makes the pool `count` workers strong: the last ones are shut down, or
  // new ones started and greeted. On a start's failure the pool keeps the
  // workers it has.
  std::optional<std::string> resize(std::size_t count, const std::function<bool()>& interrupted = {});

  // The results in task order. `interrupted` is asked between waits (at
  // least every 100 ms); when it answers true the batch ends as stopped.
  std::expected<std::vector<FrozenValue>, WorkerBatchFailure> run_batch(
      const WorkerFunction& fn, const std::vector<FrozenValue>& args,
      const std::function<bool()>& interrupted = {});
  // The same, each result handed to `sink` as it arrives: nothing holds all
  // of them at once.
  std::expected<void, WorkerBatchFailure> run_batch_into(const WorkerFunction& fn, std::span<const FrozenValue> args,
                                                         const WorkerResultSink& sink,
                                                         const std::function<bool()>& interrupted = {});

  std::size_t size() const { return workers_.size(); }
  std::size_t cursor() const { return cursor_; }
  // The worker of a slot, or -1 for an empty slot.
  pid_t pid_of(std::size_t slot) const;
  const std::string& program() const { return program_; }

 private:
  WorkerPool(std::string program, std::vector<std::string> env, std::vector<std::optional<WorkerProcess>> workers)
      : program_(std::move(program)), env_(std::move(env)), workers_(std::move(workers)) {}
  std::optional<std::string> restart(std::size_t slot);
  // Workers that sent something no task asked for are out of step with
  // their stream: restarted before the batch, so that no reply of theirs is
  // paired with a task of it.
  void restart_out_of_step();

  std::string program_;
  std::vector<std::string> env_;
  std::vector<std::optional<WorkerProcess>> workers_;
  std::size_t cursor_ = 0;
  std::vector<WorkerLane> lanes_;
};

// The worker program: `OMBREL_WORKER_BIN` when it names an existing path,
// else `ombrel` beside the running executable, else `ombrel` on PATH when
// `ombrel --version` succeeds.
std::expected<std::string, std::string> find_worker_program();

// The number of online processors, 4 when the system does not say.
std::size_t online_processors();

}  // namespace ombrel
