// The network layer over the real transfer stack, against nginx (a server
// nobody here wrote) and the development server with fault injection. All on
// loopback; retry waits are shortened through the kit's delay seam.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "DevServer.h"
#include "NginxServer.h"
#include "TestSupport.h"
#include "engine/QOVAConnectionRegistry.h"
#include "network/QOVATrustAnchorSource.h"
#include "qova/QOVALogger.h"
#include "qova/QOVANetwork.h"
#include "qova/QOVANetworkSettings.h"
#include "qova/QOVANotification.h"
#include "support/QOVAPropStore.h"
#include "transfer/TransferRetryPolicy.h"

namespace {

using TavroQOVA::Properties;
using TavroQOVA::QOVANetwork;
using TavroQOVA::QOVANetworkResponse;
using TavroQOVA::QOVANetworkSettings;
using Map = std::map<std::string, std::string>;

// Random bytes; beyond 1 MiB the first MiB repeats (cheap, still no run of
// equal bytes for compression to hide).
std::string RandomBytes(size_t size, unsigned seed) {
  // The fixed seed makes the content the same on every run; each generator output is cut to its
  // low byte by the cast.
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  // Example: for 3 MiB + 17 bytes, block is 1 MiB; byte 2 MiB + 5 copies byte 1 MiB + 5, which
  // copied byte 5.
  const size_t block = std::min<size_t>(size, 1 << 20);
  for (size_t i = 0; i < block; ++i) bytes[i] = static_cast<char>(generator());
  for (size_t i = block; i < size; ++i) bytes[i] = bytes[i - block];
  return bytes;
}
void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  // The temporary stream flushes and closes at the end of this statement; write errors go
  // unchecked.
  std::ofstream(path, std::ios::binary).write(bytes.data(), bytes.size());
}
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mutex lets log lines arrive from any thread while a test reads or clears the list.
std::mutex gLogMutex;
std::vector<std::string> gLog;
void CaptureLog(_QOVALogLevel, const std::string& line) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLog.push_back(line);
}

// One nginx instance serves the whole suite; each test is skipped when it is not available and
// points QOVA_CA_FILE at the server's CA so TLS verification passes.
class NginxE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nginx_ = new qova_test::NginxServer(); }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    if (!nginx_->Available()) GTEST_SKIP() << "nginx is not available";
    setenv("QOVA_CA_FILE", nginx_->CaFile().c_str(), 1);
  }
  std::string Url(const std::string& path) const { return nginx_->BaseUrl() + path; }
  static qova_test::NginxServer* nginx_;
  qova_test::ScopedEnv caFile_{"QOVA_CA_FILE"};
  qova_test::TempFolder temp_{"qova_net_e2e"};
};
qova_test::NginxServer* NginxE2E::nginx_ = nullptr;

// PUT creates the file (201), GET returns its 13 bytes, HEAD returns no body, POST to a plain file
// is refused with 405, and DELETE then GET gives 204 and 404.
TEST_F(NginxE2E, EveryVerbAgainstTheDavServer) {
  auto net = QOVANetwork::createInstance(nullptr);
  QOVANetworkResponse put = net->UploadFromMemory("first content", Url("/verbs.txt"));
  EXPECT_TRUE(put.Succeeded()) << put.StatusCode() << " " << put.Error();
  EXPECT_EQ(201u, put.StatusCode());

  QOVANetworkResponse get = net->Get(Url("/verbs.txt"));
  EXPECT_TRUE(get.Succeeded());
  EXPECT_EQ("first content", get.Response());
  // "first content" is 13 bytes, so the server's content-length must read 13.
  EXPECT_EQ("13", get.Header().get("content-length", "", true));

  QOVANetworkResponse head = net->Head(Url("/verbs.txt"));
  EXPECT_TRUE(head.Succeeded());
  EXPECT_EQ("", head.Response());

  QOVANetworkResponse post = net->Post("x", Url("/verbs.txt"), Properties(), Properties());
  EXPECT_FALSE(post.Succeeded());
  EXPECT_EQ(405u, post.StatusCode());
  EXPECT_TRUE(post.IsError());

  // After the 204 the file is gone; the 404 response counts as failed and its error text names the
  // status.
  EXPECT_EQ(204u, net->Delete(Url("/verbs.txt")).StatusCode());
  QOVANetworkResponse gone = net->Get(Url("/verbs.txt"));
  EXPECT_EQ(404u, gone.StatusCode());
  EXPECT_FALSE(gone.Succeeded());
  EXPECT_NE(std::string::npos, gone.Error().find("404"));
}

