#pragma once
// The records a native plugin library and the plugin host exchange. Both
// sides are built independently and meet only here, so every size and offset
// is pinned: plain C layout, 64-bit little-endian, natural alignment.
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace ombrel {

// 'OBPT' and 'EXIT' read as big-endian four-character codes; stored as native
// little-endian words, their bytes in memory are "TPBO" and "TIXE".
inline constexpr uint32_t PLUGIN_MAGIC = 0x4F425054;
inline constexpr uint32_t PLUGIN_ABI_VERSION = 2;
inline constexpr uint32_t PLUGIN_STATUS_OK = 0;
inline constexpr uint32_t PLUGIN_STATUS_EXIT = 0x45584954;
inline constexpr uint32_t PLUGIN_FLAG_OBJECT = 1;
// The symbol the host looks up in a loaded library.
inline constexpr const char* PLUGIN_INIT_SYMBOL = "ombrel_plugin_init";

extern "C" {

struct PluginCallResult {
  int64_t value;        // a value word, an object handle or the exit code
  uint32_t status;      // PLUGIN_STATUS_OK, PLUGIN_STATUS_EXIT or an error
  uint32_t flags;       // PLUGIN_FLAG_OBJECT: `value` is an object handle
  const char* message;  // error text or null; owned by the plugin
};

struct PluginAttr {
  const char* name;
  uint64_t value;  // a PureValue word, owned by the plugin
};

// Every function of a module goes through one entry; `args` is lent for the
// call only and is non-null (but unreadable) when `nargs` is 0.
using PluginCallFn = PluginCallResult (*)(const char* name, const uint64_t* args, size_t nargs);
using PluginMethodFn = PluginCallResult (*)(uint64_t handle, const char* name, const uint64_t* args,
                                            size_t nargs);
using PluginGetAttrFn = PluginCallResult (*)(uint64_t handle, const char* name);
using PluginDropFn = void (*)(uint64_t handle);

struct PluginDescriptor {
  uint32_t magic;
  uint32_t abi_version;
  const char* module_name;
  const char* plugin_version;
  // The counts are u32 fields followed by padding; writers zero the whole
  // 64-bit slot so a reader of either width sees the same number.
  uint32_t num_attrs;
  uint32_t _pad_attrs;
  const PluginAttr* attrs;
  uint32_t num_functions;
  uint32_t _pad_functions;
  const char* const* functions;
  PluginCallFn call;
  PluginMethodFn call_method;  // the three object call-backs: null without objects
  PluginGetAttrFn get_attr;
  PluginDropFn drop_object;
};

using PluginInitFn = const PluginDescriptor* (*)();

}  // extern "C"

static_assert(std::is_standard_layout_v<PluginCallResult> && std::is_trivially_copyable_v<PluginCallResult>);
static_assert(sizeof(PluginCallResult) == 24 && alignof(PluginCallResult) == 8);
static_assert(offsetof(PluginCallResult, value) == 0);
static_assert(offsetof(PluginCallResult, status) == 8);
static_assert(offsetof(PluginCallResult, flags) == 12);
static_assert(offsetof(PluginCallResult, message) == 16);

static_assert(std::is_standard_layout_v<PluginAttr> && std::is_trivially_copyable_v<PluginAttr>);
static_assert(sizeof(PluginAttr) == 16 && alignof(PluginAttr) == 8);
static_assert(offsetof(PluginAttr, name) == 0);
static_assert(offsetof(PluginAttr, value) == 8);

static_assert(std::is_standard_layout_v<PluginDescriptor> && std::is_trivially_copyable_v<PluginDescriptor>);
static_assert(sizeof(PluginDescriptor) == 88 && alignof(PluginDescriptor) == 8);
static_assert(offsetof(PluginDescriptor, magic) == 0);
static_assert(offsetof(PluginDescriptor, abi_version) == 4);
static_assert(offsetof(PluginDescriptor, module_name) == 8);
static_assert(offsetof(PluginDescriptor, plugin_version) == 16);
static_assert(offsetof(PluginDescriptor, num_attrs) == 24);
static_assert(offsetof(PluginDescriptor, _pad_attrs) == 28);
static_assert(offsetof(PluginDescriptor, attrs) == 32);
static_assert(offsetof(PluginDescriptor, num_functions) == 40);
static_assert(offsetof(PluginDescriptor, _pad_functions) == 44);
static_assert(offsetof(PluginDescriptor, functions) == 48);
static_assert(offsetof(PluginDescriptor, call) == 56);
static_assert(offsetof(PluginDescriptor, call_method) == 64);
static_assert(offsetof(PluginDescriptor, get_attr) == 72);
static_assert(offsetof(PluginDescriptor, drop_object) == 80);
static_assert(sizeof(void*) == 8 && sizeof(size_t) == 8, "the plugin records assume a 64-bit target");

}  // namespace ombrel
