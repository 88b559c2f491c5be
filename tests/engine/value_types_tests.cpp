/*
 * Checks the engine's value types by building each one through its constructor or setters, copying
 * it, and comparing fields. Handles compare by id and auth handles by key. Overrides hold optional
 * network settings that each copy must own. Batch objects turn a folder and a name into one
 * normalised UTF-8 server path, which also decides their equality and order. The same flow is
 * applied to file objects, file lists, batch jobs, notifications and item changes.
 */
#include <gtest/gtest.h>

#include <string>

#include "qova/QOVAAuthHandle.h"
#include "qova/QOVABatchJob.h"
#include "qova/QOVAEngOverrides.h"
#include "qova/QOVAFileObj.h"
#include "qova/QOVAHandle.h"
#include "qova/QOVAItemChange.h"
#include "qova/QOVANotification.h"

using namespace TavroQOVA;

namespace {

// Copies a zero-terminated UTF-16 literal into a QOVAWString one code unit per element, stopping
// at the terminating zero, so test text can be written as u"..." literals.
QOVAWString W(const char16_t* text) {
  QOVAWString out;
  for (; *text; ++text) out.push_back(static_cast<unsigned short>(*text));
  return out;
}

// Sets both the key and a timeout so that tests can vary the timeout and show that it plays no
// part in equality.
QOVAAuthHandle Auth(const std::string& key, unsigned timeout) {
  QOVAAuthHandle auth;
  auth.AuthKey(key);
  auth.Settings().Timeout(timeout);
  return auth;
}

// A QOVAHandle compares by Id alone, whatever its Auth holds, and a QOVAAuthHandle compares by
// AuthKey alone, whatever its timeout.
TEST(HandleTest, HandlesCompareByIdOnlyAndAuthHandlesByKeyOnly) {
  QOVAHandle first;
  first.Id("conn-1");
  first.Auth(Auth("alice", 10));
  QOVAHandle second;
  second.Id("conn-1");
  second.Auth(Auth("bob", 20));
  EXPECT_TRUE(first == second);
  EXPECT_FALSE(first != second);
  second.Id("conn-2");
  EXPECT_TRUE(first != second);
  // Two default handles have the same (empty) id, so they compare equal.
  EXPECT_TRUE(QOVAHandle() == QOVAHandle());

  EXPECT_TRUE(Auth("alice", 10) == Auth("alice", 99));
  EXPECT_TRUE(Auth("alice", 10) != Auth("bob", 10));
}

TEST(HandleTest, CopiesCarryTheUserAndTheSettings) {
  QOVAHandle handle;
  handle.Id("conn-1");
  handle.Auth(Auth("alice", 45));
  // AuthKey() here returns a reference that can be changed in place, so the stored key becomes
  // "alice-2" before the copy is made.
  handle.Auth().AuthKey() += "-2";

  const QOVAHandle copy(handle);
  EXPECT_EQ(copy.Id(), "conn-1");
  EXPECT_EQ(copy.Auth().AuthKey(), "alice-2");
  EXPECT_EQ(copy.Auth().Settings().Timeout(), 45u);
}

// Only the function's address is compared; it is never called.
bool RequestIds(std::string&, void*) { return true; }

// A default QOVAEngOverrides reports null pointers, a zero journal count and every boolean switch
// off.
TEST(EngOverridesTest, NetworkSettingsAreAbsentUntilSet) {
  QOVAEngOverrides overrides;
  EXPECT_EQ(overrides.NetworkSettings(), nullptr);
  EXPECT_EQ(overrides.LongPoll(), nullptr);
  EXPECT_EQ(overrides.SyncAPI(), nullptr);
  EXPECT_EQ(overrides.RequestIdCallback(), nullptr);
  EXPECT_EQ(overrides.ForceCheckJournalCount(), 0);
  EXPECT_FALSE(overrides.SkipDirCreation() || overrides.SkipSvrCreationChecks() ||
               overrides.ForcePosixPaths() || overrides.UseCachedConnection());

  QOVANetworkSettings settings;
  settings.Timeout(7);
  overrides.NetworkSettings(settings);
  // ASSERT_NE rather than EXPECT_NE, so that a null pointer stops the test before the dereference
  // on the next line.
  ASSERT_NE(overrides.NetworkSettings(), nullptr);
  EXPECT_EQ(overrides.NetworkSettings()->Timeout(), 7u);
}

TEST(EngOverridesTest, CopiesOwnTheirSettingsAndKeepEveryField) {
  int data = 0;
  QOVAEngOverrides overrides;
  overrides.RequestIdCallback(&RequestIds, &data);
  overrides.SyncBase("https://sync.example/");
  overrides.JournalFilter("/Photos");
  overrides.AppInfo("Product", "1.2", "info");
  overrides.ForcePosixPaths(true);
  overrides.ForceCheckJournalCount(-3);
  QOVANetworkSettings settings;
  settings.Timeout(7);
  overrides.NetworkSettings(settings);

  QOVAEngOverrides assigned;
  // Runs the same checks on a heap copy from the copy constructor and on the result of assignment
  // into a stack object.
  for (const QOVAEngOverrides* copy : {new QOVAEngOverrides(overrides), &(assigned = overrides)}) {
    EXPECT_EQ(copy->RequestIdCallback(), &RequestIds);
    EXPECT_EQ(copy->RequestIdData(), &data);
    EXPECT_EQ(copy->SyncBase(), "https://sync.example/");
    EXPECT_EQ(copy->JournalFilter(), "/Photos");
    EXPECT_EQ(copy->ProductName(), "Product");
    EXPECT_EQ(copy->VersionStr(), "1.2");
    EXPECT_EQ(copy->InfoData(), "info");
    EXPECT_TRUE(copy->ForcePosixPaths());
    EXPECT_EQ(copy->ForceCheckJournalCount(), -3);
    // The pointer must lead to the copy's own settings, not the original's.
    ASSERT_NE(copy->NetworkSettings(), nullptr);
    EXPECT_NE(copy->NetworkSettings(), overrides.NetworkSettings());
    EXPECT_EQ(copy->NetworkSettings()->Timeout(), 7u);
    // Only the heap copy is deleted; assigned lives on the stack.
    if (copy != &assigned) delete copy;
  }
}

// A default file object is an asset with no change, and CHANGE_NONE is also checked against its
// number, 8.
TEST(FileObjTest, DefaultsAndListCopies) {
  const QOVAFileObj item;
  EXPECT_EQ(item.Type, QOVAFileObj::FILEOBJ_ASSET);
  EXPECT_EQ(item.ChangeType, QOVAFileObj::CHANGE_NONE);
  EXPECT_EQ(item.ChangeType, 8);
  EXPECT_EQ(item.Size, 0);
  EXPECT_EQ(item.MD5Present, 0);
  EXPECT_FALSE(item.NotUserJournal);

  QOVAFileObjList list;
  EXPECT_FALSE(list.FullListing || list.NotUserJournal);
  EXPECT_EQ(list.QuotaAvailable, 0);
  EXPECT_EQ(list.QuotaTotal, 0);

  QOVAFileObj folder;
  folder.Type = QOVAFileObj::FILEOBJ_COLLECTION;
  folder.Name = W(u"Fotos");
  folder.Tags = {"a", "b"};
  list.push_back(folder);
  list.FullListing = true;
  list.QuotaAvailable = 5;
  list.QuotaTotal = 9;
  // The copy must keep the list's own fields (FullListing, quotas) as well as its elements.
  const QOVAFileObjList copy(list);
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy[0].Name, W(u"Fotos"));
  EXPECT_EQ(copy[0].Tags.size(), 2u);
  EXPECT_TRUE(copy.FullListing);
  EXPECT_EQ(copy.QuotaAvailable, 5);
  EXPECT_EQ(copy.QuotaTotal, 9);
}

