#pragma once
// The plugin host: loads a plugin library, checks its descriptor, keeps what
// it learned in a registry and calls the plugin's functions, methods and
// attributes, turning each result into a value, an exit request or an
// error. Python-free.
//
// Ownership: the registry keeps every loaded library open; function objects,
// object call-back copies and plugin objects each hold one more counted
// reference, so a library is closed when the last of them goes. Descriptor
// attribute words stay the plugin's; the function-key strings of a loaded
// namespace are the host's. Threads: the registry is used by one loader's
// thread; the call operations take no lock and may run on any thread at once.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vm/src/plugin/plugin_abi.hpp"
#include "vm/src/value/extended_object.hpp"
#include "vm/src/value/pure_value.hpp"
#include "vm/src/value/pure_vm_error.hpp"

namespace ombrel {

// A counted reference to an open library (or none).
class LibraryRef {
 public:
  LibraryRef() = default;
  static LibraryRef adopt(PluginLibrary* lib) { return LibraryRef(lib); }
  LibraryRef(const LibraryRef& o);
  LibraryRef(LibraryRef&& o) noexcept : lib_(std::exchange(o.lib_, nullptr)) {}
  LibraryRef& operator=(LibraryRef o) noexcept {
    std::swap(lib_, o.lib_);
    return *this;
  }
  ~LibraryRef();
  PluginLibrary* get() const { return lib_; }
  // Hands the reference over to a raw holder (a native object record).
  PluginLibrary* release() { return std::exchange(lib_, nullptr); }

 private:
  explicit LibraryRef(PluginLibrary* lib) : lib_(lib) {}
  PluginLibrary* lib_ = nullptr;
};

struct PluginCallbacks {
  PluginMethodFn call_method = nullptr;
  PluginGetAttrFn get_attr = nullptr;
  PluginDropFn drop_object = nullptr;
  LibraryRef library;
};

struct PluginRegistry {
  std::unordered_map<std::string, LibraryRef> libraries;           // by resolved path
  std::unordered_map<std::string, PluginCallFn> functions;         // by function key
  std::unordered_map<std::string, PluginCallbacks> object_callbacks;  // by module name
};

// A module's namespace as loaded: the attributes (words lent by the plugin),
// then each function's key as a string the caller owns.
struct LoadedPlugin {
  std::string module;
  std::vector<std::pair<std::string, PureValue>> names;
  std::vector<PureValue> owned;  // the function-key strings, to drop once converted
};

// "__plugin::" + module + "::" + function.
std::string plugin_function_key(std::string_view module, std::string_view function);

// What a descriptor says, checked: the pure half of loading, with no call
// into the library (the fuzz entry).
struct DescriptorContents {
  std::vector<std::pair<std::string, uint64_t>> attrs;
  std::vector<std::string> functions;
  PluginCallFn call;
  PluginMethodFn call_method;
  PluginGetAttrFn get_attr;
  PluginDropFn drop_object;
};
std::expected<DescriptorContents, std::string> read_descriptor(const PluginDescriptor* d, std::string_view name);

std::expected<LoadedPlugin, std::string> load_plugin(PluginRegistry& registry, const std::string& path,
                                                     std::string_view name);

// One reference-holding copy of a module's call-backs, or none.
std::optional<PluginCallbacks> registry_callbacks(const PluginRegistry& r, std::string_view module);
std::optional<PluginCallFn> registry_function(const PluginRegistry& r, std::string_view key);

std::expected<PureValue, PureVmError> plugin_result_to_value(const PluginCallResult& result,
                                                             const PluginCallbacks& callbacks);
std::expected<PureValue, PureVmError> call_plugin_function(PluginCallFn call, std::string_view name,
                                                           std::span<const PureValue> args,
                                                           const PluginCallbacks& callbacks);
std::expected<PureValue, PureVmError> call_plugin_method(uint64_t handle, PluginMethodFn call_method,
                                                         std::string_view name, std::span<const PureValue> args,
                                                         const PluginCallbacks& callbacks);
std::expected<PureValue, PureVmError> get_plugin_attr(uint64_t handle, PluginGetAttrFn get_attr,
                                                      std::string_view name, const PluginCallbacks& callbacks);

// The native object behind a tag-15 word, or null.
const NativeObjectRecord* plugin_object_of(PureValue v);
// The call-backs of a native object as a reference-holding copy.
PluginCallbacks callbacks_of(const NativeObjectRecord& obj);

}  // namespace ombrel
