// A whole session against the development server through the facade: sign
// in, connect with the engine's own client, file and folder operations,
// batches, change following, sign out.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "E2ESupport.h"

namespace {

using namespace qovatest;
using TavroQOVA::QOVAAuthentication;
using TavroQOVA::QOVAEng;
using TavroQOVA::QOVAError;
using TavroQOVA::QOVAFileObj;
using TavroQOVA::QOVAFileObjList;
using TavroQOVA::QOVAFilePath;

// Uses the default server options.
class SessionTest : public E2ETest {};

TEST_F(SessionTest, FilesAndFoldersRoundTrip) {
  ASSERT_EQ(SignIn(auth, "alice", "alice-pw").GetQOVAError(), TavroQOVA::QOVA_OK);
  // A password sign-in also yields a refresh token.
  EXPECT_FALSE(QOVAAuthentication::GetQOVAConnectionInfo(auth).RefreshToken.empty());
  ASSERT_EQ(Connect(auth, handle).GetQOVAError(), TavroQOVA::QOVA_OK);

  ASSERT_EQ(QOVAEng::MakeFolder(handle, W("/"), W("Docs")).GetQOVAError(), TavroQOVA::QOVA_OK);
  const std::string content = "hello, world\n";
  // The name holds a space, so it has to come through unchanged in the upload, the listing, the
  // info call, the download, the move and the rename.
  const std::string local = WriteFile("a b.txt", content);
  ASSERT_EQ(QOVAEng::UploadFile(handle, QOVAFilePath(local), W("/Docs"), W("a b.txt"), "", "",
                                nullptr, nullptr, TavroQOVA::FILE_TRANSFER_DEFAULT)
                .GetQOVAError(),
            TavroQOVA::QOVA_OK);
  // A second new upload of the same name must not overwrite it.
  EXPECT_EQ(QOVAEng::UploadFile(handle, QOVAFilePath(local), W("/Docs"), W("a b.txt"), "", "",
                                nullptr, nullptr, TavroQOVA::FILE_TRANSFER_DEFAULT)
                .GetQOVAError(),
            TavroQOVA::QOVA_ERR_PRECONDITION);

  QOVAFileObjList listing;
  std::string etag;
  // Lists only /Docs; the folder's tag is returned in `etag`, and exactly one entry is expected.
  ASSERT_EQ(QOVAEng::ListFolder(handle, W("/Docs"), listing, etag, false).GetQOVAError(),
            TavroQOVA::QOVA_OK);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(U(listing[0].Name), "a b.txt");

  QOVAFileObj info;
  ASSERT_EQ(QOVAEng::GetRemoteAssetInfo(handle, W("/Docs"), W("a b.txt"), info).GetQOVAError(),
            TavroQOVA::QOVA_OK);
  EXPECT_EQ(info.Type, QOVAFileObj::FILEOBJ_ASSET);
  EXPECT_FALSE(info.ETag.empty());

  const std::string copy = (files.Path() / "copy.txt").string();
  std::string downloadedTag;
  ASSERT_EQ(QOVAEng::DownloadFile(handle, W("/Docs"), W("a b.txt"), QOVAFilePath(copy),
                                  downloadedTag, nullptr, nullptr, TavroQOVA::FILE_TRANSFER_DEFAULT)
                .GetQOVAError(),
            TavroQOVA::QOVA_OK);
  // The download is checked twice, byte for byte and by the engine's file hash.
  EXPECT_EQ(ReadAll(copy), content);
  std::string localHash, copyHash;
  ASSERT_TRUE(QOVAEng::GetFileHash(QOVAFilePath(local), localHash, false));
  ASSERT_TRUE(QOVAEng::GetFileHash(QOVAFilePath(copy), copyHash, false));
  EXPECT_EQ(localHash, copyHash);

  // Updating with the current tag works once; the old tag is then stale.
  const std::string changed = WriteFile("changed.txt", "changed");
  ASSERT_EQ(QOVAEng::UpdateFile(handle, QOVAFilePath(changed), W("/Docs"), W("a b.txt"), info.ETag,
                                "", "", nullptr, nullptr, TavroQOVA::FILE_TRANSFER_DEFAULT)
                .GetQOVAError(),
            TavroQOVA::QOVA_OK);
  // `info.ETag` was read before the first update, so the second update with it fails its
  // precondition.
  EXPECT_EQ(QOVAEng::UpdateFile(handle, QOVAFilePath(changed), W("/Docs"), W("a b.txt"), info.ETag,
                                "", "", nullptr, nullptr, TavroQOVA::FILE_TRANSFER_DEFAULT)
                .GetQOVAError(),
            TavroQOVA::QOVA_ERR_PRECONDITION);

  ASSERT_EQ(QOVAEng::MakeFolder(handle, W("/"), W("Archive")).GetQOVAError(), TavroQOVA::QOVA_OK);
  ASSERT_EQ(QOVAEng::MoveSvrFile(handle, W("/Docs"), W("a b.txt"), W("/Archive")).GetQOVAError(),
            TavroQOVA::QOVA_OK);
  // MoveSvrFile keeps the name, and RenameSvrFile then changes it within /Archive.
  ASSERT_EQ(QOVAEng::RenameSvrFile(handle, W("/Archive"), W("a b.txt"), W("c.txt")).GetQOVAError(),
            TavroQOVA::QOVA_OK);
  EXPECT_EQ(QOVAEng::RemoteAssetExists(handle, W("/Archive"), W("c.txt")).GetQOVAError(),
            TavroQOVA::QOVA_OK);
  EXPECT_EQ(QOVAEng::RemoteAssetExists(handle, W("/Docs"), W("a b.txt")).GetQOVAError(),
            TavroQOVA::QOVA_ERR_NOT_FOUND);
  // Renaming the folder carries its content, so c.txt is then found under /Old.
  ASSERT_EQ(QOVAEng::RenameFolder(handle, W("/"), W("Archive"), W("Old")).GetQOVAError(),
            TavroQOVA::QOVA_OK);
  QOVAFileObj moved;
  // A fresh ETag is read because DeleteSvrFile takes the file's current tag.
  ASSERT_EQ(QOVAEng::GetRemoteAssetInfo(handle, W("/Old"), W("c.txt"), moved).GetQOVAError(),
            TavroQOVA::QOVA_OK);
  ASSERT_EQ(QOVAEng::DeleteSvrFile(handle, W("/Old"), W("c.txt"), moved.ETag).GetQOVAError(),
            TavroQOVA::QOVA_OK);
  EXPECT_EQ(QOVAEng::RemoteAssetExists(handle, W("/Old"), W("c.txt")).GetQOVAError(),
            TavroQOVA::QOVA_ERR_NOT_FOUND);

  // The connection is removed before the session ends. Both handles are then reset, which leaves
  // the fixture nothing to remove.
  ASSERT_EQ(QOVAEng::RemoveQOVAConnection(handle).GetQOVAError(), TavroQOVA::QOVA_OK);
  handle = TavroQOVA::QOVAHandle();
  EXPECT_EQ(QOVAAuthentication::TerminateSession(auth).GetQOVAError(), TavroQOVA::QOVA_OK);
  auth = TavroQOVA::QOVAAuthHandle();
}

}  // namespace
