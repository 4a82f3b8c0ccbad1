#pragma once
// Whole-file reads and replacing writes for small text files (settings).
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ombrel::files {

// The file's bytes as UTF-8 text, or the reason it could not be read (the
// system's message, or a note that the bytes are not UTF-8).
std::expected<std::string, std::string> read_utf8(const std::filesystem::path& path);

// Replaces the file's content through a new file beside it and a rename, so
// that a crash or a full disk leaves either the old or the new text. A link
// is followed and the file's permissions are kept. The error is the
// system's message.
std::expected<void, std::string> replace_contents(const std::filesystem::path& path, std::string_view text);

}  // namespace ombrel::files
