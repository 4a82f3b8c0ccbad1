// The sys plugin as the host meets it: the built library opened with
// RTLD_LOCAL, its descriptor read byte by byte and its call entry.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "vm/src/collections/pure_collections.hpp"
#include "vm/src/plugin/plugin_abi.hpp"
#include "vm/src/plugin/plugin_host.hpp"
#include "vm/src/value/big_int.hpp"
#include "vm/src/value/pure_value.hpp"
#include "vm/src/value/word.hpp"

namespace ombrel {
namespace {

// Reads a field at a fixed byte offset, so the tests check the binary layout itself and not just
// what the shared struct declaration says. The memcpy keeps the read valid for any alignment and
// type.
template <class T>
T read_at(const void* base, size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const char*>(base) + offset, sizeof v);
  return v;
}

// Opens the plugin once for the whole suite and keeps its init function for every test. The
// library is not closed, so descriptor pointers and plugin values stay usable from one test to the
// next.
class SysPlugin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The descriptor is built from the environment as the first call finds
    // it: add a repeated name and bytes that are not UTF-8.
    static std::vector<char*> env;
    // Only the pointers are copied. The vector is static because environ goes on pointing into it
    // after this function returns, and later tests walk it again.
    for (char** e = environ; *e; ++e) env.push_back(*e);
    for (const char* extra : {"OMBREL_DUP=1", "OMBREL_BAD=a\xff\xe2\x82" "b", "OMBREL_DUP=2"})
      env.push_back(const_cast<char*>(extra));
    // Readers of environ stop at a null pointer, so it must follow the added entries before
    // environ is switched over.
    env.push_back(nullptr);
    environ = env.data();
    // libpython goes in first and with global visibility, so that its symbols can serve the plugin
    // opened next. The plugin itself stays local, which keeps its symbols out of the lookup scope
    // of libraries loaded later.
    ASSERT_NE(dlopen(OMBREL_LIBPYTHON, RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
    lib_ = dlopen(OMBREL_SYS_PLUGIN, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    init_ = reinterpret_cast<PluginInitFn>(dlsym(lib_, PLUGIN_INIT_SYMBOL));
    ASSERT_NE(init_, nullptr);
  }
  static inline void* lib_ = nullptr;
  static inline PluginInitFn init_ = nullptr;
};

// Borrows the word: the text is copied out and no reference is dropped, so the caller's value
// stays as it was.
std::string text_of(uint64_t w) {
  EXPECT_TRUE(word::has_tag(w, unsigned(PureTag::String)));
  return PureValue::from_bits(w).data<PureString>()->text;
}

TEST_F(SysPlugin, DescriptorBytes) {
  const PluginDescriptor* d = init_();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(init_(), d);  // built once
  EXPECT_EQ(std::memcmp(d, "TPBO", 4), 0);
  EXPECT_EQ(read_at<uint32_t>(d, 4), 2u);
  EXPECT_STREQ(read_at<const char*>(d, 8), "sys");
  EXPECT_STREQ(read_at<const char*>(d, 16), "0.1.0");
  EXPECT_EQ(read_at<uint64_t>(d, 24), 7u);  // the count and its zero padding
  EXPECT_EQ(read_at<uint64_t>(d, 40), 1u);
  auto names = read_at<const char* const*>(d, 48);
  ASSERT_NE(names, nullptr);
  EXPECT_STREQ(names[0], "exit");
  EXPECT_NE(read_at<void*>(d, 56), nullptr);
  // The last three 8-byte slots of the descriptor must be zero.
  for (size_t off : {64, 72, 80}) EXPECT_EQ(read_at<uint64_t>(d, off), 0u) << off;

  auto attrs = read_at<const PluginAttr*>(d, 32);
  ASSERT_NE(attrs, nullptr);
  const char* order[] = {"PROTOCOL", "argv", "environ", "platform", "executable", "version", "cpu_count"};
  // Raw tag numbers, in the same order as the names above. Written as numbers they pin the binary
  // contract, so renumbering the tags fails here even if both sides were rebuilt together.
  const unsigned tags[] = {8, 9, 10, 8, 8, 8, 0};
  for (size_t i = 0; i < 7; ++i) {
    const char* name = read_at<const char*>(&attrs[i], 0);
    uint64_t w = read_at<uint64_t>(&attrs[i], 8);
    EXPECT_STREQ(name, order[i]);
    EXPECT_TRUE(word::has_tag(w, tags[i])) << order[i];
  }
  std::string protocol = text_of(attrs[0].value);
  EXPECT_EQ(protocol.size(), 4u);
  for (char c : protocol) EXPECT_TRUE(c >= 'a' && c <= 'z') << protocol;
  EXPECT_EQ(text_of(attrs[3].value), "linux");
  EXPECT_EQ(text_of(attrs[5].value), "0.1.1");
  char exe[4096];
  // readlink returns a length and writes no terminating zero, so the expected text below is built
  // from exactly n bytes.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(n, 0);
  EXPECT_EQ(text_of(attrs[4].value), std::string(exe, size_t(n)));
  int64_t cpus = word::unbox_small_int(attrs[6].value);
  EXPECT_GE(cpus, 1);
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf can return -1 when the count is unknown; the plugin is then expected to report 1, so
  // cpu_count is at least 1 either way.
  EXPECT_EQ(cpus, online > 0 ? online : 1);
}

// The words are read through this binary's own copy of the value code, as
// the host reads them through its own: the dict carries its hasher's keys.
TEST_F(SysPlugin, ArgvAndEnvironReadBackHere) {
  const PluginAttr* attrs = init_()->attrs;
  auto* argv = PureValue::from_bits(attrs[1].value).data<PureList>();
  ASSERT_FALSE(argv->items.empty());
  EXPECT_NE(text_of(argv->items[0].bits()).find("ombrel_native_tests"), std::string::npos);

  auto* env = PureValue::from_bits(attrs[2].value).data<PureDict>();
  auto lookup = [&](const char* name) -> std::optional<std::string> {
    PureValue key = PureValue::string(name);
    // The lookup builds a key from a temporary string, which is dropped once the search is over.
    // The value found is borrowed from the dict and must not be dropped here.
    auto found = env->get(*DictKey::from_value(key));
    key.drop();
    if (!found) return std::nullopt;
    return text_of(found->bits());
  };
  ASSERT_NE(getenv("PATH"), nullptr);
  EXPECT_EQ(lookup("PATH"), getenv("PATH"));
  // The stray 0xff gives one replacement character, and the cut-off sequence 0xe2 0x82 gives one
  // for both bytes together, so three bad bytes become two characters.
  EXPECT_EQ(lookup("OMBREL_BAD"), "a\xef\xbf\xbd\xef\xbf\xbd" "b");
  // A repeated name keeps its first place and takes the later value.
  EXPECT_EQ(lookup("OMBREL_DUP"), "2");
  std::vector<std::string> names;
  for (auto& [key, value] : env->entries) {
    PureValue name = key.to_value();
    names.push_back(text_of(name.bits()));
    name.drop();
  }
  // The set-up appended DUP, BAD, DUP. Since the second DUP only updates the first, the dict ends
  // with DUP and then BAD; the size check guards the index arithmetic.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "OMBREL_DUP");
  EXPECT_EQ(names.back(), "OMBREL_BAD");
  size_t listed = 0;
  for (char** e = environ; *e; ++e) listed += std::strchr(*e, '=') != nullptr;
  // Entries without '=' are left out of the count, and the repeated name takes two strings but one
  // entry, hence the minus one. This holds as long as the inherited environment repeats no name
  // itself.
  EXPECT_EQ(env->entries.size(), listed - 1);
}

// Through the host, as a program's process meets the plugin: the seven
// attributes then `exit` in the namespace, exit as an exit request, and the
// environ dict probed by this binary's copy of the dict code.
TEST_F(SysPlugin, LoadedByTheHost) {
  PluginRegistry registry;
  auto loaded = load_plugin(registry, OMBREL_SYS_PLUGIN, "sys");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  std::vector<std::string> names;
  for (auto& [name, value] : loaded->names) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"PROTOCOL", "argv", "environ", "platform", "executable", "version",
                                             "cpu_count", "exit"}));
  // The eighth name is the function. Its value is a string key rather than a callable, and the
  // registry turns that key into the call entry used below.
  std::string key = text_of(loaded->names[7].second.bits());
  EXPECT_EQ(key, plugin_function_key("sys", "exit"));
  auto call = registry_function(registry, key);
  ASSERT_TRUE(call.has_value());
  auto callbacks = registry_callbacks(registry, "sys");
  ASSERT_TRUE(callbacks.has_value());
  const PureValue three[] = {PureValue::from_i64(3)};
  auto result = call_plugin_function(*call, "exit", three, *callbacks);
  // Exit arrives as an error of kind Exit and not as a result, which lets the request travel the
  // error path with its code, here 3.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, PureVmError::Kind::Exit);
  EXPECT_EQ(result.error().exit_code, 3);
  EXPECT_EQ(result.error().display(), "exit(3)");

  auto* env = loaded->names[2].second.data<PureDict>();
  PureValue path_key = PureValue::string("PATH");
  auto found = env->get(*DictKey::from_value(path_key));
  path_key.drop();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(text_of(found->bits()), getenv("PATH"));
  // The dict and the key text above were reached through `loaded`, so its owned references are
  // released only after the last lookup.
  for (PureValue v : loaded->owned) v.drop();
}

