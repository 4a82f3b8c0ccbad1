#include "core/src/config/toml_edit.hpp"

#include <fmt/format.h>

#include <vector>

namespace ombrel::config {

namespace {

// One top-level statement of the text: a table header, a key line (with its
// value, which may span lines) or a blank or comment line.
struct Item {
  enum Kind { Header, ArrayHeader, Key, Other } kind;
  std::vector<std::string> path;  // the header's or key's dotted path, unquoted
  std::size_t start, end;         // [start, end) including the line end
  std::size_t key_end = 0;        // just past the key text of a key line
};

class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  std::vector<Item> items() {
    std::vector<Item> out;
    while (p_ < t_.size()) {
      Item it{Item::Other, {}, p_, 0};
      skip_blanks();
      char c = peek();
      if (c == '[') {
        bool array = peek(1) == '[';
        p_ += array ? 2 : 1;
        it.kind = array ? Item::ArrayHeader : Item::Header;
        it.path = key_path();
        skip_to_line_end();
      } else if (c == '#' || c == '\n' || c == '\r' || c == 0) {
        skip_to_line_end();
      } else {
        it.kind = Item::Key;
        it.path = key_path();
        it.key_end = p_;
        while (p_ < t_.size() && t_[p_] != '=') ++p_;
        ++p_;
        value();
      }
      it.end = p_;
      out.push_back(std::move(it));
    }
    return out;
  }

 private:
  char peek(std::size_t ahead = 0) const { return p_ + ahead < t_.size() ? t_[p_ + ahead] : 0; }
  void skip_blanks() {
    while (peek() == ' ' || peek() == '\t') ++p_;
  }
  void skip_to_line_end() {
    while (p_ < t_.size() && t_[p_] != '\n') ++p_;
    if (p_ < t_.size()) ++p_;
  }

  // A dotted key: bare, "basic" or 'literal' parts, blanks around the dots.
  // Stops at the first character that is neither (`=`, `]`).
  std::vector<std::string> key_path() {
    std::vector<std::string> parts;
    for (;;) {
      skip_blanks();
      std::string part;
      if (peek() == '"') {
        ++p_;
        while (p_ < t_.size() && t_[p_] != '"') {
          if (t_[p_] == '\\' && p_ + 1 < t_.size()) {
            ++p_;
            char e = t_[p_];
            part += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'b' ? '\b' : e == 'f' ? '\f' : e;
          } else {
            part += t_[p_];
          }
          ++p_;
        }
        ++p_;
      } else if (peek() == '\'') {
        ++p_;
        while (p_ < t_.size() && t_[p_] != '\'') part += t_[p_++];
        ++p_;
      } else {
        while (p_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[p_])) || t_[p_] == '_' || t_[p_] == '-'))
          part += t_[p_++];
      }
      parts.push_back(std::move(part));
      std::size_t save = p_;
      skip_blanks();
      if (peek() != '.') {
        p_ = save;
        return parts;
      }
      ++p_;
    }
  }

  // Skips a value to the end of its statement: strings, nested arrays and
  // inline tables and comments may hold newlines, brackets or quotes.
  void value() {
    int depth = 0;
    while (p_ < t_.size()) {
      char c = t_[p_];
      if (c == '#') {
        while (p_ < t_.size() && t_[p_] != '\n') ++p_;
      } else if (c == '"' || c == '\'') {
        string(c);
      } else if (c == '[' || c == '{') {
        ++depth, ++p_;
      } else if (c == ']' || c == '}') {
        --depth, ++p_;
      } else if (c == '\n') {
        ++p_;
        if (depth <= 0) return;
      } else {
        ++p_;
      }
    }
  }

  void string(char q) {
    bool multi = peek(1) == q && peek(2) == q;
    p_ += multi ? 3 : 1;
    while (p_ < t_.size()) {
      char c = t_[p_];
      if (c == '\\' && q == '"') {
        p_ += 2;
      } else if (c == q && (!multi || (peek(1) == q && peek(2) == q))) {
        p_ += multi ? 3 : 1;
        // A closing run may carry up to two more quotes that belong to the text.
        if (multi)
          while (peek() == q) ++p_;
        return;
      } else if (c == '\n' && !multi) {
        return;
      } else {
        ++p_;
      }
    }
  }

  std::string_view t_;
  std::size_t p_ = 0;
};