// Keeps only the latest byte count and never asks to stop; total is ignored.
bool CountProgress(long long done, long long total, void* context) {
  auto* last = static_cast<std::atomic<long long>*>(context);
  *last = done;
  return true;
}

TEST_F(NginxE2E, DownloadAndUploadFilesWithProgress) {
  // Over 1 MiB, so the repeating part of RandomBytes is exercised, and odd-sized so the last piece
  // is partial.
  const std::string content = RandomBytes(3 * 1024 * 1024 + 17, 1);
  WriteFile(nginx_->Root() / "down.bin", content);
  auto net = QOVANetwork::createInstance(nullptr);
  std::atomic<long long> lastDone(0);
  const auto target = temp_.Path() / "down.bin";
  QOVANetworkResponse response = net->Download(Url("/down.bin"), target.string(), Properties(),
                                               Properties(), &CountProgress, &lastDone);
  ASSERT_TRUE(response.Succeeded()) << response.StatusCode() << " " << response.Error();
  EXPECT_EQ(content, ReadFile(target));
  EXPECT_EQ(static_cast<long long>(content.size()), lastDone.load());  // the final report

  lastDone = 0;
  QOVANetworkResponse up = net->Upload(target.string(), Url("/up.bin"), Properties(), Properties(),
                                       &CountProgress, &lastDone);
  ASSERT_TRUE(up.Succeeded()) << up.StatusCode() << " " << up.Error();
  EXPECT_EQ(content, ReadFile(nginx_->Root() / "up.bin"));
  EXPECT_EQ(static_cast<long long>(content.size()), lastDone.load());

  // A 404 download must leave no file at the target path.
  QOVANetworkResponse missing =
      net->Download(Url("/none.bin"), (temp_.Path() / "none.bin").string());
  EXPECT_EQ(404u, missing.StatusCode());
  EXPECT_FALSE(std::filesystem::exists(temp_.Path() / "none.bin"));
}

TEST_F(NginxE2E, KillOutstandingRequestsFromAnotherThreadCancelsADownload) {
  // 64 MiB keeps the download running long enough for a kill from this thread to land.
  WriteFile(nginx_->Root() / "big.bin", RandomBytes(64 * 1024 * 1024, 2));
  auto net = QOVANetwork::createInstance(nullptr);
  const auto target = temp_.Path() / "big.bin";
  // The kill is repeated each millisecond, at most 20000 times, because a call made before the
  // request exists cancels nothing.
  auto result = std::async(std::launch::async,
                           [&] { return net->Download(Url("/big.bin"), target.string()); });
  // The request exists only once the operation has built it: kill until it ends.
  for (int i = 0;
       i < 20000 && result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; ++i)
    net->KillOutstandingRequests();
  QOVANetworkResponse response = result.get();
  // The large served file is removed before the checks, so a failed assertion does not leave it
  // behind.
  std::filesystem::remove(nginx_->Root() / "big.bin");
  EXPECT_TRUE(response.WasCancelled());
  EXPECT_EQ(5u, response.StatusCode());
  EXPECT_FALSE(std::filesystem::exists(target));
}

