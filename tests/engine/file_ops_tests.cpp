// The facade's remote file operations: what each one asks of the service
// client, and the frame they share (pre-check, handle, authentication, path
// rules, exclusion filter, exceptions).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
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
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A progress callback that always returns true. Its address and the address of `context` give the
// transfer operations non-null callback arguments, and the expected argument lists record both as
// "set".
bool Progress(long long, long long, void*) { return true; }
// Only the address of this variable is used, as the callback's user data, so its value does not
// matter.
int context = 0;

// Arguments every operation of the table is called with.
struct Args {
  // Left empty here and filled in SetUp with a real three-byte file in a temporary folder, because
  // upload and update refuse a local file that does not exist.
  QOVAFilePath Local;
  // This path is never created. The table expects it to reach the client unchanged, as its UTF-8
  // text.
  QOVAFilePath Destination{std::string("/tmp/qova-download-target")};
  // It has a leading backslash, yet every row expects the root-joined form in `docs`. That shows
  // Windows separators are normalised before the folder is joined to the connection's root.
  QOVAWString Folder = W("\\docs");
  QOVAWString Name = W("a.txt");
  // The trailing separator is dropped when this folder is joined, so the move rows expect the root
  // plus "/dest" with no slash at the end.
  QOVAWString Other = W("/dest/");
  QOVAWString OtherName = W("b.txt");
};

// Each row names one facade operation, the client operation it must reach, and the arguments the
// client should record. All the table-driven tests below run every row.
struct OpCase {
  const char* Op;  // the client operation it must call
  std::function<QOVAError(QOVAHandle&, const Args&)> Run;
  // The "<local>" entry is a placeholder. Expected() swaps it for the temporary file's path, which
  // is only known after SetUp.
  std::vector<std::string> Expected;  // recorded arguments after the auth key
  // True only for MakeFolder. When signed out, it returns QOVA_ERR_UNAUTHORIZED instead of the
  // authentication check's own error.
  bool AuthFailureIsUnauthorized = false;
};

