/*
 * Tests Properties, a string-to-string map with lookups that can ignore case. Keys differing only
 * in case are kept as separate entries. Equality, copying, replacing and the comma-separated text
 * form are checked against small literal maps.
 */
#include "qova/Properties.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using TavroQOVA::Properties;
using Map = std::map<std::string, std::string>;

TEST(PropertiesTest, GetReturnsDefaultWhenNothingMatches) {
  const Properties empty;
  EXPECT_EQ(empty.get("a", "dflt", true), "dflt");
  EXPECT_EQ(empty.get("", "dflt", false), "dflt");
  EXPECT_FALSE(empty.has("a", true));

  // Matching is on the whole key: a prefix or a longer key finds nothing.
  const Properties p(Map{{"abc", "1"}});
  EXPECT_EQ(p.get("ab", "dflt", true), "dflt");    // a prefix is no match
  EXPECT_EQ(p.get("abcd", "dflt", true), "dflt");  // nor a longer key
  EXPECT_EQ(p.get("ABC", "dflt", false), "dflt");
  // Ignoring case, "ABC" finds "abc".
  EXPECT_EQ(p.get("ABC", "dflt", true), "1");
}

TEST(PropertiesTest, KeysDifferingInCaseAreSeparateEntries) {
  Properties p;
  p.set("A", "1");
  p.set("a", "2");
  EXPECT_EQ(p.get().size(), 2u);
  EXPECT_EQ(p.get("a", "", false), "2");
  // Upper case sorts first, so ignoring case finds "A".
  EXPECT_EQ(p.get("a", "", true), "1");

  p.set("Content-type", "text/plain");
  p.set("Content-Type", "application/json");
  // 'T' sorts before 't', so "Content-Type" comes first and its value wins.
  EXPECT_EQ(p.get("content-type", "", true), "application/json");

  p.set("a", "3");  // overwrites only the exact key
  EXPECT_EQ(p.get("a", "", false), "3");
  EXPECT_EQ(p.get("A", "", false), "1");
}

TEST(PropertiesTest, HasHonoursTheIgnoreCaseFlag) {
  const Properties p(Map{{"etag", "x"}});
  EXPECT_TRUE(p.has("ETag", true));
  EXPECT_FALSE(p.has("ETag", false));
  EXPECT_TRUE(p.has("etag", false));
}

TEST(PropertiesTest, AsStringListsEntriesInKeyOrderWithTrailingComma) {
  EXPECT_EQ(Properties().asString(), "");
  // Entries come out in key order, each written as key, colon, value and comma, so y then x gives
  // "x:1,y:2,".
  EXPECT_EQ(Properties(Map{{"y", "2"}, {"x", "1"}}).asString(), "x:1,y:2,");
  EXPECT_EQ(Properties(Map{{"k", "a:b,c"}}).asString(), "k:a:b,c,");  // nothing escaped
}

TEST(PropertiesTest, EqualityComparesKeysWithoutCaseAndValuesWithCase) {
  struct Case {
    Map left, right;
    bool equal;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{{"etag", "v"}}, {{"ETag", "v"}}, true},
      {{{"etag", "v"}}, {{"ETag", "V"}}, false},
      {{{"x", "1"}}, {{"y", "1"}}, false},
      {{{"x", "1"}}, {{"x", "1"}, {"y", "2"}}, false},
      // Only the left side's keys are looked up: not symmetric.
      {{{"A", "1"}, {"a", "1"}}, {{"A", "1"}, {"x", "2"}}, true},
      {{{"A", "1"}, {"x", "2"}}, {{"A", "1"}, {"a", "1"}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Properties(c.left) == Properties(c.right), c.equal)
        << Properties(c.left).asString() << " == " << Properties(c.right).asString();
  }
}

// Two maps with two keys each count as having the same keys, though no key is shared.
TEST(PropertiesTest, HasSameKeysComparesOnlyTheCounts) {
  const Properties a(Map{{"x", "1"}, {"y", "2"}});
  const Properties b(Map{{"p", "1"}, {"q", "2"}});
  EXPECT_TRUE(a.hasSameKeys(b));
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a.hasSameKeys(Properties(Map{{"x", "1"}})));
}

TEST(PropertiesTest, CopiesAreIndependentAndSetReplacesEverything) {
  Properties original(Map{{"a", "1"}});
  Properties copy(original);
  Properties assigned;
  assigned = original;
  original.set("a", "changed");
  EXPECT_EQ(copy.get("a", "", false), "1");
  EXPECT_EQ(assigned.get("a", "", false), "1");

  Properties& self = assigned;
  // Self-assignment keeps the content.
  assigned = self;
  EXPECT_EQ(assigned.asString(), "a:1,");

  assigned.set(Map{{"b", "2"}});
  EXPECT_EQ(assigned.asString(), "b:2,");
  assigned.set(assigned.get());  // its own map: nothing happens
  EXPECT_EQ(assigned.asString(), "b:2,");

  assigned.clear();
  EXPECT_TRUE(assigned.get().empty());
  EXPECT_EQ(assigned.get("b", "gone", true), "gone");
}

}  // namespace
