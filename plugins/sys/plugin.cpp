// The native plugin face of the sys module: a descriptor of value words
// built once and kept until the library goes (at exit or on unload), and
// `exit` as its only function.
#include "plugins/sys/plugin.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "plugins/sys/snapshot.hpp"
#include "vm/src/value/pure_collections.hpp"
#include "vm/src/value/diagnostic_text.hpp"
#include "vm/src/value/pure_value.hpp"

namespace ombrel::sys {
namespace {

PureValue text_value(std::string s) { return PureValue::string(std::move(s)); }

// Ends the process like any other allocation failure of the value model.
DictKey string_key(const std::string& s) {
  PureValue word = PureValue::string(s);
  auto key = DictKey::from_value(word);
  word.drop();
  return std::move(*key);  // strings are always hashable
}

const char* const FUNCTION_NAMES[] = {"exit"};

// The host converts the attribute words into its own objects when it loads
// the library, so nothing outside refers to them once the library goes.
class SysDescriptor {
 public:
  SysDescriptor() {
    SysAttrs attrs = build_sys_attrs();
    d_.magic = PLUGIN_MAGIC;
    d_.abi_version = PLUGIN_ABI_VERSION;
    d_.module_name = "sys";
    d_.plugin_version = "0.1.0";
    d_.num_attrs = uint32_t(attrs.count);
    d_.attrs = attrs.items;
    d_.num_functions = 1;
    d_.functions = FUNCTION_NAMES;
    d_.call = sys_plugin_call;
  }
  ~SysDescriptor() {
    for (uint32_t i = 0; i < d_.num_attrs; ++i) PureValue::from_bits(d_.attrs[i].value).drop();
    delete[] d_.attrs;
  }
  SysDescriptor(const SysDescriptor&) = delete;
  SysDescriptor& operator=(const SysDescriptor&) = delete;
  const PluginDescriptor* get() const { return &d_; }

 private:
  PluginDescriptor d_{};
};

// The message lives until this thread's next call: the host reads it only
// for error statuses and never frees it, so a fresh allocation per call
// would leak each time.
const char* exit_message(int32_t code) {
  thread_local char buf[32];
  std::snprintf(buf, sizeof buf, "exit(%" PRId32 ")", code);
  return buf;
}

// A code that is neither an integer nor nil is written out, as Python does
// with such a SystemExit, and ends the process with status 1.
int32_t report_exit_value(PureValue v) {
  std::string text;
  if (v.is_double()) {
    text = double_text_fractional(v.as_double());
  } else if (v.is(PureTag::String)) {
    text = v.data<PureString>()->text;
  } else {
    text = "<" + std::string(v.type_name()) + ">";
  }
  text += '\n';
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace

SysAttrs build_sys_attrs() {
  SysSnapshot snap = take_snapshot();

  std::vector<PureValue> args;
  args.reserve(snap.argv.size());
  for (std::string& a : snap.argv) args.push_back(text_value(std::move(a)));

  PureValue env = PureValue::dict();
  auto* dict = env.data<PureDict>();
  dict->entries.reserve(snap.environ.size());
  for (auto& [name, value] : snap.environ) dict->insert(string_key(name), text_value(std::move(value)));

  auto* items = new PluginAttr[7]{
      {"PROTOCOL", text_value(PROTOCOL).bits()},
      {"argv", PureValue::list(std::move(args)).bits()},
      {"environ", env.bits()},
      {"platform", text_value(PLATFORM).bits()},
      {"executable", text_value(std::move(snap.executable)).bits()},
      {"version", text_value(VERSION).bits()},
      {"cpu_count", PureValue::from_i64(snap.cpu_count).bits()},
  };
  return {items, 7};
}

}  // namespace ombrel::sys

using namespace ombrel;

PluginCallResult sys_plugin_call(const char* name, const uint64_t* args, size_t nargs) {
  if (!name || std::strcmp(name, "exit") != 0) return {0, 1, 0, "unknown function"};
  int32_t code = 0;
  if (nargs >= 1) {
    PureValue v = PureValue::from_bits(args[0]);
    if (v.is_double()) {
      code = sys::report_exit_value(v);
    } else if (v.is(PureTag::Int)) {
      code = int32_t(uint32_t(args[0]));
    } else if (v.is(PureTag::Bool)) {
      code = v.as_bool() ? 1 : 0;
    } else if (!v.is(PureTag::Nil) && !v.is(PureTag::BigInt)) {
      code = sys::report_exit_value(v);
    }
  }
  return {code, PLUGIN_STATUS_EXIT, 0, sys::exit_message(code)};
}

const PluginDescriptor* ombrel_plugin_init() {
  // Built by the first caller; callers arriving meanwhile wait for it.
  static const sys::SysDescriptor descriptor;
  return descriptor.get();
}