// Each case traces the normalisation: backslashes become slashes, leading and trailing slashes are
// dropped, and the folder and name are joined with one slash. For example "\a\" and "b" give
// "a/b", and "/docs" with an empty name gives "docs". The text is UTF-8 encoded, so é becomes C3
// A9 and € becomes E2 82 AC. An empty etag becomes "*" for a collection but stays empty for an
// asset or a mount, and a given etag is kept as it is.
TEST(BatchObjTest, BuildsANormalisedServerPathAndTheEtag) {
  struct Case {
    const char16_t* folder;
    const char16_t* name;
    QOVAFileObj::FILEOBJTYPE type;
    std::string etag;
    std::string path;
    const char16_t* objectPath;
    std::string expectedEtag;
  } cases[] = {
      {u"\\a\\", u"b", QOVAFileObj::FILEOBJ_COLLECTION, "", "a/b", u"a/b", "*"},
      {u"/x/y/", u"/z.txt", QOVAFileObj::FILEOBJ_ASSET, "", "x/y/z.txt", u"x/y/z.txt", ""},
      {u"", u"top", QOVAFileObj::FILEOBJ_ASSET, "\"e1\"", "top", u"top", "\"e1\""},
      {u"/docs", u"", QOVAFileObj::FILEOBJ_COLLECTION, "e2", "docs", u"docs", "e2"},
      {u"/a\\b", u"c\\d", QOVAFileObj::FILEOBJ_MOUNT, "", "a/b/c/d", u"a/b/c/d", ""},
      {u"/Caf\u00e9", u"\u20ac.txt", QOVAFileObj::FILEOBJ_ASSET, "", "Caf\xC3\xA9/\xE2\x82\xAC.txt",
       u"Caf\u00e9/\u20ac.txt", ""},
  };
  for (const Case& c : cases) {
    const QOVABatchObj object(W(c.folder), W(c.name), c.type, c.etag);
    EXPECT_EQ(object.InternalPath(), c.path);
    EXPECT_EQ(object.ObjectPath(), W(c.objectPath)) << c.path;
    EXPECT_EQ(object.Etag(), c.expectedEtag) << c.path;
    // A new batch object starts with status code 0.
    EXPECT_EQ(object.StatusCode(), 0);
  }
  // InternalTarget holds the name alone, UTF-8 encoded, without its folder.
  const QOVABatchObj named(W(u"/f"), W(u"\u00e9"), QOVAFileObj::FILEOBJ_ASSET, "");
  EXPECT_EQ(named.InternalTarget(), "\xC3\xA9");
}

