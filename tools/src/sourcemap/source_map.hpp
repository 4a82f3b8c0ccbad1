#pragma once
// Byte offsets to 1-based lines and columns (columns count bytes), and
// numbered source snippets with a caret line, for error reports.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel {

// The widest line a clipped snippet shows whole, in bytes.
inline constexpr std::uint64_t kSnippetWidth = 240;

class SourceMap {
 public:
  SourceMap(std::string source, std::string filename = "<input>")
      : source_(std::move(source)), filename_(std::move(filename)) {}

  const std::string& source() const { return source_; }
  const std::string& filename() const { return filename_; }

  std::uint64_t line_count();
  std::pair<std::uint64_t, std::uint64_t> byte_to_line_col(std::uint64_t byte);
  std::optional<std::uint64_t> line_to_offset(std::uint64_t line);
  // Without its newline; invalid UTF-8 replaced; empty outside 1..line_count.
  std::string get_line(std::uint64_t line);
  std::string snippet(std::uint64_t start, std::uint64_t end, std::uint64_t context);
  // The same with every line cut to the window of at most `kSnippetWidth`
  // bytes around the caret, "..." standing for what is cut: what error
  // reports and the debugger show, however long the line.
  std::string clipped_snippet(std::uint64_t start, std::uint64_t end, std::uint64_t context);

 private:
  // Built on first use: an error map that is never shown costs only the copy.
  const std::vector<std::uint64_t>& starts();
  std::string_view raw_line(std::uint64_t line);
  std::string render(std::uint64_t start, std::uint64_t end, std::uint64_t context, bool clip);

  std::string source_;
  std::string filename_;
  std::optional<std::vector<std::uint64_t>> line_starts_;
};

// A file's name as a report shows it: relative to the working directory
// when it lies below it, else as given.
std::string shown_file_name(const std::string& name);

}  // namespace ombrel
