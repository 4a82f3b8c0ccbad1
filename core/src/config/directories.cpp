/*
 * Works out per-user paths from the environment. user_dir prefers the XDG variable of the
 * requested kind and otherwise builds on home_dir, which tries HOME, then the user database, then
 * the current directory. config_path lets OMBREL_CONFIG override the result. Nothing is cached, so
 * each call reads the environment again.
 */
#include "core/src/config/directories.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>


#include "core/src/support/utf8.hpp"

namespace ombrel::config {

namespace {

// A variable counts only when set to non-empty UTF-8 text: an empty value
// would make the directory relative to wherever the user stands.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::filesystem::path home_dir(bool raw_home_ok) {
  if (auto h = env_text("HOME")) return *h;
  if (raw_home_ok)
    if (const char* raw = std::getenv("HOME"); raw && *raw) return raw;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? std::size_t(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A zero return with found still null means there is no entry for the user. pw_dir points into
  // buf, so the returned path copies it.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return found->pw_dir;
  return ".";
}

}  // namespace

std::filesystem::path user_dir(UserDir which) {
  struct Rule {
    const char* variable;
    std::initializer_list<const char*> under_home;
  };
  // Indexed by UserDir, so the rows must keep the enum's order.
  static const Rule rules[] = {
      {"XDG_CONFIG_HOME", {".config"}},
      {"XDG_STATE_HOME", {".local", "state"}},
      {"XDG_CACHE_HOME", {".cache"}},
      {"XDG_DATA_HOME", {".local", "share"}},
  };
  const Rule& r = rules[int(which)];
  if (auto v = env_text(r.variable)) return std::filesystem::path(*v) / "ombrel";
  // Only the cache directory accepts a HOME that is not valid UTF-8.
  std::filesystem::path p = home_dir(which == UserDir::Cache);
  for (const char* part : r.under_home) p /= part;
  return p / "ombrel";
}

std::filesystem::path config_path() {
  if (const char* v = std::getenv("OMBREL_CONFIG"); v && is_valid_utf8(v)) return v;
  return user_dir(UserDir::Config) / "ombrel.toml";
}

}  // namespace ombrel::config
