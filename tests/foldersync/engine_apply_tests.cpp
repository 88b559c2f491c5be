// The engine against the development server: what a plan's steps do on both
// sides, and that a synced pair plans nothing more.

#include "EngineFixture.h"
#include "qova/JsonHandler.h"
#include "qova/JsonValue.h"

namespace qovatest {
namespace {

using namespace TavroQOVA;

using EngineApplyTest = EngineTest;

TEST_F(EngineApplyTest, FirstSyncMergesBothSidesAndThenHasNothingToDo) {
  WriteLocal("notes.txt", "local notes");
  WriteLocal("docs/deep/plan.md", "a plan");
  ASSERT_EQ(SyncOnce(), QOVA_OK) << Events();  // creates /Sync remotely
  MakeRemoteFolder("photos");
  WriteRemote("photos/cat.jpg", "meow");
  WriteRemote("readme", "remote readme");

  ASSERT_EQ(SyncOnce(), QOVA_OK) << Events();
  const std::vector<std::string> expected{
      "docs", "docs/deep", "docs/deep/plan.md", "notes.txt", "photos", "photos/cat.jpg", "readme"};
  EXPECT_EQ(LocalPaths(), expected);
  EXPECT_EQ(RemotePaths(), expected);
  EXPECT_EQ(ReadLocal("photos/cat.jpg"), "meow");
  EXPECT_EQ(ReadRemote("docs/deep/plan.md"), "a plan");

  ASSERT_EQ(SyncOnce(), QOVA_OK);
  EXPECT_TRUE(events_.empty()) << "a synced pair acted again:\n" << Events();
}

TEST_F(EngineApplyTest, RemoteItemsUnusableHereAreSkippedWithEverythingBelow) {
  ASSERT_EQ(SyncOnce(), QOVA_OK) << Events();  // creates /Sync remotely
  // A refused folder whose name extends a usable one: in byte order its
  // subtree lies between that folder and the folder's children ("bad" <
  // "bad\x01/..." < "bad/..."); the refusal covers its own subtree only.
  MakeRemoteFolder("bad\x01");
  WriteRemote("bad\x01/inside.txt", "hidden");
  MakeRemoteFolder("bad");
  WriteRemote("bad/fine.txt", "fine");
  WriteRemote("ctl\x02.txt", "refused file");
  WriteRemote("zeta.txt", "after the refused ones");

  ASSERT_EQ(SyncOnce(), QOVA_OK) << Events();
  const std::vector<std::string> expected{"bad", "bad/fine.txt", "zeta.txt"};
  EXPECT_EQ(LocalPaths(), expected);
  std::vector<std::string> skipped;
  for (const RecordedEvent& event : events_)
    if (event.action == FOLDER_SYNC_SKIPPED) skipped.push_back(event.path);
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::string>{"bad\x01", "ctl\x02.txt"})) << Events();
  // Nothing of them is deleted remotely.
  EXPECT_EQ(ReadRemote("bad\x01/inside.txt"), "hidden");
  EXPECT_EQ(ReadRemote("ctl\x02.txt"), "refused file");
}

TEST_F(EngineApplyTest, MovesTravelAsMovesAndKeepTheRemoteItem) {
  WriteLocal("a/one.txt", "one");
  WriteLocal("two.txt", "two");
  std::filesystem::create_directories(Local("c"));
  ASSERT_EQ(SyncOnce(), QOVA_OK) << Events();
  const std::string folderId = RemoteId("a"), fileId = RemoteId("two.txt");
  ASSERT_FALSE(folderId.empty());
  ASSERT_FALSE(fileId.empty());

  std::filesystem::rename(Local("a"), Local("b"));
  std::filesystem::rename(Local("two.txt"), Local("c/2.txt"));
  ASSERT_EQ(SyncOnce(), QOVA_OK) << Events();
  EXPECT_EQ(Count(FOLDER_SYNC_MOVED_REMOTELY), 2u) << Events();
  EXPECT_EQ(Count(FOLDER_SYNC_UPLOADED), 0u) << Events();
  EXPECT_EQ(Count(FOLDER_SYNC_DELETED_REMOTELY), 0u) << Events();
  EXPECT_EQ(RemoteId("b"), folderId);
  EXPECT_EQ(RemoteId("c/2.txt"), fileId);
  EXPECT_EQ(ReadRemote("b/one.txt"), "one");
  EXPECT_FALSE(RemoteExists("a"));

  // And back from the server: a remote rename moves the local file (same inode).
  struct stat before;
  ASSERT_EQ(::lstat(Local("c/2.txt").c_str(), &before), 0);
  ASSERT_EQ(QOVAEng::RenameSvrFile(handle_, W("/Sync/c"), W("2.txt"), W("3.txt")).GetQOVAError(),
            QOVA_OK);
  ASSERT_EQ(SyncOnce(), QOVA_OK) << Events();
  struct stat after;
  ASSERT_EQ(::lstat(Local("c/3.txt").c_str(), &after), 0) << Events();
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(LocalExists("c/2.txt"));
}

