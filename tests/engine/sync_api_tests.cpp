// The service-client base class: its per-connection data and the exclusion
// filter, including replacement of the filter while other threads match.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qova/QOVALogger.h"
#include "qova/QOVASyncAPI.h"

// Under ThreadSanitizer, Boost.Regex's internal block cache needs the project's
// suppressions file (tests/tsan.supp), which `make test-tsan` passes.

namespace {

using TavroQOVA::QOVAAuthHandle;
using TavroQOVA::QOVABatchJob;
using TavroQOVA::QOVAError;
using TavroQOVA::QOVAFileObj;
using TavroQOVA::QOVAFileObjList;
using TavroQOVA::QOVAFilePath;
using TavroQOVA::QOVAHandle;
using TavroQOVA::QOVAProgressCallback;
using TavroQOVA::QOVARequestIdCallback;
using TavroQOVA::QOVASyncAPI;

// The smallest client that can be instantiated; the operations are not under
// test here.
class NullClient : public QOVASyncAPI {
 public:
  explicit NullClient(const std::string& base) : QOVASyncAPI(base) {}
  using QOVASyncAPI::SetSyncBase;

  std::string GetRequestID(const std::string& seed) override { return seed; }
  void KillOutstandingRequests() override {}
  QOVAError GetJournal(QOVAAuthHandle, std::string&, const std::string&, QOVAFileObjList&,
                       std::string&) override {
    return QOVAError();
  }
  QOVAError DoLongPoll(QOVAAuthHandle, std::string&, std::string&) override { return QOVAError(); }
  QOVAError UploadAsset(QOVAAuthHandle, QOVAFilePath, const std::string&, const std::string&,
                        const std::string&, const std::string&, const std::string&,
                        QOVAProgressCallback, void*) override {
    return QOVAError();
  }
  QOVAError DownloadAsset(QOVAAuthHandle, const std::string&, const std::string&, QOVAFilePath,
                          QOVAProgressCallback, void*, std::string&) override {
    return QOVAError();
  }
  QOVAError RemoveAsset(QOVAAuthHandle, const std::string&, const std::string&, const std::string&,
                        QOVAProgressCallback, void*) override {
    return QOVAError();
  }
  QOVAError RenameAsset(QOVAAuthHandle, const std::string&, const std::string&, const std::string&,
                        QOVAProgressCallback, void*) override {
    return QOVAError();
  }
  QOVAError MoveAsset(QOVAAuthHandle, const std::string&, const std::string&, const std::string&,
                      const std::string&, QOVAProgressCallback, void*) override {
    return QOVAError();
  }
  QOVAError AssetInfo(QOVAAuthHandle, const std::string&, const std::string&,
                      QOVAFileObj&) override {
    return QOVAError();
  }
  QOVAError AssetExists(QOVAAuthHandle, const std::string&, const std::string&) override {
    return QOVAError();
  }
  QOVAError MakeCollection(QOVAAuthHandle, const std::string&, const std::string&,
                           QOVAProgressCallback, void*) override {
    return QOVAError();
  }
  QOVAError RemoveCollection(QOVAAuthHandle, const std::string&, const std::string&,
                             QOVAProgressCallback, void*) override {
    return QOVAError();
  }
  QOVAError RenameCollection(QOVAAuthHandle, const std::string&, const std::string&,
                             QOVAProgressCallback, void*) override {
    return QOVAError();
  }
  QOVAError MoveCollection(QOVAAuthHandle, const std::string&, const std::string&,
                           QOVAProgressCallback, void*) override {
    return QOVAError();
  }
  QOVAError ListCollection(QOVAAuthHandle, const std::string&, QOVAFileObjList&, std::string&,
                           bool) override {
    return QOVAError();
  }
  QOVAError BatchDelete(QOVAAuthHandle, QOVABatchJob&) override { return QOVAError(); }
  QOVAError BatchMove(QOVAAuthHandle, const std::string&, QOVABatchJob&) override {
    return QOVAError();
  }
  QOVAError BatchArchive(QOVAAuthHandle, QOVABatchJob&) override { return QOVAError(); }
  QOVAError GetBatchDeleteSizeLimit(QOVAAuthHandle, long&) override { return QOVAError(); }
};

std::mutex gLogMutex;
std::vector<std::string> gLogLines;

void CaptureLog(_QOVALogLevel level, const std::string& line) {
  std::lock_guard<std::mutex> guard(gLogMutex);
  gLogLines.push_back(std::to_string(level) + " " + line);
}

class SyncAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    QOVALogger::SetLogCallback(&CaptureLog);
    std::lock_guard<std::mutex> guard(gLogMutex);
    gLogLines.clear();
  }
  void TearDown() override { QOVALogger::SetLogCallback(nullptr); }

  static std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> guard(gLogMutex);
    return gLogLines;
  }
};

