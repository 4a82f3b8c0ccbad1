#include "plugins/sys/snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/src/support/utf8.hpp"

extern char** environ;

namespace ombrel::sys {
namespace {

// The whole of a /proc file, which reports no size; empty when unreadable.
std::string read_proc_file(const char* path) {
  std::string out;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

std::vector<std::string> process_arguments() {
  std::vector<std::string> args;
  std::string all = read_proc_file("/proc/self/cmdline");
  // Each argument ends with a NUL; the last one may lack it when a process
  // rewrote its own arguments.
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(utf8_replacing_invalid(std::string_view(all).substr(start, end - start)));
    start = end + 1;
  }
  return args;
}

std::string executable_path() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (size_t(n) < buf.size()) {
      buf.resize(size_t(n));
      return utf8_replacing_invalid(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

SysSnapshot take_snapshot() {
  SysSnapshot s;
  s.argv = process_arguments();
  for (char** e = environ; e && *e; ++e) {
    // An entry without '=' names no variable; C's getenv never finds it.
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    s.environ.emplace_back(utf8_replacing_invalid(std::string_view(*e, size_t(eq - *e))),
                           utf8_replacing_invalid(eq + 1));
  }
  s.executable = executable_path();
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  s.cpu_count = n > 0 ? n : 1;
  return s;
}

}  // namespace ombrel::sys
