/*
 * Checks how a report is named, written as JSON and cleared away when too many pile up. The
 * timestamp text feeds both the JSON and the file name, so its form is fixed first. Rotation is
 * run on real files in a temporary directory, which is removed at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <unistd.h>

#include <fstream>

#include "core/src/config/weird_report.hpp"

namespace ombrel::weird {
namespace {

TEST(WeirdReport, TimestampAndFileName) {
  EXPECT_EQ(timestamp_text({0, 0}), "1970-01-01T00:00:00.000000+00:00");
  EXPECT_EQ(timestamp_text({-5, 7}), "1970-01-01T00:00:00.000000+00:00");
  // 2026-12-13 21:42:47.123456789 UTC
  std::string t = timestamp_text({1797198167, 123456789});
  // The nanoseconds are cut to microseconds, not rounded: 123456789 gives .123456.
  EXPECT_EQ(t, "2026-12-13T21:42:47.123456+00:00");
  EXPECT_EQ(report_file_name(t, "a3f09c"), "weird_20261213_214247_a3f09c.json");
  EXPECT_EQ(timestamp_text({951782400, 0}), "2000-02-29T00:00:00.000000+00:00");
}

TEST(WeirdReport, MembersInOrder) {
  Report r;
  r.message = "boom";
  std::string only = report_json(r, "T");
  EXPECT_TRUE(only.starts_with(R"({
  "version": 1,
  "timestamp": "T",
  "ombrel_version": "0.1.1",
  "python_version": null,
  "platform": "linux-)")) << only;
  EXPECT_TRUE(only.ends_with(R"(",
  "error": {
    "message": "boom"
  },
  "location": {}
})")) << only;
  r.details = {{"flag", true}, {"n", std::int64_t{-3}}, {"s", std::string("x\x01")}};
  r.line = 3;
  r.context = "ctx";
  // Unset members of a frame are left out instead of written as null, so the second, empty frame
  // becomes {}.
  r.traceback = {{std::string("f"), std::nullopt, 3}, {}};
  std::string j = report_json(r, "T");
  EXPECT_NE(j.find(R"("details": {
      "flag": true,
      "n": -3,
      "s": "x\u0001"
    })"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("location": {
    "line": 3,
    "context": "ctx"
  })"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("traceback": [
    {
      "function": "f",
      "line": 3
    },
    {}
  ])"), std::string::npos) << j;
}

TEST(WeirdReport, RotationKeepsTheNewestFifty) {
  // The process id keeps test runs that overlap from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() / ("weird_rot_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The zero-padded counter makes name order equal creation order. With 52 reports and 50 kept,
  // exactly 000000 and 000001 must go.
  for (int i = 0; i < 52; ++i) std::ofstream(dir / fmt::format("weird_2026010{}_{:06}_aaaaaa.json", 1, i)) << "{}";
  // Files without the report prefix are neither counted nor deleted.
  std::ofstream(dir / "other.txt") << "x";
  std::ofstream(dir / ".tmp_abcdef") << "x";
  rotate(dir);
  int reports = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) reports += e.path().filename().string().starts_with("weird_");
  EXPECT_EQ(reports, 50);
  EXPECT_FALSE(std::filesystem::exists(dir / "weird_20260101_000000_aaaaaa.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "weird_20260101_000001_aaaaaa.json"));
  EXPECT_TRUE(std::filesystem::exists(dir / "weird_20260101_000002_aaaaaa.json"));
  EXPECT_TRUE(std::filesystem::exists(dir / "other.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir / ".tmp_abcdef"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ombrel::weird
