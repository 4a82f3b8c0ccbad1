/*
 * Checks the text of an import and finds the file or package directory it stands for.
 * parse_import_spec refuses file paths and file extensions and returns accepted text with its
 * leading dots, which resolve_relative_import counts to climb from the importing file's directory;
 * resolve_module instead walks the list made by module_search_path. Both lookups share package_in
 * and find_in and try packages before files. Nothing is cached, so each lookup sees the file
 * system and OMBREL_PATH as they are at that moment.
 */
#include "core/src/loader/module_resolution.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <set>

#include "core/src/support/utf8.hpp"

namespace ombrel {

namespace fs = std::filesystem;

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Path text with a NUL byte names nothing the system can look at.
bool stat_path(const fs::path& p, struct stat& st) {
  // stat reads only up to the first NUL, so without this test it would answer for a shorter path
  // than the one given.
  const std::string& s = p.native();
  if (s.find('\0') != std::string::npos) return false;
  return ::stat(s.c_str(), &st) == 0;
}

bool is_dir(const fs::path& p) {
  struct stat st;
  return stat_path(p, st) && S_ISDIR(st.st_mode);
}

bool is_file(const fs::path& p) {
  struct stat st;
  return stat_path(p, st) && S_ISREG(st.st_mode);
}

// The stem a refused file path suggests as a bare name: the last plain
// component without its extension, or the whole text when there is none.
std::string suggested_stem(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/') {
      std::string_view part = text.substr(start, i - start);
      // A "." is kept only as the first component, so "./" yields "." and falls back to the whole
      // text below, while "./lib/foo.omb" ends in "foo.omb" and suggests "foo".
      if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(part);
      start = i + 1;
    }
  }
  if (parts.empty()) return std::string(text);
  std::string_view last = parts.back();
  if (last == ".." || last == ".") return std::string(text);
  std::size_t dot = last.rfind('.');
  // A dot at position 0 starts a hidden file's name, not an extension; cutting there would leave
  // an empty suggestion.
  if (dot == std::string_view::npos || dot == 0) return std::string(last);
  return std::string(last.substr(0, dot));
}

std::string file_path_error(std::string_view spec) {
  return fmt::format("file paths in import() are no longer supported: '{}'\n  use a bare name instead: import(\"{}\")",
                     spec, suggested_stem(spec));
}

bool is_file_path_form(std::string_view s) {
  if (s.starts_with("/") || s.starts_with("\\") || s.starts_with("./") || s.starts_with("../")) return true;
  return s.find_first_of("/\\") != std::string_view::npos;
}

// Every dot becomes a slash, so "a.b" gives "a/b" and no ".." component survives: "x/../y" turns
// into "x////y", which cannot climb out of the base directory.
std::string dotted_to_path(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == '.') c = '/';
  return out;
}

// Canonical paths make two spellings of one directory, or a link to it, count as one, and the
// first occurrence keeps its place in the order. A directory that realpath cannot resolve is kept
// as given; a path that fails both tests is dropped silently.
void add_search_dir(std::vector<fs::path>& list, std::set<std::string>& present, const fs::path& dir) {
  fs::path chosen;
  if (auto real = real_path(dir))
    chosen = std::move(*real);
  else if (is_dir(dir))
    chosen = dir;
  else
    return;
  if (present.insert(chosen.native()).second) list.push_back(std::move(chosen));
}

// Step shared by both lookups: the candidate extensions in order, then the
// compiled-extension file names with each prefix.
std::optional<ResolvedModule> find_in(const fs::path& base, const std::string& rel,
                                      std::optional<std::string_view> protocol, std::string_view ext_suffix) {
  // The order decides ties: with no protocol, foo.omb wins over foo.py, and both win over a
  // compiled extension beside them.
  for (auto [ext, kind] : candidate_extensions(protocol)) {
    fs::path candidate = base / (rel + std::string(ext));
    if (is_file(candidate)) return ResolvedModule{std::move(candidate), kind};
  }
  // An absent protocol also compares unequal to "omb", so compiled names are tried then too. An
  // empty suffix turns this step off. For "foo" and the suffix ".so" the order is foo.so,
  // libfoo.so, libombrel_foo.so.
  if (protocol != "omb" && !ext_suffix.empty()) {
    for (std::string_view prefix : {"", "lib", "libombrel_"}) {
      fs::path candidate = base / (std::string(prefix) + rel + std::string(ext_suffix));
      if (is_file(candidate)) return ResolvedModule{std::move(candidate), ModuleKind::Extension};
    }
  }
  return std::nullopt;
}

