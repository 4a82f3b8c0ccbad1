// A native plugin for the tests, loaded under the module name "http". Its
// descriptor can be spoiled through TEST_PLUGIN_MODE to exercise every check
// the host makes while loading.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vm/src/plugin/plugin_abi.hpp"
#include "vm/src/value/pure_collections.hpp"
#include "vm/src/value/pure_value.hpp"

using namespace ombrel;

namespace {

// Answers the host's calls, method calls, attribute reads and drops, choosing each answer by
// comparing the name it is given. An answer is one 64-bit word with a status and flags: the word
// is either a value's bits or, under the object flag, a bare handle. A name that matches no
// branch, or fails its branch's argument count, falls through to an error status. The atomic
// counters outlast single calls: one counts drops, the other two measure how many threads overlap
// inside "wait". The descriptor is filled afresh on each init call and then altered as the mode
// asks.
std::atomic<int> drops{0};
std::atomic<int> inside{0};
std::atomic<int> most_inside{0};

PluginCallResult ok(PureValue v) { return {int64_t(v.bits()), PLUGIN_STATUS_OK, 0, nullptr}; }
// Shares the result field with plain values, so only the flag tells the host that the word is a
// handle and not value bits.
PluginCallResult object(uint64_t handle) { return {int64_t(handle), PLUGIN_STATUS_OK, PLUGIN_FLAG_OBJECT, nullptr}; }
// The message pointer is passed on without a copy, so it must outlive the call; the callers here
// give literals or null.
PluginCallResult error(uint32_t status, const char* message) { return {0, status, 0, message}; }

// Words no host may follow: a string and an extended tag with a null payload,
// and every bit set.
const uint64_t unsound[] = {word::prefix(8), word::prefix(15), ~uint64_t{0}};

PluginCallResult call(const char* name, const uint64_t* args, size_t nargs) {
  std::string f(name);
  // Reads args without a bounds check, so a branch has to test nargs before it uses arg(i).
  auto arg = [&](size_t i) { return PureValue::from_bits(args[i]); };
  if (f == "add" && nargs == 2) return ok(PureValue::from_i64(arg(0).as_int() + arg(1).as_int()));
  if (f == "echo" && nargs == 1) return ok(arg(0).clone());
  if (f == "count") return ok(PureValue::from_i64(int64_t(nargs)));
  // The byte 0xFF never occurs in UTF-8, so the host receives a message it cannot decode as it
  // stands.
  if (f == "fail") return error(7, "boom \xff!");
  if (f == "fail_null") return error(0xFFFFFFFFu, nullptr);
  // The low 32 bits are 7 and the full value is 4294967303, so a narrowed exit status differs from
  // a whole one.
  if (f == "exit") return {(int64_t(1) << 32) + 7, PLUGIN_STATUS_EXIT, 0, nullptr};
  // As a 64-bit number this is 4294967295; its low 32 bits read as a signed int are -1.
  if (f == "exit_minus") return {int64_t(0xFFFFFFFF), PLUGIN_STATUS_EXIT, 0, nullptr};
  if (f == "make" && nargs == 1) return object(uint64_t(arg(0).as_int()));
  if (f == "drops") return ok(PureValue::from_i64(drops.load()));
  if (f == "greet" && nargs == 1) return ok(PureValue::string("hello " + arg(0).data<PureString>()->text));
  if (f == "wait") {
    // Two threads inside at once show that the host let go of the interpreter.
    int now = ++inside;
    int seen = most_inside.load();
    // Raises the maximum to now unless it is already as high. A failed exchange reloads seen: if
    // another thread stores 2 while this one holds 1, the loop ends and the 2 stays.
    while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {}
    // Waits at most 200 times 5 ms, about a second, for a second thread. The maximum is never
    // lowered, so once two have overlapped later calls skip the wait.
    for (int i = 0; i < 200 && most_inside.load() < 2; ++i) usleep(5000);
    --inside;
    return ok(PureValue::from_i64(most_inside.load()));
  }
  if (f == "unsound" && nargs == 1) return {int64_t(unsound[arg(0).as_int() % 3]), PLUGIN_STATUS_OK, 0, nullptr};
  if (f == "b") return ok(PureValue::from_i64(99));  // listed as "a::b", called by its last part
  return error(1, "no such function");
}

// The handle is the object's whole state, with no storage behind it: for handle 5, value gives 5,
// plus(3) gives 8 and child gives object 105.
PluginCallResult call_method(uint64_t handle, const char* name, const uint64_t* args, size_t nargs) {
  std::string m(name);
  if (m == "value") return ok(PureValue::from_i64(int64_t(handle)));
  if (m == "plus" && nargs == 1) return ok(PureValue::from_i64(int64_t(handle) + PureValue::from_bits(args[0]).as_int()));
  if (m == "child") return object(handle + 100);
  return error(2, "no such method");
}

PluginCallResult get_attr(uint64_t handle, const char* name) {
  std::string a(name);
  if (a == "id") return ok(PureValue::from_i64(int64_t(handle)));
  if (a == "sibling") return object(handle + 1);
  if (a == "quit") return {3, PLUGIN_STATUS_EXIT, 0, nullptr};
  // The handle picks the word: 3 gives the string tag, 4 the extended tag, 5 all bits set.
  if (a == "unsound") return {int64_t(unsound[handle % 3]), PLUGIN_STATUS_OK, 0, nullptr};
  return error(5, "no such attribute");
}

void drop_object(uint64_t) { ++drops; }

// A name added here also needs a branch in call, or calling it ends in status 1.
const char* functions[] = {"add", "echo", "count", "fail", "fail_null", "exit", "exit_minus", "make", "drops",
                           "greet", "wait", "a::b", "unsound"};
const char* null_call_functions[] = {"add"};
const char* bad_function_name[] = {"bad\xff"};

}  // namespace