// Calls the plugin's raw entry with words and a count, without the host in between, to pin the
// status, value, flags and message of each outcome.
TEST_F(SysPlugin, CallEntry) {
  PluginCallFn call = init_()->call;
  // Both values stay owned by the test. The cases lend out only their bits, so they are dropped
  // after the loop, once no case can use them.
  PureValue big = PureValue::from_i64(int64_t{1} << 50);
  PureValue text = PureValue::string("bye");
  struct Case {
    const char* what;
    const char* name;
    std::vector<uint64_t> args;
    uint32_t status;
    int64_t value;
    const char* message;
  };
  // An exit code is cut to its low 32 bits and read as signed: 2^32 + 5 becomes 5, and 2^31
  // becomes -2147483648. A wrong name gives status 1 instead, and a mere prefix such as "exi" does
  // not match.
  const Case cases[] = {
      {"no argument", "exit", {}, PLUGIN_STATUS_EXIT, 0, "exit(0)"},
      {"nil", "exit", {word::NIL}, PLUGIN_STATUS_EXIT, 0, "exit(0)"},
      {"3", "exit", {word::box_small_int(3)}, PLUGIN_STATUS_EXIT, 3, "exit(3)"},
      {"-1", "exit", {word::box_small_int(-1)}, PLUGIN_STATUS_EXIT, -1, "exit(-1)"},
      {"2^32 + 5", "exit", {word::box_small_int((int64_t{1} << 32) + 5)}, PLUGIN_STATUS_EXIT, 5, "exit(5)"},
      {"2^31", "exit", {word::box_small_int(int64_t{1} << 31)}, PLUGIN_STATUS_EXIT, INT32_MIN, "exit(-2147483648)"},
      {"big integer", "exit", {big.bits()}, PLUGIN_STATUS_EXIT, 0, "exit(0)"},
      {"extra arguments ignored", "exit", {word::box_small_int(4), text.bits()}, PLUGIN_STATUS_EXIT, 4, "exit(4)"},
      // A text is reported on stderr and ends the run as a failure.
      {"text", "exit", {text.bits()}, PLUGIN_STATUS_EXIT, 1, "exit(1)"},
      {"other name", "exit2", {}, 1, 0, "unknown function"},
      {"prefix of the name", "exi", {}, 1, 0, "unknown function"},
      {"empty name", "", {}, 1, 0, "unknown function"},
  };
  for (const Case& c : cases) {
    uint64_t dummy = 0;
    // An empty vector's data() may be null, so calls without arguments pass a real address along
    // with a count of zero.
    const uint64_t* args = c.args.empty() ? &dummy : c.args.data();
    // Stderr is captured for the text case alone, and the capture must end right after the call,
    // before any check can print.
    if (std::string_view(c.what) == "text") ::testing::internal::CaptureStderr();
    PluginCallResult r = call(c.name, args, c.args.size());
    if (std::string_view(c.what) == "text") EXPECT_EQ(::testing::internal::GetCapturedStderr(), "bye\n");
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.value, c.value) << c.what;
    EXPECT_EQ(r.flags, 0u) << c.what;
    ASSERT_NE(r.message, nullptr) << c.what;
    EXPECT_STREQ(r.message, c.message) << c.what;
  }
  big.drop();
  text.drop();
}

// dlsym on a handle also searches the library's dependencies, so a null result means that neither
// the plugin nor anything it links exposes the name.
TEST_F(SysPlugin, ExportsOnlyItsEntriesAndCallBacks) {
  for (const char* name : {"PyInit_ombrel_sys", "ombrel_plugin_init", "ombrel_call_builtin", "memo_lookup",
                           "memo_store"})
    EXPECT_NE(dlsym(lib_, name), nullptr) << name;
  for (const char* name : {"sys_plugin_call", "ombrel_unbox_int", "ombrel_unbox_float"})
    EXPECT_EQ(dlsym(lib_, name), nullptr) << name;
}

}  // namespace
}  // namespace ombrel