std::string toml_error_text(const toml::parse_error& e) {
  const auto& b = e.source().begin;
  return fmt::format("line {}, column {}: {}", b.line, b.column, e.description());
}

std::string_view line_end_of(std::string_view text) {
  std::size_t nl = text.find('\n');
  return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

}  // namespace

std::expected<toml::table, std::string> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(toml_error_text(e));
  }
}

std::string toml_literal(const Scalar& value) {
  if (auto b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (auto i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  std::string out = "\"";
  for (unsigned char c : std::get<std::string>(value)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
        else out += char(c);
    }
  }
  return out + "\"";
}

std::expected<std::string, TomlEditError> set_toml_value(std::string_view text, std::string_view table,
                                                         std::string_view key, const std::optional<Scalar>& value) {
  auto doc = parse_toml(text);
  if (!doc) return std::unexpected(TomlEditError{TomlEditError::InvalidToml, doc.error()});
  if (const toml::node* existing = doc->get(table)) {
    const toml::table* t = existing->as_table();
    if (!t || t->is_inline())
      return std::unexpected(TomlEditError{
          TomlEditError::NotEditable,
          fmt::format("'{}' is not a table of its own in the file; edit it by hand", table)});
  }

  std::vector<Item> items = Scanner(text).items();
  std::string_view eol = line_end_of(text);
  std::string line = value ? fmt::format("{} = {}", key, toml_literal(*value)) : std::string();

  // The header of the table, and the key lines of its region.
  std::size_t header = items.size();
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].kind == Item::Header && items[i].path.size() == 1 && items[i].path[0] == table) header = i;

  std::string out;
  if (header == items.size()) {
    out = text;
    if (!out.empty() && !out.ends_with('\n')) out += eol;
    if (!out.empty() && !out.ends_with(std::string(eol) + std::string(eol)) && out != eol) out += eol;
    out += fmt::format("[{}]{}", table, eol);
    if (value) out += line + std::string(eol);
  } else {
    std::size_t region_end = header + 1;
    while (region_end < items.size() && items[region_end].kind != Item::Header &&
           items[region_end].kind != Item::ArrayHeader)
      ++region_end;
    std::size_t found = items.size(), last_key = header;
    for (std::size_t i = header + 1; i < region_end; ++i) {
      if (items[i].kind != Item::Key) continue;
      last_key = i;
      if (items[i].path.size() == 1 && items[i].path[0] == key) found = i;
    }
    if (found != items.size()) {
      const Item& it = items[found];
      std::string_view old = text.substr(it.start, it.end - it.start);
      std::string_view ending = old.ends_with("\r\n") ? "\r\n" : old.ends_with('\n') ? "\n" : "";
      out.append(text.substr(0, it.start));
      if (value) {
        // The key keeps its indentation and spelling; the value is new.
        std::string_view lead = text.substr(it.start, it.key_end - it.start);
        out.append(lead).append(" = ").append(toml_literal(*value)).append(ending);
      }
      out.append(text.substr(it.end));
    } else if (value) {
      std::size_t at = items[last_key].end;
      out.append(text.substr(0, at));
      if (!out.empty() && !out.ends_with('\n')) out += eol;
      out.append(line).append(eol).append(text.substr(at));
    } else {
      out = text;
    }
  }

  // The result must still read back: an edit that would clash with a key
  // defined another way (dotted keys, sub-tables) is refused, not written.
  try {
    (void)toml::parse(out);
  } catch (const toml::parse_error& e) {
    return std::unexpected(TomlEditError{
        TomlEditError::NotEditable,
        fmt::format("setting '{}' in [{}] would clash with the file's other definitions ({})", key, table,
                    e.description())});
  }
  return out;
}

}  // namespace ombrel::config
