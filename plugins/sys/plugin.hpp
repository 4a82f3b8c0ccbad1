#pragma once
// The native plugin face of the sys module.
#include <cstddef>

#include "vm/src/plugin/plugin_abi.hpp"

namespace ombrel::sys {

struct SysAttrs {
  const PluginAttr* items;  // new[]; the caller drops each word, then frees it
  size_t count;
};
// The seven attributes, from a fresh snapshot of the process.
SysAttrs build_sys_attrs();

}  // namespace ombrel::sys

extern "C" {
// The call entry of every function of the module (only "exit").
ombrel::PluginCallResult sys_plugin_call(const char* name, const uint64_t* args, size_t nargs);
[[gnu::visibility("default")]] const ombrel::PluginDescriptor* ombrel_plugin_init();
}
