/*
 * Tests FixUpPaths, which takes a base folder and a list of items from a listing. It rewrites each
 * item's parent path, and any move destination, relative to the base, with backslashes unless
 * POSIX separators are forced. It also sets each item's BasePath. Items outside the base are
 * removed, except error entries and nameless entries, which stay unchanged. The base matches only
 * on whole components but may appear anywhere in the path. The list's own fields and the order of
 * the remaining items are kept.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/QOVAFixUpPaths.h"
#include "mondrix/Unicode.h"

using TavroQOVA::FixUpPaths;
using TavroQOVA::QOVAFileObj;
using TavroQOVA::QOVAFileObjList;
using TavroQOVA::QOVAWString;

namespace {

// Converts between the UTF-8 strings the tests are written in and the UTF-16 strings that the
// items store.
QOVAWString W(const std::string& utf8) { return mondrix::utility::UTF8to16(utf8); }
std::string U(const QOVAWString& utf16) { return mondrix::utility::UTF16toUTF8String(utf16); }

// By default an item is an ordinary asset, the only kind that the removal rule applies to.
QOVAFileObj Item(const std::string& parent, const std::string& name,
                 QOVAFileObj::FILEOBJTYPE type = QOVAFileObj::FILEOBJ_ASSET) {
  QOVAFileObj item;
  item.ParentPath = W(parent);
  item.Name = W(name);
  item.Type = type;
  return item;
}

// Each case gives one base, one parent path and the POSIX flag. A null `expected` means the item
// must be removed from the list.
struct ParentCase {
  const char* base;
  const char* parent;
  bool forcePosix;
  const char* expected;  // null: the item is removed
};

class FixUpParentTest : public ::testing::TestWithParam<ParentCase> {};

TEST_P(FixUpParentTest, RewritesOrRemoves) {
  const ParentCase& c = GetParam();
  QOVAFileObjList items;
  items.push_back(Item(c.parent, "f"));
  FixUpPaths(W(c.base), items, c.forcePosix);
  if (c.expected == nullptr) {
    // The streamed message is evaluated only when the expectation fails, so front() is never
    // reached on an empty list.
    EXPECT_TRUE(items.empty()) << U(items.front().ParentPath);
    return;
  }
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(U(items[0].ParentPath), c.expected);
  EXPECT_EQ(U(items[0].Name), "f");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FixUpParentTest,
    ::testing::Values(ParentCase{"/r/dromel.store/", "r/dromel.store/a/b/", false, "\\a\\b\\"},
                      ParentCase{"/r/dromel.store/", "r/dromel.store/a/b/", true, "/a/b/"},
                      ParentCase{"/r/dromel.store/", "r/dromel.store/", false, "\\"},
                      ParentCase{"/r/dromel.store/", "r/dromel.store/", true, "/"},
                      ParentCase{"/r/dromel.store/", "r/dromel.store", false, "\\"},
                      ParentCase{"/r/dromel.store/", "other/x/", false, nullptr},
                      // the base is searched for anywhere, so a leading separator or other
                      // prefix does not hide it
                      ParentCase{"/r/dromel.store/", "/r/dromel.store/a/", false, "\\a\\"},
                      ParentCase{"r\\dromel.store", "r\\dromel.store\\a\\", false, "\\a\\"},
                      ParentCase{"\\r\\dromel.store\\", "r/dromel.store/a/", true, "/a/"},
                      // only whole components match: siblings whose names extend the root's
                      // are outside it
                      ParentCase{"/r/dromel.store/", "r/dromel.store2/a/", false, nullptr},
                      ParentCase{"/r/dromel.store/", "xr/dromel.store/a/", false, nullptr},
                      // an empty base (a root of "/") keeps every path, made relative
                      ParentCase{"/", "a/b/", false, "\\a\\b\\"},
                      ParentCase{"", "a/", true, "/a/"}));

// A base of "/r/dromel.store/" gives BasePath "r\\dromel.store". The leading and trailing
// separators are dropped and backslashes are used even though POSIX separators were forced.
TEST(FixUpPathsTest, SetsBasePathToThePreparedBase) {
  QOVAFileObjList items;
  items.push_back(Item("r/dromel.store/a/", "f"));
  FixUpPaths(W("/r/dromel.store/"), items, true);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(U(items[0].BasePath), "r\\dromel.store");
}

// The error entry outside the base keeps its parent and gets no BasePath. The nameless entry also
// survives. Only the named asset outside the base is removed, leaving two items.
TEST(FixUpPathsTest, KeepsErrorEntriesAndNamelessEntriesOutsideTheBaseUnchanged) {
  QOVAFileObjList items;
  items.push_back(Item("other/x/", "e", QOVAFileObj::FILEOBJ_ERROR));
  items.push_back(Item("", ""));
  items.push_back(Item("other/x/", "gone"));
  FixUpPaths(W("/r/dromel.store"), items, true);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(U(items[0].ParentPath), "other/x/");
  EXPECT_EQ(U(items[0].Name), "e");
  EXPECT_TRUE(items[0].BasePath.empty());
  EXPECT_TRUE(items[1].ParentPath.empty());
  EXPECT_TRUE(items[1].Name.empty());
}

// Items "2" and "4" lie outside the base and are dropped. The other three keep their order, and
// their parent "R/root/d/" becomes "\\d\\".
TEST(FixUpPathsTest, RemovesOnlyOutsideItemsAndKeepsOrder) {
  QOVAFileObjList items;
  items.FullListing = true;
  items.QuotaTotal = 7;
  for (const char* name : {"1", "2", "3", "4", "5"}) {
    const bool inside = std::string(name) != "2" && std::string(name) != "4";
    items.push_back(Item(inside ? "R/root/d/" : "R/other/", name));
  }
  FixUpPaths(W("/R/root"), items, false);
  std::vector<std::string> names;
  for (const QOVAFileObj& item : items) names.push_back(U(item.Name));
  EXPECT_EQ(names, (std::vector<std::string>{"1", "3", "5"}));
  for (const QOVAFileObj& item : items) EXPECT_EQ(U(item.ParentPath), "\\d\\");
  // the list's own fields are not part of the rewrite
  EXPECT_TRUE(items.FullListing);
  EXPECT_EQ(items.QuotaTotal, 7);
}

// Each case gives one move destination and the POSIX flag. The item's parent is always inside the
// base.
struct DestCase {
  const char* dest;
  bool forcePosix;
  const char* expected;
};

class FixUpDestTest : public ::testing::TestWithParam<DestCase> {};

// Only the destination is checked here. The item itself lies inside the base, so it is never
// removed.
TEST_P(FixUpDestTest, CutsTheBaseOffTheMoveDestination) {
  const DestCase& c = GetParam();
  QOVAFileObjList items;
  items.push_back(Item("r/dromel.store/a/", "f"));
  items[0].DestParentPath = W(c.dest);
  FixUpPaths(W("/r/dromel.store/"), items, c.forcePosix);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(U(items[0].DestParentPath), c.expected);
}

// A destination inside the base is rewritten like a parent: "r/dromel.store/x/" becomes "\\x\\". A
// destination outside the base, including a sibling whose name merely extends the base's, is kept
// as it was. An empty destination stays empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, FixUpDestTest,
    ::testing::Values(DestCase{"r/dromel.store/x/", false, "\\x\\"},
                      DestCase{"r/dromel.store/x/", true, "/x/"},
                      DestCase{"r/dromel.store", false, "\\"},
                      DestCase{"r/dromel.store/", true, "/"},
                      // outside the base: left as it was...
                      DestCase{"elsewhere/y/", false, "elsewhere/y/"},
                      DestCase{"r/dromel.store2/y/", false, "r/dromel.store2/y/"},
                      // ...apart from the POSIX separators asked for
                      DestCase{"elsewhere\\y\\", true, "elsewhere/y/"}, DestCase{"", true, ""}));

// Both the base and the item contain non-ASCII text. The base is matched and cut off without
// altering the two-byte or surrogate-pair characters.
TEST(FixUpPathsTest, LeavesNonAsciiNamesAndPathsIntact) {
  // "é" and a character outside the BMP (a surrogate pair in UTF-16)
  const std::string folder = "\xC3\xA9\xF0\x9F\x98\x80";
  QOVAFileObjList items;
  items.push_back(Item("R/\xC3\xA9root/" + folder + "/", folder));
  FixUpPaths(W("/R/\xC3\xA9root"), items, true);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(U(items[0].ParentPath), "/" + folder + "/");
  EXPECT_EQ(U(items[0].Name), folder);
}

}  // namespace
