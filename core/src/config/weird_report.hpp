#pragma once
// Internal-error ("weird") reports: one JSON file per report in the state
// directory's `weird` folder, the 50 newest kept. Writing never fails
// loudly: a report must not disturb the program that hit the error.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ombrel::weird {

using Detail = std::variant<bool, std::int64_t, std::string>;

struct Frame {
  std::optional<std::string> function;
  std::optional<std::string> filename;
  std::optional<std::uint32_t> line;
};

struct Report {
  std::string message;
  std::optional<std::string> cause;
  std::vector<std::pair<std::string, Detail>> details;
  std::optional<std::string> filename;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> column;
  std::optional<std::string> context;
  std::vector<Frame> traceback;
  std::optional<std::string> python_traceback;
  std::optional<std::string> python_version;
};

inline constexpr int MAX_REPORTS = 50;

// "YYYY-MM-DDTHH:MM:SS.ffffff+00:00"; a time before the epoch counts as the epoch.
std::string timestamp_text(timespec t);
// The report object as pretty JSON (two-space indentation, members in order).
std::string report_json(const Report& r, const std::string& timestamp);
// "weird_YYYYMMDD_HHMMSS_<suffix>.json".
std::string report_file_name(const std::string& timestamp, const std::string& suffix);

// The switch: OMBREL_WEIRD_LOG when set, else `diagnostics.log_weird_errors`
// of the configuration file, else on.
bool enabled();

// Writes the report into `dir` (normally the state directory's `weird`) and
// rotates; every failure is silent. Returns the file written, if any.
std::optional<std::filesystem::path> write(const Report& r, const std::filesystem::path& dir);
void rotate(const std::filesystem::path& dir);

}  // namespace ombrel::weird
