// A finding of the semantic analyzer, for the linter to show.
#pragma once

#include <cstdint>
#include <string>

namespace ombrel {

struct SemanticDiagnostic {
  std::string code;     // "I103": non-exhaustive match
  std::string message;
  std::uint64_t start_byte = 0;  // of the node found, start inclusive
  std::uint64_t end_byte = 0;
  std::uint8_t severity = 1;  // the linter's Warning

  bool operator==(const SemanticDiagnostic&) const = default;
};

}  // namespace ombrel
