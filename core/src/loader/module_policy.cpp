/*
 * Builds a module policy from a default action and two pattern lists, answers whether a module
 * name passes it, and prints it as text. A TOML table goes through policy_from_table into
 * ModulePolicy::build, which checks the action, sorts the lists and hashes them; policy_allows and
 * policy_summary then only read the finished value. The hash is computed once, so changing a list
 * after build leaves it describing the old content.
 */
#include "core/src/loader/module_policy.hpp"

#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>
#include <toml++/toml.h>

#include <unicode/utf8.h>

#include "core/src/support/unicode_case.hpp"

namespace ombrel {

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// A pattern ending in ".*" matches strictly below its prefix; any other
// pattern matches itself and its submodules.
bool matches(std::string_view pattern, std::string_view name) {
  bool prefix = pattern.size() >= 2 && pattern.ends_with(".*");
  std::string_view base = prefix ? pattern.substr(0, pattern.size() - 2) : pattern;
  if (!prefix && name == base) return true;
  // The length test guards the index, and the dot test keeps matches on whole name parts: "a.b"
  // covers "a.b.c" but not "a.bc".
  return name.size() > base.size() && name.starts_with(base) && name[base.size()] == '.';
}

// No table, no such key, or a value that is not an array all give an empty list.
std::vector<std::string> string_elements(const toml::table* table, std::string_view key) {
  std::vector<std::string> out;
  if (!table) return out;
  if (const toml::array* a = table->get_as<toml::array>(key))
    for (const toml::node& n : *a)
      if (auto s = n.value<std::string>()) out.push_back(*s);
  return out;
}

}  // namespace

void escape_into(std::string& out, std::string_view text, bool short_nul) {
  int32_t i = 0, n = int32_t(text.size());
  while (i < n) {
    int32_t start = i;
    UChar32 cp;
    U8_NEXT(text.data(), i, n, cp);
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (cp == 0 && short_nul) out += "\\0";
        else if (cp < 0 || (cp != ' ' && !unicode::is_graph(cp))) out += fmt::format("\\u{{{:x}}}", std::uint32_t(cp < 0 ? 0xfffd : cp));
        else out.append(text.substr(start, i - start));
    }
  }
}


std::expected<ModulePolicy, std::string> ModulePolicy::build(std::string_view default_action,
                                                             std::vector<std::string> allow,
                                                             std::vector<std::string> deny) {
  if (default_action != "deny" && default_action != "allow")
    return std::unexpected(fmt::format("invalid default_action: '{}'", default_action));
  // Sorting before hashing makes the hash independent of the order in which patterns were written:
  // allow {b, a}, no deny patterns and default deny hash the text "default:deny|allow:a,b|deny:".
  std::sort(allow.begin(), allow.end());
  std::sort(deny.begin(), deny.end());
  std::string canonical = fmt::format("default:{}|allow:{}|deny:{}", default_action, join(allow, ","), join(deny, ","));
  ModulePolicy p;
  p.policy_hash = fmt::format("{:016x}", XXH64(canonical.data(), canonical.size(), 0));
  p.allow = std::move(allow);
  p.deny = std::move(deny);
  p.default_deny = default_action == "deny";
  return p;
}

bool policy_allows(const ModulePolicy& policy, std::string_view name) {
  // Deny patterns must be tried first, since the first match returns. With deny "os.*" and allow
  // "os", "os" passes because the deny pattern excludes its own prefix, while "os.path" is refused
  // although the allow pattern covers it too.
  for (const std::string& p : policy.deny)
    if (matches(p, name)) return false;
  for (const std::string& p : policy.allow)
    if (matches(p, name)) return true;
  return !policy.default_deny;
}

std::expected<ModulePolicy, std::string> policy_from_table(const toml::table* table) {
  std::string action = "allow";
  if (table)
    if (auto s = table->get_as<std::string>("policy")) action = s->get();
  return ModulePolicy::build(action, string_elements(table, "allow"), string_elements(table, "deny"));
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    escape_into(out, items[i], true);
    out += '"';
  }
  return out + "]";
}

std::string policy_summary(const ModulePolicy& policy) {
  std::string out = fmt::format("default={}", policy.default_deny ? "deny" : "allow");
  if (!policy.allow.empty()) out += ", allow=" + quoted_list(policy.allow);
  if (!policy.deny.empty()) out += ", deny=" + quoted_list(policy.deny);
  return out;
}

}  // namespace ombrel
