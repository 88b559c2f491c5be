// The mount-point table: its stored form, path translation, and how journal
// pages change it, including two pages applied at the same time.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "engine/QOVAMountTable.h"
#include "engine/QOVAServerPath.h"
#include "mondrix/Unicode.h"
#include "qova/QOVAAuthentication.h"
#include "support/QOVAPropStore.h"

namespace {

namespace fs = std::filesystem;
using namespace TavroQOVA;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Service base URL; together with kUser it selects the stored key through MountTableKey, so a
// different base gives a separate, empty table.
const char kBase[] = "https://sync.example/api/";
// User name set on the session's token in SetUp; StoreItems and StoredItems build their key from
// it, so it must match the signed-in user for ReadMountTable to see the same data.
const char kUser[] = "jane.doe";

// Builds a journal record; parent and name are given in UTF-8 and converted to the UTF-16 form the
// record holds.
QOVAFileObj Record(QOVAFileObj::FILEOBJTYPE type, const std::string& parent,
                   const std::string& name, const std::string& id, const std::string& origin,
                   int change = 0) {
  QOVAFileObj record;
  record.Type = type;
  record.ParentPath = mondrix::utility::UTF8to16(parent);
  record.Name = mondrix::utility::UTF8to16(name);
  record.Id = id;
  record.Origin = origin;
  record.ChangeType = change;
  return record;
}

// Shorthand for a mount record; without an explicit change it is a creation, which adds the entry.
QOVAFileObj Mount(const std::string& parent, const std::string& name, const std::string& id,
                  const std::string& origin, int change = QOVAFileObj::CHANGE_CREATED) {
  return Record(QOVAFileObj::FILEOBJ_MOUNT, parent, name, id, origin, change);
}

class MountTableTest : public ::testing::Test {
 protected:
  // Each test gets a fresh property store in its own temporary directory and a session whose token
  // names kUser, so the per-user key is the one the helpers read and write.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qova_mounts_XXXXXX").string();
    // mkdtemp needs the trailing XXXXXX and rewrites them in place, which is why pattern is passed
    // as a writable buffer and read back afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    Dir = pattern;
    ASSERT_TRUE(QOVAPropStore::Instance().Open(QOVAFilePath(Dir + "/QOVAEng.cfg"), true));
    ASSERT_EQ(QOVAAuthentication::CreateNewSession("https://id.example", QOVANetworkSettings(),
                                                   nullptr, Auth),
              QOVA_OK);
    ASSERT_EQ(QOVAAuthentication::SetUserToken(Auth, "token", kUser), QOVA_OK);
  }
  // Terminates the session, then removes the directory with the error_code overload so a removal
  // failure is ignored instead of thrown from TearDown.
  void TearDown() override {
    EXPECT_EQ(QOVAAuthentication::TerminateSession(Auth), QOVA_OK);
    std::error_code ignored;
    fs::remove_all(Dir, ignored);
  }

  // The raw stored list, under the key the per-user rule gives.
  static void StoreItems(const std::list<std::string>& items) {
    // The access object is held across Remove and PutList; removing first leaves only the given
    // items under the key.
    QOVAPropStoreAccess access(QOVAPropStore::Instance());
    QOVAPropStore::Instance().Remove(MountTableKey(kBase, kUser));
    QOVAPropStore::Instance().PutList(MountTableKey(kBase, kUser), items);
  }
  static std::list<std::string> StoredItems() {
    std::list<std::string> items;
    QOVAPropStoreAccess access(QOVAPropStore::Instance());
    QOVAPropStore::Instance().GetList(MountTableKey(kBase, kUser), items);
    return items;
  }

  // Uses EXPECT rather than ASSERT because it returns a value; a failed read shows as a test
  // failure plus an empty or partial table.
  QOVAMountTable Read() {
    QOVAMountTable table;
    EXPECT_TRUE(ReadMountTable(Auth, kBase, table));
    return table;
  }

  std::string Dir;
  QOVAAuthHandle Auth;
};