TEST_F(EngineApplyTest, ContentChangedOnBothSidesKeepsBothVersions) {
  WriteLocal("report.txt", "v1");
  ASSERT_EQ(SyncOnce(), QOVA_OK) << Events();
  WriteLocal("report.txt", "local v2");
  WriteRemote("report.txt", "remote v2");

  ASSERT_EQ(SyncOnce(), QOVA_OK) << Events();
  ASSERT_EQ(Count(FOLDER_SYNC_CONFLICT), 1u) << Events();
  const RecordedEvent conflict = *std::find_if(events_.begin(), events_.end(), [](const auto& e) {
    return e.action == FOLDER_SYNC_CONFLICT;
  });
  EXPECT_EQ(conflict.path, "report.txt");
  EXPECT_EQ(conflict.destPath.rfind("report (conflict laptop ", 0), 0u) << conflict.destPath;
  EXPECT_EQ(ReadLocal("report.txt"), "remote v2");
  EXPECT_EQ(ReadLocal(conflict.destPath), "local v2");
  EXPECT_EQ(ReadRemote("report.txt"), "remote v2");
  EXPECT_EQ(ReadRemote(conflict.destPath), "local v2");

  // The same content written on both sides is no conflict.
  WriteLocal("report.txt", "same");
  WriteRemote("report.txt", "same");
  ASSERT_EQ(SyncOnce(), QOVA_OK) << Events();
  EXPECT_EQ(Count(FOLDER_SYNC_CONFLICT), 0u) << Events();
  EXPECT_EQ(Count(FOLDER_SYNC_UPLOADED) + Count(FOLDER_SYNC_DOWNLOADED), 0u) << Events();

  // Nor is the same new file on both sides: the scan hashes a new file where
  // the remote side has one at its path.
  WriteLocal("new.txt", "alike");
  WriteRemote("new.txt", "alike");
  ASSERT_EQ(SyncOnce(), QOVA_OK) << Events();
  EXPECT_EQ(Count(FOLDER_SYNC_CONFLICT), 0u) << Events();
  EXPECT_EQ(LocalPaths(), (std::vector<std::string>{"new.txt", conflict.destPath, "report.txt"}));
}

TEST_F(EngineApplyTest, DeletionsFollowAndAChangeOutlivesADeletion) {
  WriteLocal("gone-here.txt", "1");
  WriteLocal("gone-there.txt", "2");
  WriteLocal("kept/edited.txt", "3");
  WriteLocal("folder-gone-here/deep/file.txt", "4");
  ASSERT_EQ(SyncOnce(), QOVA_OK) << Events();

  std::filesystem::remove(Local("gone-here.txt"));
  std::filesystem::remove_all(Local("folder-gone-here"));
  QOVAFileObj goneThere, kept;
  ASSERT_TRUE(RemoteInfo("gone-there.txt", goneThere));
  ASSERT_EQ(QOVAEng::DeleteSvrFile(handle_, W("/Sync"), W("gone-there.txt"), goneThere.ETag)
                .GetQOVAError(),
            QOVA_OK);
  // The folder goes remotely while its file is edited here: the file survives.
  ASSERT_TRUE(RemoteInfo("kept", kept));
  ASSERT_EQ(QOVAEng::DeleteFolder(handle_, W("/Sync"), W("kept"), kept.ETag).GetQOVAError(),
            QOVA_OK);
  WriteLocal("kept/edited.txt", "3, edited");

  ASSERT_EQ(SyncOnce(), QOVA_OK) << Events();
  EXPECT_FALSE(RemoteExists("gone-here.txt"));
  EXPECT_FALSE(RemoteExists("folder-gone-here"));
  EXPECT_FALSE(LocalExists("gone-there.txt"));
  EXPECT_EQ(ReadLocal("kept/edited.txt"), "3, edited");
  EXPECT_EQ(ReadRemote("kept/edited.txt"), "3, edited");
}