std::optional<ResolvedModule> package_in(const fs::path& base, std::string_view name) {
  // Packages sit directly under a base directory, so a dotted name can only be a file.
  if (name.find('.') != std::string_view::npos) return std::nullopt;
  fs::path dir = base / std::string(name);
  // A directory without lib.toml is no package; the callers then go on to look for files of that
  // name.
  if (is_dir(dir) && is_file(dir / "lib.toml")) return ResolvedModule{std::move(dir), ModuleKind::Package};
  return std::nullopt;
}

}  // namespace

std::string path_text(const fs::path& p) {
  const std::string& s = p.native();
  if (is_valid_utf8(s)) return s;
  // Decode by hand, one replacement character per maximal invalid run
  // start, the way lossy decoders of the platform do.
  std::string out;
  std::size_t i = 0;
  auto cont = [&](std::size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length: 0xC3 is 110xxxxx, hence 2. A stray
    // continuation byte gives 0 and counts as invalid.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = cont(i + k);
    // The bit patterns alone are not enough: C0 80 has the shape of a two-byte sequence but is not
    // valid UTF-8, so the full check has the last word.
    if (ok && len > 1) ok = is_valid_utf8(std::string_view(s).substr(i, len));
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skip only the byte that failed, so readable text right after it is kept: 41 FF 42 becomes
      // "A", U+FFFD, "B".
      i += 1;
    }
  }
  return out;
}

std::optional<fs::path> real_path(const fs::path& p) {
  const std::string& s = p.native();
  if (s.find('\0') != std::string::npos) return std::nullopt;
  // With a null buffer realpath allocates the result, which must be released with free after the
  // path has copied it.
  char* r = ::realpath(s.c_str(), nullptr);
  if (!r) return std::nullopt;
  fs::path out(r);
  std::free(r);
  return out;
}

// Works on the text alone, so the path need not exist: "/a/b/" gives "/a", "/a" gives "/", and a
// single name such as "a" gives an empty path, which is a value and differs from none.
std::optional<fs::path> lexical_parent(const fs::path& p) {
  std::string s = p.native();
  auto trim = [](std::string& t) {
    while (t.size() > 1 && t.back() == '/') t.pop_back();
  };
  trim(s);
  if (s.empty() || s == "/") return std::nullopt;
  std::size_t slash = s.rfind('/');
  if (slash == std::string::npos) return fs::path();
  if (slash == 0) return fs::path("/");
  std::string parent = s.substr(0, slash);
  // Doubled slashes leave one behind after the cut: "a//b" is first cut to "a/" and trimmed here
  // to "a".
  trim(parent);
  return fs::path(parent);
}

// Whole components are compared, so "/ab" is not inside "/a", and a root counts as inside itself.
// Links and ".." are not resolved here; the result is about the paths as written.
bool path_within(const fs::path& inner, const fs::path& root) {
  auto i = inner.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++i) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (i == inner.end() || *i != *r) return false;
  }
  return true;
}

