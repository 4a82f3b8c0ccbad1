// Counting, equality, type names and snapshots of pure values.
#include <gtest/gtest.h>

#include "vm/src/collections/pure_collections.hpp"
#include "vm/src/value/extended_object.hpp"
#include "vm/src/value/heap_block.hpp"
#include "vm/src/value/internal_fault.hpp"
#include "vm/src/value/pure_value.hpp"

namespace ombrel {
namespace {

// Reads the count in the heap block behind the word, so the value must be a counted one. Passing a
// PureValue by value copies the word without adding a reference, and the reading is therefore not
// off by one.
uint64_t strong(PureValue v) { return heap::strong_count(v.data<void>()); }

// The list takes over the two clones, which together with s itself makes 3. Dropping one of the
// two list references must leave the items alone; dropping the last one releases both, and the
// count goes from 3 to 1.
TEST(PureValueCounts, ListHoldingOneStringTwice) {
  PureValue s = PureValue::string("shared");
  PureValue list = PureValue::list({s.clone(), s.clone()});
  EXPECT_EQ(strong(s), 3u);
  PureValue second = list.clone();
  list.drop();
  EXPECT_EQ(strong(s), 3u);  // the list is still alive through `second`
  second.drop();
  EXPECT_EQ(strong(s), 1u);
  s.drop();  // ASan reports a double release or a leak
}

// The containers hold counted values themselves, so releasing the outer block has to release the
// contents too. INT64_MAX, INT64_MIN and 1LL << 60 are used because they do not fit the small
// integer range and need a block.
TEST(PureValueCounts, EveryCountedKindIsReleased) {
  PureValue dict = PureValue::dict();
  // A key takes its own reference: the words it was made from are dropped here.
  PureValue key = PureValue::string("k"), member = PureValue::from_i64(INT64_MIN);
  // The value word is handed over to the dict and is not dropped here, unlike the key.
  dict.data<PureDict>()->insert(*DictKey::from_value(key), PureValue::from_i64(INT64_MAX));
  PureValue set = PureValue::set();
  set.data<PureSet>()->insert(*DictKey::from_value(member));
  key.drop();
  member.drop();
  PureValue values[] = {
      PureValue::from_i64(INT64_MAX),
      PureValue::bytes({1, 2, 3}),
      PureValue::tuple({PureValue::string("a"), PureValue::list({PureValue::from_i64(1LL << 60)})}),
      PureValue::complex(1, 2),
      dict,
      set,
  };
  // The loop variable is a plain copy of the word, so v.drop() gives up the one reference the
  // array holds. The count goes from 1 to 2 with the clone and back before that.
  for (PureValue v : values) {
    EXPECT_TRUE(v.is_counted());
    PureValue copy = v.clone();
    EXPECT_EQ(strong(v), 2u);
    copy.drop();
    v.drop();
  }
}

// Records the release callback. The starting value 99 tells "called with handle 0" from "not
// called", which a start of 0 could not.
struct NativeRelease {
  static inline int calls = 0;
  static inline uint64_t last = 99;
  static void release(uint64_t handle) {
    ++calls;
    last = handle;
  }
};

// The library's count is 1 after make and 2 after retain. Dropping the object runs the release
// callback once and gives back the object's reference, leaving 1 for the test to release at the
// end.
TEST(PureValueCounts, ExtendedObjectReleasesObjectAndLibrary) {
  auto* library = heap::make<PluginLibrary>();  // no handle: nothing to close
  PluginObjectOps ops{nullptr, nullptr, &NativeRelease::release, library};
  // Without this the object's release would use up the test's own reference, and the count read
  // below would touch a freed block.
  heap::retain(library);  // the object's own reference
  PureValue obj = PureValue::from_block(PureTag::Extended,
                                        heap::make<ExtendedObject>(NativeObjectRecord{ops, 0}));
  EXPECT_EQ(obj.type_name(), "extended");
  obj.drop();
  EXPECT_EQ(NativeRelease::calls, 1);
  EXPECT_EQ(NativeRelease::last, 0u);  // handle 0 is an object too
  EXPECT_EQ(heap::strong_count(library), 1u);
  heap::release(library);
}

// Equality goes by content for strings, bytes, lists, tuples and complex numbers, but by identity
// for dicts. Types are not mixed: 1, 1.0 and true are unequal to one another's kind, and so are a
// list and a tuple with the same item. NaN equals NaN here, unlike in a plain double comparison.
TEST(PureValueEquality, Table) {
  auto list = [](std::vector<PureValue> items) { return PureValue::list(std::move(items)); };
  struct Case {
    const char* what;
    PureValue a, b;
    bool equal;
  };
  std::vector<Case> cases = {
      {"0.0 and -0.0", PureValue::from_double(0.0), PureValue::from_double(-0.0), true},
      {"canonical NaN", PureValue::from_double(NAN), PureValue::from_double(NAN), true},
      {"1 and 1.0", PureValue::from_i64(1), PureValue::from_double(1.0), false},
      {"1 and true", PureValue::from_i64(1), PureValue::boolean(true), false},
      {"big ints", PureValue::from_i64(INT64_MAX), PureValue::from_i64(INT64_MAX), true},
      {"strings", PureValue::string("ab"), PureValue::string("ab"), true},
      {"strings differ", PureValue::string("ab"), PureValue::string("abc"), false},
      {"bytes", PureValue::bytes({1, 2}), PureValue::bytes({1, 2}), true},
      {"lists", list({PureValue::from_i64(1), PureValue::from_i64(2)}),
       list({PureValue::from_i64(1), PureValue::from_i64(2)}), true},
      {"list lengths", list({PureValue::from_i64(1)}), list({}), false},
      {"nested lists", list({list({PureValue::string("x")})}), list({list({PureValue::string("y")})}), false},
      {"list and tuple", list({PureValue::from_i64(1)}), PureValue::tuple({PureValue::from_i64(1)}), false},
      {"tuples", PureValue::tuple({PureValue::from_double(1.5)}), PureValue::tuple({PureValue::from_double(1.5)}),
       true},
      {"dicts by identity only", PureValue::dict(), PureValue::dict(), false},
      {"complex", PureValue::complex(1, 2), PureValue::complex(1, 2), true},
      {"complex differ", PureValue::complex(1, 2), PureValue::complex(1, -2), false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(PureValue::equals(c.a, c.b), c.equal) << c.what;
    // The swapped call checks that the order of operands does not matter, for example when the
    // shorter list comes first.
    EXPECT_EQ(PureValue::equals(c.b, c.a), c.equal) << c.what;
    c.a.drop();
    c.b.drop();
  }
}

TEST(PureValueEquality, SelfContainingListsTerminate) {
  PureValue a = PureValue::list();
  PureValue b = PureValue::list();
  // The clone gives the list a reference to itself, so its count is 2 and dropping the outside
  // reference alone would not free it.
  a.data<PureList>()->push(a.clone());
  b.data<PureList>()->push(b.clone());
  // Comparing a with b leads to a[0] with b[0], which is the same pair again. The comparison has
  // to end there and treat the repeated pair as equal.
  EXPECT_TRUE(PureValue::equals(a, b));
  b.data<PureList>()->push(PureValue::from_i64(1));
  // The lengths are now 1 and 2, so the lists differ although their first items still lead back to
  // themselves.
  EXPECT_FALSE(PureValue::equals(a, b));
  // Break the cycles so the lists can be released.
  for (PureValue v : {a, b}) {
    // Dropping the item takes the list's count from 2 to 1 while the outer reference keeps it
    // alive. The clear then forgets the words, so that the final drop does not release them a
    // second time.
    for (PureValue item : v.data<PureList>()->items) item.drop();
    v.data<PureList>()->items.clear();
    v.drop();
  }
}

// A comparison that called itself for each level would need 200000 nested calls here.
TEST(PureValueEquality, DeepNestingDoesNotExhaustTheStack) {
  auto nest = [](int depth) {
    PureValue v = PureValue::from_i64(0);
    // The inner word is handed over without a clone, so each level is the sole owner of the next.
    for (int i = 0; i < depth; ++i) v = PureValue::list({v});
    return v;
  };
  PureValue a = nest(200000), b = nest(200000);
  EXPECT_TRUE(PureValue::equals(a, b));
  // Released iteratively for the same reason.
  for (PureValue v : {a, b}) {
    while (v.is(PureTag::List)) {
      // The order matters: the inner word is saved, the list is emptied, and then the drop frees
      // just this one block. With the item still inside, the drop would go on into the whole
      // chain. The last inner value is the integer 0, which needs no drop.
      PureValue inner = v.data<PureList>()->items[0];
      v.data<PureList>()->items.clear();
      v.drop();
      v = inner;
    }
  }
}

// Several encodings share a name: small and big integers are both "int", and tag 14 and an
// extended TypeRecord are both "type". Extended objects are named after the record they hold.
TEST(PureValueTypeNames, EveryTag) {
  struct Case {
    PureValue v;
    std::string_view name;
  };
  std::vector<Case> cases = {
      {PureValue::from_i64(1), "int"},       {PureValue::from_i64(INT64_MAX), "int"},
      {PureValue::from_double(1), "float"},  {PureValue::boolean(true), "bool"},
      {PureValue::nil(), "NoneType"},        {PureValue::symbol(1), "enum"},
      {PureValue::from_bits(word::box(4, 0)), "unknown"},
      {PureValue::from_bits(word::box(5, 0)), "struct"},
      {PureValue::function(0), "function"},  {PureValue::string(""), "str"},
      {PureValue::list(), "list"},           {PureValue::dict(), "dict"},
      {PureValue::tuple({}), "tuple"},       {PureValue::set(), "set"},
      {PureValue::bytes({}), "bytes"},       {PureValue::from_bits(word::box(14, 0)), "type"},
      {PureValue::complex(0, 1), "complex"},
      {PureValue::from_block(PureTag::Extended, heap::make<ExtendedObject>(ModuleRecord{"m", {}, {}})), "module"},
      {PureValue::from_block(PureTag::Extended, heap::make<ExtendedObject>(TypeRecord{"t"})), "type"},
      {PureValue::from_block(PureTag::Extended, heap::make<ExtendedObject>(MetaRecord{})), "meta"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.v.type_name(), c.name);
    c.v.drop();
  }
}

TEST(PureSnapshots, OrderAndReferences) {
  PureValue list = PureValue::list();
  EXPECT_TRUE(list.data<PureList>()->values().empty());
  PureValue s = PureValue::string("x");
  // The list takes over the reference of s, so s is not dropped separately below.
  list.data<PureList>()->push(s);
  auto snap = list.data<PureList>()->values();
  ASSERT_EQ(snap.size(), 1u);
  // One reference belongs to the list and one to the snapshot, whose items the caller has to drop.
  EXPECT_EQ(strong(s), 2u);
  snap[0].drop();
  list.drop();

  PureValue dict = PureValue::dict();
  auto* d = dict.data<PureDict>();
  auto insert = [d](const char* k, int64_t v) {
    PureValue key = PureValue::string(k);
    // The key's DictKey holds its own reference, so the string made here is released after the
    // insert.
    d->insert(*DictKey::from_value(key), PureValue::from_i64(v));
    key.drop();
  };
  for (const char* k : {"b", "a", "c"}) insert(k, 1);
  insert("b", 2);  // re-assigned, keeps its place
  // Snapshots follow insertion order, b, a, c, and not the sorted order. Re-assigning b changes
  // the value at position 0 to 2 without moving it.
  auto keys = d->keys();
  auto values = d->values();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].data<PureString>()->text, "b");
  EXPECT_EQ(keys[2].data<PureString>()->text, "c");
  EXPECT_EQ(values[0].as_int(), 2);
  // The key strings are counted and must be given back. The values are small integers, so their
  // snapshot needs no drops.
  for (PureValue k : keys) k.drop();
  dict.drop();
}

// Taking a snapshot during an exclusive borrow must raise a fault instead of reading the items.
TEST(PureSnapshots, SnapshotWhileWriterHoldsFaults) {
  PureValue list = PureValue::list();
  {
    ExclusiveBorrow writer(list.data<PureList>()->borrow);
    try {
      list.data<PureList>()->values();
      FAIL() << "no fault";
    } catch (const InternalFault& f) {
      EXPECT_STREQ(f.what(), "RefCell already mutably borrowed");
    }
  }
  // State 0 shows that the writer's borrow ended with its scope and that the failed snapshot left
  // no borrow behind.
  EXPECT_EQ(list.data<PureList>()->borrow.state(), 0);
  list.drop();
}

}  // namespace
}  // namespace ombrel
