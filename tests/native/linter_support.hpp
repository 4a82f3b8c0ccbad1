#pragma once
// Programs the linter's tests read.

#include <fstream>
#include <string>
#include <vector>

namespace ombrel {

// The programs of the lowering's golden cases: "=== name", source lines,
// "--- expect", expected lines.
inline std::vector<std::string> golden_programs(const char* path) {
  std::ifstream in(path);
  std::vector<std::string> programs;
  std::string line;
  bool in_source = false;
  while (std::getline(in, line)) {
    if (line.starts_with("=== ")) {
      programs.emplace_back();
      in_source = true;
    } else if (line == "--- expect") {
      in_source = false;
    } else if (in_source) {
      programs.back() += line + "\n";
    }
  }
  return programs;
}

inline constexpr const char* kGoldenProgramFiles[] = {OMBREL_SOURCE_DIR "/tests/native/golden/lower_cases.txt",
                                                      OMBREL_SOURCE_DIR "/tests/native/golden/lower_forms.txt"};

}  // namespace ombrel