// Builds a fresh table on each call. Two rows expect UploadAsset, told apart by the etag argument
// ("" for UploadFile, "e1" for UpdateFile), and two expect MoveAsset. MoveSvrFile reuses the
// source name as the destination name, while MoveAsset takes a new one.
std::vector<OpCase> OperationTable() {
  // This is the root-joined form that `Args::Folder` ("\\docs") is expected to take in every
  // recorded call.
  const std::string docs = "R/dromel.store/docs";
  return {
      {"ListCollection",
       [](QOVAHandle& h, const Args& a) {
         QOVAFileObjList items;
         std::string etag;
         // The last argument reaches the client recorded as the text "true".
         return QOVAEng::ListFolder(h, a.Folder, items, etag, true);
       },
       {docs, "true"}},
      {"UploadAsset",
       [](QOVAHandle& h, const Args& a) {
         // UploadFile alone normalises its name
         return QOVAEng::UploadFile(h, a.Local, a.Folder, W("\\a.txt"), "c1", "m1", &Progress,
                                    &context, FILE_TRANSFER_DEFAULT);
       },
       {"<local>", docs, "a.txt", "", "c1", "m1", "set", "set"}},
      {"UploadAsset",
       [](QOVAHandle& h, const Args& a) {
         // The arguments match UploadFile apart from the etag "e1", which the client receives in
         // the slot that is empty for an upload.
         return QOVAEng::UpdateFile(h, a.Local, a.Folder, a.Name, "e1", "c1", "m1", &Progress,
                                    &context, FILE_TRANSFER_DEFAULT);
       },
       {"<local>", docs, "a.txt", "e1", "c1", "m1", "set", "set"}},
      {"DownloadAsset",
       [](QOVAHandle& h, const Args& a) {
         std::string etag;
         // `etag` is an out-parameter. The client is expected to receive the folder and name
         // separately, plus the destination's UTF-8 path.
         return QOVAEng::DownloadFile(h, a.Folder, a.Name, a.Destination, etag, &Progress, &context,
                                      FILE_TRANSFER_DEFAULT);
       },
       {docs, "a.txt", "/tmp/qova-download-target", "set", "set"}},
      {"AssetInfo",
       [](QOVAHandle& h, const Args& a) {
         QOVAFileObj info;
         return QOVAEng::GetRemoteAssetInfo(h, a.Folder, a.Name, info);
       },
       {docs, "a.txt"}},
      {"AssetExists",
       [](QOVAHandle& h, const Args& a) { return QOVAEng::RemoteAssetExists(h, a.Folder, a.Name); },
       {docs, "a.txt"}},
      {"RemoveAsset",
       [](QOVAHandle& h, const Args& a) {
         // The folder and name reach the client as separate arguments, followed by the etag. The
         // client records two trailing arguments as "null".
         return QOVAEng::DeleteSvrFile(h, a.Folder, a.Name, "e1");
       },
       {docs, "a.txt", "e1", "null", "null"}},
      {"RemoveCollection",
       [](QOVAHandle& h, const Args& a) {
         // Unlike file deletion, the parent and name are joined into one path ("docs/a.txt" under
         // the root) before the client is called.
         return QOVAEng::DeleteFolder(h, a.Folder, a.Name, "e2");
       },
       {docs + "/a.txt", "e2", "null", "null"}},
      {"MakeCollection",
       [](QOVAHandle& h, const Args& a) { return QOVAEng::MakeFolder(h, a.Folder, a.Name); },
       {docs, "a.txt", "null", "null"},
       true},
      {"MoveAsset",
       [](QOVAHandle& h, const Args& a) {
         // Trace: source folder "\\docs", name "a.txt", destination "/dest/". The client expects
         // the joined docs path, "a.txt", the root plus "/dest", and "a.txt" again as the
         // destination name.
         return QOVAEng::MoveSvrFile(h, a.Folder, a.Name, a.Other);
       },
       {docs, "a.txt", "R/dromel.store/dest", "a.txt", "null", "null"}},
      {"MoveAsset",
       [](QOVAHandle& h, const Args& a) {
         return QOVAEng::MoveAsset(h, a.Folder, a.Name, a.Other, a.OtherName);
       },
       {docs, "a.txt", "R/dromel.store/dest", "b.txt", "null", "null"}},
      {"MoveCollection",
       [](QOVAHandle& h, const Args& a) {
         // Both the source and the destination folders are sent as full joined paths. The
         // destination is made from `Other` plus `OtherName`.
         return QOVAEng::MoveFolder(h, a.Folder, a.Name, a.Other, a.OtherName);
       },
       {docs + "/a.txt", "R/dromel.store/dest/b.txt", "null", "null"}},
      {"RenameAsset",
       [](QOVAHandle& h, const Args& a) {
         // A file rename keeps the folder and the two names separate, with no joining.
         return QOVAEng::RenameSvrFile(h, a.Folder, a.Name, a.OtherName);
       },
       {docs, "a.txt", "b.txt", "null", "null"}},
      {"RenameCollection",
       [](QOVAHandle& h, const Args& a) {
         // A folder rename sends two full paths, and the new one is built under the same parent as
         // the old.
         return QOVAEng::RenameFolder(h, a.Folder, a.Name, a.OtherName);
       },
       {docs + "/a.txt", docs + "/b.txt", "null", "null"}},
  };
}

