// Collections shared into another user's tree (mount points) and exclusion
// lists, through the facade against the development server.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "E2ESupport.h"

namespace {

using namespace qovatest;
using TavroQOVA::QOVAEng;
using TavroQOVA::QOVAFileObj;
using TavroQOVA::QOVAFileObjList;
using TavroQOVA::QOVAFilePath;

class MountsAndExclusionsTest : public E2ETest {
 protected:
  // Bob's connection is removed and his session ended before the base teardown; an empty id or key
  // means that test never got that far, so there is nothing to undo.
  void TearDown() override {
    if (!bobHandle.Id().empty()) QOVAEng::RemoveQOVAConnection(bobHandle);
    if (!bobAuth.AuthKey().empty()) TavroQOVA::QOVAAuthentication::TerminateSession(bobAuth);
    E2ETest::TearDown();
  }

  // A change as if made by another device of `user`.
  void Change(const std::string& user, const std::string& op, const std::string& path,
              const std::string& content = "") {
    // For example, Change("bob", "create", "Projects/Team/later.txt", "later") posts
    // {"user":"bob","op":"create","path":"Projects/Team/later.txt","content":"later"}; only
    // "create" carries content.
    std::string body = R"({"user":")" + user + R"(","op":")" + op + R"(","path":")" + path + '"';
    if (op == "create") body += R"(,"content":")" + content + '"';
    server.Control("POST", "/_dev/change", body + "}");
  }

  // Every journal page from the stored position on, with QOVA_MORE_DATA
  // followed to the end (bounded).
  QOVAFileObjList ReadJournal(TavroQOVA::QOVAHandle& connection, bool fromStart) {
    QOVAFileObjList items;
    TavroQOVA::QOVAErrorType type = TavroQOVA::QOVA_MORE_DATA;
    // Only the first round may start over from the beginning, so the following rounds continue
    // from the stored position; the loop stops at the first result other than QOVA_MORE_DATA or
    // after 20 pages.
    for (int round = 0; round < 20 && type == TavroQOVA::QOVA_MORE_DATA; ++round) {
      type = QOVAEng::PopulateAccount(connection, items, fromStart && round == 0).GetQOVAError();
    }
    // Hitting the 20-page cap leaves QOVA_MORE_DATA here, so an endless journal fails the test
    // instead of hanging it.
    EXPECT_EQ(type, TavroQOVA::QOVA_OK);
    return items;
  }

  TavroQOVA::QOVAAuthHandle bobAuth;
  TavroQOVA::QOVAHandle bobHandle;
};

