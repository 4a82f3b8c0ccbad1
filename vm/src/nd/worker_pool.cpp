#include "vm/src/nd/worker_pool.hpp"

#include "vm/src/nd/worker_launch.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

extern char** environ;

namespace ombrel {

namespace {

using Clock = std::chrono::steady_clock;

// How long a worker may take to answer the first Ping (an interpreter start,
// slow under a sanitizer or on a loaded machine): a worker program that
// never answers must not hold the run much longer.
constexpr auto HANDSHAKE_LIMIT = std::chrono::seconds(20);
// How long a worker told to stop may take before it is killed.
constexpr auto EXIT_GRACE = std::chrono::milliseconds(2000);
// Signals are checked at least this often while a batch waits.
constexpr int POLL_SLICE_MS = 100;
// Room in a worker's input pipe for a batch's share of small tasks, so that
// it is written at once and read at once: every refill is another wake-up
// of both sides. Kept modest, as pipe memory counts against the user.
constexpr int TASK_PIPE_BYTES = 256 * 1024;

std::string os_error(int err) { return std::strerror(err); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A write that never raises SIGPIPE: a dead reader gives EPIPE instead,
// whatever the process's disposition of the signal.
ssize_t write_quietly(int fd, const void* data, std::size_t n) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  sigset_t pending_before;
  sigpending(&pending_before);
  ssize_t w;
  do w = ::write(fd, data, n);
  while (w < 0 && errno == EINTR);
  int saved = errno;
  if (w < 0 && saved == EPIPE && !sigismember(&pending_before, SIGPIPE)) {
    // Take back the signal this write raised, so that it is not delivered
    // when the mask is restored.
    timespec zero{};
    sigtimedwait(&pipe_only, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

bool exited(pid_t pid) {
  int status;
  pid_t r;
  do r = waitpid(pid, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  return r == pid || (r < 0 && errno == ECHILD);
}

void reap(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Waits until `pid` has exited or `deadline` has passed; kills it then.
void wait_or_kill(pid_t pid, Clock::time_point deadline) {
  while (!exited(pid)) {
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      reap(pid);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::vector<std::uint8_t> framed(const WorkerRequest& r) {
  std::vector<std::uint8_t> out;
  (void)encode_worker_request(r, out);  // small requests always fit
  return out;
}

// Writes the whole of `data` to a non-blocking descriptor before `deadline`.
std::optional<std::string> write_all(int fd, const std::vector<std::uint8_t>& data, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t w = write_quietly(fd, data.data() + sent, data.size() - sent);
    if (w > 0) {
      sent += std::size_t(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN) return os_error(errno);
    if (Clock::now() >= deadline) return std::string("timed out");
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, POLL_SLICE_MS);
  }
  return std::nullopt;
}

// One reply read before `deadline`; "interrupted" when `interrupted` says so.
std::expected<WorkerResponse, std::string> read_one(int fd, Clock::time_point deadline,
                                                    const std::function<bool()>& interrupted) {
  ReplyFrameReader reader;
  std::uint8_t buf[4096];
  while (true) {
    if (auto r = reader.next()) {
      // Only one reply was asked for.
      if (*r && reader.buffered() > 0)
        return std::unexpected(fmt::format("worker recv: {} bytes after the last reply", reader.buffered()));
      return std::move(*r);
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      reader.feed(buf, std::size_t(n));
      continue;
    }
    if (n == 0) return std::unexpected(reader.at_end().value_or("worker: unexpected EOF"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(fmt::format("worker recv: {}", os_error(errno)));
    if (Clock::now() >= deadline) return std::unexpected(std::string("worker recv: no answer in time"));
    if (interrupted && interrupted()) return std::unexpected(std::string("interrupted"));
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, POLL_SLICE_MS);
  }
}

std::optional<std::string> await_pong(WorkerProcess& w, Clock::time_point deadline,
                                      const std::function<bool()>& interrupted = {}) {
  auto reply = read_one(w.from_worker(), deadline, interrupted);
  if (!reply) return reply.error();
  if (!std::holds_alternative<WorkerPong>(*reply))
    return fmt::format("worker: expected Pong, got {}", worker_response_debug(*reply));
  return std::nullopt;
}

std::optional<std::string> send_ping(WorkerProcess& w, Clock::time_point deadline) {
  if (auto e = write_all(w.to_worker(), framed(WorkerPing{}), deadline)) return fmt::format("worker send: {}", *e);
  return std::nullopt;
}

bool runs_version(const char* program) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program), const_cast<char*>("--version"), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, program, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::size_t online_processors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n <= 0 ? 4 : std::size_t(n);
}

std::expected<std::string, std::string> find_worker_program() {
  std::error_code ec;
  if (const char* bin = std::getenv("OMBREL_WORKER_BIN"); bin && *bin && std::filesystem::exists(bin, ec))
    return std::string(bin);
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = exe.parent_path() / "ombrel";
    if (std::filesystem::exists(beside, ec)) return beside.string();
  }
  // Asked once for each search path: a batch must not start a process to
  // find out again.
  static std::mutex probed;
  static std::optional<std::pair<std::string, bool>> answer;
  const char* path = std::getenv("PATH");
  std::lock_guard lock(probed);
  if (!answer || answer->first != (path ? path : "")) answer.emplace(path ? path : "", runs_version("ombrel"));
  if (answer->second) return std::string("ombrel");
  return std::unexpected(std::string("cannot find ombrel binary (set OMBREL_WORKER_BIN or add to PATH)"));
}

// --- WorkerProcess -------------------------------------------------------------

std::expected<WorkerProcess, std::string> WorkerProcess::spawn(const std::string& program,
                                                               const std::vector<std::string>& env) {
  // Close-on-exec everywhere: each worker holds only its own two ends, so a
  // dead worker's output reaches end of file and its input breaks, and a
  // worker sees the end of its input as soon as this process lets go.
  auto child = launch_child(program, "worker", env, TASK_PIPE_BYTES);
  if (!child) return std::unexpected(child.error());
  return WorkerProcess(child->pid, child->to_child, child->from_child);
}

WorkerProcess::WorkerProcess(WorkerProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), in_(std::exchange(o.in_, -1)), out_(std::exchange(o.out_, -1)),
      reaped_(std::exchange(o.reaped_, true)) {}

WorkerProcess::~WorkerProcess() { shutdown(false); }

void WorkerProcess::say_goodbye(bool now) {
  if (!now && in_ >= 0 && pid_ >= 0 && !reaped_) {
    auto bye = framed(WorkerShutdown{});
    (void)write_quietly(in_, bye.data(), bye.size());
  }
  // Both ends go: a worker blocked writing a reply sees its pipe break.
  close_fd(in_);
  close_fd(out_);
  // A worker that owes replies may be deep in an item that never ends.
  if (now && pid_ >= 0 && !reaped_) kill(pid_, SIGKILL);
}

void WorkerProcess::finish_by(Clock::time_point deadline) {
  if (pid_ < 0 || reaped_) return;
  wait_or_kill(pid_, deadline);
  reaped_ = true;
}

void WorkerProcess::shutdown(bool now) {
  say_goodbye(now);
  finish_by(Clock::now() + EXIT_GRACE);
}

// --- WorkerPool ------------------------------------------------------------------

namespace {

// Starts `count` workers together and greets them together, so that their
// start-ups overlap; none when one fails (those started are killed).
std::expected<std::vector<std::optional<WorkerProcess>>, std::string> start_workers(
    const std::string& program, const std::vector<std::string>& env, std::size_t count,
    const std::function<bool()>& interrupted) {
  std::vector<std::optional<WorkerProcess>> workers;
  auto failed = [&](std::string error) {
    for (auto& w : workers) w->say_goodbye(true);
    for (auto& w : workers) w->finish_by(Clock::now());
    return std::unexpected(std::move(error));
  };
  for (std::size_t i = 0; i < count; ++i) {
    auto w = WorkerProcess::spawn(program, env);
    if (!w) return failed(w.error());
    workers.emplace_back(std::move(*w));
  }
  auto deadline = Clock::now() + HANDSHAKE_LIMIT;
  for (auto& w : workers)
    if (auto e = send_ping(*w, deadline)) return failed(*e);
  for (auto& w : workers)
    if (auto e = await_pong(*w, deadline, interrupted)) return failed(*e);
  return workers;
}

}  // namespace

std::expected<std::unique_ptr<WorkerPool>, std::string> WorkerPool::start(const std::string& program,
                                                                          std::size_t count,
                                                                          const std::function<bool()>& interrupted,
                                                                          std::vector<std::string> env) {
  if (env.empty()) env = environment_with({});
  auto first = start_workers(program, env, std::min<std::size_t>(count, 1), interrupted);
  if (!first) return std::unexpected(first.error());
  std::unique_ptr<WorkerPool> pool(new WorkerPool(program, std::move(env), std::move(*first)));
  // The program serves: a pool that could not start all of the others
  // works with fewer.
  if (auto e = pool->resize(count, interrupted); e == "interrupted") return std::unexpected(*e);
  return pool;
}

std::optional<std::string> WorkerPool::resize(std::size_t count, const std::function<bool()>& interrupted) {
  if (count < workers_.size()) {
    for (std::size_t i = count; i < workers_.size(); ++i)
      if (workers_[i]) workers_[i]->say_goodbye(false);
    auto deadline = Clock::now() + EXIT_GRACE;
    for (std::size_t i = count; i < workers_.size(); ++i)
      if (workers_[i]) workers_[i]->finish_by(deadline);
    workers_.resize(count);
  } else if (count > workers_.size()) {
    auto more = start_workers(program_, env_, count - workers_.size(), interrupted);
    if (!more) return more.error();
    for (auto& w : *more) workers_.push_back(std::move(w));
  }
  if (!workers_.empty()) cursor_ %= workers_.size();
  return std::nullopt;
}

WorkerPool::~WorkerPool() {
  // Every worker is told first and waited for after, under one deadline.
  for (auto& w : workers_)
    if (w) w->say_goodbye(false);
  auto deadline = Clock::now() + EXIT_GRACE;
  for (auto& w : workers_)
    if (w) w->finish_by(deadline);
}

pid_t WorkerPool::pid_of(std::size_t slot) const {
  return slot < workers_.size() && workers_[slot] ? workers_[slot]->pid() : -1;
}

std::optional<std::string> WorkerPool::restart(std::size_t slot) {
  if (workers_[slot]) {
    workers_[slot]->shutdown(true);
    workers_[slot].reset();
  }
  auto w = WorkerProcess::spawn(program_, env_);
  if (!w) return w.error();
  auto deadline = Clock::now() + HANDSHAKE_LIMIT;
  if (auto e = send_ping(*w, deadline)) return e;
  if (auto e = await_pong(*w, deadline)) return e;
  workers_[slot].emplace(std::move(*w));
  return std::nullopt;
}

// A lane's buffers are kept for the next batch up to this size; a larger
// batch's go back to the system.
constexpr std::size_t KEPT_LANE_BYTES = 4 << 20;

void WorkerLane::clear() {
  auto trim = [](auto& v) {
    v.clear();
    if (v.capacity() * sizeof(v[0]) > KEPT_LANE_BYTES) std::remove_reference_t<decltype(v)>().swap(v);
  };
  trim(tasks);
  trim(offsets);
  trim(out);
  sent = answered = 0;
  reader.reset();
  send_failure.reset();
}

void WorkerPool::restart_out_of_step() {
  for (std::size_t w = 0; w < workers_.size(); ++w) {
    if (!workers_[w]) continue;
    std::uint8_t byte;
    ssize_t n;
    do n = ::read(workers_[w]->from_worker(), &byte, 1);
    while (n < 0 && errno == EINTR);
    // Nothing to read is the one healthy answer; a worker that ended is
    // started again as well.
    if (n < 0 && errno == EAGAIN) continue;
    (void)restart(w);
  }
}

std::expected<std::vector<FrozenValue>, WorkerBatchFailure> WorkerPool::run_batch(
    const WorkerFunction& fn, const std::vector<FrozenValue>& args, const std::function<bool()>& interrupted) {
  std::vector<std::optional<FrozenValue>> results(args.size());
  auto done = run_batch_into(
      fn, args,
      [&](std::size_t i, FrozenValue&& v) {
        results[i] = std::move(v);
        return true;
      },
      interrupted);
  if (!done) return std::unexpected(std::move(done.error()));
  std::vector<FrozenValue> out;
  out.reserve(results.size());
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

std::expected<void, WorkerBatchFailure> WorkerPool::run_batch_into(const WorkerFunction& fn,
                                                                   std::span<const FrozenValue> args,
                                                                   const WorkerResultSink& sink,
                                                                   const std::function<bool()>& interrupted) {
  const std::size_t n = workers_.size();
  if (n == 0) return std::unexpected(WorkerBatchFailure{"worker pool: no workers"});
  if (args.empty()) {
    cursor_ %= n;
    return {};
  }
  restart_out_of_step();
  lanes_.resize(n);
  for (WorkerLane& lane : lanes_) lane.clear();
  // What every task repeats is encoded once; each task adds its argument.
  const std::vector<std::uint8_t> head = encode_task_head(fn.body, fn.captured, fn.param_names);
  for (std::size_t i = 0; i < args.size(); ++i) {
    WorkerLane& lane = lanes_[(cursor_ + i) % n];
    lane.tasks.push_back(i);
    lane.offsets.push_back(lane.out.size());
    if (auto ok = append_task_frame(head, args[i], lane.out); !ok)
      return std::unexpected(WorkerBatchFailure{fmt::format("worker send: {}", ok.error())});
  }
  cursor_ = (cursor_ + args.size()) % n;
  std::vector<WorkerLane>& lanes = lanes_;

  std::size_t remaining = args.size();
  std::optional<WorkerBatchFailure> failure;

  // A send failed: restart the worker once and send it everything it owes.
  auto on_send_failure = [&](std::size_t w, std::string error) {
    WorkerLane& lane = lanes[w];
    if (lane.send_failure) {
      failure = WorkerBatchFailure{fmt::format("worker {} retry failed: {}, {}", w, *lane.send_failure, error)};
      return;
    }
    lane.send_failure = error;
    if (auto e = restart(w)) {
      failure = WorkerBatchFailure{*e};
      return;
    }
    lane.sent = lane.offsets[lane.answered];
    lane.reader.reset();
  };
  auto on_crash = [&](std::size_t w, const std::string& error) {
    (void)restart(w);
    lanes[w].answered = lanes[w].tasks.size();  // the new worker owes nothing
    failure = WorkerBatchFailure{fmt::format("worker {} crashed: {}", w, error)};
  };

  for (std::size_t w = 0; w < n; ++w)
    if (lanes[w].owes() && !workers_[w]) on_send_failure(w, fmt::format("worker {}: not running", w));

  std::vector<pollfd> fds;
  std::vector<std::pair<std::size_t, bool>> owners;  // lane, is the input side
  std::uint8_t buf[65536];
  while (remaining > 0 && !failure) {
    fds.clear();
    owners.clear();
    for (std::size_t w = 0; w < n; ++w) {
      if (!lanes[w].owes()) continue;
      if (!workers_[w]) {
        failure = WorkerBatchFailure{fmt::format("worker {}: not running", w)};
        break;
      }
      if (lanes[w].sent < lanes[w].out.size()) {
        fds.push_back({workers_[w]->to_worker(), POLLOUT, 0});
        owners.emplace_back(w, true);
      }
      fds.push_back({workers_[w]->from_worker(), POLLIN, 0});
      owners.emplace_back(w, false);
    }
    if (failure) break;
    int ready = poll(fds.data(), nfds_t(fds.size()), POLL_SLICE_MS);
    if (ready < 0 && errno != EINTR) {
      failure = WorkerBatchFailure{fmt::format("worker poll: {}", os_error(errno))};
      break;
    }
    if (interrupted && interrupted()) {
      failure = WorkerBatchFailure{"interrupted", true};
      break;
    }
    if (ready <= 0) continue;
    for (std::size_t k = 0; k < fds.size() && !failure; ++k) {
      if (!fds[k].revents) continue;
      auto [w, input] = owners[k];
      WorkerLane& lane = lanes[w];
      if (!workers_[w] || !lane.owes()) continue;
      if (input) {
        while (lane.sent < lane.out.size()) {
          ssize_t wr = write_quietly(workers_[w]->to_worker(), lane.out.data() + lane.sent, lane.out.size() - lane.sent);
          if (wr > 0) {
            lane.sent += std::size_t(wr);
            continue;
          }
          if (wr < 0 && errno == EAGAIN) break;
          on_send_failure(w, fmt::format("worker send: {}", os_error(errno)));
          break;
        }
        continue;
      }
      // Replies: read what is there, pair each with its task in order.
      bool at_end = false;
      while (true) {
        ssize_t rd = ::read(workers_[w]->from_worker(), buf, sizeof buf);
        if (rd > 0) {
          lane.reader.feed(buf, std::size_t(rd));
          if (std::size_t(rd) < sizeof buf) break;
          continue;
        }
        if (rd == 0) at_end = true;
        else if (errno == EINTR) continue;
        else if (errno != EAGAIN) {
          on_crash(w, fmt::format("worker recv: {}", os_error(errno)));
          break;
        }
        break;
      }
      if (failure) break;
      while (lane.owes()) {
        auto reply = lane.reader.next();
        if (!reply) break;
        if (!*reply) {
          on_crash(w, reply->error());
          break;
        }
        std::size_t task = lane.tasks[lane.answered];
        if (auto* ok = std::get_if<WorkerOk>(&**reply)) {
          ++lane.answered;
          --remaining;
          if (!sink(task, std::move(ok->value))) {
            failure = WorkerBatchFailure{"stopped", true};
            break;
          }
        } else if (auto* err = std::get_if<WorkerErr>(&**reply)) {
          failure = WorkerBatchFailure{fmt::format("worker error: {}", err->message)};
          break;
        } else {
          failure = WorkerBatchFailure{"worker: unexpected Pong"};
          break;
        }
      }
      if (!failure && at_end && lane.owes())
        on_crash(w, lane.reader.at_end().value_or("worker: unexpected EOF"));
      // Bytes past the last reply a worker owed: its stream and the tasks
      // are out of step, and the replies taken may be paired wrongly.
      if (!failure && !lane.owes() && lane.reader.buffered() > 0)
        on_crash(w, fmt::format("worker recv: {} bytes after the last reply", lane.reader.buffered()));
    }
  }
  if (failure) {
    // Replies still on their way belong to this batch alone: the workers
    // that owe them stop, so no later batch reads them. Their slots are
    // refilled when next needed, which keeps a Ctrl-C prompt.
    for (std::size_t w = 0; w < n; ++w)
      if (lanes[w].owes() && workers_[w]) {
        workers_[w]->shutdown(true);
        workers_[w].reset();
      }
    return std::unexpected(std::move(*failure));
  }
  return {};
}

}  // namespace ombrel
