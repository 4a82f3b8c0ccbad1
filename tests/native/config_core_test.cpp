/*
 * Checks four parts of the configuration layer: which modules a policy lets through, how
 * optimization switches are read, where the per-user directories lie, and how one key of a TOML
 * text is changed while its surroundings keep their layout. Larger sets of inputs sit in tables
 * that a loop feeds through a single call, with the input or case name printed on failure, so a
 * new rule is usually a new row. The environment variables that decide the directories belong to
 * the whole process, so a guard object changes them and puts them back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <toml++/toml.h>

#include "core/src/config/directories.hpp"
#include "core/src/config/options.hpp"
#include "core/src/config/toml_edit.hpp"
#include "core/src/loader/module_policy.hpp"

namespace ombrel::config {
namespace {

// Dereferences the result of build unchecked, so pass only actions that build accepts; the check
// of a rejected action calls build itself.
ModulePolicy policy(std::string action, std::vector<std::string> allow, std::vector<std::string> deny) {
  return *ModulePolicy::build(action, std::move(allow), std::move(deny));
}

// With os.path allowed and os denied, os.path is refused, because the pattern os covers its
// submodules too and deny wins. The pattern os.* covers os.path but not os itself. A plain name
// matches up to a dot, so math covers math.trig but not mathx.
TEST(ModulePolicy, DenyWinsAndPatternsMatchSubmodules) {
  struct Case {
    ModulePolicy p;
    const char* name;
    bool allowed;
  };
  for (const Case& c : {Case{policy("allow", {"os.path"}, {"os"}), "os.path", false},
                        Case{policy("allow", {"os.path"}, {"os"}), "os", false},
                        Case{policy("deny", {"os"}, {"os.*"}), "os", true},
                        Case{policy("deny", {"os"}, {"os.*"}), "os.path", false},
                        Case{policy("deny", {"math"}, {}), "math", true},
                        Case{policy("deny", {"math"}, {}), "math.trig", true},
                        Case{policy("deny", {"math"}, {}), "mathx", false},
                        Case{policy("deny", {".*"}, {}), "x", false},
                        Case{policy("allow", {}, {}), "anything", true}})
    EXPECT_EQ(policy_allows(c.p, c.name), c.allowed) << c.name;
}

TEST(ModulePolicy, HashSummaryAndErrors) {
  // The order of the entries does not reach the hash, but repetition does: "a" listed twice hashes
  // differently from "a" listed once.
  EXPECT_EQ(policy("allow", {"b", "a"}, {}).policy_hash, policy("allow", {"a", "b"}, {}).policy_hash);
  EXPECT_NE(policy("allow", {"a", "a"}, {}).policy_hash, policy("allow", {"a"}, {}).policy_hash);
  EXPECT_EQ(policy("allow", {}, {}).policy_hash.size(), 16u);
  // A null table is valid input and gives the policy that allows by default.
  EXPECT_EQ(policy_summary(*policy_from_table(nullptr)), "default=allow");
  EXPECT_EQ(policy_summary(policy("deny", {"math", "json"}, {})), R"(default=deny, allow=["json", "math"])");
  EXPECT_EQ(quoted_list({"a\"b\\c\n\x01"}), R"(["a\"b\\c\n\u{1}"])");
  // Visible non-ASCII letters stay as they are; invisible ones and ill-formed bytes are escaped.
  EXPECT_EQ(quoted_list({"\u00e9\u00a0\u200b\xff"}), "[\"\u00e9" R"(\u{a0}\u{200b}\u{fffd}"])");
  // The action is case-sensitive, and the message quotes it as it was typed.
  EXPECT_EQ(ModulePolicy::build("Deny", {}, {}).error(), "invalid default_action: 'Deny'");

  // The entry 3 is not a string: it is dropped and the rest of the list survives, so one bad entry
  // does not fail the whole table.
  toml::table t = toml::parse(R"(policy = "deny"
allow = ["json", 3]
)");
  auto p = policy_from_table(&t);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->default_deny);
  EXPECT_EQ(p->allow, std::vector<std::string>{"json"});
  // A policy value of the wrong type falls back to allowing instead of giving an error.
  toml::table numeric = toml::parse("policy = 3");
  EXPECT_FALSE(policy_from_table(&numeric)->default_deny);
}

TEST(OptimizationOptions, ValuesAndMessages) {
  struct Case {
    const char* text;
    const char* key;  // null: an error with `message`
    Scalar value;
    const char* message = "";
  };
  // The name before the colon may be longer than the option, as in "tcox" and "jitter", but not
  // shorter, as in "op". The resulting key can differ from the typed name: level is stored as
  // optimize and memory as memory_limit. Levels outside 0 to 3 are refused, while a memory value
  // may be negative.
  const Case cases[] = {
      {"TCO:Off", "tco", false},
      {"tcox", "tco", true},
      {"jitter", "jit", true},
      {"level:high", "optimize", std::int64_t{3}},
      {"LEVEL:None", "optimize", std::int64_t{0}},
      {"level:+2", "optimize", std::int64_t{2}},
      {"memory:-5", "memory_limit", std::int64_t{-5}},
      {"tco:maybe", nullptr, false, "Invalid value 'maybe' for 'tco': expected on/off/true/false/1/0/yes/no"},
      {"level", nullptr, false, "Option 'level' requires a value: level:<0-3|none|low|medium|high>"},
      {"memory", nullptr, false, "Option 'memory' requires a value: memory:<MB>"},
      {"memory:", nullptr, false, "Invalid memory value '': expected integer (MB)"},
      {"level:9", nullptr, false, "Optimization level must be 0-3, got 9"},
      {"level:-1", nullptr, false, "Optimization level must be 0-3, got -1"},
      {"level:x", nullptr, false, "Invalid optimization level 'x': expected 0-3 or none/low/medium/high"},
      {"lvl:2", nullptr, false, "Unknown optimization option 'lvl:2'. Valid options: tco, jit, level, memory"},
      {"op", nullptr, false, "Unknown optimization option 'op'. Valid options: tco, jit, level, memory"},
  };
  for (const Case& c : cases) {
    auto r = parse_optimization_option(c.text);
    if (c.key) {
      // Must be an ASSERT, since the next lines read through the result; the first case that fails
      // here ends the test and leaves the later rows unrun.
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->key, c.key) << c.text;
      EXPECT_EQ(r->value, c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.message) << c.text;
    }
  }
  EXPECT_EQ(parse_i64("+"), std::nullopt);
  // This is 2^63, one more than a signed 64-bit integer holds; it must give no value instead of
  // wrapping round.
  EXPECT_EQ(parse_i64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_i64("2x"), std::nullopt);
  // Ill-formed bytes are kept at either end; the separators of U+2028 and a
  // no-break space are trimmed.
  for (auto [in, out] : {std::pair<std::string_view, std::string_view>{"\u3000 jit \t", "jit"},
                         {" \u2028\u00a0", ""},
                         {"", ""},
                         {"\xe2\x80 jit \xa8", "\xe2\x80 jit \xa8"},
                         {"\u2028\xff jit\xe2\x80\xa8", "\xff jit"},
                         {"\u00e9t\u00e9\u2003", "\u00e9t\u00e9"}})
    EXPECT_EQ(trim_unicode_space(in), out) << in;
}

// Sets environment variables for one scope. Each change first notes the previous value, and the
// destructor undoes the changes even when an ASSERT leaves the test early.
struct EnvGuard {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old text is copied before setenv runs, because the pointer from getenv may not outlive a
    // change to the variable. An empty optional records that the variable was unset, which differs
    // from being set to "".
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvGuard() {
    // Undone newest first, because a variable may be set twice. HOME becomes "/h" and then "", so
    // the saved values are the original and "/h"; going backwards ends on the original.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it)
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
  }
};

TEST(Directories, XdgVariablesThenHome) {
  EnvGuard env;
  env.set("XDG_CONFIG_HOME", "/x");
  env.set("XDG_STATE_HOME", nullptr);
  env.set("XDG_CACHE_HOME", "/tmp/x/");
  env.set("XDG_DATA_HOME", "");
  env.set("HOME", "/h");
  env.set("OMBREL_CONFIG", nullptr);
  EXPECT_EQ(user_dir(UserDir::Config), "/x/ombrel");
  EXPECT_EQ(config_path(), "/x/ombrel/ombrel.toml");
  EXPECT_EQ(user_dir(UserDir::State), "/h/.local/state/ombrel");
  EXPECT_EQ(user_dir(UserDir::Cache), "/tmp/x/ombrel");
  // An empty variable counts as unset, so nothing lands relative to the working directory.
  EXPECT_EQ(user_dir(UserDir::Data), "/h/.local/share/ombrel");
  env.set("HOME", "");
  // With HOME empty, two outcomes are accepted: an absolute path or one that starts at the current
  // directory.
  EXPECT_TRUE(user_dir(UserDir::Data).is_absolute() || user_dir(UserDir::Data) == "./.local/share/ombrel");
  // This variable beats XDG_CONFIG_HOME, which is still "/x", and is used as the whole file path,
  // relative or not.
  env.set("OMBREL_CONFIG", "cfg/my.toml");
  EXPECT_EQ(config_path(), "cfg/my.toml");
}

TEST(TomlEdit, KeepsLayout) {
  struct Case {
    const char* name;
    std::string in;
    const char* table;
    const char* key;
    // An empty optional asks for the key to be removed.
    std::optional<Scalar> value;
    std::string out;
  };
  // Replacing a value rewrites its line, so the comment behind it and the extra spacing go, while
  // the comment line above stays. A new key goes after the last entry of its table, before the
  // blank line that precedes the next header. Text that looks like a header inside a multi-line
  // string, or a bracket inside a comment, must not end the search early.
  const Case cases[] = {
      {"new file", "", "optimize", "jit", true, "[optimize]\njit = true\n"},
      {"replace keeps comment and place",
       "# top\n[repl]\n# the theme\ntheme   = \"light\"  # old\nno_color = false\n", "repl", "theme",
       std::string("dark"), "# top\n[repl]\n# the theme\ntheme = \"dark\"\nno_color = false\n"},
      {"append at table end before next header", "[cache]\na = 1\n\n# next\n[format]\nx = 2\n", "cache",
       "enable_cache", false, "[cache]\na = 1\nenable_cache = false\n\n# next\n[format]\nx = 2\n"},
      {"missing table on removal adds empty header", "a = 1\n", "optimize", "memory_limit", std::nullopt,
       "a = 1\n\n[optimize]\n"},
      {"remove", "[optimize]\njit = true\ntco = false\n", "optimize", "jit", std::nullopt,
       "[optimize]\ntco = false\n"},
      {"multi-line values are skipped whole",
       "[optimize]\nx = \"\"\"\n[repl]\njit = 1\n\"\"\"\narr = [\n  1, # ]\n  2,\n]\njit = false\n", "optimize", "jit",
       true, "[optimize]\nx = \"\"\"\n[repl]\njit = 1\n\"\"\"\narr = [\n  1, # ]\n  2,\n]\njit = true\n"},
      {"quoted keys, spaced and commented headers",
       "[ \"optimize\" ]  # opt\n\"jit\" = false\n[optimize.sub]\njit = 3\n", "optimize", "jit", std::int64_t{-1},
       "[ \"optimize\" ]  # opt\n\"jit\" = -1\n[optimize.sub]\njit = 3\n"},
      {"CRLF and no final newline", "[format]\r\nindent_size = 4", "format", "align", true,
       "[format]\r\nindent_size = 4\r\nalign = true\r\n"},
      {"string escapes", "", "repl", "theme", std::string("a\"b\\"), "[repl]\ntheme = \"a\\\"b\\\\\"\n"},
  };
  for (const Case& c : cases) {
    auto r = set_toml_value(c.in, c.table, c.key, c.value);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, c.out) << c.name;
  }
}

TEST(TomlEdit, RefusesWithoutDamage) {
  auto bad = set_toml_value("[optimize\n", "optimize", "jit", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, TomlEditError::InvalidToml);
  // This input and the dotted one below are valid TOML, but they define optimize without a header
  // line; TOML forbids adding an [optimize] header to such a table, so the edit is refused.
  auto inline_table = set_toml_value("optimize = { jit = true }\n", "optimize", "jit", false);
  ASSERT_FALSE(inline_table);
  EXPECT_EQ(inline_table.error().kind, TomlEditError::NotEditable);
  auto dotted = set_toml_value("optimize.tco = true\n", "optimize", "jit", false);
  ASSERT_FALSE(dotted);
  EXPECT_EQ(dotted.error().kind, TomlEditError::NotEditable);
}

}  // namespace
}  // namespace ombrel::config