// Ordering compares the UTF-8 bytes of the server path: "B" (0x42) sorts before "a" (0x61), which
// sorts before "à" (0xC3 0xA0). Equality ignores type and etag, so "\" with "B/" normalises to "B"
// and equals upper.
TEST(BatchObjTest, EqualityAndOrderFollowTheServerPathBytes) {
  const QOVABatchObj upper(W(u"/"), W(u"B"), QOVAFileObj::FILEOBJ_ASSET, "1");
  const QOVABatchObj lower(W(u"/"), W(u"a"), QOVAFileObj::FILEOBJ_ASSET, "2");
  const QOVABatchObj accented(W(u"/"), W(u"\u00e0"), QOVAFileObj::FILEOBJ_ASSET, "");
  EXPECT_TRUE(upper < lower);
  EXPECT_TRUE(lower < accented);  // 0xC3 sorts after every ASCII byte
  EXPECT_FALSE(lower < upper);
  EXPECT_TRUE(upper == QOVABatchObj(W(u"\\"), W(u"B/"), QOVAFileObj::FILEOBJ_COLLECTION, ""));
  EXPECT_FALSE(upper == lower);
}

TEST(BatchJobTest, ConstructionAndTarget) {
  const QOVABatchJob unset;
  // A default job's command is 0, which is not BATCH_DELETE.
  EXPECT_NE(unset.CmdType(), QOVABatchJob::BATCH_DELETE);
  EXPECT_EQ(static_cast<int>(unset.CmdType()), 0);

  QOVABatchJob move(QOVABatchJob::BATCH_MOVE);
  EXPECT_EQ(move.CmdType(), QOVABatchJob::BATCH_MOVE);
  EXPECT_FALSE(move.AbsolutePaths());
  EXPECT_TRUE(move.Items.empty());
  EXPECT_TRUE(move.InternalTarget().empty());
  // The target is normalised like batch paths, so "\dest\" and "sub" give "dest/sub".
  move.Target(W(u"\\dest\\"), W(u"sub"));
  EXPECT_EQ(move.InternalTarget(), "dest/sub");
  move.Items.emplace_back(W(u"/src"), W(u"f"), QOVAFileObj::FILEOBJ_ASSET, "");
  move.AbsolutePaths(true);

  // The copy must keep the command, the flag, the target and the items.
  const QOVABatchJob copy(move);
  EXPECT_EQ(copy.CmdType(), QOVABatchJob::BATCH_MOVE);
  EXPECT_TRUE(copy.AbsolutePaths());
  EXPECT_EQ(copy.InternalTarget(), "dest/sub");
  ASSERT_EQ(copy.Items.size(), 1u);
  EXPECT_EQ(copy.Items[0].InternalPath(), "src/f");
}

