#pragma once
// What the process tells about itself, read once per module build and shared
// by both faces of the sys module, so they agree on every text.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ombrel::sys {

// The native side's language, in four lower-case letters.
inline constexpr const char* PROTOCOL = "cppl";
inline constexpr const char* VERSION = "0.1.1";
inline constexpr const char* PLATFORM = "linux";

struct SysSnapshot {
  std::vector<std::string> argv;
  // In the order the environment lists them, repeats included: each face
  // inserts them into its own insertion-ordered dict, where a repeated name
  // keeps its first place and takes the later value.
  std::vector<std::pair<std::string, std::string>> environ;
  std::string executable;
  int64_t cpu_count = 1;
};

// Every text is valid UTF-8: invalid sequences become U+FFFD.
SysSnapshot take_snapshot();

}  // namespace ombrel::sys