std::expected<std::string, std::string> parse_import_spec(std::string_view spec) {
  if (spec.empty()) return std::unexpected(std::string("import: empty module spec"));
  // One or more dots followed by a name is a relative import, but "./" and "../" start file paths
  // and must fall through to the refusal below. "..util" is accepted, ".." alone is an error for
  // want of a name.
  if (spec.starts_with(".") && !spec.starts_with("./") && !spec.starts_with("../")) {
    auto [dots, name] = strip_leading_dots(spec);
    if (name.empty())
      return std::unexpected(fmt::format(
          "invalid relative import: '{}'\n  relative imports require a module name after the dots", spec));
    // A name after the dots that is itself an absolute path would replace the
    // importing file's directory when joined: a file path in disguise.
    if (is_separator(name.front())) return std::unexpected(file_path_error(spec));
    // The dots stay in the result because resolve_relative_import needs their number. A separator
    // further on, as in ".a/b", passes here and is refused by relative_path_error.
    return std::string(spec);
  }
  if (is_file_path_form(spec)) return std::unexpected(file_path_error(spec));
  // Separators and leading dots are dealt with by now, so the text after the last dot is an
  // extension or a final module part. "a.b" passes because ".b" is not listed; "foo.so" is refused
  // with the stem "foo" and protocol "py".
  if (std::size_t dot = spec.rfind('.'); dot != std::string_view::npos) {
    std::string_view ext = spec.substr(dot);
    static constexpr std::array<std::string_view, 7> refused = {".py", ".so", ".omb", ".pyc", ".pyo", ".pyd", ".dll"};
    for (std::string_view r : refused) {
      if (ext != r) continue;
      std::string_view stem = spec.substr(0, dot);
      std::string_view protocol = ext == ".omb" ? "omb" : "py";
      return std::unexpected(fmt::format(
          "file extensions in import() are no longer supported: '{}'\n  use: import(\"{}\", protocol=\"{}\") or "
          "import(\"{}\")",
          spec, stem, protocol, stem));
    }
  }
  return std::string(spec);
}

// The returned name is a view into the argument and lives only as long as that text. "..pkg.mod"
// gives 2 and "pkg.mod"; text made of dots alone gives an empty name.
std::pair<std::size_t, std::string_view> strip_leading_dots(std::string_view spec) {
  std::size_t n = 0;
  while (n < spec.size() && spec[n] == '.') ++n;
  return {n, spec.substr(n)};
}

// Builds two readings of the name: flat splits at every separator and ignores "..", stepped lets
// ".." remove the part before it. "x/../sub/evil" gives "x.sub.evil" and "sub.evil", while a plain
// "a.b" gives nothing, since both readings equal the name.
std::vector<std::string> module_names_of(std::string_view name) {
  auto join = [](const std::vector<std::string_view>& parts) {
    std::string out;
    for (std::string_view p : parts) {
      if (!out.empty()) out += '.';
      out.append(p);
    }
    return out;
  };
  auto split = [](std::string_view text, std::string_view seps) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= text.size()) {
      // find_first_of returns npos when no separator is left; the minimum turns that into the end
      // of the text, so the last part is taken and the loop ends.
      std::size_t end = std::min(text.find_first_of(seps, i), text.size());
      parts.push_back(text.substr(i, end - i));
      i = end + 1;
    }
    return parts;
  };
  std::vector<std::string_view> flat, stepped;
  for (std::string_view p : split(name, "./\\"))
    if (!p.empty()) flat.push_back(p);
  for (std::string_view segment : split(name, "/\\")) {
    // ".." has to be recognised before the segment is split at dots, which would turn it into
    // empty parts and lose the step back. A ".." with nothing before it is ignored.
    if (segment == "..") {
      if (!stepped.empty()) stepped.pop_back();
      continue;
    }
    for (std::string_view p : split(segment, "."))
      if (!p.empty()) stepped.push_back(p);
  }
  std::vector<std::string> out;
  for (std::string candidate : {join(flat), join(stepped)})
    if (candidate != name && std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(candidate);
  return out;
}

std::optional<std::string> relative_path_error(std::string_view spec) {
  if (strip_leading_dots(spec).second.find_first_of("/\\") == std::string_view::npos) return std::nullopt;
  return file_path_error(spec);
}

