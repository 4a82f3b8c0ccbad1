/*
 * Stores an internal error as a JSON file and limits how many such files the folder holds. write
 * drives the rest: it reads the clock once, asks enabled, builds the text with report_json, saves
 * it under a temporary name, renames it to the name from report_file_name and then calls rotate.
 * The one time text goes into both the document and the file name, and rotate relies on those
 * names sorting by time. Between calls nothing is remembered except the files themselves.
 */
#include "core/src/config/weird_report.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/src/config/directories.hpp"
#include "core/src/config/toml_edit.hpp"
#include "core/src/support/bool_word.hpp"
#include "core/src/support/text_file.hpp"
#include "core/src/support/unicode_case.hpp"
#include "core/src/support/utf8.hpp"

namespace ombrel::weird {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view LANGUAGE_VERSION = "0.1.1";

// The system part is fixed; if uname fails, the machine part stays x86_64. An ARM machine gives
// "linux-aarch64".
std::string platform() {
  utsname u{};
  std::string os = "linux", arch = "x86_64";
  if (::uname(&u) == 0) arch = u.machine;
  return os + "-" + arch;
}

// An absent field is left out, not written as null, so a frame with just a line becomes {"line":
// 7}.
Json frame_json(const Frame& f) {
  Json o = Json::object();
  if (f.function) o["function"] = *f.function;
  if (f.filename) o["filename"] = *f.filename;
  if (f.line) o["line"] = *f.line;
  return o;
}

// Three random bytes become six hex digits: 0a ff 01 gives "0aff01". If they can't be read, the
// low 24 bits of the clock's nanoseconds are used, padded to the same width.
std::string random_suffix() {
  unsigned char b[3];
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = ::read(fd, b, sizeof b);
    ::close(fd);
    if (n == 3) return fmt::format("{:02x}{:02x}{:02x}", b[0], b[1], b[2]);
  }
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return fmt::format("{:06x}", t.tv_sec < 0 ? 0u : std::uint32_t(t.tv_nsec) & 0xffffff);
}

// One write call may take just part of the text, so the loop resumes at done; an interrupted call
// is retried.
bool write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += std::size_t(n);
  }
  return true;
}

}  // namespace

std::string timestamp_text(timespec t) {
  if (t.tv_sec < 0) t = {0, 0};
  using namespace std::chrono;
  sys_seconds secs{seconds{t.tv_sec}};
  sys_days day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  // Nanoseconds are cut, not rounded, to microseconds: 1999 ns prints as .000001.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     t.tv_nsec / 1000);
}

std::string report_json(const Report& r, const std::string& timestamp) {
  Json doc = Json::object();
  doc["version"] = 1;
  doc["timestamp"] = timestamp;
  doc["ombrel_version"] = LANGUAGE_VERSION;
  // Unlike the other optional members, this one is written as null when absent.
  doc["python_version"] = r.python_version ? Json(*r.python_version) : Json(nullptr);
  doc["platform"] = platform();
  Json error = Json::object();
  error["message"] = r.message;
  if (r.cause) error["cause"] = *r.cause;
  if (!r.details.empty()) {
    Json details = Json::object();
    // The visit keeps the JSON type of each detail: Boolean, number or string. A repeated key
    // keeps its last value.
    for (const auto& [k, v] : r.details) std::visit([&](const auto& x) { details[k] = x; }, v);
    error["details"] = std::move(details);
  }
  doc["error"] = std::move(error);
  Json location = Json::object();
  if (r.filename) location["filename"] = *r.filename;
  if (r.line) location["line"] = *r.line;
  if (r.column) location["column"] = *r.column;
  if (r.context) location["context"] = *r.context;
  doc["location"] = std::move(location);
  if (!r.traceback.empty()) {
    Json frames = Json::array();
    for (const Frame& f : r.traceback) frames.push_back(frame_json(f));
    doc["traceback"] = std::move(frames);
  }
  if (r.python_traceback) doc["python_traceback"] = *r.python_traceback;
  // With the replace handler, invalid UTF-8 in a message becomes U+FFFD; the default handler would
  // throw here.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string report_file_name(const std::string& timestamp, const std::string& suffix) {
  std::string digits;
  // Takes the first 14 digits, date and time to the second, so "1970-01-02T03:04:05.000006+00:00"
  // yields "19700102_030405".
  for (char c : timestamp)
    if (c >= '0' && c <= '9' && digits.size() < 14) digits += c;
  if (digits.size() == 14) digits.insert(8, "_");
  return fmt::format("weird_{}_{}.json", digits, suffix);
}

bool enabled() {
  // A valid UTF-8 variable decides alone: a word that is not a Boolean means off, and the file is
  // not consulted.
  if (const char* v = std::getenv("OMBREL_WEIRD_LOG"); v && is_valid_utf8(v))
    return parse_bool_word(unicode::to_lower(v)).value_or(false);
  auto text = files::read_utf8(config::config_path());
  // An unreadable or unparsable file, or a missing or non-Boolean key, leaves reports on.
  if (!text) return true;
  auto doc = config::parse_toml(*text);
  if (!doc) return true;
  if (const toml::table* diag = doc->get_as<toml::table>("diagnostics"))
    if (const toml::value<bool>* b = diag->get_as<bool>("log_weird_errors")) return b->get();
  return true;
}

std::optional<std::filesystem::path> write(const Report& r, const std::filesystem::path& dir) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::string timestamp = timestamp_text(now);
  if (!enabled()) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::nullopt;
  std::string suffix = random_suffix();
  std::filesystem::path target = dir / report_file_name(timestamp, suffix);
  // Being in the same folder, the file can be renamed in one step, and rotate passes over its
  // prefix.
  std::filesystem::path tmp = dir / (".tmp_" + suffix);
  std::string body = report_json(r, timestamp);
  // Exclusive and without following links: whatever already stands at the
  // temporary name (a link planted there included) makes the report give up.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  // The data is flushed before the rename, so the final name does not appear ahead of its
  // contents.
  bool ok = write_all(fd, body) && ::fsync(fd) == 0;
  // close stands first so that it runs even after a failed write.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) return std::nullopt;
  rotate(dir);
  return target;
}

void rotate(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.starts_with("weird_") && it->path().extension() == ".json") names.push_back(std::move(name));
  }
  if (names.size() <= std::size_t(MAX_REPORTS)) return;
  // Names start with a fixed-width time, so name order is age order; within one second the suffix
  // decides.
  std::sort(names.begin(), names.end());
  // With 53 names and a limit of 50, indexes 0 to 2, the oldest, are removed. A failed removal is
  // ignored.
  for (std::size_t i = 0; i + MAX_REPORTS < names.size(); ++i) std::filesystem::remove(dir / names[i], ec);
}

}  // namespace ombrel::weird