// A network object may get the engine of one that went before (engines are
// kept for reuse), but never one whose trust anchors have changed since.
TEST_F(NginxE2E, AKeptEngineNeverServesWithStaleAnchors) {
  // Each step builds a fresh network object after changing the variable; the unrelated CA must
  // make the request fail with 16, and going back to the server's CA must succeed again.
  WriteFile(nginx_->Root() / "kept.txt", "kept");
  const std::string unrelated = (temp_.Path() / "unrelated.pem").string();
  // A CA that never signed the server's certificate, written into the test's temporary folder.
  qova_test::NginxServer::ThrowawayCa(unrelated, "Unrelated CA");
  const struct {
    const char* what;
    std::string anchor;
    unsigned expectedStatus;
  } steps[] = {
      {"the server's CA", nginx_->CaFile(), 200},
      {"then an unrelated CA", unrelated, 16},
      {"then the server's CA again", nginx_->CaFile(), 200},
  };
  for (const auto& step : steps) {
    setenv("QOVA_CA_FILE", step.anchor.c_str(), 1);
    // A fresh network object per step may pick up a kept engine; its status must follow the
    // variable's current value.
    QOVANetworkResponse r = QOVANetwork::createInstance(nullptr)->Get(Url("/kept.txt"));
    EXPECT_EQ(step.expectedStatus, r.StatusCode()) << step.what << ": " << r.Error();
  }
}

// An engine registers the transfer layer's logging when it is made: one kept
// from before a log callback was installed must not serve after it.
TEST_F(NginxE2E, AKeptEngineNeverServesOnceALogCallbackIsInstalled) {
  // The first request runs before any log callback is set, so an engine made without the transfer
  // layer's logging exists to be kept.
  WriteFile(nginx_->Root() / "logged.txt", "logged");
  ASSERT_TRUE(QOVANetwork::createInstance(nullptr)->Get(Url("/logged.txt")).Succeeded());
  {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLog.clear();
  }
  // Only lines logged after this point are captured; the callback is cleared before the checks so
  // later tests log nowhere.
  QOVALogger::SetLogCallback(&CaptureLog);
  QOVANetworkResponse r = QOVANetwork::createInstance(nullptr)->Get(Url("/logged.txt"));
  QOVALogger::SetLogCallback(nullptr);
  EXPECT_TRUE(r.Succeeded()) << r.StatusCode() << " " << r.Error();
  std::lock_guard<std::mutex> lock(gLogMutex);
  size_t transferLines = 0;
  // A transfer-layer line starts with its channel tag; its position must be 0, not merely present.
  for (const auto& line : gLog)
    if (line.find("[qova.transfer_engine]") == 0) ++transferLines;
  EXPECT_GT(transferLines, 0u);
}

// ---- the development server -------------------------------------------------

std::vector<TavroQOVA::QOVANotification> gNotifications;
// Thread ids are kept next to each notification so a test can tell which thread ran the
// application's callback.
std::vector<std::thread::id> gNotificationThreads;
std::mutex gNotificationMutex;
TavroQOVA::QOVAError OnNotification(TavroQOVA::QOVANotification notification) {
  std::lock_guard<std::mutex> lock(gNotificationMutex);
  gNotifications.push_back(notification);
  gNotificationThreads.push_back(std::this_thread::get_id());
  return TavroQOVA::QOVAError();
}