// Stored items have the form point=>rest; the read splits at the first =>, so A/B/P=>r4=>x;;;o4
// gives key A/B/P and value r4=>x;;;o4. Items with no => or an empty point are dropped, and for a
// repeated point the later item wins, so A/B/M ends as r3;;;o3.
TEST_F(MountTableTest, ReadSkipsDamagedItemsAndLaterItemsWin) {
  QOVAMountTable table;
  ASSERT_TRUE(ReadMountTable(Auth, kBase, table));
  EXPECT_THAT(table, IsEmpty());  // no stored key is not a failure

  StoreItems({"A/B/M=>r1;;;https://o1", "no separator", "=>r0;;;o0", "A/B/N=>r2;;;",
              "A/B/M=>r3;;;o3", "A/B/P=>r4=>x;;;o4"});
  // The table is pre-filled to show that reading merges into it: the existing entry survives
  // beside the stored ones.
  table = {{"existing", "kept;;;"}};
  ASSERT_TRUE(ReadMountTable(Auth, kBase, table));
  EXPECT_EQ(table, (QOVAMountTable{{"A/B/M", "r3;;;o3"},
                                   {"A/B/N", "r2;;;"},
                                   {"A/B/P", "r4=>x;;;o4"},
                                   {"existing", "kept;;;"}}));

  // Another user and another service have tables of their own.
  QOVAAuthHandle other;
  ASSERT_EQ(QOVAAuthentication::CreateNewSession("https://id.example", QOVANetworkSettings(),
                                                 nullptr, other),
            QOVA_OK);
  ASSERT_EQ(QOVAAuthentication::SetUserToken(other, "token", "someone.else"), QOVA_OK);
  QOVAMountTable otherTable;
  ASSERT_TRUE(ReadMountTable(other, kBase, otherTable));
  EXPECT_THAT(otherTable, IsEmpty());
  // otherTable is still empty from the previous read, so this checks that the other base URL adds
  // nothing.
  ASSERT_TRUE(ReadMountTable(Auth, "https://other.example/", otherTable));
  EXPECT_THAT(otherTable, IsEmpty());
  EXPECT_EQ(QOVAAuthentication::TerminateSession(other), QOVA_OK);
}

// The stored list comes out ordered by mount point, A/a/a before Z/z/z, whatever order the table
// was built in, and writing an empty table leaves an empty list rather than the old one.
TEST_F(MountTableTest, WriteReplacesTheStoredList) {
  StoreItems({"old/x/y=>r0;;;"});
  ASSERT_TRUE(WriteMountTable(Auth, kBase, {{"Z/z/z", "r2;;;o2"}, {"A/a/a", "r1;;;o1"}}));
  EXPECT_THAT(StoredItems(), ElementsAre("A/a/a=>r1;;;o1", "Z/z/z=>r2;;;o2"));
  ASSERT_TRUE(WriteMountTable(Auth, kBase, {}));
  EXPECT_THAT(StoredItems(), IsEmpty());
  EXPECT_THAT(Read(), IsEmpty());
}

// One translation case: the stored items, the input path, whether a mount should match, the
// expected path afterwards and the expected base URL, where unchanged means the argument was left
// alone.
struct TranslateCase {
  std::list<std::string> stored;
  const char* path;
  bool matched;
  const char* translated;
  const char* baseURL;
};

