// C3 linearization and trait resolution.
#include <gtest/gtest.h>

#include <map>

#include "core/src/mro/mro.hpp"
#include "core/src/mro/traits.hpp"

namespace ombrel {
namespace {

using Names = std::vector<std::string>;

// Parents have to be added before their children, because the lookup knows just the names stored
// by earlier add calls, plus a built-in answer for ValueError.
struct Types {
  std::map<std::string, Names> mros;
  MroLookup lookup() const {
    // The closure captures this and reads mros when called, so the Types object must outlive it.
    // An empty optional marks a name as unknown.
    return [this](std::string_view n) -> std::optional<Names> {
      auto it = mros.find(std::string(n));
      if (it != mros.end()) return it->second;
      if (n == "ValueError") return Names{"ValueError", "Exception"};
      return std::nullopt;
    };
  }
  Names add(const std::string& name, const Names& parents) {
    auto r = c3_linearize(name, parents, lookup());
    EXPECT_TRUE(r.has_value()) << r.error();
    // Storing the result lets a later add name this type as a parent.
    mros[name] = *r;
    return *r;
  }
};

TEST(C3, Table) {
  Types t;
  EXPECT_EQ(t.add("A", {}), (Names{"A"}));
  t.add("B", {"A"});
  t.add("C", {"A"});
  // The merge starts from [B, A], [C, A] and the parent list [B, C]. B goes first. A then heads
  // its list but still sits in the tail of [C, A], so C comes before it.
  EXPECT_EQ(t.add("D", {"B", "C"}), (Names{"D", "B", "C", "A"}));
  EXPECT_EQ(t.add("E", {"ValueError"}), (Names{"E", "ValueError", "Exception"}));
  // Listing A before its own child B leaves no valid head: A is in the tail of [B, A] and B is in
  // the tail of [A, B].
  auto bad = c3_linearize("X", {"A", "B"}, t.lookup());
  EXPECT_EQ(bad.error(), "Cannot create a consistent MRO for 'X': C3 linearization failed");
  EXPECT_EQ(c3_linearize("X", {"Nope"}, t.lookup()).error(), "Unknown base struct 'Nope'");
}

using Table = TraitTable<int, std::string>;
using Def = Table::Def;

Def trait(std::string name, Names parents, std::vector<std::pair<std::string, std::string>> methods,
          std::vector<std::pair<std::string, std::string>> statics = {}, AbstractSet abstract = {},
          std::vector<StructField<int>> fields = {}) {
  Def d;
  d.name = std::move(name);
  d.parents = std::move(parents);
  // With insert_or_assign, a name given twice keeps the later body.
  for (auto& [k, v] : methods) d.methods.insert_or_assign(k, v);
  for (auto& [k, v] : statics) d.static_methods.insert_or_assign(k, v);
  d.abstract_methods = std::move(abstract);
  d.fields = std::move(fields);
  return d;
}

TEST(Traits, ResolutionTable) {
  Table t;
  t.define(trait("T1", {}, {{"m", "t1.m"}}, {{"s", "t1.s"}}, {}, {{"x", 1, true}, {"y", 0, false}}));
  t.define(trait("T2", {}, {{"m", "t2.m"}}, {{"s", "t2.s"}}, {}, {{"x", 2, true}}));
  t.define(trait("T3", {"T1"}, {{"m", "t3.m"}}));
  t.define(trait("Abs", {}, {}, {}, {{"need", false}, {"m", false}}));
  t.define(trait("Gives", {}, {{"need", "gives.need"}}));
  // Cyc1 names Cyc2 before it is defined. Parents are looked up by resolve, which is where the
  // cycle and the missing Ghost are reported.
  t.define(trait("Cyc1", {"Cyc2"}, {}));
  t.define(trait("Cyc2", {"Cyc1"}, {}));
  t.define(trait("Orphan", {"Ghost"}, {}));

  EXPECT_EQ(t.resolve({"T1", "T2"}, {}).error(),
            "Method 'm' has conflicting definitions from traits 'T1' and 'T2'");
  // The struct's own method settles the instance conflict but not the static one.
  EXPECT_EQ(t.resolve({"T1", "T2"}, {"m"}).error(),
            "Static method 's' has conflicting definitions from traits 'T1' and 'T2'");
  // Static conflicts are exempted by the struct's instance-method names too.
  EXPECT_TRUE(t.resolve({"T1", "T2"}, {"m", "s"}));
  // T3 inherits from T1 and both define m. The parent comes first in the order and the child's
  // body replaces it, so this is an override and not the conflict that the unrelated T1 and T2
  // produce.
  auto ext = t.resolve({"T3"}, {});
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->order, (Names{"T1", "T3"}));
  EXPECT_EQ(ext->methods.at("m"), "t3.m");
  EXPECT_EQ(t.resolve({"Cyc1"}, {}).error(), "Cycle detected in trait hierarchy involving 'Cyc1'");
  EXPECT_EQ(t.resolve({"Nope"}, {}).error(), "Trait 'Nope' not found");
  EXPECT_EQ(t.resolve({"Orphan"}, {}).error(), "Trait 'Ghost' not found");

  // An abstract method met by a later trait leaves the abstract set; one met
  // by an earlier trait never enters it.
  auto abs = t.resolve({"T1", "Abs", "Gives"}, {});
  ASSERT_TRUE(abs);
  EXPECT_TRUE(abs->abstract_methods.empty());
  auto open = t.resolve({"Abs"}, {});
  ASSERT_TRUE(open);
  // With no other trait to supply them, need and m both stay abstract.
  EXPECT_EQ(open->abstract_methods.size(), 2u);

  // A redefined field keeps its first position with the later default.
  Table f;
  // Unlike methods, a field defined by two unrelated traits is no conflict: x takes the default 2
  // from B, stays ahead of y, and is not listed twice.
  f.define(trait("A", {}, {}, {}, {}, {{"x", 1, true}, {"y", 0, false}}));
  f.define(trait("B", {}, {}, {}, {}, {{"x", 2, true}}));
  auto merged = f.resolve({"A", "B"}, {});
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->fields.size(), 2u);
  EXPECT_EQ(merged->fields[0].name, "x");
  EXPECT_EQ(merged->fields[0].default_value, 2);
}

TEST(Traits, RedefinitionKeepsPositionAndNamesSortByBytes) {
  Table t;
  t.define(trait("A", {}, {}));
  t.define(trait("B", {}, {}));
  // If the second definition of A moved it to the end, B would be the first entry.
  t.define(trait("A", {"B"}, {}));
  EXPECT_EQ(t.entries().begin()->first, "A");
  EXPECT_EQ(t.find("A")->parents, (Names{"B"}));
  // In byte order 'B' is 0x42, '_' is 0x5F and 'a' is 0x61, so the underscore falls between upper
  // and lower case.
  EXPECT_EQ(sorted_quoted_names({"b", "B", "a", "_z"}), "'B', '_z', 'a', 'b'");
}

}  // namespace
}  // namespace ombrel
