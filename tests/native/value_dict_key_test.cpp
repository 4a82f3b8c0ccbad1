// Dictionary keys: cross-kind numeric equality with one canonical hash form.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "vm/src/collections/dict_key.hpp"
#include "vm/src/collections/pure_collections.hpp"
#include "vm/src/value/big_int.hpp"
#include "vm/src/value/heap_block.hpp"

namespace ombrel {
namespace {

// Keys built from owned words; the words are dropped, the keys keep references.
DictKey key(PureValue v) {
  // Making a key does not consume the value, so the helper drops its own reference and hands back
  // a key that keeps what it needs.
  auto k = DictKey::from_value(v);
  v.drop();
  EXPECT_TRUE(k.has_value());
  return std::move(*k);
}

// Builds the big-integer block directly, even for a number that fits in 64 bits. That lets the
// tests compare -2^63 in this form with the one from from_i64.
PureValue big(const char* decimal) {
  BigInt* b = heap::make<BigInt>();
  mpz_set_str(b->z, decimal, 10);
  return PureValue::from_block(PureTag::BigInt, b);
}

// The bytes fed to the hash. Keys that are equal must give the same bytes, or a lookup would
// search in the wrong place.
std::string bytes_of(const DictKey& k) {
  KeyBytes out;
  k.hash(out);
  return std::string(out.view());
}

// Numbers of equal value must be one key whatever their kind. Each group is checked for equality,
// bytes and hash, and the first keys of different groups must differ.
TEST(DictKeyNumbers, OneKeyAcrossKinds) {
  struct Group {
    const char* what;
    std::vector<PureValue> same;
  };
  std::vector<Group> groups = {
      {"one", {PureValue::from_i64(1), PureValue::from_double(1.0), PureValue::boolean(true)}},
      {"zero", {PureValue::from_i64(0), PureValue::from_double(-0.0), PureValue::boolean(false)}},
      {"2^50", {PureValue::from_i64(int64_t{1} << 50), PureValue::from_double(std::ldexp(1.0, 50))}},
      {"2^62 as a big int and a double", {big("4611686018427387904"), PureValue::from_double(std::ldexp(1.0, 62))}},
      {"-2^63 as a big int", {PureValue::from_i64(INT64_MIN), big("-9223372036854775808")}},
      {"complex(3, 0)", {PureValue::complex(3, 0), PureValue::from_i64(3), PureValue::from_double(3.0)}},
  };
  std::vector<std::vector<DictKey>> keys;
  for (auto& g : groups) {
    keys.emplace_back();
    // key() drops each value, so from here on the groups serve only for their labels.
    for (PureValue v : g.same) keys.back().push_back(key(v));
  }
  // One hasher serves all comparisons, because hashers draw their own keys and two of them may
  // hash the same key differently.
  DictKeyHash hasher;
  for (size_t gi = 0; gi < keys.size(); ++gi) {
    // Every pair is tried in both orders and against itself, so equality that works in one
    // direction only would show.
    for (const DictKey& a : keys[gi])
      for (const DictKey& b : keys[gi]) {
        EXPECT_TRUE(a.equals(b)) << groups[gi].what;
        EXPECT_EQ(bytes_of(a), bytes_of(b)) << groups[gi].what;
        EXPECT_EQ(hasher(a), hasher(b)) << groups[gi].what;
      }
    for (size_t gj = 0; gj < keys.size(); ++gj)
      if (gj != gi) EXPECT_FALSE(keys[gi][0].equals(keys[gj][0])) << groups[gi].what << " vs " << groups[gj].what;
  }
}

// Sharing between kinds ends at the 64-bit range: 2^70 as a big integer and as a double are
// separate keys, while two big integers of that value still match.
TEST(DictKeyNumbers, NonIntegralAndHugeStayApart) {
  DictKey big70 = key(big("1180591620717411303424"));  // 2^70
  DictKey float70 = key(PureValue::from_double(std::ldexp(1.0, 70)));
  EXPECT_FALSE(big70.equals(float70));
  EXPECT_FALSE(float70.equals(big70));
  EXPECT_TRUE(big70.equals(key(big("1180591620717411303424"))));
  // Big integers are written in hexadecimal: 2^70 = 4 * 16^17, a 4 followed by 17 zeros.
  EXPECT_EQ(bytes_of(big70), std::string("\x02") + "400000000000000000" + "\xff");
  // 2^63 as a double has no exact 64-bit value.
  EXPECT_FALSE(key(PureValue::from_double(std::ldexp(1.0, 63))).exact_int());
  // A NaN key does not equal even itself, so equality must not take a shortcut for identical
  // objects.
  DictKey nan = key(PureValue::from_double(NAN));
  EXPECT_FALSE(nan.equals(nan));
  EXPECT_TRUE(key(PureValue::from_double(0.5)).equals(key(PureValue::from_double(0.5))));
  EXPECT_FALSE(key(PureValue::from_double(0.5)).equals(key(PureValue::from_i64(0))));
}

TEST(DictKeyCanonicalBytes, Table) {
  using namespace std::string_literals;
  struct Case {
    PureValue v;
    std::string bytes;
  };
  // The first byte tells kinds apart, so nil, a symbol and a string cannot give the same bytes. 1
  // and true share one form. A tuple writes its element count before its elements, each in its own
  // form. The s suffix keeps the zero bytes inside the literals, which would otherwise cut the
  // text short.
  std::vector<Case> cases = {
      {PureValue::from_i64(1), "\x00\x01\x00\x00\x00\x00\x00\x00\x00"s},
      {PureValue::boolean(true), "\x00\x01\x00\x00\x00\x00\x00\x00\x00"s},
      {PureValue::from_double(0.5), "\x01\x00\x00\x00\x00\x00\x00\xe0\x3f"s},
      {PureValue::nil(), "\x03"s},
      {PureValue::symbol(7), "\x04\x07\x00\x00\x00"s},
      {PureValue::string("hi"), "\x05hi\xff"s},
      {big("-1180591620717411303424"), "\x02-400000000000000000\xff"s},
      {PureValue::tuple({PureValue::nil(), PureValue::string("")}), "\x06\x02\x00\x00\x00\x00\x00\x00\x00\x03\x05\xff"s},
      {PureValue::complex(1, 2),
       "\x07\x00\x00\x00\x00\x00\x00\xf0\x3f\x00\x00\x00\x00\x00\x00\x00\x40"s},
  };
  for (auto& c : cases) EXPECT_EQ(bytes_of(key(c.v)), c.bytes) << c.v.type_name();
}

TEST(DictKeyOthers, EqualityWithinKinds) {
  DictKey s1 = key(PureValue::string("a")), s2 = key(PureValue::string("a"));
  EXPECT_TRUE(s1.equals(s2));
  EXPECT_FALSE(s1.equals(key(PureValue::symbol(0))));
  EXPECT_TRUE(key(PureValue::symbol(3)).equals(key(PureValue::symbol(3))));
  EXPECT_TRUE(key(PureValue::nil()).equals(key(PureValue::nil())));
  // Complex keys compare bits: 0.0 and -0.0 differ here.
  EXPECT_FALSE(key(PureValue::complex(0.0, 1)).equals(key(PureValue::complex(-0.0, 1))));
  // Tuple elements compare as keys, so the sharing between 1 and 1.0 carries over to tuples
  // holding them. A shorter tuple with the same beginning stays different.
  DictKey t1 = key(PureValue::tuple({PureValue::from_i64(1), PureValue::string("x")}));
  DictKey t2 = key(PureValue::tuple({PureValue::from_double(1.0), PureValue::string("x")}));
  EXPECT_TRUE(t1.equals(t2));
  EXPECT_EQ(bytes_of(t1), bytes_of(t2));
  EXPECT_FALSE(t1.equals(key(PureValue::tuple({PureValue::from_i64(1)}))));
}

TEST(DictKeyErrors, Unhashable) {
  struct Case {
    PureValue v;
    const char* message;
  };
  // The last case shows that a tuple is only as hashable as its elements: the error names the list
  // inside, not the tuple.
  std::vector<Case> cases = {
      {PureValue::list(), "TypeError: unhashable type: 'list'"},
      {PureValue::bytes({1}), "TypeError: unhashable type: 'bytes'"},
      {PureValue::dict(), "TypeError: unhashable type: 'dict'"},
      {PureValue::set(), "TypeError: unhashable type: 'set'"},
      {PureValue::function(1), "TypeError: unhashable type: 'function'"},
      {PureValue::tuple({PureValue::from_i64(1), PureValue::list({PureValue::string("s")})}),
       "TypeError: unhashable type: 'list'"},
  };
  for (auto& c : cases) {
    auto k = DictKey::from_value(c.v);
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().kind, PureVmError::Kind::TypeError);
    EXPECT_EQ(k.error().display(), c.message);
    c.v.drop();  // ASan: the partly built tuple key released its elements
  }
}

// Follows the reference count of one string: 1 for s, 2 with the key, 3 with a copy of the key,
// and 1 again once both keys are gone.
TEST(DictKeyValues, RoundTripAndSharing) {
  PureValue s = PureValue::string("shared");
  {
    DictKey k = *DictKey::from_value(s);
    EXPECT_EQ(heap::strong_count(s.data<void>()), 2u);
    // to_value returns a new reference to the same block, not a copy of the text, so the bits
    // match and it needs its own drop.
    PureValue back = k.to_value();
    EXPECT_EQ(back.bits(), s.bits());
    back.drop();
    DictKey copy = k;
    EXPECT_EQ(heap::strong_count(s.data<void>()), 3u);
  }
  EXPECT_EQ(heap::strong_count(s.data<void>()), 1u);
  s.drop();
  // The temporary key is gone after this statement, so the tuple read below must hold its own
  // references. The NaN comes back in the canonical bit form.
  PureValue t = key(PureValue::tuple({PureValue::from_double(NAN), PureValue::complex(1, 2)})).to_value();
  ASSERT_TRUE(t.is(PureTag::Tuple));
  EXPECT_EQ(t.data<PureTuple>()->items[0].bits(), CANONICAL_NAN);
  EXPECT_EQ(t.data<PureTuple>()->items[1].type_name(), "complex");
  t.drop();
}

TEST(PureDictAndSet, NumericKeysShareEntries) {
  PureValue dict = PureValue::dict();
  auto* d = dict.data<PureDict>();
  // Each insert finds the entry of the one before, since 1, 1.0 and true are one key. Three
  // inserts leave one entry holding the last value, "bool".
  d->insert(key(PureValue::from_i64(1)), PureValue::string("int"));
  d->insert(key(PureValue::from_double(1.0)), PureValue::string("float"));
  d->insert(key(PureValue::boolean(true)), PureValue::string("bool"));
  EXPECT_EQ(d->entries.size(), 1u);
  auto found = d->get(key(PureValue::from_double(1.0)));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->data<PureString>()->text, "bool");
  dict.drop();