// A mount point matches only when followed by a slash and is replaced by its remote part, e.g.
// A/B/M/x/y with A/B/M=>r1;;;o1 becomes r1/x/y. The base URL is the origin with a slash appended
// if missing, and / when the origin is empty or the item has no ;;; part. A trailing slash on the
// remote part does not double: r1/ plus x gives r1/x.
TEST_F(MountTableTest, TranslatesPathsInsideMounts) {
  const TranslateCase cases[] = {
      {{"A/B/M=>r1;;;o1"}, "A/B/M/x/y", true, "r1/x/y", "o1/"},
      {{"A/B/M=>r1;;;o1"}, "A/B/M", false, "A/B/M", "unchanged"},        // the mount point itself
      {{"A/B/M=>r1;;;o1"}, "A/B/Mx/y", false, "A/B/Mx/y", "unchanged"},  // a sibling
      {{"A/B/M=>r1;;;o1"}, "Z/A/B/M/x", true, "Z/r1/x", "o1/"},          // found anywhere
      {{"A/B/M=>r1;;;o1"}, "A/B/M/A/B/M/x", true, "r1/r1/x", "o1/"},     // every occurrence
      {{"A/B/M=>r1/;;;https://host/"}, "A/B/M/x", true, "r1/x", "https://host/"},
      {{"A/B/M=>r1;;;"}, "A/B/M/x", true, "r1/x", "/"},
      {{"A/B/M=>r1"}, "A/B/M/x", true, "r1/x", "/"},
      {{"A/B/M=>r1;;;o1", "A/B/N=>r2;;;o2"}, "A/B/N/x", true, "r2/x", "o2/"},
      // Map order decides between mounts that both occur.
      {{"X/A/B/M=>r2;;;o2", "A/B/M=>r1;;;o1"}, "X/A/B/M/f", true, "X/r1/f", "o1/"},
      {{}, "A/B/M/x", false, "A/B/M/x", "unchanged"},
  };
  // Each case rewrites the stored list before translating, so cases never see one another's
  // mounts.
  for (const TranslateCase& c : cases) {
    StoreItems(c.stored);
    std::string path = c.path;
    // Sentinel value: a case expecting unchanged proves a non-matching translation leaves the base
    // URL untouched.
    std::string baseURL = "unchanged";
    EXPECT_EQ(TranslateMountPath(Auth, kBase, path, baseURL), c.matched) << c.path;
    EXPECT_EQ(path, c.translated) << c.path;
    EXPECT_EQ(baseURL, c.baseURL) << c.path;
  }
}

// A full listing clears and rebuilds the table only when it comes from the user's own journal; the
// rebuilt table holds just the page's mount records, keyed by parent and name without the leading
// slash, so /C/D/ plus N gives C/D/N with value r2;;;o2.
TEST_F(MountTableTest, FullListingOfTheUsersJournalRebuildsTheTable) {
  StoreItems({"A/B/M=>r1;;;o1"});
  QOVAFileObjList page;
  page.FullListing = true;
  page.NotUserJournal = true;  // someone else's journal: no rebuild
  page.push_back(Record(QOVAFileObj::FILEOBJ_ASSET, "/A/B/", "file", "f1", "o"));
  ASSERT_TRUE(UpdateMountTable(Auth, kBase, page));
  EXPECT_EQ(Read(), (QOVAMountTable{{"A/B/M", "r1;;;o1"}}));

  page.NotUserJournal = false;
  ASSERT_TRUE(UpdateMountTable(Auth, kBase, page));
  EXPECT_THAT(Read(), IsEmpty());

  page.push_back(Mount("/C/D/", "N", "r2", "o2"));
  ASSERT_TRUE(UpdateMountTable(Auth, kBase, page));
  EXPECT_EQ(Read(), (QOVAMountTable{{"C/D/N", "r2;;;o2"}}));
}