// Adds a per-test temporary folder holding a local file with the content "abc". The hash test
// depends on that exact content.
class FileOpsTest : public EngineConnectionTest {
 protected:
  void SetUp() override {
    EngineConnectionTest::SetUp();
    // mkdtemp needs the trailing XXXXXX and rewrites the buffer in place. The ASSERT stops SetUp
    // if no folder could be made.
    char pattern[] = "/tmp/qova_fileops_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ / "local.bin") << "abc";
    args_.Local = QOVAFilePath((dir_ / "local.bin").string());
  }
  void TearDown() override {
    // The base fixture is torn down first. The error_code overload of remove_all means a failed
    // cleanup does not throw out of TearDown.
    EngineConnectionTest::TearDown();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Every recorded call starts with the signed-in auth key, so it is put first. The placeholder is
  // then replaced by the real local path.
  std::vector<std::string> Expected(const OpCase& op) const {
    std::vector<std::string> expected{Auth.AuthKey()};
    for (const std::string& arg : op.Expected)
      expected.push_back(arg == "<local>" ? args_.Local.GetQOVAFilePath() : arg);
    return expected;
  }

  std::filesystem::path dir_;
  Args args_;
};

// Recorded calls are cleared for each row, so a row passes only if its operation makes one client
// call, with that name and exactly these arguments.
TEST_F(FileOpsTest, EachOperationMakesExactlyItsClientCall) {
  for (const OpCase& op : OperationTable()) {
    SCOPED_TRACE(op.Op);
    Client.ClearCalls();
    EXPECT_EQ(op.Run(Handle, args_), QOVA_OK);
    const auto calls = Client.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Op, op.Op);
    EXPECT_THAT(calls[0].Args, ElementsAreArray(Expected(op)));
  }
}

// Each error type is scripted just before its run, and the facade must return it unchanged, with
// no mapping to another code.
TEST_F(FileOpsTest, ClientResultsArePassedThroughUnchanged) {
  for (const OpCase& op : OperationTable()) {
    SCOPED_TRACE(op.Op);
    for (QOVAErrorType type : {QOVA_ERR_NOT_FOUND, QOVA_ERR_PRECONDITION, QOVA_ERR_UNAVAILABLE}) {
      Client.Script(op.Op, type);
      EXPECT_EQ(op.Run(Handle, args_), type);
    }
  }
}

// `removed` is a copy of the fixture's handle whose connection has been removed. Both it and an id
// that was never registered must be rejected, and no row may reach the client.
TEST_F(FileOpsTest, UnknownOrRemovedHandleGives11WithoutARequest) {
  QOVAHandle unknown;
  unknown.Id("no-such-connection");
  QOVAHandle removed = Handle;
  ASSERT_EQ(QOVAEng::RemoveQOVAConnection(removed), QOVA_OK);
  for (const OpCase& op : OperationTable()) {
    SCOPED_TRACE(op.Op);
    EXPECT_EQ(op.Run(unknown, args_), QOVA_ERR_INVALID_HANDLE);
    EXPECT_EQ(op.Run(removed, args_), QOVA_ERR_INVALID_HANDLE);
  }
  EXPECT_THAT(Client.Calls(), IsEmpty());
}

TEST_F(FileOpsTest, FailedAuthenticationIsReturnedAndMakeFolderSays5) {
  // The error from checking a default-constructed auth handle is the value every operation except
  // MakeFolder is expected to return once signed out.
  const QOVAErrorType check = QOVAAuthentication::VerifyAuthentication(QOVAAuthHandle());
  ASSERT_NE(check, QOVA_OK);
  SignOut();
  for (const OpCase& op : OperationTable()) {
    SCOPED_TRACE(op.Op);
    // No row may make a client call, so authentication is checked before any request.
    EXPECT_EQ(op.Run(Handle, args_), op.AuthFailureIsUnauthorized ? QOVA_ERR_UNAUTHORIZED : check);
  }
  EXPECT_THAT(Client.Calls(), IsEmpty());
}

TEST_F(FileOpsTest, AnExcludedPathGives40WithoutARequest) {
  // The pattern is anchored at the start of the joined folder path. Every row's folder is
  // "\\docs", so every operation must be refused before it reaches the client.
  ASSERT_TRUE(Client.SetExclusionFilter("^(R/dromel\\.store/docs)"));
  for (const OpCase& op : OperationTable()) {
    SCOPED_TRACE(op.Op);
    EXPECT_EQ(op.Run(Handle, args_), QOVA_ERR_EXCLUDED);
  }
  EXPECT_THAT(Client.Calls(), IsEmpty());
}