std::vector<std::pair<std::string_view, ModuleKind>> candidate_extensions(std::optional<std::string_view> protocol) {
  if (!protocol) return {{".omb", ModuleKind::Source}, {".py", ModuleKind::PythonFile}};
  if (*protocol == "omb") return {{".omb", ModuleKind::Source}};
  if (*protocol == "py") return {{".py", ModuleKind::PythonFile}};
  // An unknown protocol is no error here: the list is empty, and find_in is left with the
  // compiled-extension names.
  return {};
}

// Only the exact names match, so "io.x" gets none. The views point at string literals and stay
// valid for the whole run.
std::optional<BuiltinPlugin> builtin_plugin_name(std::string_view name) {
  if (name == "io") return BuiltinPlugin{"ombrel_io", false};
  if (name == "sys") return BuiltinPlugin{"ombrel_sys", true};
  return std::nullopt;
}

std::vector<fs::path> module_search_path(const std::optional<fs::path>& first, const std::optional<fs::path>& second) {
  std::vector<fs::path> list;
  std::set<std::string> present;
  if (first) add_search_dir(list, present, *first);
  if (second) {
    add_search_dir(list, present, *second);
  } else {
    // The working directory stands in only when second is absent. If it cannot be read it is left
    // out, without an exception.
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) add_search_dir(list, present, cwd);
  }
  // A value that is not valid UTF-8 is ignored as a whole, not piece by piece.
  if (const char* env = std::getenv("OMBREL_PATH"); env && is_valid_utf8(env)) {
    std::string_view rest(env);
    while (true) {
      std::size_t colon = rest.find(':');
      std::string_view piece = rest.substr(0, colon);
      // Empty pieces, as in "a::b", are skipped and do not mean the working directory. The
      // directory test is needed because add_search_dir accepts whatever realpath resolves,
      // regular files included.
      if (!piece.empty() && is_dir(fs::path(std::string(piece)))) add_search_dir(list, present, std::string(piece));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return list;
}

std::expected<ResolvedModule, std::string> resolve_relative_import(std::string_view spec, const fs::path& caller_dir,
                                                                   std::optional<std::string_view> protocol,
                                                                   std::string_view ext_suffix) {
  auto [dots, name] = strip_leading_dots(spec);
  fs::path base = caller_dir;
  // The first dot means the importing file's own directory, so counting starts at 1: "...util"
  // from /p/a/b looks in /p. Where there is no parent the base stays put, so surplus dots stop at
  // the root.
  for (std::size_t i = 1; i < dots; ++i)
    if (auto parent = lexical_parent(base)) base = std::move(*parent);
  // Never join an absolute name: it would replace the base directory.
  if (name.empty() || is_separator(name.front()))
    return std::unexpected(fmt::format("relative import '{}' not found\n  looked in: {}", spec, path_text(base)));
  std::string rel = dotted_to_path(name);
  if (auto pkg = package_in(base, name)) return std::move(*pkg);
  if (auto found = find_in(base, rel, protocol, ext_suffix)) return std::move(*found);
  // The message names the directory reached after climbing, not the importing file's, so the
  // reader sees where the dots led.
  return std::unexpected(fmt::format("relative import '{}' not found\n  looked in: {}", spec, path_text(base)));
}

// The name must not begin with a separator, because joining an absolute path would discard the
// search directory; parse_import_spec refuses such names.
std::optional<ResolvedModule> resolve_module(std::string_view name, const std::optional<fs::path>& first,
                                             std::optional<std::string_view> protocol, std::string_view ext_suffix,
                                             const std::optional<fs::path>& second) {
  std::string rel = dotted_to_path(name);
  std::vector<fs::path> dirs = module_search_path(first, second);
  // Packages get a full pass over the directories before any file is tried, so a package in the
  // last directory wins over a file of the same name in the first. Merging the two loops would
  // change which module is found.
  for (const fs::path& dir : dirs)
    if (auto pkg = package_in(dir, name)) return pkg;
  for (const fs::path& dir : dirs)
    if (auto found = find_in(dir, rel, protocol, ext_suffix)) return found;
  return std::nullopt;
}

}  // namespace ombrel
