// The frozen-value codec on hostile nesting: read, refused and freed on a
// thread whose stack is far smaller than one frame per level would need.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vm/src/freeze/frozen_codec.hpp"

namespace ombrel {
namespace {

using compact::EncodeError;
using compact::Reader;

// Runs `body` on a new thread with a stack of `size` bytes.
void on_stack_of(std::size_t size, const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, size), 0);
  pthread_t thread;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// `depth` containers each holding the next around Int(7): lists, or dicts
// whose one entry None -> ... holds the next.
std::vector<std::uint8_t> nested(std::size_t depth, FrozenTag tag) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < depth; ++i) {
    out.push_back(std::uint8_t(tag));
    out.push_back(1);
    if (tag == FrozenTag::Dict) out.push_back(std::uint8_t(FrozenTag::None));
  }
  out.push_back(std::uint8_t(FrozenTag::Int));
  out.push_back(14);
  return out;
}

// How many levels the value nests and what is at the bottom.
std::pair<std::size_t, std::string> bottom(const FrozenValue& value) {
  const FrozenValue* at = &value;
  for (std::size_t depth = 0;; ++depth) {
    if (auto* l = std::get_if<FrozenList>(&at->v); l && l->items.size() == 1) at = &l->items[0];
    else if (auto* d = std::get_if<FrozenDict>(&at->v); d && d->entries.size() == 1) at = &d->entries[0].second;
    else return {depth, at->debug()};
  }
}

TEST(FrozenCodec, DeepNestingIsReadRefusedAndFreedOnASmallStack) {
  on_stack_of(std::size_t{128} << 10, [] {
    for (FrozenTag tag : {FrozenTag::List, FrozenTag::Dict}) {
      SCOPED_TRACE(int(tag));
      auto deepest = nested(FROZEN_MAX_DEPTH, tag);
      Reader in(deepest.data(), deepest.size());
      auto value = read_frozen(in);
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(bottom(*value), std::make_pair(std::size_t(FROZEN_MAX_DEPTH), std::string("Int(7)")));
      EXPECT_EQ(in.remaining(), 0u);
      Reader again(deepest.data(), deepest.size());
      EXPECT_TRUE(skip_frozen(again).has_value());
      for (std::size_t depth : {std::size_t(FROZEN_MAX_DEPTH) + 1, std::size_t{1'000'000}}) {
        auto deeper = nested(depth, tag);
        Reader r(deeper.data(), deeper.size());
        auto refused = read_frozen(r);
        ASSERT_FALSE(refused.has_value()) << depth;
        EXPECT_EQ(refused.error(), EncodeError::Malformed) << depth;
      }
    }  // the deepest value is freed here, on the small stack
  });
}

TEST(FrozenCodec, ValuesComeBackWholeAndCutInputsFail) {
  FrozenValue value = FrozenList{{std::int64_t{-3}, 2.5, std::string("\xC3\xA9"), true, FrozenNone{}, FrozenTuple{},
                                  FrozenSet{{std::int64_t{1}}}, FrozenBytes{{0, 255}},
                                  FrozenDict{{{std::string("k"), FrozenList{{FrozenDict{}}}},
                                              {std::int64_t{2}, FrozenTuple{{false}}}}}}};
  std::vector<std::uint8_t> bytes;
  write_frozen(value, bytes);
  std::size_t size = bytes.size();
  bytes.push_back(0x42);  // what follows the value is left to the caller
  Reader in(bytes.data(), bytes.size());
  auto back = read_frozen(in);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->debug(), value.debug());
  EXPECT_EQ(in.remaining(), 1u);
  for (std::size_t cut = 0; cut < size; ++cut) {
    Reader part(bytes.data(), cut);
    EXPECT_FALSE(read_frozen(part).has_value()) << cut;
  }
}

}  // namespace
}  // namespace ombrel
