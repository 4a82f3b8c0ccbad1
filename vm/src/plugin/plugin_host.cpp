/*
 * Loads native plugin libraries, records their entry points in a registry and carries calls to
 * them. load_plugin opens a library, has read_descriptor check what its init function returned,
 * and only then changes the registry. Functions, methods and attribute reads go through call_with,
 * which prepares the C arguments, and plugin_result_to_value, which turns the plugin's record into
 * a value or an error. Objects made by a plugin carry its call-backs and a counted reference to
 * its library, which callbacks_of turns back into a PluginCallbacks for later calls.
 */
#include "vm/src/plugin/plugin_host.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/src/support/utf8.hpp"
#include "vm/src/value/heap_block.hpp"

namespace ombrel {

namespace {

// A plugin's words are taken on trust, save what is cheap to check: a
// counted word must carry an address a heap block could have (not null,
// 8-aligned), since reading its text or taking a reference follows it.
bool sound_plugin_word(uint64_t w) {
  // Words that are not counted carry no address to follow, so they pass unchecked.
  PureValue v = PureValue::from_bits(w);
  if (!v.is_counted()) return true;
  uint64_t p = word::payload(w);
  return p != 0 && (p & 7) == 0;
}

// A word no conversion accepts and nothing follows: what the host sees in
// place of an unsound attribute, so that reading it fails as any other value
// of no known type does.
constexpr uint64_t UNSOUND_WORD = word::prefix(unsigned(PureTag::Unknown));

// A copy of a plugin's text, invalid UTF-8 replaced by U+FFFD.
std::string lossy(const char* s) {
  std::string_view in(s);
  if (is_valid_utf8(in)) return std::string(in);
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    // The lead byte gives the expected length; 0 marks a byte that cannot start a character (0x80
    // to 0xC1). The guess may be too generous, as for 0xFF, since the validity test below decides.
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len && i + len <= in.size() && is_valid_utf8(in.substr(i, len))) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      // Only one byte is skipped, so a good character right after a bad byte survives: 'a', 0xFF,
      // 'b' gives 'a', U+FFFD, 'b'. A three-byte character cut after two bytes gives two
      // replacements.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// The null test comes first because measuring the text would follow the pointer.
bool valid_text(const char* s) { return s && is_valid_utf8(s); }

// Shared path of the three kinds of call; `fn` supplies the one that differs. The result is
// converted before returning, so an error message owned by the plugin is copied right after the
// call.
template <class Fn>
std::expected<PureValue, PureVmError> call_with(std::string_view name, const char* null_byte_error,
                                                std::span<const PureValue> args, const PluginCallbacks& callbacks,
                                                Fn&& fn) {
  // The plugin gets a C string, which would end at an inner zero byte and so name something else.
  if (name.find('\0') != std::string_view::npos)
    return std::unexpected(PureVmError::with_text(PureVmError::Kind::RuntimeError, null_byte_error));
  // A string_view need not end in a zero byte, so the name is copied to gain one.
  std::string copy(name);
  // A non-null array even for no arguments; the words stay the caller's.
  std::vector<uint64_t> words(args.size() + 1);
  // Bare words are passed and no reference is taken for the plugin; the spare last word is not
  // counted in the size given to it.
  for (std::size_t i = 0; i < args.size(); ++i) words[i] = args[i].bits();
  PluginCallResult r = fn(copy.c_str(), words.data(), args.size());
  return plugin_result_to_value(r, callbacks);
}

}  // namespace

// Each copy holds its own reference to the library; an empty reference copies as empty.
LibraryRef::LibraryRef(const LibraryRef& o) : lib_(o.lib_) {
  if (lib_) heap::retain(lib_);
}

LibraryRef::~LibraryRef() {
  if (lib_) heap::release(lib_);
}

// For module "math" and function "add" this gives "__plugin::math::add". load_plugin uses the same
// text as the registry key and as the function's value in the module, so both must come from here.
std::string plugin_function_key(std::string_view module, std::string_view function) {
  return fmt::format("__plugin::{}::{}", module, function);
}

// `d` must not be null. Magic and version are tested before the other fields are read, because the
// rest of the layout only means something once they match. Attribute words are passed on as they
// are; load_plugin checks them.
std::expected<DescriptorContents, std::string> read_descriptor(const PluginDescriptor* d, std::string_view name) {
  if (d->magic != PLUGIN_MAGIC)
    return std::unexpected(
        fmt::format("plugin '{}': invalid ABI magic 0x{:08X} (expected 0x{:08X})", name, d->magic, PLUGIN_MAGIC));
  if (d->abi_version != PLUGIN_ABI_VERSION)
    return std::unexpected(
        fmt::format("plugin '{}': ABI version {} (expected {})", name, d->abi_version, PLUGIN_ABI_VERSION));
  if (!valid_text(d->module_name)) return std::unexpected(fmt::format("plugin '{}': invalid UTF-8 in module_name", name));
  if (std::string_view(d->module_name) != name)
    return std::unexpected(
        fmt::format("plugin module name '{}' does not match import spec '{}'", d->module_name, name));
  DescriptorContents out{{}, {}, d->call, d->call_method, d->get_attr, d->drop_object};
  // A null array is accepted when its count is 0, as the loop then never reads it.
  if (d->num_attrs != 0 && !d->attrs)
    return std::unexpected(fmt::format("plugin '{}': num_attrs={} but attrs pointer is null", name, d->num_attrs));
  for (uint32_t i = 0; i < d->num_attrs; ++i) {
    if (!valid_text(d->attrs[i].name)) return std::unexpected(fmt::format("plugin '{}': invalid UTF-8 in attr name", name));
    out.attrs.emplace_back(d->attrs[i].name, d->attrs[i].value);
  }
  if (d->num_functions != 0 && !d->functions)
    return std::unexpected(
        fmt::format("plugin '{}': num_functions={} but functions pointer is null", name, d->num_functions));
  for (uint32_t i = 0; i < d->num_functions; ++i) {
    if (!valid_text(d->functions[i]))
      return std::unexpected(fmt::format("plugin '{}': invalid UTF-8 in function name", name));
    out.functions.emplace_back(d->functions[i]);
  }
  return out;
}

std::expected<LoadedPlugin, std::string> load_plugin(PluginRegistry& registry, const std::string& path,
                                                     std::string_view name) {
  char* resolved_c = ::realpath(path.c_str(), nullptr);
  if (!resolved_c) {
    // Saved at once, since later calls may change errno.
    int e = errno;
    return std::unexpected(
        fmt::format("cannot resolve plugin path '{}': {} (os error {})", path, std::strerror(e), e));
  }
  std::string resolved(resolved_c);
  // realpath allocated this buffer with malloc, so it is given back with free.
  std::free(resolved_c);
  // The resolved path is the key, so a symbolic link or a relative path to a loaded file is
  // recognised as the same library.
  if (registry.libraries.contains(resolved)) return std::unexpected(fmt::format("plugin '{}' already loaded", name));
  // RTLD_LAZY | RTLD_LOCAL: the library's symbols stay its own.
  void* handle = ::dlopen(resolved.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle)
    return std::unexpected(fmt::format("cannot load native plugin '{}': {}", path,
                                       ::dlerror() ? "dlopen failed" : "dlopen failed, but system did not report the error"));
  auto fail = [&](std::string text) {
    ::dlclose(handle);
    // `text` is built by the caller before the library is closed, so it may quote strings that
    // live in the library.
    return std::unexpected(std::move(text));
  };
  ::dlerror();
  auto init = reinterpret_cast<PluginInitFn>(::dlsym(handle, PLUGIN_INIT_SYMBOL));
  if (!init) return fail(fmt::format("plugin '{}' missing symbol 'ombrel_plugin_init': dlsym failed", name));
  const PluginDescriptor* d = init();
  if (!d) return fail(fmt::format("plugin '{}': ombrel_plugin_init returned null", name));
  auto contents = read_descriptor(d, name);
  if (!contents) return fail(std::move(contents.error()));

  LoadedPlugin loaded{std::string(name), {}, {}};
  // A repeated name takes the new value but keeps its first position. Functions are put after
  // attributes, so a function wins over an attribute of the same name.
  auto put = [&](const std::string& key, PureValue v) {
    for (auto& [k, old] : loaded.names)
      if (k == key) {
        old = v;
        return;
      }
    loaded.names.emplace_back(key, v);
  };
  for (auto& [attr, w] : contents->attrs) put(attr, PureValue::from_bits(sound_plugin_word(w) ? w : UNSOUND_WORD));
  for (const std::string& f : contents->functions) {
    PureValue key = PureValue::string(plugin_function_key(name, f));
    // Only the key strings made here are listed as owned; attribute words still belong to the
    // plugin.
    loaded.owned.push_back(key);
    put(f, key);
  }
  // Nothing below returns an error, so a refused plugin leaves the registry as it was. The
  // module's functions all map to one entry point, which tells them apart by the name it is
  // passed.
  for (const std::string& f : contents->functions) registry.functions[plugin_function_key(name, f)] = contents->call;
  auto* lib = heap::make<PluginLibrary>();
  lib->handle = handle;
  // adopt takes over the reference without adding one. The call-backs below get a copy before
  // `library` is moved into the registry's table, so each place holds its own.
  LibraryRef library = LibraryRef::adopt(lib);
  registry.object_callbacks[std::string(name)] =
      PluginCallbacks{contents->call_method, contents->get_attr, contents->drop_object, library};
  registry.libraries.emplace(resolved, std::move(library));
  return loaded;
}

std::optional<PluginCallbacks> registry_callbacks(const PluginRegistry& r, std::string_view module) {
  auto it = r.object_callbacks.find(std::string(module));
  if (it == r.object_callbacks.end()) return std::nullopt;
  // The copy carries its own library reference, independent of the registry entry.
  return it->second;
}

std::optional<PluginCallFn> registry_function(const PluginRegistry& r, std::string_view key) {
  auto it = r.functions.find(std::string(key));
  if (it == r.functions.end()) return std::nullopt;
  return it->second;
}

// The status is looked at before the flags, so `value` is read as an object or a word only when
// the call succeeded.
std::expected<PureValue, PureVmError> plugin_result_to_value(const PluginCallResult& result,
                                                             const PluginCallbacks& callbacks) {
  // The exit code is the low 32 bits read as signed: a value of -1 gives -1, and 0x100000003 gives
  // 3.
  if (result.status == PLUGIN_STATUS_EXIT)
    return std::unexpected(PureVmError::exit(int32_t(uint32_t(uint64_t(result.value) & 0xFFFFFFFFu))));
  if (result.status != PLUGIN_STATUS_OK)
    return std::unexpected(PureVmError::with_text(
        PureVmError::Kind::RuntimeError,
        result.message ? lossy(result.message) : fmt::format("plugin error (code {})", result.status)));
  if (result.flags & PLUGIN_FLAG_OBJECT) {
    // `callbacks` is const, so a copy is made whose reference is then handed to the object's
    // record as a raw pointer.
    LibraryRef lib = callbacks.library;
    PluginObjectOps ops{reinterpret_cast<const void*>(callbacks.call_method),
                        reinterpret_cast<const void*>(callbacks.get_attr), callbacks.drop_object, lib.release()};
    // The handle is stored untested: it is the plugin's own number, not a value word.
    return PureValue::from_block(PureTag::Extended,
                                 heap::make<ExtendedObject>(NativeObjectRecord{ops, uint64_t(result.value)}));
  }
  if (!sound_plugin_word(uint64_t(result.value)))
    return std::unexpected(
        PureVmError::with_text(PureVmError::Kind::TypeError, "cannot convert ombrel_vm value: unsupported type"));
  return PureValue::from_bits(uint64_t(result.value));
}

std::expected<PureValue, PureVmError> call_plugin_function(PluginCallFn call, std::string_view name,
                                                           std::span<const PureValue> args,
                                                           const PluginCallbacks& callbacks) {
  return call_with(name, "plugin function name contains null byte", args, callbacks,
                   [&](const char* n, const uint64_t* w, size_t k) { return call(n, w, k); });
}

std::expected<PureValue, PureVmError> call_plugin_method(uint64_t handle, PluginMethodFn call_method,
                                                         std::string_view name, std::span<const PureValue> args,
                                                         const PluginCallbacks& callbacks) {
  return call_with(name, "method name contains null byte", args, callbacks,
                   [&](const char* n, const uint64_t* w, size_t k) { return call_method(handle, n, w, k); });
}

std::expected<PureValue, PureVmError> get_plugin_attr(uint64_t handle, PluginGetAttrFn get_attr, std::string_view name,
                                                      const PluginCallbacks& callbacks) {
  // The handle's getter takes no arguments, so the prepared words are ignored; the name check and
  // the conversion still apply.
  return call_with(name, "attribute name contains null byte", {}, callbacks,
                   [&](const char* n, const uint64_t*, size_t) { return get_attr(handle, n); });
}

// Null for a value that is not extended or whose body is of another kind. The pointer leads into
// the value's block, so it is good only while that block lives.
const NativeObjectRecord* plugin_object_of(PureValue v) {
  if (v.is_double() || !v.is(PureTag::Extended)) return nullptr;
  return std::get_if<NativeObjectRecord>(&v.data<ExtendedObject>()->body);
}

PluginCallbacks callbacks_of(const NativeObjectRecord& obj) {
  // The record keeps its own reference, so one more is taken for the returned call-backs. Without
  // it, their destruction would give up the reference the object relies on.
  if (obj.ops.library) heap::retain(obj.ops.library);
  return {reinterpret_cast<PluginMethodFn>(const_cast<void*>(obj.ops.call_method)),
          reinterpret_cast<PluginGetAttrFn>(const_cast<void*>(obj.ops.get_attr)), obj.ops.drop_object,
          LibraryRef::adopt(obj.ops.library)};
}

}  // namespace ombrel