bool RequestIdFrom(std::string& id, void*) {
  id = "app-id";
  return true;
}

TEST_F(SyncAPITest, NewObjectHasDefaultsAndCopiesCarryEveryField) {
  NullClient client("https://sync.example/api");
  EXPECT_TRUE(client.StaticInstance());
  EXPECT_EQ(client.GetSyncBase(), "https://sync.example/api");
  EXPECT_EQ(client.DeviceId(), "");
  EXPECT_EQ(client.UserString(), "");
  EXPECT_EQ(client.QOVAConnection().Id(), "");
  QOVARequestIdCallback callback = &RequestIdFrom;
  void* data = &client;
  client.GetRequestIdCallback(callback, data);
  EXPECT_EQ(callback, nullptr);
  EXPECT_EQ(data, nullptr);
  EXPECT_FALSE(client.AssetExcluded("anything"));

  int marker = 0;
  QOVAHandle connection;
  connection.Id("conn-1");
  client.QOVAConnection(connection);
  client.DeviceId("device-7");
  client.UserString("App/1.0");
  client.RequestIdCallback(&RequestIdFrom, &marker);
  client.StaticInstance(false);
  client.SetSyncBase("https://moved.example/api");

  NullClient copied(client);
  NullClient assigned("other");
  assigned = client;
  for (const NullClient* c : {&copied, &assigned}) {
    EXPECT_EQ(c->QOVAConnection().Id(), "conn-1");
    EXPECT_EQ(c->DeviceId(), "device-7");
    EXPECT_EQ(c->UserString(), "App/1.0");
    EXPECT_EQ(c->GetSyncBase(), "https://moved.example/api");
    EXPECT_FALSE(c->StaticInstance());
    c->GetRequestIdCallback(callback, data);
    EXPECT_EQ(callback, &RequestIdFrom);
    EXPECT_EQ(data, &marker);
  }
}

struct FilterCase {
  const char* pattern;
  const char* path;
  bool excluded;
};

