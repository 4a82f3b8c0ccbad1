/*
 * Reads a whole file into a validated string, and replaces a file's content by way of a temporary
 * one. Both functions report failure as a message in the std::expected. The writer first settles
 * the real target and its mode, then writes, syncs, closes and renames, in that order, so the
 * target's name moves to the new bytes only once they are complete.
 */
#include "core/src/support/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include "core/src/support/utf8.hpp"

namespace ombrel::files {

namespace {

std::string system_message(int err) { return std::strerror(err); }

std::string too_large() { return "file too large (more than " + std::to_string(MAX_TEXT_FILE_SIZE >> 20) + " MB)"; }

}  // namespace

std::expected<std::string, std::string> read_utf8(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(system_message(errno));
  // Callers build the message before this runs, because close may overwrite errno.
  auto fail = [&](std::string why) -> std::expected<std::string, std::string> {
    ::close(fd);
    return std::unexpected(std::move(why));
  };
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(system_message(errno));
  if (S_ISDIR(st.st_mode)) return fail(system_message(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // Checked before the reserve below, so an oversized file costs no allocation. A file of exactly
  // 16777216 bytes still passes.
  if (std::size_t(st.st_size) > MAX_TEXT_FILE_SIZE) return fail(too_large());
  std::string text;
  text.reserve(std::size_t(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_message(errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (text.size() + std::size_t(n) > MAX_TEXT_FILE_SIZE) return fail(too_large());
    text.append(buf, std::size_t(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::expected<void, std::string> replace_contents(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  std::filesystem::path target = path;
  struct stat st{};
  bool existed = ::lstat(path.c_str(), &st) == 0;
  if (existed && S_ISLNK(st.st_mode)) {
    // Replace what a link points at, never the link itself: a link to
    // nothing or a loop of links is refused rather than overwritten.
    target = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(ec.value() == ENOENT ? std::string("the link names no file") : ec.message());
    // st still describes the link; it is read again so that the type check and the mode below are
    // the target's.
    if (::lstat(target.c_str(), &st) != 0) return std::unexpected(system_message(errno));
  }
  if (existed && !S_ISREG(st.st_mode))
    return std::unexpected(S_ISDIR(st.st_mode) ? system_message(EISDIR) : std::string("not a regular file"));
  // A new file asks for 0666, which the umask narrows at open.
  mode_t mode = existed ? st.st_mode & 07777 : 0666;

  std::random_device rd;
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // The temporary name extends the target's own path, which keeps both in one directory: rename
    // cannot cross file systems.
    tmp = target;
    tmp += ".tmp" + std::to_string(::getpid()) + "." + std::to_string(rd());
    // O_EXCL refuses a taken name, and only that error leads to another random suffix. A
    // replacement starts as 0600, so text from a restricted file is not exposed before fchmod
    // restores the old mode.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, existed ? 0600 : mode);
    if (fd < 0 && errno != EEXIST) return std::unexpected(system_message(errno));
  }
  if (fd < 0) return std::unexpected(system_message(EEXIST));
  auto fail = [&](int e) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(system_message(e));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // A write may take fewer bytes than asked; the next one starts after those.
    done += std::size_t(n);
  }
  if (existed && ::fchmod(fd, mode) != 0) return fail(errno);
  // Synced before the rename, or a crash could leave the target's name on a file whose data never
  // reached the disk.
  if (::fsync(fd) != 0) return fail(errno);
  // The descriptor must not be closed twice, so this path unlinks by itself instead of calling
  // fail.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(system_message(e));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(system_message(e));
  }
  return {};
}

}  // namespace ombrel::files
