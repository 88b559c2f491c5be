// Account population, the mount list and the exclusion list: what each reads
// and writes in the store, what it asks of the client, and how concurrent
// registration changes on one handle survive each other.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "EngineTestConnection.h"
#include "engine/QOVAConnectionRegistry.h"

namespace {

using namespace TavroQOVA;
using qovatest::EngineConnectionTest;
using qovatest::ScriptedSyncAPI;
using qovatest::U;
using qovatest::W;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a journal item with only its parent path and name set, which is all the filtering and
// describing below look at.
QOVAFileObj Item(const std::string& parent, const std::string& name) {
  QOVAFileObj item;
  item.ParentPath = W(parent);
  item.Name = W(name);
  return item;
}

// Name, parent and type of each item, for one-line comparisons.
std::vector<std::string> Describe(const QOVAFileObjList& items) {
  // Each entry reads "parent|name|type", for example "\a\|f|0"; a name that itself holds "|" makes
  // the entry ambiguous, as the "x|y" case below shows.
  std::vector<std::string> described;
  for (const QOVAFileObj& item : items)
    described.push_back(U(item.ParentPath) + "|" + U(item.Name) + "|" + std::to_string(item.Type));
  return described;
}

// A long-poll callback that does nothing; only its address matters, as the marker a concurrent
// registration leaves in the record.
QOVAError NoCallback(QOVAFileObjList&, void*) { return QOVAError(QOVA_OK); }

class AccountTest : public EngineConnectionTest {
 protected:
  // The position is stored per sync base, user and server root; since each fixture signs in its
  // own user, no test sees another's position.
  std::string JournalKey() const {
    return JournalPositionKey(kSyncBase, UserId, "/R/dromel.store");
  }
  // Unlike the journal key, the exclusion key depends only on the sync base and the user, not on
  // the server root.
  std::string ExcludesKey() const { return ExclusionKey(kSyncBase, UserId); }
  // Writes raw mount entries of the form "path=>id;;;link" straight into the store, bypassing the
  // engine.
  void StoreMounts(const std::list<std::string>& items) {
    QOVAPropStore& store = QOVAPropStore::Instance();
    QOVAPropStoreAccess access(store);
    store.PutList(MountTableKey(kSyncBase, UserId), items);
  }
  // If the handle is not registered, the EXPECT records a failure and a default-constructed record
  // is returned.
  QOVAConnectionRecord Record() {
    QOVAConnectionRecord record;
    EXPECT_TRUE(QOVAConnectionRegistry::Instance().Find(Handle.Id(), record));
    return record;
  }
  // One GetJournal page: one item under the server root and one under "R/elsewhere/", which the
  // engine is expected to drop, with FullListing set so its passing through can be checked.
  static ScriptedSyncAPI::Reply Page(QOVAErrorType type, const std::string& next) {
    ScriptedSyncAPI::Reply page(type);
    page.NextPosition = next;
    page.Items.push_back(Item("R/dromel.store/a/", "f"));
    page.Items.push_back(Item("R/elsewhere/", "g"));
    page.Items.FullListing = true;
    return page;
  }
};

// --- PopulateAccount ------------------------------------------------------

TEST_F(AccountTest, PopulateFromTheStoredPositionOrFromTheStart) {
  // The stored position "p1" must be what the engine sends, as the second recorded argument.
  Store(JournalKey(), std::string("p1"));
  Client.Script("GetJournal", Page(QOVA_OK, "p2"));
  QOVAFileObjList items;
  EXPECT_EQ(QOVAEng::PopulateAccount(Handle, items, false), QOVA_OK);
  ASSERT_EQ(Client.CallCount("GetJournal"), 1u);
  EXPECT_THAT(Client.CallsTo("GetJournal")[0].Args,
              ElementsAre(Auth.AuthKey(), "p1", "/R/dromel.store"));
  // Only the item under "R/dromel.store/" survives, with its parent rewritten below the root using
  // backslashes: "R/dromel.store/a/" becomes "\a\".
  EXPECT_THAT(Describe(items), ElementsAre("\\a\\|f|0"));  // outside the filter: dropped
  EXPECT_TRUE(items.FullListing);
  // On success the next position reaches both the store and the connection's registry record.
  EXPECT_EQ(Stored(JournalKey()), "p2");
  EXPECT_EQ(Record().JournalPosition, "p2");

  // From the start: the stored position is not sent, but is overwritten.
  Client.Script("GetJournal", Page(QOVA_MORE_DATA, "p3"));
  QOVAFileObjList again;
  // Starting from the start sends an empty position, passes the client's QOVA_MORE_DATA through,
  // and still saves the new position "p3".
  EXPECT_EQ(QOVAEng::PopulateAccount(Handle, again, true), QOVA_MORE_DATA);
  EXPECT_EQ(Client.CallsTo("GetJournal")[1].Args[1], "");
  EXPECT_EQ(Stored(JournalKey()), "p3");
  EXPECT_EQ(Record().JournalPosition, "p3");

  // The next page continues from there and is added to what the caller holds.
  Client.Script("GetJournal", Page(QOVA_OK, "p4"));
  // This page continues from "p3" and its item is appended, so the list now holds two entries.
  EXPECT_EQ(QOVAEng::PopulateAccount(Handle, again, false), QOVA_OK);
  EXPECT_EQ(Client.CallsTo("GetJournal")[2].Args[1], "p3");
  EXPECT_THAT(Describe(again), ElementsAre("\\a\\|f|0", "\\a\\|f|0"));
}

TEST_F(AccountTest, AFailedJournalReadKeepsThePosition) {
  Store(JournalKey(), std::string("p1"));
  // On a client error the page's next position "p9" must be stored nowhere.
  Client.Script("GetJournal", Page(QOVA_ERR_UNAVAILABLE, "p9"));
  QOVAFileObjList items;
  EXPECT_EQ(QOVAEng::PopulateAccount(Handle, items, true), QOVA_ERR_UNAVAILABLE);
  EXPECT_EQ(Stored(JournalKey()), "p1");
  EXPECT_NE(Record().JournalPosition, "p9");
}

// A position that does not reach the file (a read-only state folder, made to
// fail here whoever runs the test) is reported, and the next read starts
// again from the position the file holds.
TEST_F(AccountTest, APositionThatCannotBeSavedIsReportedAndNotKept) {
  Store(JournalKey(), std::string("p1"));
  Client.Script("GetJournal", Page(QOVA_MORE_DATA, "p2"));
  // Arms a store write failure with EROFS for the one populate below; it is disarmed right after,
  // so later store reads and TearDown are unaffected.
  QOVAPropStore::Instance().FailWriteStep(0, EROFS);
  QOVAFileObjList items;
  const QOVAError result = QOVAEng::PopulateAccount(Handle, items, false);
  QOVAPropStore::Instance().FailWriteStep(-1, 0);
  // The failed save turns the client's QOVA_MORE_DATA into QOVA_ERR_PROCESSING.
  EXPECT_EQ(result, QOVA_ERR_PROCESSING);
  EXPECT_EQ(Stored(JournalKey()), "p1");
  EXPECT_NE(Record().JournalPosition, "p2");

  Client.Script("GetJournal", Page(QOVA_OK, "p2"));
  QOVAFileObjList again;
  EXPECT_EQ(QOVAEng::PopulateAccount(Handle, again, false), QOVA_OK);
  // The retry sends "p1" again, showing that "p2" was kept neither in the store nor in memory.
  EXPECT_EQ(Client.CallsTo("GetJournal")[1].Args[1], "p1");
  EXPECT_EQ(Stored(JournalKey()), "p2");
  EXPECT_EQ(Record().JournalPosition, "p2");
}

TEST_F(AccountTest, PopulateWithAnUnknownHandleOrAThrowingClient) {
  // An id no connection carries.
  QOVAHandle unknown;
  unknown.Id("no-such-connection");
  QOVAFileObjList items;
  // The unknown handle is refused before the client is asked anything.
  EXPECT_EQ(QOVAEng::PopulateAccount(unknown, items, true), QOVA_ERR_INVALID_HANDLE);
  EXPECT_EQ(Client.CallCount("GetJournal"), 0u);
  // The client's exception is thrown after the call is recorded and comes back as
  // QOVA_ERR_EXCEPTION instead of escaping PopulateAccount.
  Client.ThrowOn("GetJournal", 1);
  EXPECT_EQ(QOVAEng::PopulateAccount(Handle, items, true), QOVA_ERR_EXCEPTION);
}

TEST_F(AccountTest, PopulateKeepsARegistrationMadeWhileTheJournalWasRead) {
  // Blocking before the thread starts guarantees the populate is parked inside GetJournal while
  // the record is changed.
  Client.Block("GetJournal");
  Client.Script("GetJournal", Page(QOVA_OK, "p2"));
  std::thread populating([&] {
    QOVAFileObjList items;
    EXPECT_EQ(QOVAEng::PopulateAccount(Handle, items, true), QOVA_OK);
  });
  ASSERT_TRUE(Client.WaitForBlocked("GetJournal", 1));
  {  // what a callback registration does meanwhile
    // Takes the engine lock and does a read-modify-write of the record, as a callback registration
    // would.
    std::lock_guard<std::recursive_mutex> engine(QOVAEngineLock());
    QOVAConnectionRecord record = Record();
    record.LongPollCallback = &NoCallback;
    QOVAConnectionRegistry::Instance().Set(Handle.Id(), record);
  }
  Client.Release("GetJournal");
  populating.join();
  const QOVAConnectionRecord record = Record();
  // Populate must merge its new position into the current record, not write back the copy it read
  // earlier, or the callback set meanwhile would be lost.
  EXPECT_EQ(record.JournalPosition, "p2");
  EXPECT_EQ(record.LongPollCallback, &NoCallback);
}

TEST_F(AccountTest, PopulateDoesNotBringBackARemovedConnection) {
  Client.Block("GetJournal");
  Client.Script("GetJournal", Page(QOVA_OK, "p2"));
  std::thread populating([&] {
    QOVAFileObjList items;
    EXPECT_EQ(QOVAEng::PopulateAccount(Handle, items, true), QOVA_OK);
  });
  ASSERT_TRUE(Client.WaitForBlocked("GetJournal", 1));
  // Removing through a copy leaves Handle naming the connection for CheckHandle below and for
  // TearDown.
  QOVAHandle copy = Handle;
  EXPECT_EQ(QOVAEng::RemoveQOVAConnection(copy), QOVA_OK);
  Client.Release("GetJournal");
  populating.join();
  // Saving the position after the read must not register the removed connection again.
  EXPECT_FALSE(QOVAEng::CheckHandle(Handle));
}

// --- GetCollectionList ---------------------------------------------------

TEST_F(AccountTest, CollectionListModes) {
  QOVAHandle unknown;
  unknown.Id("no-such-connection");
  struct Case {
    QOVAHandle* handle;
    int mode;
    QOVAErrorType expected;
  };
  // A known handle gets NOT_SUPPORTED for the all and shared modes and INVALID_PARAM for 0 and 4,
  // while an unknown handle gets QOVA_OK whatever the mode; every case leaves the list empty.
  for (const Case& c :
       {Case{&Handle, COLLECTION_LIST_ALL, QOVA_ERR_NOT_SUPPORTED},
        Case{&Handle, COLLECTION_LIST_SHARED, QOVA_ERR_NOT_SUPPORTED},
        Case{&Handle, 0, QOVA_ERR_INVALID_PARAM}, Case{&Handle, 4, QOVA_ERR_INVALID_PARAM},
        Case{&Handle, COLLECTION_LIST_MOUNTS, QOVA_OK},  // no mounts stored
        Case{&unknown, COLLECTION_LIST_MOUNTS, QOVA_OK}, Case{&unknown, 4, QOVA_OK}}) {
    // Labels any failure with the mode under test.
    SCOPED_TRACE(c.mode);
    QOVAFileObjList items;
    EXPECT_EQ(
        QOVAEng::GetCollectionList(*c.handle, items, static_cast<QOVACollectionListMode>(c.mode)),
        c.expected);
    EXPECT_THAT(items, IsEmpty());
  }
}

TEST_F(AccountTest, MountListHoldsTheMountsInsideTheRootWithPosixSeparators) {
  // Only entries under the server root are listed: "R/other/X" and "Loose" are dropped, and the
  // rest come back below the root with "/" separators and type 2.
  StoreMounts({"R/dromel.store/Shared=>id1;;;https://o.example", "R/dromel.store/a/Team=>id2;;;",
               "R/other/X=>id3;;;", "Loose=>id4;;;"});
  QOVAFileObjList items;
  EXPECT_EQ(QOVAEng::GetCollectionList(Handle, items, COLLECTION_LIST_MOUNTS), QOVA_OK);
  EXPECT_THAT(Describe(items), ElementsAre("/|Shared|2", "/a/|Team|2"));
}

// --- exclusion list --------------------------------------------------------

TEST_F(AccountTest, ExclusionListRoundTrip) {
  // A leading backslash and a trailing slash are both normalised away; the stored form is one
  // anchored alternation with dots escaped.
  ASSERT_EQ(QOVAEng::SetCollectionExclusionList(Handle, {W("\\Private"), W("Tmp/")}), QOVA_OK);
  EXPECT_EQ(Stored(ExcludesKey()), "^(R/dromel\\.store/Private|R/dromel\\.store/Tmp)");
  // A folder excludes itself and everything below it.
  EXPECT_TRUE(Client.AssetExcluded("R/dromel.store/Private/x"));
  EXPECT_TRUE(Client.AssetExcluded("R/dromel.store/Tmp"));
  EXPECT_FALSE(Client.AssetExcluded("R/dromel.store/Public"));
  // the excluded path is refused by the file operations
  EXPECT_EQ(QOVAEng::DeleteSvrFile(Handle, W("Private"), W("x"), ""), QOVA_ERR_EXCLUDED);

  QOVAFileObjList items;
  EXPECT_EQ(QOVAEng::GetCollectionExclusionList(Handle, items), QOVA_OK);
  // Read back with backslash parents and type 1 for ordinary folders.
  EXPECT_THAT(Describe(items), ElementsAre("\\|Private|1", "\\|Tmp|1"));
}

TEST_F(AccountTest, FolderNamesWithPatternCharactersAreExcludedExactly) {
  // Each name must be escaped in the stored pattern so it matches only literally: "c.d" must not
  // match "cxd", "[z]" not "z", "p+q*" not "pq".
  const std::vector<std::string> names = {"a(b",  "x|y",  "c.d",        "[z]",
                                          "end)", "p+q*", "back\\slash"};
  std::vector<QOVAWString> folders;
  for (const std::string& name : names) folders.push_back(W(name));
  ASSERT_EQ(QOVAEng::SetCollectionExclusionList(Handle, folders), QOVA_OK);

  EXPECT_TRUE(Client.AssetExcluded("R/dromel.store/a(b"));
  EXPECT_TRUE(Client.AssetExcluded("R/dromel.store/x|y/inner"));
  EXPECT_TRUE(Client.AssetExcluded("R/dromel.store/end)"));
  EXPECT_FALSE(Client.AssetExcluded("R/dromel.store/ab"));
  EXPECT_FALSE(Client.AssetExcluded("R/dromel.store/x"));
  EXPECT_FALSE(Client.AssetExcluded("R/dromel.store/cxd"));
  EXPECT_FALSE(Client.AssetExcluded("R/dromel.store/z"));
  EXPECT_FALSE(Client.AssetExcluded("R/dromel.store/pq"));

  QOVAFileObjList items;
  // The name "back\slash" is split into parent "\back\" and name "slash".
  EXPECT_EQ(QOVAEng::GetCollectionExclusionList(Handle, items), QOVA_OK);
  // a "\" in a folder name is a separator, like everywhere else
  EXPECT_THAT(Describe(items), ElementsAre("\\|a(b|1", "\\|x|y|1", "\\|c.d|1", "\\|[z]|1",
                                           "\\|end)|1", "\\|p+q*|1", "\\back\\|slash|1"));
}

TEST_F(AccountTest, AnEmptyExclusionListExcludesNothing) {
  // Setting an empty list replaces the earlier one; the stored "^()" excludes nothing and reads
  // back as no folders.
  ASSERT_EQ(QOVAEng::SetCollectionExclusionList(Handle, {W("old")}), QOVA_OK);
  ASSERT_EQ(QOVAEng::SetCollectionExclusionList(Handle, {}), QOVA_OK);
  EXPECT_EQ(Stored(ExcludesKey()), "^()");
  EXPECT_FALSE(Client.AssetExcluded("R/dromel.store/old"));
  QOVAFileObjList items;
  EXPECT_EQ(QOVAEng::GetCollectionExclusionList(Handle, items), QOVA_OK);
  EXPECT_THAT(items, IsEmpty());
}

TEST_F(AccountTest, AnUnusableFolderLeavesTheListAsItWas) {
  ASSERT_EQ(QOVAEng::SetCollectionExclusionList(Handle, {W("keep")}), QOVA_OK);
  const std::string stored = Stored(ExcludesKey());
  QOVAWString unpaired = W("bad");
  unpaired.push_back(0xDC00);
  // Each bad folder ("..", a "." segment, an unpaired low surrogate 0xDC00) rejects the whole
  // call, so the valid "other" is not applied either.
  for (const QOVAWString& folder : {W(".."), W("a/./b"), unpaired}) {
    EXPECT_EQ(QOVAEng::SetCollectionExclusionList(Handle, {W("other"), folder}),
              QOVA_ERR_INVALID_PARAM);
  }
  EXPECT_EQ(Stored(ExcludesKey()), stored);
  EXPECT_TRUE(Client.AssetExcluded("R/dromel.store/keep"));
  EXPECT_FALSE(Client.AssetExcluded("R/dromel.store/other"));
}

TEST_F(AccountTest, StoredPatternsAreReadBackOnlyInTheirFrame) {
  struct Case {
    const char* stored;
    QOVAErrorType expected;
    std::vector<std::string> items;
  };
  // A stored value is read only inside an unescaped "^(" … ")" frame; an empty value is an empty
  // list, and an escaped closing parenthesis does not close the frame.
  const std::vector<Case> cases = {
      {"", QOVA_OK, {}},
      // written unescaped (as earlier versions did): still read
      {"^(R/dromel.store/Private|R/dromel.store/Tmp)", QOVA_OK, {"\\|Private|1", "\\|Tmp|1"}},
      {"^(R/dromel.store/a/b)", QOVA_OK, {"\\a\\|b|1"}},
      {"R/dromel.store/Private", QOVA_ERR_INVALID_PARAM, {}},
      {"^(R/dromel.store/Private", QOVA_ERR_INVALID_PARAM, {}},
      {"R/dromel.store/Private)", QOVA_ERR_INVALID_PARAM, {}},
      {"^(R/dromel.store/Private\\)", QOVA_ERR_INVALID_PARAM, {}},
      {"^(", QOVA_ERR_INVALID_PARAM, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // Each case overwrites the key, so the cases do not depend on one another.
    Store(ExcludesKey(), std::string(c.stored));
    QOVAFileObjList items;
    EXPECT_EQ(QOVAEng::GetCollectionExclusionList(Handle, items), c.expected);
    EXPECT_EQ(Describe(items), c.items);
  }
}

TEST_F(AccountTest, ExcludedMountsAreToldFromOrdinaryFolders) {
  // "Shared" and "Shared/sub" are the mount or lie inside it and get type 2; "SharedNot" only
  // shares a prefix and stays type 1, so matching is by whole path segment.
  StoreMounts({"R/dromel.store/Shared=>id1;;;https://o.example"});
  ASSERT_EQ(QOVAEng::SetCollectionExclusionList(
                Handle, {W("Shared"), W("Shared/sub"), W("Plain"), W("SharedNot")}),
            QOVA_OK);
  QOVAFileObjList items;
  EXPECT_EQ(QOVAEng::GetCollectionExclusionList(Handle, items), QOVA_OK);
  EXPECT_THAT(Describe(items),
              ElementsAre("\\|Shared|2", "\\Shared\\|sub|2", "\\|Plain|1", "\\|SharedNot|1"));
}

TEST_F(AccountTest, TheStoredListReachesLaterConnectionsOfTheUser) {
  ASSERT_EQ(QOVAEng::SetCollectionExclusionList(Handle, {W("Private")}), QOVA_OK);
  // Declared before the handle and removed within the test, so the client outlives its connection
  // as Connect requires.
  ScriptedSyncAPI later(kSyncBase);
  QOVAHandle second;
  ASSERT_EQ(Connect(later, second), QOVA_OK);
  // The second connection picks the user's stored list up when it connects.
  EXPECT_TRUE(later.AssetExcluded("R/dromel.store/Private"));
  EXPECT_EQ(QOVAEng::RemoveQOVAConnection(second), QOVA_OK);
}

TEST_F(AccountTest, ExclusionCallsWithAnUnknownHandleDoNothing) {
  QOVAHandle unknown;
  unknown.Id("no-such-connection");
  Store(ExcludesKey(), std::string("^(R/dromel.store/x)"));
  // With an unknown handle both calls return QOVA_OK but touch neither the store nor the list.
  EXPECT_EQ(QOVAEng::SetCollectionExclusionList(unknown, {W("y")}), QOVA_OK);
  QOVAFileObjList items;
  EXPECT_EQ(QOVAEng::GetCollectionExclusionList(unknown, items), QOVA_OK);
  EXPECT_THAT(items, IsEmpty());
  EXPECT_EQ(Stored(ExcludesKey()), "^(R/dromel.store/x)");
}

TEST_F(AccountTest, ConcurrentExclusionListsLeaveClientAndStoreAgreeing) {
  std::vector<std::thread> threads;
  // Four threads each set a one-folder list ten times; whichever write lands last wins, but the
  // client's rules and the store must name the same folder.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 10; ++round) {
        const QOVAWString folder = W("t" + std::to_string(i));
        EXPECT_EQ(QOVAEng::SetCollectionExclusionList(Handle, {folder}), QOVA_OK);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string stored = Stored(ExcludesKey());
  // The length check confirms that exactly one "tN" folder was stored.
  ASSERT_EQ(stored.size(), std::string("^(R/dromel\\.store/t0)").size());
  // Takes the two characters before the closing ")": "^(R/dromel\.store/t2)" gives "t2".
  const std::string folder = "R/dromel.store/" + stored.substr(stored.size() - 3, 2);
  EXPECT_TRUE(Client.AssetExcluded(folder)) << stored;
}

}  // namespace
