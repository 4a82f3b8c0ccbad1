// libFuzzer target: the plugin host's descriptor reader on descriptors built
// from arbitrary bytes (counts, texts with any bytes, null arrays). It must
// accept or refuse each with a message, never read past what the
// descriptor declares.
//
//   cmake --build build/fuzz --target plugin_descriptor_fuzz && build/fuzz/tests/plugin_descriptor_fuzz

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vm/src/plugin/plugin_host.hpp"

namespace {

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  std::uint32_t u32() { return byte() | (byte() << 8) | (byte() << 16) | (std::uint32_t(byte()) << 24); }
  std::string text() {
    std::size_t len = byte() % 16;
    std::string s;
    for (std::size_t i = 0; i < len; ++i) s.push_back(char(byte() | 1));  // no inner NUL
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  std::uint8_t flags = in.byte();
  std::string module = flags & 1 ? std::string("http") : in.text();
  std::vector<std::string> attr_names, fn_names;
  std::vector<ombrel::PluginAttr> attrs;
  std::vector<const char*> fns;
  std::size_t n_attrs = in.byte() % 8, n_fns = in.byte() % 8;
  for (std::size_t i = 0; i < n_attrs; ++i) attr_names.push_back(in.text());
  for (std::size_t i = 0; i < n_fns; ++i) fn_names.push_back(in.text());
  for (std::size_t i = 0; i < n_attrs; ++i) attrs.push_back({attr_names[i].c_str(), std::uint64_t(in.u32())});
  for (std::size_t i = 0; i < n_fns; ++i) fns.push_back(fn_names[i].c_str());
  ombrel::PluginDescriptor d{};
  d.magic = flags & 2 ? in.u32() : ombrel::PLUGIN_MAGIC;
  d.abi_version = flags & 4 ? in.u32() : ombrel::PLUGIN_ABI_VERSION;
  d.module_name = module.c_str();
  d.num_attrs = std::uint32_t(n_attrs);
  d.attrs = flags & 8 ? nullptr : attrs.data();
  d.num_functions = std::uint32_t(n_fns);
  d.functions = flags & 16 ? nullptr : fns.data();
  auto r = ombrel::read_descriptor(&d, "http");
  if (!r) {
    if (r.error().empty()) __builtin_trap();
    return 0;
  }
  if (r->attrs.size() != n_attrs || r->functions.size() != n_fns) __builtin_trap();
  return 0;
}