// A created mount is added, an updated one replaces the value, a deleted one is removed, and
// deleting an absent point does nothing. A move renames the key to the destination but keeps the
// stored origin, origin-3, not the page's; moving an unknown point creates it with the page id and
// an empty origin. A point with two pieces, A/Shallow, is not stored.
TEST_F(MountTableTest, MountRecordsAddChangeMoveAndRemoveEntries) {
  StoreItems({"A/B/M=>r1;;;o1", "A/B/Gone=>r9;;;o9", "A/B/Moved=>r3;;;origin-3"});
  QOVAFileObjList page;
  page.push_back(Mount("/A/", "Shallow", "r0", "o0"));  // two pieces: ignored
  page.push_back(Mount("/A/B/", "New", "r4", "o4"));    // created
  page.push_back(Mount("/A/B/", "M", "r1b", "o1b", QOVAFileObj::CHANGE_UPDATED));
  page.push_back(Mount("/A/B/", "Gone", "r9", "o9", QOVAFileObj::CHANGE_DELETED));
  page.push_back(Mount("/A/B/", "Absent", "r8", "o8", QOVAFileObj::CHANGE_DELETED));
  QOVAFileObj moved = Mount("/A/B/", "Moved", "r3", "page-origin", QOVAFileObj::CHANGE_MOVED);
  moved.DestParentPath = mondrix::utility::UTF8to16("/C/");
  moved.DestName = mondrix::utility::UTF8to16("Moved");  // the new depth is not checked
  page.push_back(moved);
  QOVAFileObj unknownMove =
      Mount("/A/B/", "Unknown", "r5", "page-origin", QOVAFileObj::CHANGE_MOVED);
  unknownMove.DestParentPath = mondrix::utility::UTF8to16("/D/E/");
  unknownMove.DestName = mondrix::utility::UTF8to16("U");
  page.push_back(unknownMove);

  ASSERT_TRUE(UpdateMountTable(Auth, kBase, page));
  EXPECT_EQ(Read(), (QOVAMountTable{{"A/B/M", "r1b;;;o1b"},
                                    {"A/B/New", "r4;;;o4"},
                                    {"C/Moved", "r3;;;origin-3"},
                                    {"D/E/U", "r5;;;"}}));
}

// In the user's own journal a tagged collection stays an ordinary record. In a shared journal a
// collection carrying the collaboration tag anywhere in its tag list becomes an entry of id and
// origin, and its record in the page is retyped to FILEOBJ_MOUNT in place; an untagged collection
// and a tagged asset are left as they were.
TEST_F(MountTableTest, CollaborationFoldersOfSharedJournalsBecomeMounts) {
  QOVAFileObj tagged = Record(QOVAFileObj::FILEOBJ_COLLECTION, "/A/B/", "Team", "c1", "https://o");
  tagged.Tags = {"other", "quillon_cloud/has_collaboration"};
  QOVAFileObj plain = Record(QOVAFileObj::FILEOBJ_COLLECTION, "/A/B/", "Plain", "c2", "https://o");
  QOVAFileObj taggedAsset = Record(QOVAFileObj::FILEOBJ_ASSET, "/A/B/", "file", "a1", "https://o");
  taggedAsset.Tags = tagged.Tags;

  QOVAFileObjList own;
  own.push_back(tagged);
  ASSERT_TRUE(UpdateMountTable(Auth, kBase, own));
  EXPECT_THAT(Read(), IsEmpty());
  EXPECT_EQ(own[0].Type, QOVAFileObj::FILEOBJ_COLLECTION);

  QOVAFileObjList shared;
  for (QOVAFileObj record : {tagged, plain, taggedAsset}) {
    record.NotUserJournal = true;
    shared.push_back(record);
  }
  ASSERT_TRUE(UpdateMountTable(Auth, kBase, shared));
  EXPECT_EQ(Read(), (QOVAMountTable{{"A/B/Team", "c1;;;https://o"}}));
  EXPECT_EQ(shared[0].Type, QOVAFileObj::FILEOBJ_MOUNT);
  EXPECT_EQ(shared[1].Type, QOVAFileObj::FILEOBJ_COLLECTION);
  EXPECT_EQ(shared[2].Type, QOVAFileObj::FILEOBJ_ASSET);
}

// Four threads each apply twelve single-mount pages; ending with 48 entries shows that concurrent
// read-modify-write of the stored list drops none.
TEST_F(MountTableTest, ConcurrentPagesOfOneUserLoseNoMounts) {
  const int kPages = 12;
  std::vector<std::thread> workers;
  for (int worker = 0; worker < 4; ++worker) {
    // this is captured for Auth; each name is unique per worker and page, so any lost update
    // lowers the final count.
    workers.emplace_back([this, worker] {
      for (int i = 0; i < kPages; ++i) {
        QOVAFileObjList page;
        const std::string name = "M" + std::to_string(worker) + "_" + std::to_string(i);
        page.push_back(Mount("/A/B/", name, "r" + name, "o"));
        EXPECT_TRUE(UpdateMountTable(Auth, kBase, page));
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(Read().size(), 4u * kPages);
}

}  // namespace
