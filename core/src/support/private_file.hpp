#pragma once
// Files that the user's own caches keep: folders made 0700, files written
// 0600 through an exclusive temporary name and a rename, and reads that
// refuse what is not a plain file of this user's. A cache holds code that
// runs (machine code) or objects that are rebuilt (pickles), so a file that
// someone else could have put or changed there is worth nothing and is
// passed over as if it were not there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace ombrel::files {

// Creates the folder and any missing parents with mode 0700; a folder that
// exists already is left as it is. False when it cannot be made.
inline bool make_private_dir(const std::filesystem::path& dir);

// A folder is trusted when it is a folder (not a link to one), owned by the
// effective user and writable by no one else.
inline bool trusted_dir(const std::filesystem::path& dir);

// Writes the bytes to `final_path` through a new file beside it, opened with
// O_CREAT | O_EXCL | O_NOFOLLOW and mode 0600, then renamed over the final
// name: a link or a FIFO planted anywhere on the way is refused, never
// followed or opened. The folder is made (0700) when missing. False on any
// failure, with nothing left behind.
inline bool write_private(const std::filesystem::path& dir, const std::filesystem::path& final_path,
                   std::span<const std::uint8_t> bytes);

// Why a private read gave nothing.
enum class PrivateMiss : std::uint8_t {
  Absent,     // no file there
  Untrusted,  // a link, not a regular file, not the user's or writable by others, or in such a folder
  TooLarge,   // larger than the cap
  Failed,     // a read error
};

// The whole file, when it is a regular file (not a link) owned by the
// effective user, writable by no one else, in a trusted folder, and at most
// `max_bytes` long. Opened without blocking (a FIFO or a device is refused
// at once) and never read past the cap.
struct PrivateRead {
  std::optional<std::vector<std::uint8_t>> bytes;
  PrivateMiss miss = PrivateMiss::Absent;
};
inline PrivateRead read_private(const std::filesystem::path& path, std::size_t max_bytes);

// A fresh name beside `path` that no other writer, in this process or
// another, is given.
inline std::filesystem::path unique_temporary(const std::filesystem::path& path, std::string_view suffix);

namespace fs = std::filesystem;

namespace detail {

inline bool owned_and_private(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace detail

inline bool make_private_dir(const fs::path& dir) {
  if (dir.empty()) return false;
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  if (errno != ENOENT) return false;
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && !make_private_dir(parent)) return false;
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

inline bool trusted_dir(const fs::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && detail::owned_and_private(st);
}

inline fs::path unique_temporary(const fs::path& path, std::string_view suffix) {
  static std::atomic<std::uint64_t> counter{0};
  static const std::uint64_t salt = std::random_device{}();
  return fs::path(path.native() + fmt::format(".{}.{:x}.{}{}", ::getpid(), salt, counter.fetch_add(1), suffix));
}

inline bool write_private(const fs::path& dir, const fs::path& final_path, std::span<const std::uint8_t> bytes) {
  if (!make_private_dir(dir)) return false;
  const fs::path tmp = unique_temporary(final_path, ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += n;
    left -= std::size_t(n);
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), final_path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

inline PrivateRead read_private(const fs::path& path, std::size_t max_bytes) {
  PrivateRead out;
  const fs::path parent = path.parent_path();
  if (!trusted_dir(parent.empty() ? fs::path(".") : parent)) {
    out.miss = PrivateMiss::Untrusted;
    return out;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    out.miss = errno == ENOENT ? PrivateMiss::Absent : errno == ELOOP ? PrivateMiss::Untrusted : PrivateMiss::Failed;
    return out;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    out.miss = PrivateMiss::Failed;
    return out;
  }
  if (!S_ISREG(st.st_mode) || !detail::owned_and_private(st)) {
    ::close(fd);
    out.miss = PrivateMiss::Untrusted;
    return out;
  }
  if (st.st_size < 0 || std::uint64_t(st.st_size) > max_bytes) {
    ::close(fd);
    out.miss = PrivateMiss::TooLarge;
    return out;
  }
  std::vector<std::uint8_t> bytes(std::size_t(st.st_size));
  std::size_t got = 0;
  for (;;) {
    // One byte of room past the expected end shows a file that grew.
    if (got == bytes.size()) {
      if (bytes.size() >= max_bytes) {
        std::uint8_t extra;
        ssize_t n;
        do n = ::read(fd, &extra, 1);
        while (n < 0 && errno == EINTR);
        if (n == 0) break;
        ::close(fd);
        out.miss = n < 0 ? PrivateMiss::Failed : PrivateMiss::TooLarge;
        return out;
      }
      bytes.resize(std::min(max_bytes, bytes.size() + 65536));
    }
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      out.miss = PrivateMiss::Failed;
      return out;
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  ::close(fd);
  bytes.resize(got);
  out.bytes = std::move(bytes);
  return out;
}

}  // namespace ombrel::files