// The move and rename destinations are matched against the filter as full joined paths. A name
// passed on its own is not. For example, DeleteSvrFile("docs", "a") passes the filter
// ^root/docs/a, because only the folder path is tested.
TEST_F(FileOpsTest, SecondPathsAreCheckedAndSeparateNamesAreNot) {
  struct Case {
    const char* pattern;
    std::function<QOVAError()> run;
    QOVAErrorType expected;
  };
  const QOVAWString docs = W("docs"), dest = W("dest"), a = W("a"), b = W("b");
  const std::vector<Case> cases = {
      {"^(R/dromel\\.store/dest)", [&] { return QOVAEng::MoveSvrFile(Handle, docs, a, dest); },
       QOVA_ERR_EXCLUDED},
      {"^(R/dromel\\.store/dest)", [&] { return QOVAEng::MoveAsset(Handle, docs, a, dest, b); },
       QOVA_ERR_EXCLUDED},
      {"^(R/dromel\\.store/dest/b)", [&] { return QOVAEng::MoveFolder(Handle, docs, a, dest, b); },
       QOVA_ERR_EXCLUDED},
      {"^(R/dromel\\.store/docs/b)", [&] { return QOVAEng::RenameFolder(Handle, docs, a, b); },
       QOVA_ERR_EXCLUDED},
      // only the folder is a server path; its name is not filtered
      {"^(R/dromel\\.store/docs/a)", [&] { return QOVAEng::DeleteSvrFile(Handle, docs, a, ""); },
       QOVA_OK},
      {"^(R/dromel\\.store/docs/b)", [&] { return QOVAEng::RenameSvrFile(Handle, docs, a, b); },
       QOVA_OK},
      // the whole normalised path, root included, is matched from its start
      {"Private.*", [&] { return QOVAEng::DeleteFolder(Handle, W("/"), W("Private"), ""); },
       QOVA_OK},
      {"R/dromel\\.store/Priv",
       [&] { return QOVAEng::DeleteFolder(Handle, W("/"), W("Private"), ""); }, QOVA_ERR_EXCLUDED},
  };
  // Each case sets its own filter and clears the calls, so cases do not affect one another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    ASSERT_TRUE(Client.SetExclusionFilter(c.pattern));
    Client.ClearCalls();
    EXPECT_EQ(c.run(), c.expected);
    // An allowed operation makes exactly one client call. A refused one makes none.
    EXPECT_EQ(Client.Calls().size(), c.expected == QOVA_OK ? 1u : 0u);
  }
}

// After the first run ends in QOVA_ERR_EXCEPTION, a second run of the same row must succeed. That
// shows the exception is caught inside the facade and does not break the connection.
TEST_F(FileOpsTest, AClientThatThrowsGives14FromEveryOperation) {
  for (const OpCase& op : OperationTable()) {
    SCOPED_TRACE(op.Op);
    Client.ThrowOn(op.Op, 1);
    EXPECT_EQ(op.Run(Handle, args_), QOVA_ERR_EXCEPTION);
    // the connection is still usable afterwards
    EXPECT_EQ(op.Run(Handle, args_), QOVA_OK);
  }
}

