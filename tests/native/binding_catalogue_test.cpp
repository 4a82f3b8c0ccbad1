/*
 * Counts the entries of the class catalogue by module and by flag, then looks a few classes up by
 * id to see that the id leads to its own entry. The totals are exact, so adding, removing or
 * reflagging a class means changing the numbers here as well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "engine/src/binding/catalogue.hpp"

using namespace ombrel::py;

TEST(Catalogue, CountsByModuleAndFlag) {
  int engine = 0, cfg = 0, none = 0, no_ctor = 0, frozen = 0, bound = 0, sub = 0;
  std::set<std::string_view> names;
  for (const ClassInfo& c : CATALOGUE) {
    names.insert(c.name);
    engine += c.module == ModulePath::Engine;
    cfg += c.module == ModulePath::EngineCfg;
    none += c.module == ModulePath::None;
    no_ctor += c.text_signature.empty();
    frozen += (c.flags & FROZEN) != 0;
    bound += (c.flags & THREAD_BOUND) != 0;
    sub += (c.flags & SUBCLASSABLE) != 0;
    EXPECT_EQ((c.flags & THREAD_BOUND) != 0, !c.type_path.empty()) << c.name;
    if (!c.text_signature.empty()) EXPECT_TRUE(c.text_signature.starts_with(std::string(c.name) + "(")) << c.name;
  }
  // The module counts add up to the same 87 (54 + 1 + 32), so a name used twice would leave this
  // set short.
  EXPECT_EQ(names.size(), 87u);
  EXPECT_EQ(engine, 54);
  EXPECT_EQ(cfg, 1);
  EXPECT_EQ(none, 32);
  EXPECT_EQ(no_ctor, 31);
  EXPECT_EQ(frozen, 7);
  EXPECT_EQ(bound, 8);
  EXPECT_EQ(sub, 4);
  EXPECT_TRUE(info(ClassId::CallMember).has_base);
  EXPECT_EQ(info(ClassId::CallMember).base, ClassId::Member);
  EXPECT_EQ(info(ClassId::Pipeline).type_path, "_engine::pipeline::PyPipeline");
}

TEST(Catalogue, IdsIndexTheirOwnEntries) {
  EXPECT_EQ(info(ClassId::Op).name, "Op");
  EXPECT_EQ(info(ClassId::VMFunction).name, "VMFunction");
  EXPECT_EQ(info(ClassId::PatternVar).text_signature, "PatternVar(name=...)");
}