// "<parent><name>" of an item with "/" separators: journal records come with
// the engine's native backslash ones.
std::string PathOf(const QOVAFileObj& item) {
  // A journal record with parent "\Shared\" and name "Team" becomes "/Shared/Team"; items already
  // using "/" pass through unchanged.
  std::string path = U(item.ParentPath) + U(item.Name);
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

// Being a set, an item reported twice appears once, so comparisons test which paths occur, not how
// often.
std::set<std::string> Paths(const QOVAFileObjList& items) {
  std::set<std::string> paths;
  for (const QOVAFileObj& item : items) paths.insert(PathOf(item));
  return paths;
}

// The result points into `items` and is valid only while that list lives; with duplicate paths,
// the first match wins.
const QOVAFileObj* Find(const QOVAFileObjList& items, const std::string& path) {
  for (const QOVAFileObj& item : items)
    if (PathOf(item) == path) return &item;
  return nullptr;
}

TEST_F(MountsAndExclusionsTest, SharedCollectionIsMountedAndReachableThroughTheRecipientsPaths) {
  ASSERT_EQ(SignIn(auth, "alice", "alice-pw").GetQOVAError(), TavroQOVA::QOVA_OK);
  ASSERT_EQ(Connect(auth, handle).GetQOVAError(), TavroQOVA::QOVA_OK);
  ASSERT_EQ(SignIn(bobAuth, "bob", "bob-pw").GetQOVAError(), TavroQOVA::QOVA_OK);
  // Bob's connection is rooted at "Projects", so his "/Team" is the "Projects/Team" the share
  // below names.
  ASSERT_EQ(Connect(bobAuth, bobHandle, "Projects").GetQOVAError(), TavroQOVA::QOVA_OK);
  ASSERT_EQ(QOVAEng::MakeFolder(bobHandle, W("/"), W("Team")).GetQOVAError(), TavroQOVA::QOVA_OK);
  const std::string plan = "plan: ship it\n";
  ASSERT_EQ(
      QOVAEng::UploadFile(bobHandle, QOVAFilePath(WriteFile("plan.txt", plan)), W("/Team"),
                          W("plan.txt"), "", "", nullptr, nullptr, TavroQOVA::FILE_TRANSFER_DEFAULT)
          .GetQOVAError(),
      TavroQOVA::QOVA_OK);

  // Alice has read her tree before the share, so the mount comes as a change.
  ReadJournal(handle, true);
  QOVAFileObjList mounts;
  ASSERT_EQ(
      QOVAEng::GetCollectionList(handle, mounts, TavroQOVA::COLLECTION_LIST_MOUNTS).GetQOVAError(),
      TavroQOVA::QOVA_OK);
  // This confirms the mount list starts empty, so the single mount later can only come from the
  // share.
  EXPECT_TRUE(mounts.empty()) << "no mount before the share";

  // Bob's Projects/Team appears in alice's tree at Root/Shared/Team, which her connection sees as
  // "/Shared/Team".
  server.Control(
      "POST", "/_dev/share",
      R"({"owner":"bob","path":"Projects/Team","user":"alice","at":"Root/Shared/Team"})");
  // Reading from the stored position yields only what changed since the full read above, so the
  // mount must arrive as a created item.
  const QOVAFileObjList delta = ReadJournal(handle, false);
  const QOVAFileObj* mount = Find(delta, "/Shared/Team");
  ASSERT_NE(mount, nullptr) << "journal lacks the mount; got "
                            << ::testing::PrintToString(Paths(delta));
  EXPECT_EQ(mount->Type, QOVAFileObj::FILEOBJ_MOUNT);
  EXPECT_EQ(mount->ChangeType, QOVAFileObj::CHANGE_CREATED);

  ASSERT_EQ(
      QOVAEng::GetCollectionList(handle, mounts, TavroQOVA::COLLECTION_LIST_MOUNTS).GetQOVAError(),
      TavroQOVA::QOVA_OK);
  ASSERT_EQ(mounts.size(), 1u);
  // Unlike journal records, the mount list already gives the parent with "/" separators, so it is
  // compared raw.
  EXPECT_EQ(U(mounts[0].ParentPath), "/Shared/");
  EXPECT_EQ(U(mounts[0].Name), "Team");
  EXPECT_EQ(mounts[0].Type, QOVAFileObj::FILEOBJ_MOUNT);

  // Reads inside the mount go to bob's collection.
  QOVAFileObjList listing;
  std::string etag;
  ASSERT_EQ(QOVAEng::ListFolder(handle, W("/Shared/Team"), listing, etag, false).GetQOVAError(),
            TavroQOVA::QOVA_OK);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(U(listing[0].Name), "plan.txt");
  const std::string copy = (files.Path() / "plan-copy.txt").string();
  std::string downloadedTag;
  ASSERT_EQ(QOVAEng::DownloadFile(handle, W("/Shared/Team"), W("plan.txt"), QOVAFilePath(copy),
                                  downloadedTag, nullptr, nullptr, TavroQOVA::FILE_TRANSFER_DEFAULT)
                .GetQOVAError(),
            TavroQOVA::QOVA_OK);
  EXPECT_EQ(ReadAll(copy), plan);
  // A missing name inside the mount is reported as not found by bob's collection, not as some
  // error about the mount.
  EXPECT_EQ(QOVAEng::RemoteAssetExists(handle, W("/Shared/Team"), W("absent.txt")).GetQOVAError(),
            TavroQOVA::QOVA_ERR_NOT_FOUND);

  // Writes inside the mount land in bob's tree, and bob's changes reach
  // alice's journal under her path.
  const std::string reply = "noted\n";
  ASSERT_EQ(QOVAEng::UploadFile(handle, QOVAFilePath(WriteFile("reply.txt", reply)),
                                W("/Shared/Team"), W("reply.txt"), "", "", nullptr, nullptr,
                                TavroQOVA::FILE_TRANSFER_DEFAULT)
                .GetQOVAError(),
            TavroQOVA::QOVA_OK);
  const std::string bobCopy = (files.Path() / "reply-copy.txt").string();
  // Bob reads through his own path "/Team", proving alice's upload through "/Shared/Team" landed
  // in his tree.
  ASSERT_EQ(QOVAEng::DownloadFile(bobHandle, W("/Team"), W("reply.txt"), QOVAFilePath(bobCopy),
                                  downloadedTag, nullptr, nullptr, TavroQOVA::FILE_TRANSFER_DEFAULT)
                .GetQOVAError(),
            TavroQOVA::QOVA_OK);
  EXPECT_EQ(ReadAll(bobCopy), reply);

  // The change is made in bob's path space, and it must show up in alice's journal translated into
  // hers.
  Change("bob", "create", "Projects/Team/later.txt", "later");
  const std::set<std::string> later = Paths(ReadJournal(handle, false));
  EXPECT_TRUE(later.count("/Shared/Team/later.txt")) << ::testing::PrintToString(later);
  EXPECT_FALSE(later.count("/Shared/Team/plan.txt")) << "a delta holds only what changed";
}

TEST_F(MountsAndExclusionsTest, ExcludedFoldersAreLeftOutOfTheJournal) {
  ASSERT_EQ(SignIn(auth, "alice", "alice-pw").GetQOVAError(), TavroQOVA::QOVA_OK);
  ASSERT_EQ(Connect(auth, handle).GetQOVAError(), TavroQOVA::QOVA_OK);
  for (const char* folder : {"Private", "Public"})
    ASSERT_EQ(QOVAEng::MakeFolder(handle, W("/"), W(folder)).GetQOVAError(), TavroQOVA::QOVA_OK);
  // This full read moves the stored position past the folder creations, so the next read returns
  // only the changes made below.
  ReadJournal(handle, true);

  ASSERT_EQ(QOVAEng::SetCollectionExclusionList(handle, {W("Private")}).GetQOVAError(),
            TavroQOVA::QOVA_OK);
  QOVAFileObjList excluded;
  ASSERT_EQ(QOVAEng::GetCollectionExclusionList(handle, excluded).GetQOVAError(),
            TavroQOVA::QOVA_OK);
  // The excluded folder is given by name relative to the root and comes back as the path
  // "/Private".
  EXPECT_EQ(Paths(excluded), std::set<std::string>{"/Private"});

  Change("alice", "create", "Root/Private/secret.txt", "s");
  Change("alice", "mkdir", "Root/Private/Deeper");
  Change("alice", "create", "Root/Private/Deeper/deep.txt", "d");
  Change("alice", "create", "Root/Public/open.txt", "o");
  // "Priv.txt" shares a prefix with "Private"; its presence in the delta shows exclusion matches
  // the whole folder name, not a leading string.
  Change("alice", "create", "Root/Priv.txt", "a shorter name is not the excluded folder");
  Change("alice", "create", "Root/top.txt", "t");
  const std::set<std::string> delta = Paths(ReadJournal(handle, false));
  // Both the direct child and the nested "Deeper" entries must be absent, so exclusion covers the
  // whole subtree.
  EXPECT_EQ(delta, (std::set<std::string>{"/Public/open.txt", "/Priv.txt", "/top.txt"}));

  // A full listing and a later connection (which reads the stored list)
  // leave the folder out too, the folder itself included.
  TavroQOVA::QOVAHandle second;
  // The new connection has never seen the list set on `handle`, so its exclusions can only come
  // from what the service stored.
  ASSERT_EQ(Connect(auth, second).GetQOVAError(), TavroQOVA::QOVA_OK);
  const std::set<std::string> full = Paths(ReadJournal(second, true));
  // Only this listing is needed from the second connection, so it is removed at once.
  QOVAEng::RemoveQOVAConnection(second);
  for (const char* path :
       {"/Private", "/Private/secret.txt", "/Private/Deeper", "/Private/Deeper/deep.txt"})
    EXPECT_FALSE(full.count(path)) << path;
  for (const char* path : {"/Public", "/Public/open.txt", "/Priv.txt", "/top.txt"})
    EXPECT_TRUE(full.count(path)) << path << " in " << ::testing::PrintToString(full);

  // The facade refuses to work inside the excluded folder.
  EXPECT_EQ(QOVAEng::MakeFolder(handle, W("/Private"), W("New")).GetQOVAError(),
            TavroQOVA::QOVA_ERR_EXCLUDED);

  // Once the list is cleared, changes there are delivered again.
  ASSERT_EQ(QOVAEng::SetCollectionExclusionList(handle, {}).GetQOVAError(), TavroQOVA::QOVA_OK);
  Change("alice", "create", "Root/Private/after.txt", "a");
  // After clearing, the very next delta holds the new file under the formerly excluded folder, and
  // nothing else.
  EXPECT_EQ(Paths(ReadJournal(handle, false)), std::set<std::string>{"/Private/after.txt"});
}

}  // namespace