TEST_F(FileOpsTest, MissingArgumentsGive12BeforeTheHandleIsLookedAt) {
  // `none` is an empty string. It stands for the one missing argument in each case, while `x`
  // fills every other string argument.
  const QOVAWString none, x = W("x");
  // This file is never created, so it stands for a local file that does not exist.
  const QOVAFilePath missing((dir_ / "missing.bin").string());
  const QOVAFilePath& local = args_.Local;
  std::string etag;
  QOVAFileObj info;
  const std::vector<std::pair<const char*, std::function<QOVAError(QOVAHandle&)>>> cases = {
      {"UploadFile folder",
       [&](QOVAHandle& h) {
         return QOVAEng::UploadFile(h, local, none, x, "", "", nullptr, nullptr,
                                    FILE_TRANSFER_DEFAULT);
       }},
      {"UploadFile local file",
       [&](QOVAHandle& h) {
         return QOVAEng::UploadFile(h, missing, x, x, "", "", nullptr, nullptr,
                                    FILE_TRANSFER_DEFAULT);
       }},
      {"UpdateFile folder",
       [&](QOVAHandle& h) {
         return QOVAEng::UpdateFile(h, local, none, x, "e", "", "", nullptr, nullptr,
                                    FILE_TRANSFER_DEFAULT);
       }},
      {"UpdateFile local file",
       [&](QOVAHandle& h) {
         return QOVAEng::UpdateFile(h, missing, x, x, "e", "", "", nullptr, nullptr,
                                    FILE_TRANSFER_DEFAULT);
       }},
      {"DownloadFile folder",
       [&](QOVAHandle& h) {
         return QOVAEng::DownloadFile(h, none, x, local, etag, nullptr, nullptr,
                                      FILE_TRANSFER_DEFAULT);
       }},
      {"GetRemoteAssetInfo folder",
       [&](QOVAHandle& h) { return QOVAEng::GetRemoteAssetInfo(h, none, x, info); }},
      {"RemoteAssetExists folder",
       [&](QOVAHandle& h) { return QOVAEng::RemoteAssetExists(h, none, x); }},
      {"DeleteSvrFile folder",
       [&](QOVAHandle& h) { return QOVAEng::DeleteSvrFile(h, none, x, ""); }},
      {"DeleteSvrFile name", [&](QOVAHandle& h) { return QOVAEng::DeleteSvrFile(h, x, none, ""); }},
      {"DeleteFolder parent", [&](QOVAHandle& h) { return QOVAEng::DeleteFolder(h, none, x, ""); }},
      {"DeleteFolder name", [&](QOVAHandle& h) { return QOVAEng::DeleteFolder(h, x, none, ""); }},
      {"MakeFolder parent", [&](QOVAHandle& h) { return QOVAEng::MakeFolder(h, none, x); }},
      {"MakeFolder name", [&](QOVAHandle& h) { return QOVAEng::MakeFolder(h, x, none); }},
      {"MoveSvrFile source", [&](QOVAHandle& h) { return QOVAEng::MoveSvrFile(h, none, x, x); }},
      {"MoveSvrFile name", [&](QOVAHandle& h) { return QOVAEng::MoveSvrFile(h, x, none, x); }},
      {"MoveSvrFile destination",
       [&](QOVAHandle& h) { return QOVAEng::MoveSvrFile(h, x, x, none); }},
      {"MoveFolder source parent",
       [&](QOVAHandle& h) { return QOVAEng::MoveFolder(h, none, x, x, x); }},
      {"MoveFolder source name",
       [&](QOVAHandle& h) { return QOVAEng::MoveFolder(h, x, none, x, x); }},
      {"MoveFolder destination parent",
       [&](QOVAHandle& h) { return QOVAEng::MoveFolder(h, x, x, none, x); }},
      {"MoveFolder destination name",
       [&](QOVAHandle& h) { return QOVAEng::MoveFolder(h, x, x, x, none); }},
      {"RenameFolder parent", [&](QOVAHandle& h) { return QOVAEng::RenameFolder(h, none, x, x); }},
      {"RenameFolder name", [&](QOVAHandle& h) { return QOVAEng::RenameFolder(h, x, none, x); }},
      {"RenameFolder new name",
       [&](QOVAHandle& h) { return QOVAEng::RenameFolder(h, x, x, none); }},
  };
  QOVAHandle unknown;
  unknown.Id("no-such-connection");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // Each case is run with both a valid and an unknown handle, and both must give
    // QOVA_ERR_INVALID_PARAM. The arguments are therefore checked before the handle is looked up.
    EXPECT_EQ(c.second(Handle), QOVA_ERR_INVALID_PARAM);
    EXPECT_EQ(c.second(unknown), QOVA_ERR_INVALID_PARAM);
  }
  EXPECT_THAT(Client.Calls(), IsEmpty());
}