// One development server per suite, signed in once; each test starts with its CA trusted, retry
// waits shortened and every fault cleared.
class DevServerE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new qova_test::DevServer();
    // The token is shared by every test of the suite through Auth().
    token_ = server_->SignIn("alice", "alice-pw");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    setenv("QOVA_CA_FILE", server_->CaFile().c_str(), 1);
    // TearDown's 1000 is the normal rate; 1 shortens each second of a retry wait, so a 2 s
    // Retry-After becomes about 2 ms.
    movra::SetRetryDelayMillisPerSecond(1);
    // Clears faults a previous test may have left unused.
    server_->Control("DELETE", "/_dev/faults", "");
  }
  void TearDown() override { movra::SetRetryDelayMillisPerSecond(1000); }
  std::string Resource(const std::string& path) const {
    return server_->BaseUrl() + "/api/v1/resources/" + path;
  }
  Properties Auth() const { return Properties(Map{{"X-User-Token", "Bearer " + token_}}); }
  // A fresh network object stores small content with the signed-in token; a failure is recorded
  // but does not stop the test, and the server's reply body is returned.
  std::string PutSmall(const std::string& path, const std::string& content) {
    QOVANetworkResponse r = QOVANetwork::createInstance(nullptr)->UploadFromMemory(
        content, Resource(path), Properties(), Auth());
    EXPECT_TRUE(r.Succeeded()) << r.StatusCode() << " " << r.Error() << " " << r.Response();
    return r.Response();
  }

  static qova_test::DevServer* server_;
  static std::string token_;
  qova_test::ScopedEnv caFile_{"QOVA_CA_FILE"};
  qova_test::TempFolder temp_{"qova_net_dev"};
};
qova_test::DevServer* DevServerE2E::server_ = nullptr;
std::string DevServerE2E::token_;

// The store's anchor is handed to the transfer layer when installed, not read
// again for every request.
TEST_F(DevServerE2E, TheStoredTrustAnchorCountsFromItsInstallation) {
  using TavroQOVA::QOVAPropStore;
  using TavroQOVA::QOVAPropStoreAccess;
  using TavroQOVA::QOVATrustAnchorSource;
  // The resource is stored while the variable still trusts the server's CA; after the variable is
  // unset, only the stored key can supply an anchor.
  PutSmall("anchor.txt", "anchored");
  unsetenv("QOVA_CA_FILE");
  QOVAPropStore& store = QOVAPropStore::Instance();
  // Every touch of the store happens while a QOVAPropStoreAccess is held.
  const auto setKey = [&store](const std::string& value) {
    QOVAPropStoreAccess access(store);
    store.Put("QOVA.System.Network.CAFile", value);
  };
  {
    QOVAPropStoreAccess access(store);
    // The store is opened on a configuration file in the test's temporary folder.
    ASSERT_TRUE(store.Open(TavroQOVA::QOVAFilePath((temp_.Path() / "QOVAEng.cfg").string()), true));
  }
  const struct {
    const char* what;
    std::string stored;
    bool install;
    unsigned expectedStatus;
  } steps[] = {
      {"nothing stored", "", true, 16},
      {"stored but not yet installed", server_->CaFile(), false, 16},
      {"installed", server_->CaFile(), true, 200},
      {"removed and installed again", "", true, 16},
  };
  for (const auto& step : steps) {
    setKey(step.stored);
    // The second step stores the CA but skips Install, and still fails with 16: the transfer layer
    // keeps the anchor it was given last. The fourth step proves an emptied key takes effect once
    // installed.
    if (step.install) QOVATrustAnchorSource::Install();
    QOVANetworkResponse r =
        QOVANetwork::createInstance(nullptr)->Get(Resource("anchor.txt"), Properties(), Auth());
    EXPECT_EQ(step.expectedStatus, r.StatusCode()) << step.what << ": " << r.Error();
  }
}