TEST_F(EngineApplyTest, AFileListedWithoutItsVersionIsNotDeletedRemotely) {
  WriteLocal("a.txt", "a1");
  ASSERT_EQ(SyncOnce(), QOVA_OK) << Events();
  QOVAFileObj item;
  ASSERT_TRUE(RemoteInfo("a.txt", item));
  std::filesystem::remove(Local("a.txt"));
  // The pass's listing names the file's content but not its version: a
  // deletion without that precondition could remove a version nobody saw.
  const std::string listing = R"({"assets":[{"id":")" + RemoteId("a.txt") +
                              R"(","name":"a.txt","created":"2026-01-01T00:00:00Z",)"
                              R"("modified":"2026-01-01T00:00:00Z","size":2,"md5":")" +
                              item.MD5 + R"("}],"sub_collections":[]})";
  JsonValue fault(JsonValue::ObjectType);
  fault["method"] = JsonValue("GET");
  fault["path"] = JsonValue("*/Sync*");  // the pass's first GET: the listing
  fault["status"] = JsonValue(200.0);
  fault["body"] = JsonValue(listing);
  std::string text;
  JsonHandler::JsonEncode(fault, text);
  server_.InjectFault(text);

  ASSERT_EQ(SyncOnce(), QOVA_OK) << Events();
  EXPECT_EQ(Count(FOLDER_SYNC_DELETED_REMOTELY), 0u) << Events();
  EXPECT_EQ(Count(FOLDER_SYNC_SKIPPED), 1u) << Events();
  EXPECT_EQ(ReadRemote("a.txt"), "a1");
  // Listed in full again, the deletion goes ahead with its precondition.
  ASSERT_EQ(SyncOnce(), QOVA_OK) << Events();
  EXPECT_FALSE(RemoteExists("a.txt")) << Events();
}

}  // namespace
}  // namespace qovatest

namespace qovatest {
namespace {

// The state of a pair lives in the library's state folder (beside its store
// file), one database per pair and account, never inside the synced folder.
TEST_F(EngineApplyTest, StateLivesInTheLibraryStateFolderOnePerPair) {
  options_.stateFolder.clear();
  const std::string store = ::getenv("XDG_CONFIG_HOME");
  auto stateOf = [&](const std::string& local, const std::string& remote,
                     const std::string& account) {
    QOVAFolderSyncOptions options = options_;
    options.account = account;
    return QOVAFolderSync(handle_, local, remote, options).StateFile();
  };
  const std::string first = stateOf(Root(), "/Sync", "alice");
  EXPECT_EQ(first.rfind(store + "/", 0), 0u) << first;
  EXPECT_EQ(first.find(Root()), std::string::npos) << first;
  EXPECT_EQ(stateOf(Root() + "/", "Sync/", "alice"), first) << "the same pair, spelled otherwise";
  EXPECT_NE(stateOf(Root(), "/Sync", "bob"), first);
  EXPECT_NE(stateOf(Root(), "/Other", "alice"), first);
  EXPECT_NE(stateOf(Local("sub"), "/Sync", "alice"), first);

  ASSERT_EQ(SyncOnce(), QOVA_OK) << Events();
  EXPECT_TRUE(std::filesystem::exists(Pair().StateFile()));
  EXPECT_EQ(LocalPaths(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qovatest