// ListFolder, RenameSvrFile and MoveAsset accept empty arguments. An empty folder is sent as the
// root alone, and an empty name as "".
TEST_F(FileOpsTest, OperationsWithoutAPreCheckSendEmptyArguments) {
  QOVAFileObjList items;
  std::string etag;
  const QOVAWString none;
  EXPECT_EQ(QOVAEng::ListFolder(Handle, none, items, etag, false), QOVA_OK);
  EXPECT_EQ(QOVAEng::RenameSvrFile(Handle, none, none, none), QOVA_OK);
  EXPECT_EQ(QOVAEng::MoveAsset(Handle, none, none, none, none), QOVA_OK);
  const std::string key = Auth.AuthKey();
  const auto calls = Client.Calls();
  ASSERT_EQ(calls.size(), 3u);
  // The first argument is the auth key, then the root with no trailing separator, then the flag as
  // text.
  EXPECT_THAT(calls[0].Args, ElementsAre(key, "R/dromel.store", "false"));
  EXPECT_THAT(calls[1].Args, ElementsAre(key, "R/dromel.store", "", "", "null", "null"));
  // MoveAsset joins both of its empty folders to the root and sends both empty names as "".
  EXPECT_THAT(calls[2].Args,
              ElementsAre(key, "R/dromel.store", "", "R/dromel.store", "", "null", "null"));
}

// Unusual names either reach the client exactly, as UTF-8, or are refused
// with 12 by every operation alike, before any request.
TEST_F(FileOpsTest, UnusualNamesReachTheClientUnchangedOrAreRefused) {
  // This name is 4000 characters long and must still reach the client intact.
  const std::string longName(4000, 'n');
  const std::string nonBmp = "\xF0\x9F\x98\x80-\xE2\x82\xAC";  // U+1F600, U+20AC
  QOVAWString unpaired = W("bad");
  // A high surrogate with no low surrogate after it is ill-formed UTF-16 that cannot become UTF-8,
  // so every operation must refuse it.
  unpaired.push_back(0xD800);
  struct Case {
    const char* what;
    QOVAWString name;
    const char* sent;  // null: refused
  };
  const std::vector<Case> cases = {
      {"long", W(longName), longName.c_str()},
      {"outside the BMP", W(nonBmp), nonBmp.c_str()},
      {"dots inside a name", W("..a..b..."), "..a..b..."},
      {"dot-dot", W(".."), nullptr},
      {"dot", W("."), nullptr},
      {"dot-dot component", W("x/../y"), nullptr},
      {"separators only", W("/\\"), nullptr},
      {"unpaired surrogate", unpaired, nullptr},
  };
  // Each name is tried three ways: as a file name, as the last component of a folder path, and as
  // a new name in a rename.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client.ClearCalls();
    const QOVAError asName = QOVAEng::DeleteSvrFile(Handle, W("docs"), c.name, "");
    const QOVAError inPath = QOVAEng::DeleteFolder(Handle, W("docs"), c.name, "");
    const QOVAError asNewName = QOVAEng::RenameSvrFile(Handle, W("docs"), W("a"), c.name);
    if (c.sent == nullptr) {
      EXPECT_EQ(asName, QOVA_ERR_INVALID_PARAM);
      EXPECT_EQ(inPath, QOVA_ERR_INVALID_PARAM);
      EXPECT_EQ(asNewName, QOVA_ERR_INVALID_PARAM);
      EXPECT_THAT(Client.Calls(), IsEmpty());
      continue;
    }
    const auto calls = Client.Calls();
    ASSERT_EQ(calls.size(), 3u);
    // Args[0] is the auth key in every call, so the name is at index 2 for DeleteSvrFile and at
    // index 3 for RenameSvrFile. For DeleteFolder it is the end of the joined path at index 1.
    EXPECT_EQ(calls[0].Args[2], c.sent);
    EXPECT_EQ(calls[1].Args[1], std::string("R/dromel.store/docs/") + c.sent);
    EXPECT_EQ(calls[2].Args[3], c.sent);
  }
}