// Each fault fires count times. With one retry, one 503 is survived but two are not; a 500 without
// Retry-After is passed through at once.
TEST_F(DevServerE2E, RetriesFollowRetryAfterTheErrorListAndTheRetryCount) {
  PutSmall("retry.txt", "retry me");
  const struct {
    const char* what;
    const char* fault;
    unsigned retryCount;
    unsigned expectedStatus;
  } cases[] = {
      {"Retry-After on a 503 is retried",
       R"({"method":"GET","path":"/api/v1/resources/retry*","status":503,"retryAfter":"1","count":1})",
       1, 200},
      {"Retry-After on an unlisted status is retried too",
       R"({"method":"GET","path":"/api/v1/resources/retry*","status":500,"retryAfter":"2","count":1})",
       1, 200},
      {"a listed status without Retry-After waits 120 s (shortened) and is retried",
       R"({"method":"GET","path":"/api/v1/resources/retry*","status":503,"count":1})", 1, 200},
      {"an unlisted status without Retry-After is not retried",
       R"({"method":"GET","path":"/api/v1/resources/retry*","status":500,"count":1})", 1, 500},
      {"DefaultRetryCnt 0 never retries",
       R"({"method":"GET","path":"/api/v1/resources/retry*","status":503,"retryAfter":"1","count":1})",
       0, 503},
      {"two failures need two retries",
       R"({"method":"GET","path":"/api/v1/resources/retry*","status":503,"retryAfter":"1","count":2})",
       1, 503},
  };
  // Faults are cleared per case, so a fault left unused by one case cannot hit the next.
  for (const auto& c : cases) {
    server_->Control("DELETE", "/_dev/faults", "");
    server_->InjectFault(c.fault);
    QOVANetworkSettings settings;
    // DefaultRetryCnt sets how many attempts may follow the first; 0 means a failure is returned
    // as is.
    settings.DefaultRetryCnt(c.retryCount);
    QOVANetworkResponse r =
        QOVANetwork::createInstance(&settings)->Get(Resource("retry.txt"), Properties(), Auth());
    EXPECT_EQ(c.expectedStatus, r.StatusCode()) << c.what << ": " << r.Error();
    // The body is checked only for cases expected to succeed.
    if (c.expectedStatus == 200) EXPECT_EQ("retry me", r.Response()) << c.what;
  }
}

// The connection record registered here receives the retry notification; it is erased right after
// the request so no later test notifies it.
TEST_F(DevServerE2E, ARetryRaisesNotification104ForTheConnection) {
  PutSmall("notify.txt", "n");
  TavroQOVA::QOVAHandle connection;
  connection.Id("e2e-network-connection");
  TavroQOVA::QOVAConnectionRecord record;
  record.Handle = connection;
  record.NotificationCallback = &OnNotification;
  // OnNotification locks and records the calling thread for each notification.
  TavroQOVA::QOVAConnectionRegistry::Instance().Set(connection.Id(), record);
  gNotifications.clear();
  gNotificationThreads.clear();
  server_->InjectFault(
      R"({"method":"GET","path":"/api/v1/resources/notify*","status":503,"retryAfter":"3","count":1})");
  // Sync settings carry the connection, which is what ties the retry to a registered callback.
  TavroQOVA::QOVASyncNetworkSettings settings{QOVANetworkSettings()};
  settings.Connection(connection);
  QOVANetworkResponse r =
      QOVANetwork::createInstance(&settings)->Get(Resource("notify.txt"), Properties(), Auth());
  // Erased before the assertions, so a failing check cannot leave the record registered.
  TavroQOVA::QOVAConnectionRegistry::Instance().Erase(connection.Id());
  EXPECT_TRUE(r.Succeeded()) << r.Error();
  std::lock_guard<std::mutex> lock(gNotificationMutex);
  ASSERT_EQ(1u, gNotifications.size());
  EXPECT_EQ(TavroQOVA::NOTIFY_NETWORK_RETRY, gNotifications[0].Type());
  EXPECT_EQ(1, gNotifications[0].RetriesRemaining());
  EXPECT_EQ(503u, gNotifications[0].Error().StatusCode());
  // The waiting thread runs a plain request itself, but never the
  // application's callbacks: the failed attempt is decided elsewhere.
  EXPECT_NE(std::this_thread::get_id(), gNotificationThreads[0]);
}

