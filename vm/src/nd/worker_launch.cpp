#include "vm/src/nd/worker_launch.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

extern char** environ;

namespace ombrel {

namespace {

// A descriptor above the standard three, close-on-exec: a pipe end that
// came out as 0, 1 or 2 (the parent had closed its own) would be overwritten
// when the child's standard input and output are put in place.
int above_standard(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool make_pipe(int ends[2]) {
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  ends[0] = above_standard(ends[0]);
  ends[1] = above_standard(ends[1]);
  if (ends[0] >= 0 && ends[1] >= 0) return true;
  if (ends[0] >= 0) ::close(ends[0]);
  if (ends[1] >= 0) ::close(ends[1]);
  return false;
}

// Like execvp's search: a name without a slash is looked for along PATH.
std::optional<std::string> resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = dir.empty() ? program : fmt::format("{}/{}", dir, program);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// The child's side, between vfork and exec: system calls only, on the
// parent's memory. `error` receives the reason when exec fails.
[[noreturn]] void become_child(const char* path, char* const* argv, char* const* envp, int in, int out, pid_t parent,
                               volatile int* error) {
  // Handlers are the parent's code: back to the defaults before any signal
  // can come through. Ctrl-C is the parent's; a broken pipe ends the child.
  struct sigaction sa;
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP || sigaction(s, nullptr, &sa) != 0) continue;
    bool set = s == SIGINT || s == SIGPIPE || (sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN);
    if (!set) continue;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = s == SIGINT ? SIG_IGN : SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(s, &sa, nullptr);
  }
  // Killed when the starting thread ends; a parent that ended already (the
  // child now has another) never gets to see the child.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
    *error = ESRCH;
    _exit(127);
  }
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0) {
    *error = errno;
    _exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(path, argv, envp);
  *error = errno;
  _exit(127);
}

struct SpawnRequest {
  std::string path;
  const char* arg;
  const std::vector<std::string>* env;
  int in_read, out_write;
  // Out:
  pid_t pid = -1;
  int error = 0;
};

void spawn(SpawnRequest& r) {
  std::vector<char*> envp;
  envp.reserve(r.env->size() + 1);
  for (const std::string& e : *r.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {r.path.data(), const_cast<char*>(r.arg), nullptr};
  // No handler of this process may run in the child while it shares this
  // memory: every signal waits until the child has gone its way.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  volatile int error = 0;
  const pid_t parent = getpid();
  pid_t pid = vfork();
  if (pid == 0) become_child(r.path.c_str(), argv, envp.data(), r.in_read, r.out_write, parent, &error);
  int vfork_error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    r.error = vfork_error;
    return;
  }
  if (error != 0) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.error = error;
    return;
  }
  r.pid = pid;
}

// The thread that starts every child, kept until the process ends. Made
// again in a child process of a fork, where it does not exist.
class Launcher {
 public:
  static Launcher& instance() {
    static std::mutex made;
    static Launcher* current = nullptr;
    static pid_t owner = 0;
    std::lock_guard lock(made);
    if (!current || owner != getpid()) {
      // One left from before a fork is abandoned as it is: its thread and
      // its lock's holder are gone.
      current = new Launcher;
      owner = getpid();
    }
    return *current;
  }

  // Runs `job` on the thread and waits for it; on this thread when no
  // thread could be made.
  void run(const std::function<void()>& job) {
    if (!started()) return job();
    bool done = false;
    std::unique_lock lock(m_);
    jobs_.push_back({&job, &done});
    wake_.notify_one();
    finished_.wait(lock, [&] { return done; });
  }

 private:
  struct Job {
    const std::function<void()>* job;
    bool* done;
  };

  bool started() {
    std::call_once(start_, [this] {
      // Every signal stays blocked on the thread: none of the process's
      // handlers runs there, and a child started there inherits nothing.
      sigset_t all, old;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, &old);
      try {
        std::thread([this] { loop(); }).detach();
        running_ = true;
      } catch (const std::system_error&) {
      }
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    });
    return running_;
  }

  void loop() {
    std::unique_lock lock(m_);
    while (true) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      while (!jobs_.empty()) {
        Job j = jobs_.front();
        jobs_.pop_front();
        lock.unlock();
        (*j.job)();
        lock.lock();
        *j.done = true;
        finished_.notify_all();
      }
    }
  }

  std::once_flag start_;
  bool running_ = false;
  std::mutex m_;
  std::condition_variable wake_, finished_;
  std::deque<Job> jobs_;
};

}  // namespace

std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& o : overrides) replaced = replaced || name_of(o) == name_of(entry);
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

std::expected<LaunchedChild, std::string> launch_child(const std::string& program, const char* arg,
                                                       const std::vector<std::string>& env, int input_pipe_bytes) {
  auto failed = [](int err) { return std::unexpected(fmt::format("failed to spawn worker: {}", std::strerror(err))); };
  std::optional<std::string> path = resolve(program);
  if (!path) return failed(ENOENT);
  int in[2], out[2];
  if (!make_pipe(in)) return std::unexpected(std::string("worker: no stdin"));
  if (!make_pipe(out)) {
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(std::string("worker: no stdout"));
  }
  if (input_pipe_bytes > 0) (void)fcntl(in[1], F_SETPIPE_SZ, input_pipe_bytes);
  SpawnRequest request{std::move(*path), arg, &env, in[0], out[1]};
  Launcher::instance().run([&] { spawn(request); });
  ::close(in[0]);
  ::close(out[1]);
  auto nonblocking = [](int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  };
  if (request.pid > 0 && (!nonblocking(in[1]) || !nonblocking(out[0]))) {
    request.error = errno;
    kill(request.pid, SIGKILL);
    int status;
    while (waitpid(request.pid, &status, 0) < 0 && errno == EINTR) {
    }
    request.pid = -1;
  }
  if (request.pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return failed(request.error);
  }
  return LaunchedChild{request.pid, in[1], out[0]};
}

}  // namespace ombrel
