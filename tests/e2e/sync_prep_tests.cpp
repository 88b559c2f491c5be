// QOVASyncPrep against the development server: mirroring a local tree into a
// sync root, erasing it, and the failures that must come back as false while
// every sign-in is still ended.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "E2ESupport.h"
#include "qova/QOVALogger.h"
#include "qova/QOVASyncPrep.h"

namespace {

using namespace qovatest;
using TavroQOVA::QOVAEng;
using TavroQOVA::QOVAFileObj;
using TavroQOVA::QOVAFileObjList;
using TavroQOVA::QOVAFilePath;

// Request log lines, to count sign-ins against sign-outs.
std::mutex logMutex;
std::vector<std::string> logLines;
void KeepLog(_QOVALogLevel, const std::string& line) {
  std::lock_guard<std::mutex> lock(logMutex);
  logLines.push_back(line);
}

class SyncPrepTest : public E2ETest {
 protected:
  explicit SyncPrepTest(qova_test::DevServerOptions options = {}) : E2ETest(std::move(options)) {}

  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(logMutex);
      logLines.clear();
    }
    QOVALogger::SetLogCallback(KeepLog);
    prep.SetLoginInfo("alice", "alice-pw");
    prep.SetServiceURLs(server.BaseUrl(), server.BaseUrl());
  }
  void TearDown() override {
    QOVALogger::SetLogCallback(nullptr);
    E2ETest::TearDown();
  }

  // Request records (not response records) of the request log whose URL
  // contains `endpoint`.
  static size_t Requests(const std::string& endpoint) {
    std::lock_guard<std::mutex> lock(logMutex);
    size_t count = 0;
    for (const std::string& line : logLines) {
      const size_t request = line.find("\"operation\":\"send\",\"uri\":\"");
      if (request != std::string::npos && line.find(endpoint, request) != std::string::npos)
        ++count;
    }
    return count;
  }
  // Every session the utility started was ended at the service.
  static void ExpectSessionsEnded() {
    const size_t logins = Requests("/oka/login/v1/token");
    EXPECT_GT(logins, 0u);
    EXPECT_EQ(Requests("/oka/logout/v1"), logins);
  }

  void Put(const std::string& relative, const std::string& content) {
    const std::filesystem::path path = files.Path() / "tree" / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string Tree() const { return (files.Path() / "tree").string(); }

  // Runs `body` on a connection at `root` of a session of its own, which
  // ends before this returns.
  template <typename Body>
  void WithConnection(const std::string& root, Body body) {
    TavroQOVA::QOVAAuthHandle user;
    ASSERT_EQ(SignIn(user, "alice", "alice-pw").GetQOVAError(), TavroQOVA::QOVA_OK);
    TavroQOVA::QOVAHandle connection;
    EXPECT_EQ(Connect(user, connection, root).GetQOVAError(), TavroQOVA::QOVA_OK);
    body(connection);
    QOVAEng::RemoveQOVAConnection(connection);
    TavroQOVA::QOVAAuthentication::TerminateSession(user);
  }

  // "/a/b" -> "<md5 hex>" for files, "/a" -> "dir" for folders, of the
  // remote root `root`.
  std::map<std::string, std::string> RemoteTree(const std::string& root) {
    std::map<std::string, std::string> tree;
    WithConnection(root, [&](TavroQOVA::QOVAHandle& view) {
      // The full listing carries each file's MD5 (a folder listing does not).
      QOVAFileObjList items;
      TavroQOVA::QOVAError listed = QOVAEng::PopulateAccount(view, items, true);
      while (listed.GetQOVAError() == TavroQOVA::QOVA_MORE_DATA)
        listed = QOVAEng::PopulateAccount(view, items, false);
      EXPECT_EQ(listed.GetQOVAError(), TavroQOVA::QOVA_OK);
      for (const QOVAFileObj& item : items) {
        std::string parent = U(item.ParentPath);
        std::replace(parent.begin(), parent.end(), '\\', '/');
        while (!parent.empty() && parent.back() == '/') parent.pop_back();
        tree[parent + "/" + U(item.Name)] =
            item.Type == QOVAFileObj::FILEOBJ_COLLECTION ? "dir" : item.MD5;
      }
    });
    return tree;
  }

  // The same map for the local tree.
  std::map<std::string, std::string> LocalTree() {
    std::map<std::string, std::string> tree;
    const std::filesystem::path base = Tree();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(base)) {
      const std::string key = "/" + entry.path().lexically_relative(base).generic_string();
      std::string hash;
      if (entry.is_regular_file())
        EXPECT_TRUE(QOVAEng::GetFileHash(QOVAFilePath(entry.path().string()), hash, false));
      tree[key] = entry.is_directory() ? "dir" : hash;
    }
    return tree;
  }

  void SmallTree() {
    Put("top.txt", "top level\n");
    Put("docs/readme.md", "# readme\n");
    Put("docs/deep/er/note.txt", std::string(70000, 'n'));
    Put("docs/deep/empty.bin", "");
    Put("photos/a b.jpg", "not really a picture");
    std::filesystem::create_directories(files.Path() / "tree" / "empty");
  }

  TavroQOVA::QOVANetworkSettings settings;
  QOVASyncPrep prep;
};