// A plain request is run by the thread that waits for it; another thread
// still cancels it.
TEST_F(DevServerE2E, KillOutstandingRequestsCancelsAGetRunByItsCaller) {
  PutSmall("slow.txt", "slow");
  // The server holds the response for 10 seconds, long enough for the kill loop below to cancel
  // it.
  server_->InjectFault(
      R"({"method":"GET","path":"/api/v1/resources/slow*","delayMs":10000,"count":1})");
  auto net = QOVANetwork::createInstance(nullptr);
  auto result = std::async(std::launch::async,
                           [&] { return net->Get(Resource("slow.txt"), Properties(), Auth()); });
  // The request exists only once the operation has built it: kill until it ends.
  for (int i = 0;
       i < 20000 && result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; ++i)
    net->KillOutstandingRequests();
  QOVANetworkResponse response = result.get();
  // Clears the delay fault in case the cancelled request did not use it up.
  server_->Control("DELETE", "/_dev/faults", "");
  EXPECT_TRUE(response.WasCancelled()) << response.StatusCode() << " " << response.Error();
  EXPECT_EQ(5u, response.StatusCode());
}

// Upload and download run with the log callback installed; the token must appear in no line, and a
// request and a response record are expected for each of the two operations.
TEST_F(DevServerE2E, ChunkedUploadWithChunkRetriesAndMaskedLogs) {
  // Three parts of 10 MiB; the second part's connection is cut once.
  const std::string content = RandomBytes(25 * 1024 * 1024 + 3, 3);
  const auto source = temp_.Path() / "chunked.bin";
  WriteFile(source, content);
  // The first PUT to the upload endpoint has its connection reset after 4096 bytes; count 1 makes
  // every later part go through.
  server_->InjectFault(
      R"({"method":"PUT","path":"/api/v1/uploads/*","resetAfterBytes":4096,"count":1})");
  QOVANetworkSettings settings;
  // Chunking needs both the chunked-upload server type and TryChunkingUploads.
  settings.ServerType(QOVANetworkSettings::SERVER_TYPE_CHUNKED_UPLOAD);
  settings.TryChunkingUploads(true);
  {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLog.clear();
  }
  QOVALogger::SetLogCallback(&CaptureLog);
  QOVANetworkResponse up = QOVANetwork::createInstance(&settings)->Upload(
      source.string(), Resource("chunked.bin"), Properties(), Auth());
  QOVANetworkResponse down = QOVANetwork::createInstance(nullptr)->Download(
      Resource("chunked.bin"), (temp_.Path() / "back.bin").string(), Properties(), Auth());
  QOVALogger::SetLogCallback(nullptr);
  ASSERT_TRUE(up.Succeeded()) << up.StatusCode() << " " << up.Error() << " " << up.Response();
  // The cut happened (the fault is used up) and the part was sent again.
  EXPECT_NE(std::string::npos, server_->Control("GET", "/_dev/faults", "").find("\"faults\":[]"));
  ASSERT_TRUE(down.Succeeded()) << down.StatusCode() << " " << down.Error();
  // EXPECT_TRUE on == avoids printing 25 MiB of both values when the comparison fails.
  EXPECT_TRUE(ReadFile(temp_.Path() / "back.bin") == content);
  std::lock_guard<std::mutex> lock(gLogMutex);
  size_t records = 0;
  // Every line is searched for the token; only lines starting with a networking channel tag are
  // counted.
  for (const auto& line : gLog) {
    EXPECT_EQ(std::string::npos, line.find(token_)) << line;
    if (line.find("[qova.networking.") == 0) ++records;
  }
  EXPECT_EQ(4u, records);  // a request and a response record for each operation
}

// A wrong token yields 401, an error response that still carries the server's body.
TEST_F(DevServerE2E, AnAuthorizationFailureIsAnErrorResponseNotARetry) {
  QOVANetworkResponse r = QOVANetwork::createInstance(nullptr)->Get(
      Resource("x.txt"), Properties(), Properties(Map{{"X-User-Token", "Bearer wrong"}}));
  EXPECT_EQ(401u, r.StatusCode());
  EXPECT_TRUE(r.IsError());
  EXPECT_FALSE(r.Response().empty());
}

}  // namespace