// A default notification has type 0, no error, no text, no user data and no retries.
TEST(NotificationTest, DefaultsAndConstruction) {
  const QOVANotification empty;
  EXPECT_EQ(static_cast<int>(empty.Type()), 0);
  EXPECT_EQ(empty.Error().GetQOVAError(), QOVA_OK);
  EXPECT_TRUE(empty.NotificationStr().empty());
  EXPECT_EQ(empty.UserData(), nullptr);
  EXPECT_EQ(empty.RetriesRemaining(), 0);

  QOVANetworkResponse response;
  response.StatusCode(503);
  response.Error("Service Unavailable");
  // Built from a 503 response, the error reports QOVA_ERR_UNAVAILABLE, as the checks on the copy
  // below show.
  const QOVAError error(response);
  int data = 0;
  QOVANotification notification(NOTIFY_NETWORK_RETRY, error, "retrying", &data);
  // The constructor leaves the retry count at 0; it is set separately afterwards.
  EXPECT_EQ(notification.RetriesRemaining(), 0);
  notification.RetriesRemaining(2);

  const QOVANotification copy(notification);
  EXPECT_EQ(copy.Type(), NOTIFY_NETWORK_RETRY);
  EXPECT_EQ(copy.Error().GetQOVAError(), QOVA_ERR_UNAVAILABLE);
  EXPECT_EQ(copy.Error().StatusCode(), 503u);
  EXPECT_EQ(copy.NotificationStr(), "retrying");
  EXPECT_EQ(copy.UserData(), &data);
  EXPECT_EQ(copy.RetriesRemaining(), 2);
}

TEST(ItemChangeTest, NumberedLikeFileObjectChanges) {
  // Compilation fails if any item-change value differs in number from its file-object counterpart.
  static_assert(
      int{QOVAItemChange::ITEM_CREATED} == int{QOVAFileObj::CHANGE_CREATED} &&
          int{QOVAItemChange::ITEM_DELETED} == int{QOVAFileObj::CHANGE_DELETED} &&
          int{QOVAItemChange::ITEM_UPDATED} == int{QOVAFileObj::CHANGE_UPDATED} &&
          int{QOVAItemChange::ITEM_TAGS_UPDATED} == int{QOVAFileObj::CHANGE_TAGS_UPDATED} &&
          int{QOVAItemChange::ITEM_MOVED} == int{QOVAFileObj::CHANGE_MOVED} &&
          int{QOVAItemChange::ITEM_REJECTED} == int{QOVAFileObj::CHANGE_REJECTED} &&
          int{QOVAItemChange::ITEM_NONE} == int{QOVAFileObj::CHANGE_NONE},
      "the two change numberings must agree");
  // The item path, the time text and the change type are each read back unchanged.
  const QOVAItemChange change(W(u"/a/b"), "2024-01-01T00:00:00Z", QOVAItemChange::ITEM_MOVED);
  EXPECT_EQ(change.Item(), W(u"/a/b"));
  EXPECT_EQ(change.Time(), "2024-01-01T00:00:00Z");
  EXPECT_EQ(change.ChangeType(), QOVAItemChange::ITEM_MOVED);
}

}  // namespace
