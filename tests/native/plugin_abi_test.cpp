// The plugin records as bytes: what a host written in any language reads.
#include <gtest/gtest.h>

#include <cstring>

#include "vm/src/plugin/plugin_abi.hpp"

namespace ombrel {
namespace {

// Copying the bytes avoids the alignment and aliasing rules that a pointer cast would have to
// meet. T must be trivially copyable.
template <class T>
T read_at(const void* base, size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const char*>(base) + offset, sizeof v);
  return v;
}

// Its address is compared and it is never called.
PluginCallResult no_call(const char*, const uint64_t*, size_t) { return {}; }

TEST(PluginAbi, DescriptorBytes) {
  static const PluginAttr attrs[1] = {{"a", 7}};
  static const char* const names[1] = {"f"};
  // The braces zero every field that is not set below, which the check of offsets 64, 72 and 80
  // relies on.
  PluginDescriptor d{};
  d.magic = PLUGIN_MAGIC;
  d.abi_version = PLUGIN_ABI_VERSION;
  d.module_name = "m";
  d.plugin_version = "1";
  d.num_attrs = 1;
  d.attrs = attrs;
  d.num_functions = 1;
  d.functions = names;
  d.call = no_call;

  // The magic is compared as bytes in memory order, so the result depends on a little-endian
  // machine.
  EXPECT_EQ(std::memcmp(&d, "TPBO", 4), 0);
  EXPECT_EQ(read_at<uint32_t>(&d, 4), 2u);
  EXPECT_EQ(read_at<const char*>(&d, 8), d.module_name);
  EXPECT_EQ(read_at<uint64_t>(&d, 24), 1u);  // count and its zero padding as one word
  EXPECT_EQ(read_at<const PluginAttr*>(&d, 32), attrs);
  EXPECT_EQ(read_at<uint64_t>(&d, 40), 1u);
  EXPECT_EQ(read_at<const char* const*>(&d, 48), names);
  EXPECT_EQ(read_at<PluginCallFn>(&d, 56), &no_call);
  for (size_t off : {64, 72, 80}) EXPECT_EQ(read_at<uint64_t>(&d, off), 0u) << off;
  // The value follows the eight-byte name pointer.
  EXPECT_EQ(read_at<uint64_t>(&attrs[0], 8), 7u);
}

TEST(PluginAbi, ResultBytes) {
  PluginCallResult r{-1, PLUGIN_STATUS_EXIT, PLUGIN_FLAG_OBJECT, "m"};
  EXPECT_EQ(read_at<int64_t>(&r, 0), -1);
  // The status is a little-endian number, so the letters of EXIT lie in memory in reverse order.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&r) + 8, "TIXE", 4), 0);
  EXPECT_EQ(read_at<uint32_t>(&r, 12), 1u);
  EXPECT_STREQ(read_at<const char*>(&r, 16), "m");
}

}  // namespace
}  // namespace ombrel