// Any mix of slashes and backslashes is collapsed and joined to the root. For example, "\\a\\b\\"
// gives the root plus "/a/b". Components made only of separators vanish, and dots inside a
// component are kept.
TEST_F(FileOpsTest, FoldersAreJoinedToTheRootWhateverTheirSeparators) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/", "R/dromel.store"},
      {"\\\\", "R/dromel.store"},
      {"\\a\\b\\", "R/dromel.store/a/b"},
      {"a/b", "R/dromel.store/a/b"},
      {"..a/b..", "R/dromel.store/..a/b.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    Client.ClearCalls();
    QOVAFileObjList items;
    std::string etag;
    EXPECT_EQ(QOVAEng::ListFolder(Handle, W(c.first), items, etag, false), QOVA_OK);
    ASSERT_EQ(Client.Calls().size(), 1u);
    EXPECT_EQ(Client.Calls()[0].Args[1], c.second);
  }
  QOVAFileObjList items;
  std::string etag;
  // Here ".." is a whole component, so it is refused. The "..a" case above is kept because ".."
  // there is part of a longer name.
  EXPECT_EQ(QOVAEng::ListFolder(Handle, W("a/../../x"), items, etag, false),
            QOVA_ERR_INVALID_PARAM);
}

// Builds an item with a parent path and a name, as the client would report them in full
// root-relative form.
QOVAFileObj Listed(const std::string& parent, const std::string& name) {
  QOVAFileObj item;
  item.ParentPath = W(parent);
  item.Name = W(name);
  return item;
}

// This page comes back with QOVA_MORE_DATA. The item outside the root is dropped, and the others
// are rewritten relative to the root with backslashes: "R/.../sub/" becomes "\\sub\\". The item
// already in `result` is left as it was, so three items remain.
TEST_F(FileOpsTest, ListFolderRewritesPathsForEveryPageAndKeepsEarlierItems) {
  ScriptedSyncAPI::Reply page(QOVA_MORE_DATA);
  page.Items.push_back(Listed("R/dromel.store/", "top"));
  page.Items.push_back(Listed("R/other/", "outside"));
  page.Items.push_back(Listed("R/dromel.store/sub/", "deep"));
  page.ETag = "tag-1";
  Client.Script("ListCollection", page);

  QOVAFileObjList result;
  result.push_back(Listed("\\earlier\\", "kept"));
  std::string etag;
  // An empty folder lists the root. Both the status and the ETag come from the scripted page.
  EXPECT_EQ(QOVAEng::ListFolder(Handle, QOVAWString(), result, etag, false), QOVA_MORE_DATA);
  EXPECT_EQ(etag, "tag-1");
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(U(result[0].ParentPath), "\\earlier\\");
  EXPECT_EQ(U(result[1].Name), "top");
  EXPECT_EQ(U(result[1].ParentPath), "\\");
  EXPECT_EQ(U(result[2].Name), "deep");
  EXPECT_EQ(U(result[2].ParentPath), "\\sub\\");
}

TEST_F(FileOpsTest, ListFolderKeepsPosixSeparatorsWhenTheConnectionAsks) {
  // This is a second client and connection, opened with its last argument true. Under that
  // connection the rewritten parents must keep forward slashes.
  ScriptedSyncAPI posixClient(kSyncBase);
  QOVAHandle posix;
  ASSERT_EQ(Connect(posixClient, posix, true), QOVA_OK);
  ScriptedSyncAPI::Reply page;
  page.Items.push_back(Listed("R/dromel.store/", "top"));
  page.Items.push_back(Listed("R/dromel.store/a/b/", "deep"));
  posixClient.Script("ListCollection", page);
  QOVAFileObjList result;
  std::string etag;
  EXPECT_EQ(QOVAEng::ListFolder(posix, QOVAWString(), result, etag, true), QOVA_OK);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(U(result[0].ParentPath), "/");
  EXPECT_EQ(U(result[1].ParentPath), "/a/b/");
  // The extra connection is removed here, so only the fixture's connection remains after the test.
  EXPECT_EQ(QOVAEng::RemoveQOVAConnection(posix), QOVA_OK);
}