  PureValue set = PureValue::set();
  auto* s = set.data<PureSet>();
  // insert tells whether a member was added. Both NaNs are, as they equal nothing, while the
  // second INT64_MAX is not, which makes three members.
  EXPECT_TRUE(s->insert(key(PureValue::from_double(NAN))));
  EXPECT_TRUE(s->insert(key(PureValue::from_double(NAN))));  // a NaN key equals no key
  EXPECT_TRUE(s->insert(key(PureValue::from_i64(INT64_MAX))));
  EXPECT_FALSE(s->insert(key(PureValue::from_i64(INT64_MAX))));
  EXPECT_EQ(s->members.size(), 3u);
  auto members = s->values();
  // INT64_MAX went in through from_i64 and is read back as a big integer. values() hands out owned
  // references, so each one is dropped.
  EXPECT_TRUE(members[2].is(PureTag::BigInt));
  for (PureValue m : members) m.drop();
  set.drop();
}

// Each dict carries its hasher's keys: one built where other keys are drawn
// (another thread here, another library for a plugin) is found elsewhere.
TEST(PureDictAndSet, HasherKeysTravelWithTheDict) {
  DictKeyHash a, b;
  EXPECT_TRUE(a.k0 != b.k0 || a.k1 != b.k1);
  PureValue dict = PureValue::nil();
  // The dict is created and filled on the other thread, and the join ensures that it is complete
  // before this thread reads it.
  std::thread([&] {
    dict = PureValue::dict();
    for (int i = 0; i < 100; ++i) dict.data<PureDict>()->insert(key(PureValue::from_i64(i)), PureValue::from_i64(i * i));
  }).join();
  auto* d = dict.data<PureDict>();
  for (int i = 0; i < 100; ++i) {
    auto found = d->get(key(PureValue::from_i64(i)));
    ASSERT_TRUE(found) << i;
    EXPECT_EQ(found->as_int(), i * i);
  }
  PureValue copy = PureValue::dict();
  copy.data<PureDict>()->entries = d->entries;  // the copy hashes with the same keys
  auto& entries = copy.data<PureDict>()->entries;
  // The assignment copied the value words without taking references. Cloning each one gives the
  // copy its own, so that dropping both dicts does not release a value twice.
  for (auto it = entries.begin(); it != entries.end(); ++it) it.value() = it.value().clone();
  EXPECT_TRUE(copy.data<PureDict>()->get(key(PureValue::from_i64(42))));
  copy.drop();
  dict.drop();
}

}  // namespace
}  // namespace ombrel
