// Symbol tables, enum registries and the thread's current tables.
#include <gtest/gtest.h>

#include <thread>

#include "vm/src/value/internal_fault.hpp"
#include "vm/src/value/thread_tables.hpp"

namespace ombrel {
namespace {

// Ids count up from 0 without gaps, and interning a known name returns its old id. lookup does not
// add: after the search for Color.Blue, id 2 is still unassigned.
TEST(SymbolTables, InternIsDenseAndStable) {
  SymbolTable t;
  EXPECT_EQ(t.intern("Color.Red"), 0u);
  EXPECT_EQ(t.intern("Color.Red"), 0u);
  EXPECT_EQ(t.intern("Color.Green"), 1u);
  EXPECT_EQ(t.lookup("Color.Green"), 1u);
  EXPECT_EQ(t.lookup("Color.Blue"), std::nullopt);
  EXPECT_EQ(t.name_of(1), "Color.Green");
  EXPECT_EQ(t.name_of(2), std::nullopt);
}

// Gives a test its own symbol table and enum registry and makes them the thread's current ones.
// run is declared last so that it is destroyed first, while the tables it points to still exist.
struct WithTables : ::testing::Test {
  SymbolTable symbols;
  EnumRegistry enums;
  std::optional<RunTables> run;
  void SetUp() override { run.emplace(ThreadTables{&symbols, &enums, nullptr, nullptr}); }
};

// Interning a variant of an unknown enum registers that enum with the one variant, and a second
// call returns the same symbol.
TEST_F(WithTables, InternEnumVariantRegistersUnknownEnums) {
  auto red = intern_enum_variant("Color", "Red");
  ASSERT_TRUE(red);
  const EnumEntry* color = enums.find_named_entry("Color");
  ASSERT_TRUE(color);
  ASSERT_EQ(color->variants.size(), 1u);
  EXPECT_EQ(color->variants[0].symbol, *red);
  EXPECT_EQ(intern_enum_variant("Color", "Red"), red);
  // A known enum without that variant gets a fresh id and stays as it was.
  auto green = intern_enum_variant("Color", "Green");
  EXPECT_EQ(green, *red + 1);
  EXPECT_EQ(enums.find_named_entry("Color")->variants.size(), 1u);
  EXPECT_EQ(enums.size(), 1u);
}

TEST_F(WithTables, VariantSymbolsComeFromTheRegistry) {
  // Takes id 0, so Circle gets 1 and Square gets 2. Square's variant index is 1, which keeps the
  // test from passing if index and symbol were mixed up.
  symbols.intern("unrelated");
  const EnumEntry& e = enums.register_enum_type("Shape", {"Circle", "Square"}, symbols);
  EXPECT_EQ(e.variants[1].symbol, 2u);
  EXPECT_EQ(symbols.name_of(2), "Shape.Square");
  EXPECT_EQ(intern_enum_variant("Shape", "Square"), 2u);
}

TEST(ThreadTablesTest, AbsentWithoutARunningVm) {
  // The current tables belong to a thread, so a new thread starts without them whatever the test's
  // own thread has installed. Interning then returns nullopt.
  std::thread([] {
    EXPECT_EQ(current_tables().symbols, nullptr);
    EXPECT_EQ(intern_enum_variant("Color", "Red"), std::nullopt);
  }).join();
}

// The inner run replaces the outer tables for the length of its scope, and its destructor puts the
// previous ones back. The tables are declared before the runs and so outlive them.
TEST(ThreadTablesTest, RunRestoresSymbolsAndEnums) {
  SymbolTable outer_symbols, inner_symbols;
  EnumRegistry outer_enums, inner_enums;
  RunTables outer(ThreadTables{&outer_symbols, &outer_enums, nullptr, nullptr});
  {
    RunTables inner(ThreadTables{&inner_symbols, &inner_enums, nullptr, nullptr});
    EXPECT_EQ(current_tables().symbols, &inner_symbols);
  }
  EXPECT_EQ(current_tables().symbols, &outer_symbols);
  EXPECT_EQ(current_tables().enums, &outer_enums);
}

TEST(EnumRegistryTest, TooManyVariantsFault) {
  SymbolTable symbols;
  EnumRegistry enums;
  // The names are identical on purpose: the limit counts entries, not distinct names, so 65536
  // copies of "v" are one too many.
  std::vector<std::string> names(EnumRegistry::MAX_VARIANTS + 1, "v");
  try {
    enums.register_enum_type("Big", names, symbols);
    FAIL();
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "enum 'Big' has 65536 variants, max is 65535");
  }
  EXPECT_EQ(enums.size(), 0u);
}

}  // namespace
}  // namespace ombrel

namespace ombrel {
namespace {

// An enum is recognised by its name together with its variants in order. The repeated definition
// returns type id 0, while the reversed list makes a second type with id 1 under the same name.
TEST(EnumRegistryGrowth, RedefinitionAndSymbolLookup) {
  SymbolTable symbols;
  EnumRegistry enums;
  uint32_t first = enums.register_enum_type("Color", {"Red", "Green"}, symbols).type_id;
  // The same variants again are the same enum: a loop or a rerun adds nothing.
  uint32_t again = enums.register_enum_type("Color", {"Red", "Green"}, symbols).type_id;
  uint32_t other = enums.register_enum_type("Color", {"Green", "Red"}, symbols).type_id;
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(again, 0u);
  EXPECT_EQ(other, 1u);
  EXPECT_EQ(enums.size(), 2u);
  // Both definitions share the symbol for "Color.Red", and the later one wins. That gives enum id
  // 1 and index 1, since Red comes second in the reversed list.
  uint32_t red = *symbols.lookup("Color.Red");
  auto e = enums.lookup_u32_entry(red);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->enum_id, 1u);
  EXPECT_EQ(e->variant_index, 1u);
  // A repeated variant keeps both entries; its symbol maps to the later one.
  const EnumEntry& rep = enums.register_enum_type("E", {"A", "B", "A"}, symbols);
  EXPECT_EQ(rep.variants.size(), 3u);
  EXPECT_EQ(enums.lookup_u32_entry(*symbols.lookup("E.A"))->variant_index, 2u);
  // An unregistered symbol gives an empty result, not a fault.
  EXPECT_FALSE(enums.lookup_u32_entry(9999));
}

TEST(EnumRegistryGrowth, VariantLimit) {
  SymbolTable symbols;
  EnumRegistry enums;
  std::vector<std::string> names(65536);
  // Distinct names this time, v0 to v65535, so that the same list less one entry can be registered
  // below.
  for (size_t i = 0; i < names.size(); ++i) names[i] = "v" + std::to_string(i);
  EXPECT_THROW(
      {
        try {
          enums.register_enum_type("Big", names, symbols);
        } catch (const InternalFault& f) {
          EXPECT_STREQ(f.what(), "enum 'Big' has 65536 variants, max is 65535");
          // The text is checked in the inner handler, and the rethrow lets EXPECT_THROW see the
          // exception type.
          throw;
        }
      },
      InternalFault);
  EXPECT_EQ(enums.size(), 0u);
  // Exactly 65535 variants are accepted, and the refused attempt has not blocked the name "Big".
  names.pop_back();
  EXPECT_EQ(enums.register_enum_type("Big", names, symbols).variants.size(), 65535u);
}

}  // namespace
}  // namespace ombrel