TEST_F(SyncPrepTest, UpdateServerMirrorsTheTreeOverOldContentAndEraseEmptiesIt) {
  // Old content that the mirror must replace.
  const std::string stale = WriteFile("stale.txt", "stale");
  WithConnection("Prep", [&](TavroQOVA::QOVAHandle& old) {
    ASSERT_EQ(QOVAEng::MakeFolder(old, W("/"), W("docs")).GetQOVAError(), TavroQOVA::QOVA_OK);
    for (const char* folder : {"/docs", "/"})
      ASSERT_EQ(QOVAEng::UploadFile(old, QOVAFilePath(stale), W(folder), W("readme.md"), "", "",
                                    nullptr, nullptr, TavroQOVA::FILE_TRANSFER_DEFAULT)
                    .GetQOVAError(),
                TavroQOVA::QOVA_OK);
  });
  ASSERT_EQ(RemoteTree("Prep").size(), 3u);

  SmallTree();
  ASSERT_TRUE(prep.UpdateServer(Tree(), "Prep", settings, false));
  const auto local = LocalTree();
  ASSERT_EQ(local.size(), 10u);
  EXPECT_EQ(RemoteTree("Prep"), local);

  ASSERT_TRUE(prep.EraseServerDir("Prep", settings));
  EXPECT_TRUE(RemoteTree("Prep").empty());
  // Erasing an empty root is no failure.
  EXPECT_TRUE(prep.EraseServerDir("Prep", settings));
  ExpectSessionsEnded();
}

// Listings of three entries a page: erasing must still find every item of
// the sync root, whichever page it is on.
class SyncPrepPagedTest : public SyncPrepTest {
 protected:
  SyncPrepPagedTest() : SyncPrepTest(Paged()) {}
  static qova_test::DevServerOptions Paged() {
    qova_test::DevServerOptions options;
    options.extraArgs = {"--page-size", "3"};
    return options;
  }
};

TEST_F(SyncPrepPagedTest, MirrorAndEraseWorkOnListingsOfManyPages) {
  SmallTree();
  for (const char* name : {"x1", "x2", "x3", "x4"}) Put(name, name);
  ASSERT_TRUE(prep.UpdateServer(Tree(), "Prep", settings, true));
  EXPECT_EQ(RemoteTree("Prep"), LocalTree());
  ASSERT_TRUE(prep.EraseServerDir("Prep", settings));
  EXPECT_TRUE(RemoteTree("Prep").empty());
}

TEST_F(SyncPrepTest, ParallelAndSequentialUploadsGiveTheSameTree) {
  // More files than one wave (at least 5 threads), spread over folders.
  for (int i = 0; i < 13; ++i)
    Put((i % 3 ? "f" + std::to_string(i % 3) + "/" : std::string()) + "file" + std::to_string(i),
        std::string(100 + 997 * i, static_cast<char>('a' + i)));
  const auto local = LocalTree();

  QOVASyncPrep narrow(1);  // raised to 5 threads per wave
  narrow.SetLoginInfo("alice", "alice-pw");
  narrow.SetServiceURLs(server.BaseUrl(), server.BaseUrl());
  ASSERT_TRUE(narrow.UpdateServer(Tree(), "Par", settings, true));
  EXPECT_EQ(RemoteTree("Par"), local);
  ASSERT_TRUE(prep.UpdateServer(Tree(), "Seq", settings, false));
  EXPECT_EQ(RemoteTree("Seq"), local);
  // A copy works on its own.
  QOVASyncPrep copy = prep;
  ASSERT_TRUE(copy.UpdateServer(Tree(), "Par", settings, true));
  EXPECT_EQ(RemoteTree("Par"), local);
  ExpectSessionsEnded();
}

TEST_F(SyncPrepTest, MissingLocalFolderFailsWithoutSigningIn) {
  EXPECT_FALSE(prep.UpdateServer((files.Path() / "nowhere").string(), "Prep", settings, true));
  WriteFile("plain", "a file is no folder");
  EXPECT_FALSE(prep.UpdateServer((files.Path() / "plain").string(), "Prep", settings, false));
  EXPECT_EQ(Requests("/oka/"), 0u);
}

TEST_F(SyncPrepTest, WrongPasswordFails) {
  SmallTree();
  prep.SetLoginInfo("alice", "not-the-password");
  EXPECT_FALSE(prep.UpdateServer(Tree(), "Prep", settings, false));
  EXPECT_FALSE(prep.EraseServerDir("Prep", settings));
  EXPECT_EQ(Requests("/oka/logout/v1"), 0u);  // nothing was signed in
}

// A failed folder creation or upload is reported, and the sessions still end.
TEST_F(SyncPrepTest, FailedFolderOrUploadIsReported) {
  SmallTree();
  struct Case {
    const char* fault;
    bool parallel;
  };
  const Case cases[] = {
      {R"({"method":"*","path":"/api/v1/resources/Prep/photos*","status":403,"count":20})", false},
      {R"({"method":"*","path":"/api/v1/resources/Prep/docs/readme.md*","status":403,"count":20})",
       false},
      {R"({"method":"*","path":"/api/v1/resources/Prep/docs/readme.md*","status":403,"count":20})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    server.Control("DELETE", "/_dev/faults", "");
    server.InjectFault(c.fault);
    EXPECT_FALSE(prep.UpdateServer(Tree(), "Prep", settings, c.parallel));
  }
  server.Control("DELETE", "/_dev/faults", "");
  ExpectSessionsEnded();
}

}  // namespace
