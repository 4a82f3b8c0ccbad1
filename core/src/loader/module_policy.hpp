#pragma once
// Which modules a program may import: a default action and two sorted
// pattern lists, deny winning over allow. `policy_hash` names the content so
// that cached compilations never cross policies.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace toml {
inline namespace v3 {
class table;
}
}  // namespace toml

namespace ombrel {

struct ModulePolicy {
  std::vector<std::string> allow;  // sorted by bytes, duplicates kept
  std::vector<std::string> deny;
  std::string policy_hash;         // 16 lower-case hex digits
  bool default_deny = false;

  // The error text "invalid default_action: '{}'" when the action is neither
  // "allow" nor "deny".
  static std::expected<ModulePolicy, std::string> build(std::string_view default_action,
                                                        std::vector<std::string> allow,
                                                        std::vector<std::string> deny);
};

bool policy_allows(const ModulePolicy& policy, std::string_view name);
// Keys `policy`, `allow`, `deny` of a TOML table; no table gives the open policy.
std::expected<ModulePolicy, std::string> policy_from_table(const toml::table* table);
std::string policy_summary(const ModulePolicy& policy);
// Appends `text` with backslash escapes for backslash, quote, tab, CR and LF
// (and NUL as \0 when `short_nul`), other non-printable characters as \u{..}.
void escape_into(std::string& out, std::string_view text, bool short_nul);

// A bracketed list of quoted, escaped texts: ["a", "b"].
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace ombrel
