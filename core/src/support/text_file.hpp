#pragma once
// Whole-file reads and replacing writes for small text files (settings).
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ombrel::files {

// Settings files are small; anything larger is refused unread.
inline constexpr std::size_t MAX_TEXT_FILE_SIZE = std::size_t{16} << 20;

// The file's bytes as UTF-8 text, or the reason it could not be read (the
// system's message, or a note that the bytes are not UTF-8). Only a regular
// file up to MAX_TEXT_FILE_SIZE is read: a FIFO, a device or a directory is
// refused at once rather than blocking or reading without end.
std::expected<std::string, std::string> read_utf8(const std::filesystem::path& path);

// Replaces the file's content through a new file beside it and a rename, so
// that a crash or a full disk leaves either the old or the new text. A link
// is followed to the regular file it names and that file is replaced, never
// the link; a link to nothing, a loop of links or a target that is not a
// regular file is an error. The file's permissions are kept. The error is
// the system's message.
std::expected<void, std::string> replace_contents(const std::filesystem::path& path, std::string_view text);

}  // namespace ombrel::files