extern "C" __attribute__((visibility("default"))) const PluginDescriptor* ombrel_plugin_init() {
  // The attribute words stay the plugin's for good.
  static PluginAttr attrs[] = {
      {"answer", PureValue::from_i64(42).bits()},
      {"version_text", PureValue::string("1.2").bits()},
      {"add", PureValue::from_i64(0).bits()},  // replaced by the function of the same name, in place
      {"alias", PureValue::string("__plugin::http::add").bits()},
  };
  static PluginAttr bad_attr[] = {{"bad\xff", 0}};
  static PluginAttr unsound_attr[3][1] = {{{"bad", unsound[0]}}, {{"bad", unsound[1]}}, {{"bad", unsound[2]}}};
  static PluginAttr stray_ref[] = {{"stray", PureValue::string("__plugin::http::nothing").bits()}};
  static PluginDescriptor d;
  // Assigning the whole descriptor undoes what an earlier call changed in it. The 4 must match the
  // number of entries in attrs.
  d = PluginDescriptor{PLUGIN_MAGIC, PLUGIN_ABI_VERSION, "http", "0.0.1", 4, 0, attrs,
                       uint32_t(std::size(functions)), 0, functions, &call, &call_method, &get_attr, &drop_object};
  const char* mode = std::getenv("TEST_PLUGIN_MODE");
  // An unset variable becomes the empty string, which matches no mode and leaves the descriptor
  // unaltered.
  std::string m = mode ? mode : "";
  if (m == "null") return nullptr;
  if (m == "magic") d.magic = 0;
  if (m == "abi") d.abi_version = 1;
  if (m == "name") d.module_name = "Http";
  if (m == "name_utf8") d.module_name = "\xff";
  // The count stays 4, so the descriptor promises entries behind a null pointer.
  if (m == "attrs_null") d.attrs = nullptr;
  if (m == "attr_utf8") d.attrs = bad_attr, d.num_attrs = 1;
  if (m == "functions_null") d.functions = nullptr;
  if (m == "function_utf8") d.functions = bad_function_name, d.num_functions = 1;
  if (m == "no_call") d.call = nullptr, d.functions = null_call_functions, d.num_functions = 1;
  if (m == "stray") d.attrs = stray_ref, d.num_attrs = 1;
  for (int i = 0; i < 3; ++i)
    if (m == "unsound" + std::to_string(i)) d.attrs = unsound_attr[i], d.num_attrs = 1;
  // "make" is still listed, so the plugin can return an object although it has no callbacks to
  // serve one.
  if (m == "no_objects") d.call_method = nullptr, d.get_attr = nullptr, d.drop_object = nullptr;
  return &d;
}