// Unlike ListFolder, no path rewriting happens here. ParentPath keeps the client's full root path,
// and the ETag is passed through.
TEST_F(FileOpsTest, GetRemoteAssetInfoReturnsTheClientsItemAsItIs) {
  ScriptedSyncAPI::Reply reply;
  reply.Info = Listed("R/dromel.store/docs/", "a.txt");
  reply.Info.ETag = "e9";
  Client.Script("AssetInfo", reply);
  QOVAFileObj info;
  EXPECT_EQ(QOVAEng::GetRemoteAssetInfo(Handle, W("docs"), W("a.txt"), info), QOVA_OK);
  EXPECT_EQ(U(info.ParentPath), "R/dromel.store/docs/");
  EXPECT_EQ(info.ETag, "e9");
}

// An empty result is expected even for an unknown handle, and no client call is made, so no handle
// lookup or request comes first.
TEST_F(FileOpsTest, GetRemoteFileHashIsAlwaysEmptyAndAsksNothing) {
  QOVAHandle unknown;
  unknown.Id("no-such-connection");
  EXPECT_EQ(QOVAEng::GetRemoteFileHash(Handle, W("docs"), W("a.txt")), "");
  EXPECT_EQ(QOVAEng::GetRemoteFileHash(unknown, W("docs"), W("a.txt")), "");
  EXPECT_THAT(Client.Calls(), IsEmpty());
}

TEST_F(FileOpsTest, GetFileHashGivesTheMD5OfALocalFile) {
  std::string hex, base64;
  // The third argument selects the encoding. False gives lowercase hex, and true, two lines below,
  // gives base64.
  EXPECT_TRUE(QOVAEng::GetFileHash(args_.Local, hex, false));
  EXPECT_EQ(hex, "900150983cd24fb0d6963f7d28e17f72");  // MD5("abc")
  EXPECT_TRUE(QOVAEng::GetFileHash(args_.Local, base64, true));
  EXPECT_EQ(base64, "kAFQmDzST7DWlj99KOF/cg==");
}

// The client call is blocked so the test can tell whether the engine lock is held during it. The
// lock is probed from another thread, and `lockFree` is read only after join, so there is no data
// race on it.
TEST_F(FileOpsTest, OnlyRemoteAssetExistsHoldsTheEngineLock) {
  Client.Block("AssetExists");
  std::thread asking(
      [&] { EXPECT_EQ(QOVAEng::RemoteAssetExists(Handle, W("d"), W("n")), QOVA_OK); });
  ASSERT_TRUE(Client.WaitForBlocked("AssetExists", 1));
  bool lockFree = true;
  std::thread probe([&] {
    lockFree = QOVAEngineLock().try_lock();
    if (lockFree) QOVAEngineLock().unlock();
  });
  probe.join();
  EXPECT_FALSE(lockFree);
  // other operations go on meanwhile
  EXPECT_EQ(QOVAEng::DeleteSvrFile(Handle, W("d"), W("n"), ""), QOVA_OK);
  Client.Release("AssetExists");
  asking.join();
}

// The connection is removed through a copy of the handle while a deletion is blocked inside the
// client.
TEST_F(FileOpsTest, ACallInProgressCompletesWhenItsConnectionIsRemoved) {
  Client.Block("RemoveAsset");
  Client.SetDefault("RemoveAsset", QOVA_ERR_PRECONDITION);
  std::thread deleting([&] {
    EXPECT_EQ(QOVAEng::DeleteSvrFile(Handle, W("d"), W("n"), "e"), QOVA_ERR_PRECONDITION);
  });
  ASSERT_TRUE(Client.WaitForBlocked("RemoveAsset", 1));
  QOVAHandle copy = Handle;
  EXPECT_EQ(QOVAEng::RemoveQOVAConnection(copy), QOVA_OK);
  Client.Release("RemoveAsset");
  // The deletion in flight still returns the client's scripted result.
  deleting.join();
  // Afterwards the fixture's original handle is invalid too, so removal works by connection id and
  // not per handle copy.
  EXPECT_EQ(QOVAEng::DeleteSvrFile(Handle, W("d"), W("n"), "e"), QOVA_ERR_INVALID_HANDLE);
}

}  // namespace