TEST_F(SyncAPITest, FilterMatchesNonEmptyPrefixOnly) {
  const FilterCase cases[] = {
      {"Shared.*", "Shared/a", true},
      {"Shared.*", "Shared", true},
      {"Shared.*", "x/Shared", false},  // anchored at the first character
      {".*\\.tmp", "a/b.tmp", true},
      {".*\\.tmp", "a/b.tmpx", true},  // need not reach the end
      {"a/b", "a/bc/d", true},
      {"b", "ab", false},
      {"", "anything", false},  // can only match empty
      {"x?", "abc", false},     // empty match at the start is refused
      {"x?", "xbc", true},
      {"(?i)shared", "SHARED/a", true},  // Perl syntax
      {"Photos|Music", "Music/x", true},
  };
  for (const FilterCase& c : cases) {
    NullClient client("base");
    ASSERT_TRUE(client.SetExclusionFilter(c.pattern)) << c.pattern;
    EXPECT_EQ(client.AssetExcluded(c.path), c.excluded) << c.pattern << " on " << c.path;
  }
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(SyncAPITest, InvalidPatternLogsAndRemovesPreviousFilter) {
  NullClient client("base");
  ASSERT_TRUE(client.SetExclusionFilter("Shared.*"));
  ASSERT_TRUE(client.AssetExcluded("Shared/a"));

  EXPECT_FALSE(client.SetExclusionFilter("("));
  for (const char* path : {"Shared/a", "(", "", "x"})
    EXPECT_FALSE(client.AssetExcluded(path)) << path;

  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("2 ", 0), 0u) << lines[0];  // QOVA_LOG_ERROR
  EXPECT_NE(lines[0].find("[QOVAEng]"), std::string::npos) << lines[0];
  // The regular-expression library's reason follows the fixed text.
  const std::string prefix = "Could not set exclusion filter: ";
  const size_t at = lines[0].find(prefix);
  ASSERT_NE(at, std::string::npos) << lines[0];
  const std::string reason = lines[0].substr(at + prefix.size());
  EXPECT_GT(reason.find_first_of("\r\n"), 0u) << lines[0];

  // A later valid pattern works again.
  EXPECT_TRUE(client.SetExclusionFilter("x"));
  EXPECT_TRUE(client.AssetExcluded("x/y"));
}

TEST_F(SyncAPITest, CopiesShareTheFilterButReplaceItIndependently) {
  NullClient original("base");
  ASSERT_TRUE(original.SetExclusionFilter("Shared.*"));
  NullClient copied(original);
  NullClient assigned("other");
  ASSERT_TRUE(assigned.SetExclusionFilter("Other.*"));
  assigned = original;

  EXPECT_TRUE(copied.AssetExcluded("Shared/a"));
  EXPECT_TRUE(assigned.AssetExcluded("Shared/a"));
  EXPECT_FALSE(assigned.AssetExcluded("Other/a"));

  // Replacing the original's filter leaves the copies' alone, and an invalid
  // pattern on a copy leaves the original alone.
  ASSERT_TRUE(original.SetExclusionFilter("Music.*"));
  EXPECT_TRUE(copied.AssetExcluded("Shared/a"));
  EXPECT_FALSE(copied.AssetExcluded("Music/a"));
  EXPECT_FALSE(assigned.SetExclusionFilter("["));
  EXPECT_TRUE(original.AssetExcluded("Music/a"));
  EXPECT_FALSE(assigned.AssetExcluded("Shared/a"));

  // A copy of an object without a valid filter excludes nothing.
  NullClient fromUnset(assigned);
  EXPECT_FALSE(fromUnset.AssetExcluded("Shared/a"));
}

TEST_F(SyncAPITest, MatchThatGivesUpIsNotExcludedAndLogged) {
  NullClient client("base");
  // Exponential backtracking: Boost stops it with an exception.
  ASSERT_TRUE(client.SetExclusionFilter("(x+x+)+y"));
  const std::string path(30, 'x');
  EXPECT_FALSE(client.AssetExcluded(path));
  EXPECT_TRUE(client.AssetExcluded("xxy"));

  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("2 ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("[QOVAEng]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Could not apply exclusion filter"), std::string::npos) << lines[0];
}

TEST_F(SyncAPITest, FilterCanBeReplacedWhileOtherThreadsMatch) {
  NullClient client("base");
  ASSERT_TRUE(client.SetExclusionFilter("(A|Both).*"));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};

  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Every filter installed below excludes "Both/x" and none "C/x".
        if (!client.AssetExcluded("Both/x")) ++wrong;
        if (client.AssetExcluded("C/x")) ++wrong;
        NullClient copy(client);
        if (!copy.AssetExcluded("Both/x")) ++wrong;
        (void)client.UserString();
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(client.SetExclusionFilter(i % 2 ? "(A|Both).*" : "(B|Both).*"));
    client.UserString("App/" + std::to_string(i));
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
